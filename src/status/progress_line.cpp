#include "status/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvt {
namespace {

// One unit for a pair of amounts, chosen by the larger, so "512.0/1024.0 MiB"
// reads at a glance.
struct Unit {
  double div;
  const char* name;
};
Unit UnitFor(int64_t bytes) {
  if (bytes >= (int64_t{1} << 30)) return {1024.0 * 1024.0 * 1024.0, "GiB"};
  if (bytes >= (int64_t{1} << 20)) return {1024.0 * 1024.0, "MiB"};
  if (bytes >= (int64_t{1} << 10)) return {1024.0, "KiB"};
  return {1.0, "B"};
}

std::string Amount(int64_t bytes) {
  const Unit u = UnitFor(bytes);
  char buf[32];
  if (u.div == 1.0) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(bytes) / u.div, u.name);
  }
  return buf;
}

std::string HoursMinutesSeconds(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

std::string ProgressLine::Format(std::string_view label, int64_t files_done, int64_t files_total,
                                 int64_t bytes_done, int64_t bytes_total, double seconds) {
  std::string line(label);
  char buf[96];
  std::snprintf(buf, sizeof buf, " %lld/%lld files", static_cast<long long>(files_done),
                static_cast<long long>(files_total));
  line += buf;
  if (bytes_total > 0) {
    const Unit u = UnitFor(bytes_total);
    if (u.div == 1.0) {
      std::snprintf(buf, sizeof buf, "  %lld/%lld B", static_cast<long long>(bytes_done),
                    static_cast<long long>(bytes_total));
    } else {
      std::snprintf(buf, sizeof buf, "  %.1f/%.1f %s", static_cast<double>(bytes_done) / u.div,
                    static_cast<double>(bytes_total) / u.div, u.name);
    }
    line += buf;
    const double rate = seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0;
    if (rate > 0) {
      line += "  " + Amount(static_cast<int64_t>(rate)) + "/s";
      const double left = static_cast<double>(std::max<int64_t>(bytes_total - bytes_done, 0)) / rate;
      line += "  ETA " + HoursMinutesSeconds(left);
    } else {
      line += "  ETA --:--";
    }
  }
  return line;
}

void ProgressLine::Begin(std::string_view label, int64_t files_total, int64_t bytes_total,
                         Clock::time_point now) {
  End();
  if (!out_ || (files_total <= 0 && bytes_total <= 0)) return;
  running_ = true;
  label_ = label;
  files_done_ = bytes_done_ = 0;
  files_total_ = files_total;
  bytes_total_ = bytes_total;
  start_ = now;
  last_draw_.reset();
}

void ProgressLine::Add(int64_t files, int64_t bytes) {
  if (!running_) return;
  files_done_ += files;
  bytes_done_ += bytes;
}

void ProgressLine::MaybeDraw(Clock::time_point now) {
  if (!running_ || (last_draw_ && now - *last_draw_ < kInterval)) return;
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::string text =
      Format(label_, files_done_, files_total_, bytes_done_, bytes_total_, seconds);
  // Blanks cover what is left of a longer line drawn before; no terminal
  // control sequences, so any console shows it the same way.
  std::string out = "\r" + text;
  if (text.size() < drawn_width_) out.append(drawn_width_ - text.size(), ' ');
  out_(out);
  drawn_width_ = text.size();
}

void ProgressLine::Erase() {
  if (drawn_width_ == 0) return;
  out_("\r" + std::string(drawn_width_, ' ') + "\r");
  drawn_width_ = 0;
  // The next drawing may come at once: the line is blank now.
  last_draw_.reset();
}

void ProgressLine::End() {
  Erase();
  running_ = false;
}

}  // namespace kvt
