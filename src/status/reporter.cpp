#include "status/reporter.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "platform/process.h"

namespace kvt {

namespace {

constexpr std::chrono::nanoseconds kThrottle = std::chrono::milliseconds(250);

// "0.5s", "2s": a wait as a person reads it.
std::string WaitText(std::chrono::nanoseconds wait) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
  return buf;
}

void ClearRetry(StatusRecord& st) {
  st.retry.clear();
  st.retry_attempt = 0;
  st.retry_attempts = 0;
  st.retry_at.clear();
}

}  // namespace

Reporter::Reporter(Options options)
    : opt_(std::move(options)),
      progress_(opt_.progress, opt_.progress_width),
      file_writer_(StatusFileWriter::Options{.path = opt_.path,
                                             .write = opt_.write_file,
                                             .first_pause = opt_.first_write_pause,
                                             .max_pause = opt_.max_write_pause}) {
  if (!opt_.monotonic) opt_.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!opt_.wall) opt_.wall = [] { return std::chrono::system_clock::now(); };
  if (opt_.pid == 0) opt_.pid = platform::CurrentPid();
}

void Reporter::Update(const std::function<void(StatusRecord&)>& change, bool force) {
  ApplyChange(change, force, 0, 0, force);
}

void Reporter::ApplyChange(const std::function<void(StatusRecord&)>& change, bool force,
                           int64_t files, int64_t bytes, bool human, std::string_view notice) {
  std::lock_guard lock(mu_);
  change(st_);
  ++gen_;
  progress_.Add(files, bytes);
  st_.schema = 1;
  st_.pid = opt_.pid;
  const auto now = opt_.monotonic();
  if (!start_) start_ = now;
  if (st_.retry.empty()) {
    retry_begins_.reset();
  } else if (bytes > 0 && retry_begins_ && now >= *retry_begins_) {
    // Bytes again once the attempt has begun: the store answers.
    ClearRetry(st_);
    retry_begins_.reset();
  }
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start_).count();
  const double elapsed = static_cast<double>(elapsed_ns / 1000000000) +
                         static_cast<double>(elapsed_ns % 1000000000) / 1e9;
  if (elapsed > 0 && st_.bytes_done > 0) {
    st_.bytes_per_sec = static_cast<double>(st_.bytes_done) / elapsed;
    if (st_.bytes_per_sec > 0) {
      // Bytes fetched twice (an object refetched after a failed check) can
      // take the count past the total; nothing is left then, not less.
      st_.eta_seconds =
          static_cast<double>(std::max<int64_t>(0, st_.bytes_total - st_.bytes_done)) / st_.bytes_per_sec;
    }
  }
  if (!force && last_write_ && now - *last_write_ < kThrottle) {
    progress_.MaybeDraw(now);
    return;
  }
  last_write_ = now;
  st_.updated_at = FormatRFC3339Nano(opt_.wall());
  const std::string json = StatusJSON(st_);
  // The file's writer takes it from here; a write that fails is tried
  // again with a later record, and the driver's FlushStatusFile at the end
  // of the run tells whether the file caught up. A stream that refuses a
  // line is skipped alike.
  if (!opt_.path.empty()) file_writer_.Offer(json, gen_);
  if (opt_.json) opt_.json(json + "\n");
  if (opt_.human && human && !notice.empty()) {
    progress_.Erase();
    opt_.human(std::string(notice) + "\n");
  } else if (opt_.human && human) {
    // The line goes where the progress line is drawn: blank that first. A
    // human line also marks the end of whatever step was running.
    progress_.End();
    opt_.human(HumanLine(st_) + "\n");
  }
  progress_.MaybeDraw(now);
}

void Reporter::Phase(std::string_view phase, std::string_view message) {
  Update(
      [&](StatusRecord& st) {
        st.phase = phase;
        st.message = message;
        ClearRetry(st);
        if (phase != "error") {
          st.error.clear();
          st.error_kind.clear();
          st.exit_code = 0;
        }
      },
      true);
}

void Reporter::FailCode(const Error& err, int code) {
  Update(
      [&](StatusRecord& st) {
        st.phase = "error";
        ClearRetry(st);
        st.error = err.text();
        st.error_kind = ErrorKindName(err);
        st.exit_code = code;
      },
      true);
}

// Passing human as false skips the branch that prints a human line, and with it the call that ends
// a running progress step.
void Reporter::End(const RunEnd& end) {
  ApplyChange(
      [&](StatusRecord& st) {
        st.player_exit_code = end.player_exit_code;
        st.run_ended = true;
        st.run_exit_code = end.exit_code;
      },
      true, 0, 0, false);
}

void Reporter::FileDone() {
  ApplyChange([](StatusRecord& st) { ++st.files_done; }, false, 1, 0, false);
}

void Reporter::AddBytes(int64_t n) {
  ApplyChange([n](StatusRecord& st) { st.bytes_done += n; }, false, 0, n, false);
}

void Reporter::BeginProgress(std::string_view label, int64_t files_total, int64_t bytes_total,
                             int64_t bytes_present) {
  if (!opt_.progress) return;
  std::lock_guard lock(mu_);
  const auto now = opt_.monotonic();
  progress_.Begin(label, files_total, bytes_total, now);
  progress_.AddPresent(bytes_present);
  progress_.MaybeDraw(now);
}

// Moves the progress line only; files_done and bytes_done in the record stay as they are, unlike
// with FileDone and AddBytes.
void Reporter::Progress(int64_t files, int64_t bytes) {
  if (!opt_.progress) return;
  std::lock_guard lock(mu_);
  progress_.Add(files, bytes);
  progress_.MaybeDraw(opt_.monotonic());
}

void Reporter::ProgressNote(std::string_view text) {
  if (!opt_.progress) return;
  std::lock_guard lock(mu_);
  progress_.Note(text);
  progress_.MaybeDraw(opt_.monotonic());
}

void Reporter::Notice(std::string_view line) {
  if (!opt_.human) return;
  std::lock_guard lock(mu_);
  progress_.Erase();
  opt_.human(std::string(line) + "\n");
  progress_.MaybeDraw(opt_.monotonic());
}

void Reporter::Retry(std::string_view failure, std::chrono::nanoseconds wait, int attempt,
                     int attempts) {
  const std::string in = WaitText(wait);
  const std::string line =
      Sprintf("retrying in %s (attempt %d of %d): %s", in, attempt, attempts, failure);
  const SystemTime begins =
      opt_.wall() + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
  ApplyChange(
      [&](StatusRecord& st) {
        st.retry = line;
        st.retry_attempt = attempt;
        st.retry_attempts = attempts;
        st.retry_at = FormatRFC3339Nano(begins);
        // Under the lock, with the change: the progress line's note, and
        // when the attempt begins.
        progress_.Note("retrying in " + in);
        retry_begins_ = opt_.monotonic() + wait;
      },
      true, 0, 0, true, line);
}

void Reporter::EndProgress() {
  if (!opt_.progress) return;
  std::lock_guard lock(mu_);
  progress_.End();
}

Status Reporter::FlushStatusFile() {
  if (opt_.path.empty()) return {};
  std::string json;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // Stamped now, in case this is the write that brings the file up to
    // date; when the file already is, nothing is written.
    StatusRecord rec = st_;
    rec.updated_at = FormatRFC3339Nano(opt_.wall());
    json = StatusJSON(rec);
    gen = gen_;
  }
  return file_writer_.WriteLast(json, gen);
}

StatusRecord Reporter::Snapshot() const {
  std::lock_guard lock(mu_);
  return st_;
}

}  // namespace kvt
