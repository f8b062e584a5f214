#include "selfupdate/apply.h"

#include "install/fetch.h"
#include "platform/fs.h"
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

}  // namespace

Result<bool> ApplyStagedSelfUpdate(const std::string& root, const std::string& exe) {
  (void)platform::RemoveFile(oldPath(exe));
  const std::string staged = stagedPath(exe);
  if (!platform::FileExists(staged)) return false;

  const std::string record_path = platform::JoinPath({root, "launcher", "state", kSelfUpdateFile});
  const auto text = platform::ReadFile(record_path);
  const auto rec = text ? ParseSelfUpdateRecord(*text) : Result<selfUpdateRecord>(Fail(text.error()));
  if (!rec) {
    (void)platform::RemoveFile(staged);
    return Fail("staged bootstrapper without a record; discarded");
  }

  // The record was written only after the staged file matched the signed
  // metadata; this check catches a file damaged or replaced since then.
  const auto h = hashFile(staged);
  if (!h || !SameHex(Hex(h->digest), rec->Hash) || h->size < 0 ||
      static_cast<uint64_t>(h->size) != rec->Size) {
    (void)platform::RemoveFile(staged);
    (void)platform::RemoveFile(record_path);
    return Fail("staged bootstrapper does not match its signed hash; discarded");
  }

  // The running executable is only ever renamed, never overwritten or
  // deleted: the process keeps running from the moved file on every system.
  TRY(platform::RenameReplace(exe, oldPath(exe)));
  if (const Status st = platform::RenameReplace(staged, exe); !st) {
    (void)platform::RenameReplace(oldPath(exe), exe);
    return Fail(st.error());
  }
  (void)platform::RemoveFile(record_path);
  return true;
}

}  // namespace kvt
