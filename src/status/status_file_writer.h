// StatusFileWriter: the one writer of a run's status file. Whoever changes
// the status hands it the newest record and goes on at once; a thread of its
// own writes the file, always with the newest record handed in, so records
// that come faster than the disk takes them are merged, never queued, and no
// download worker ever waits for the disk. A write that fails (on Windows a
// reader holding the file open without delete sharing refuses its
// replacement, for as long as it holds it) is tried once, not again and
// again: the thread pauses, longer after each failure in a row, and then
// writes whatever is newest by then. Only the run's last write (WriteLast)
// waits for such a reader to let go, for a while, on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace kvt {

class StatusFileWriter {
 public:
  // Writes data to path whole (as platform::WriteAtomic does), waiting up
  // to wait_for_holders for another program that holds the file to let go.
  using WriteFunc = std::function<Status(std::string_view path, std::string_view data,
                                         std::chrono::milliseconds wait_for_holders)>;

  // How long the run's last write waits for a holder. Readers that poll the
  // file let go within moments; one that never does (a log follower, a
  // stuck scanner) costs the run this much once, not at every change.
  static constexpr std::chrono::milliseconds kLastWriteWait{500};

  // The pause after a failed write, doubled after each further failure in a
  // row up to the longest; a write that succeeds starts over. A reader that
  // lets go is caught up with within that, and one that holds on costs a
  // try every two seconds, off everyone's path.
  static constexpr std::chrono::nanoseconds kFirstPause = std::chrono::milliseconds(100);
  static constexpr std::chrono::nanoseconds kMaxPause = std::chrono::seconds(2);

  struct Options {
    std::string path{};
    WriteFunc write{};  // empty: platform::WriteAtomic
    // Pauses after failed writes, in real time; tests shorten or lengthen
    // them.
    std::chrono::nanoseconds first_pause = kFirstPause;
    std::chrono::nanoseconds max_pause = kMaxPause;
  };

  explicit StatusFileWriter(Options options);
  // Makes one more try with a record still waiting (its pause or not), then
  // stops the thread.
  ~StatusFileWriter();
  StatusFileWriter(const StatusFileWriter&) = delete;
  StatusFileWriter& operator=(const StatusFileWriter&) = delete;

  // Hands in json, the record of generation gen (generations grow with
  // every change of the status). Returns at once; the thread writes it
  // unless a newer one comes first.
  void Offer(std::string json, uint64_t gen);

  // The run's last write: waits for a write in progress, then writes json
  // (of generation gen) unless the file already holds gen or a later one,
  // waiting up to kLastWriteWait for a holder to let go. Returns the failure
  // of that write; the file then still holds an earlier record.
  Status WriteLast(std::string_view json, uint64_t gen);

 private:
  struct Record {
    std::string json;
    uint64_t gen = 0;
  };
  void Run();
  // Notes the outcome of writing rec, keeping it for another try after a
  // failure when keep is set; mu_ held.
  void Done(Record rec, const Status& written, bool keep);

  Options opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Record> waiting_;  // the newest record not yet written
  uint64_t file_gen_ = 0;          // generation of what the file holds
  bool writing_ = false;           // a write is in progress (by either side)
  bool stopping_ = false;
  int failures_ = 0;  // failed writes in a row
  std::optional<std::chrono::steady_clock::time_point> paused_until_;
  std::thread thread_;  // started by the first Offer
};

}  // namespace kvt
