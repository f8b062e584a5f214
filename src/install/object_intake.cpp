#include "install/object_intake.h"

#include <algorithm>
#include <utility>

namespace kvt {
namespace {

// Reads of what a download did not pass on go through this much at a time.
constexpr size_t kReadStep = 256 * 1024;

}  // namespace

ObjectIntake::ObjectIntake(platform::FileSystem& fs, std::string path)
    : fs_(fs), path_(std::move(path)) {}

ObjectIntake::~ObjectIntake() = default;

void ObjectIntake::MakeFile(const std::string& dst, Maker make) {
  dst_ = dst;
  make_ = std::move(make);
}

void ObjectIntake::Continue(int64_t have) {
  if (lost_) return;
  if (have < taken_) Restart();
  if (have > taken_ && !ReadOn(have, nullptr)) lost_ = true;
}

void ObjectIntake::Write(std::string_view data) {
  if (!lost_) Take(data);
}

bool ObjectIntake::Matches(uint64_t size, const Bytes32& hash, const Progress& progress) {
  if (lost_) Restart();
  if (!ReadOn(std::nullopt, progress)) return false;
  return taken_ == static_cast<int64_t>(size) && sha_.Final() == hash;
}

Status ObjectIntake::Finish() {
  if (!failure_ && !maker_) Take({});  // an empty object: its file is made all the same
  if (failure_) return Fail(*failure_);
  if (const Status st = maker_->Finish(); !st) {
    Failed(st.error());
    return st;
  }
  // What the maker holds (a patch's buffers) is not needed for the flush.
  maker_.reset();
  finished_ = true;
  return {};
}

Status ObjectIntake::Commit(const EngineFile& f, bool flush, std::string_view what) {
  if (!finished_) TRY(Finish());
  const Status st = staged_->Commit(f, flush, what);
  staged_.reset();
  return st;
}

void ObjectIntake::Restart() {
  sha_ = Sha256();
  taken_ = 0;
  lost_ = false;
  maker_.reset();
  failure_.reset();
  finished_ = false;
  if (staged_ && !staged_->Restart()) staged_.reset();
}

void ObjectIntake::Take(std::string_view data) {
  sha_.Update(data);
  taken_ += static_cast<int64_t>(data.size());
  if (dst_.empty() || failure_) return;
  if (!maker_) {
    if (!staged_) {
      Result<StagedFile> created = StagedFile::Create(fs_, dst_);
      if (!created) return Failed(std::move(created).error());
      staged_.emplace(std::move(*created));
    }
    Result<std::unique_ptr<EndingSink>> made = make_(*staged_);
    if (!made) return Failed(std::move(made).error());
    maker_ = std::move(*made);
  }
  if (data.empty()) return;
  if (const Status st = maker_->Write(data); !st) Failed(st.error());
}

bool ObjectIntake::ReadOn(std::optional<int64_t> to, const Progress& progress) {
  const Result<int64_t> size = fs_.FileSize(path_);
  if (!size) return false;
  // Cut behind the intake's back: what it took is no longer the file.
  if (*size < taken_) Restart();
  if (to && *size < *to) return false;
  const int64_t end = to ? *to : *size;
  if (taken_ == end) return true;
  Result<platform::File> file = fs_.OpenRead(path_);
  if (!file || !file->Seek(taken_)) return false;
  const auto buf = std::make_unique<char[]>(kReadStep);
  while (taken_ < end) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(end - taken_, static_cast<int64_t>(kReadStep)));
    const Result<size_t> n = file->Read(std::span<char>(buf.get(), want));
    if (!n || *n == 0) return false;
    if (progress) progress(static_cast<int64_t>(*n));
    Take(std::string_view(buf.get(), *n));
  }
  return true;
}

void ObjectIntake::Failed(Error e) {
  failure_ = std::move(e);
  // Neither the maker's memory nor the half-made file is of use any more.
  maker_.reset();
  staged_.reset();
}

}  // namespace kvt
