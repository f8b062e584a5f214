#include "status/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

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

// "label  42%" or the label alone when there is nothing to divide by.
std::string Percent(int64_t done, int64_t total) {
  if (total <= 0) return "";
  const auto pct = std::clamp<int64_t>(done * 100 / total, 0, 100);
  return std::to_string(pct) + "%";
}

// Columns the text takes on a terminal: one for each UTF-8 character.
size_t Columns(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::string ProgressLine::Format(std::string_view label, const Counts& c, size_t width) {
  char buf[96];
  const std::string percent = c.bytes_total > 0 ? Percent(c.bytes_done, c.bytes_total)
                                                : Percent(c.files_done, c.files_total);
  std::snprintf(buf, sizeof buf, "%lld/%lld files", static_cast<long long>(c.files_done),
                static_cast<long long>(c.files_total));
  const std::string files = buf;
  std::string bytes, rate;
  if (c.bytes_total > 0) {
    const Unit u = UnitFor(std::max(c.bytes_total, c.bytes_done));
    if (u.div == 1.0) {
      std::snprintf(buf, sizeof buf, "%lld/%lld B", static_cast<long long>(c.bytes_done),
                    static_cast<long long>(c.bytes_total));
    } else {
      std::snprintf(buf, sizeof buf, "%.1f/%.1f %s", static_cast<double>(c.bytes_done) / u.div,
                    static_cast<double>(c.bytes_total) / u.div, u.name);
    }
    bytes = buf;
    if (c.rate > 0) {
      const double left = static_cast<double>(std::max<int64_t>(c.bytes_total - c.bytes_done, 0)) / c.rate;
      rate = Amount(static_cast<int64_t>(c.rate)) + "/s  ETA " + HoursMinutesSeconds(left);
    } else {
      rate = "ETA --:--";
    }
  }
  // The parts in the order they give way when the terminal is narrow.
  const auto join = [&](bool with_note, bool with_rate, bool with_files) {
    std::string line(label);
    if (!percent.empty()) line += " " + percent;
    if (with_files) line += "  " + files;
    if (!bytes.empty()) line += "  " + bytes;
    if (with_rate && !rate.empty()) line += "  " + rate;
    if (with_note && !c.note.empty()) line += "  (" + c.note + ")";
    return line;
  };
  std::string line = join(true, true, true);
  if (width == 0 || Columns(line) <= width) return line;
  for (const auto& [note, with_rate, with_files] :
       {std::tuple{false, true, true}, std::tuple{false, false, true}, std::tuple{false, false, false}}) {
    line = join(note, with_rate, with_files);
    if (Columns(line) <= width) return line;
  }
  // Cut at a character boundary.
  size_t cut = 0, columns = 0;
  while (cut < line.size() && columns < width) {
    ++cut;
    while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
    ++columns;
  }
  return line.substr(0, cut);
}

double ProgressLine::Rate(Clock::time_point now) {
  samples_.emplace_back(now, moved_);
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
  const auto& [since, moved_then] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - since).count();
  return seconds > 0 ? static_cast<double>(moved_ - moved_then) / seconds : 0;
}

void ProgressLine::Begin(std::string_view label, int64_t files_total, int64_t bytes_total,
                         Clock::time_point now) {
  End();
  if (!out_ || (files_total <= 0 && bytes_total <= 0)) return;
  running_ = true;
  label_ = label;
  counts_ = Counts{.files_total = files_total, .bytes_total = bytes_total};
  moved_ = 0;
  samples_.assign(1, {now, 0});
  last_draw_.reset();
}

void ProgressLine::Add(int64_t files, int64_t bytes) {
  if (!running_) return;
  counts_.files_done += files;
  counts_.bytes_done += bytes;
  moved_ += bytes;
  if (bytes > 0) counts_.note.clear();
}

void ProgressLine::AddPresent(int64_t bytes) {
  if (running_) counts_.bytes_done += bytes;
}

void ProgressLine::Note(std::string_view text) {
  if (running_) counts_.note = text;
}

void ProgressLine::MaybeDraw(Clock::time_point now) {
  if (!running_ || (last_draw_ && now - *last_draw_ < kInterval)) return;
  last_draw_ = now;
  counts_.rate = Rate(now);
  // One column short of the width: a line that fills it wraps on some
  // terminals.
  const size_t columns = width_ ? width_() : 0;
  const std::string text = Format(label_, counts_, columns > 1 ? columns - 1 : 0);
  // Blanks cover what is left of a longer line drawn before; no terminal
  // control sequences, so any console shows it the same way.
  std::string out = "\r" + text;
  const size_t shown = Columns(text);
  if (shown < drawn_width_) out.append(drawn_width_ - shown, ' ');
  out_(out);
  drawn_width_ = shown;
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
