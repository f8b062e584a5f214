#include "selfupdate/apply.h"

#include <array>

#include "base/hex.h"
#include "crypto/random.h"
#include "install/file_hash.h"
#include "platform/path.h"
#include "release/content_address.h"
#include "selfupdate/layout.h"
#include "selfupdate/record.h"

namespace kvt {
namespace {

// Hex digits compared without regard to letter case, so a record written
// by hand in upper case still matches.
bool SameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Deletes what earlier swaps retired under names of their own, each tried
// once: one that an older bootstrapper still runs from stays for a later
// start, and costs this one nothing.
void SweepRetired(platform::FileSystem& fs, const std::string& exe) {
  const std::string dir = platform::DirName(exe);
  const std::string prefix = RetiredPath(exe, "");
  for (const std::string& name : fs.ListDir(dir).names) {
    const std::string path = platform::JoinPath({dir, name});
    if (path.starts_with(prefix) && path.size() > prefix.size()) (void)fs.RemoveFile(path);
  }
}

// A tag no other retired bootstrapper beside exe has.
std::string RetiredTag() {
  std::array<uint8_t, 8> bytes{};
  RandomBytes(bytes);
  return Hex(bytes);
}

}  // namespace

Result<bool> ApplyStagedSelfUpdate(platform::FileSystem& fs, const InstallLayout& layout,
                                   const std::string& exe, platform::ExecutableSwap swap) {
  const std::string old = OldPath(exe);
  SweepRetired(fs, exe);
  if (!fs.FileExists(exe) && fs.FileExists(old)) {
    // A swap that moved the running file aside was stopped before the new
    // one took its name: the previous program goes back first, and the
    // staged file, still here with its record, is applied again below.
    TRY(fs.RenameReplace(old, exe));
  } else {
    (void)fs.RemoveFile(old);
  }
  const std::string staged = StagedPath(exe);
  if (!fs.FileExists(staged)) return false;

  const std::string record_path = layout.SelfUpdateFile();
  const auto text = fs.ReadFile(record_path);
  const auto rec = text ? ParseSelfUpdateRecord(*text) : Result<SelfUpdateRecord>(Fail(text.error()));
  if (!rec) {
    (void)fs.RemoveFile(staged);
    return Fail("staged bootstrapper without a record; discarded");
  }

  // The record was written only after the staged file matched the signed
  // metadata; this check catches a file damaged or replaced since then.
  const auto h = HashFile(fs, staged, nullptr);
  if (!h || !SameHex(Hex(h->digest), rec->hash) || h->size < 0 ||
      static_cast<uint64_t>(h->size) != rec->size) {
    (void)fs.RemoveFile(staged);
    (void)fs.RemoveFile(record_path);
    return Fail("staged bootstrapper does not match its signed hash; discarded");
  }

  // Nothing has moved yet. Once the running program has moved aside, the
  // staged file must follow without fail, or exe would stay empty: so a
  // program that holds it open in the way that blocks a rename (a virus
  // scanner) stops the swap here, and from here on none can start to.
  auto hold = fs.HoldForMove(staged);
  if (!hold) {
    return Fail(
        Wrap("staged bootstrapper not swapped in; the next start tries again", hold.error()));
  }

  // The ".old" name is still taken when an older bootstrapper runs from it
  // (it waits for the one it restarted), which Windows neither deletes nor
  // lets a rename replace; a running program may be renamed, though, so it
  // moves on to a name of its own, swept by a later start.
  if (fs.FileExists(old)) TRY(fs.RenameReplace(old, RetiredPath(exe, RetiredTag())));

  // The running executable is only ever renamed or linked, never written
  // into: the process keeps running from its file on every system.
  if (swap == platform::ExecutableSwap::kReplaceInPlace) {
    // The previous program stays reachable under a second name of its
    // file, where the file system has hard links; then one rename puts the
    // new one at exe, which names a whole program at every moment.
    (void)fs.HardLink(exe, old);
    TRY(fs.RenameReplace(staged, exe));
  } else {
    const bool had_exe = fs.FileExists(exe);
    if (had_exe) TRY(fs.RenameReplace(exe, old));
    if (const Status st = fs.RenameReplace(staged, exe); !st) {
      if (had_exe) (void)fs.RenameReplace(old, exe);
      return Fail(st.error());
    }
  }
  (void)fs.RemoveFile(record_path);
  return true;
}

}  // namespace kvt
