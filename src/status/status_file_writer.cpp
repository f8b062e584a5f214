#include "status/status_file_writer.h"

#include <algorithm>
#include <utility>

#include "platform/write_atomic.h"

namespace kvt {

StatusFileWriter::StatusFileWriter(Options options) : opt_(std::move(options)) {
  if (!opt_.write) {
    opt_.write = [](std::string_view path, std::string_view data,
                    std::chrono::milliseconds wait_for_holders) {
      return platform::WriteAtomic(path, data, wait_for_holders);
    };
  }
}

StatusFileWriter::~StatusFileWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StatusFileWriter::Offer(std::string json, uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (waiting_ && waiting_->gen > gen) return;
    waiting_ = Record{std::move(json), gen};
    // A thread only for a reporter that writes at all: most of the
    // commands' reporters do, the tests' mostly do not.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
}

void StatusFileWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (writing_ || !waiting_) {
      if (stopping_) return;
      cv_.wait(lock);
      continue;
    }
    // Once stopping, the record still waiting gets its one more try now.
    if (!stopping_ && paused_until_ && std::chrono::steady_clock::now() < *paused_until_) {
      cv_.wait_until(lock, *paused_until_);
      continue;
    }
    Record rec = std::move(*waiting_);
    waiting_.reset();
    writing_ = true;
    const bool last = stopping_;
    lock.unlock();
    // Once: a reader in the way is given time by the pause, not by a wait
    // in the rename.
    const Status written = opt_.write(opt_.path, rec.json, std::chrono::milliseconds(0));
    lock.lock();
    writing_ = false;
    Done(std::move(rec), written, true);
    cv_.notify_all();
    if (last) return;
  }
}

void StatusFileWriter::Done(Record rec, const Status& written, bool keep) {
  if (written) {
    file_gen_ = std::max(file_gen_, rec.gen);
    failures_ = 0;
    paused_until_.reset();
    return;
  }
  // Kept for the next try unless something newer came meanwhile.
  if (keep && !waiting_ && rec.gen > file_gen_) waiting_ = std::move(rec);
  ++failures_;
  auto pause = opt_.first_pause;
  for (int i = 1; i < failures_ && pause < opt_.max_pause; ++i) pause *= 2;
  paused_until_ = std::chrono::steady_clock::now() + std::min(pause, opt_.max_pause);
}

Status StatusFileWriter::WriteLast(std::string_view json, uint64_t gen) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writing_; });
  if (file_gen_ >= gen) return {};
  if (waiting_ && waiting_->gen <= gen) waiting_.reset();
  writing_ = true;
  lock.unlock();
  const Status written = opt_.write(opt_.path, json, kLastWriteWait);
  lock.lock();
  writing_ = false;
  // Not tried again: the caller has the failure and tells it; a change
  // that comes after it is written as usual.
  Done(Record{.json = {}, .gen = gen}, written, false);
  cv_.notify_all();
  return written;
}

}  // namespace kvt
