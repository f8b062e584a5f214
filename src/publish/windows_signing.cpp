/*
 * Signs the Windows programs among the scanned components with osslsigncode, leaving the source
 * files as they are. SignWindowsFiles checks the key files, sorts the .exe and .dll files by their
 * PE headers, then has a few workers run SignOne on the unsigned ones. Each signed copy goes into
 * the folder of a SignedCopies, and the SourceFile's disk path is turned to that copy, so later
 * readers of the components get the signed bytes. The SignedCopies must therefore live until those
 * files have been read, as its destructor removes the folder.
 */
#include "publish/windows_signing.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "base/worker_pool.h"
#include "crypto/passphrase_seal.h"
#include "crypto/random.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/file_mode.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/run_program.h"
#include "publish/pe_header.h"
#include "publish/publish_progress.h"

namespace kvt::publish {
namespace {

// Each signature is a short run of osslsigncode, a round trip to the
// timestamp server when there is one: a few at once hide the latency
// without crowding the server.
constexpr int64_t kMostSigners = 8;

// Folds only the ASCII capitals of text, so suffix must be given in lower case: "SETUP.EXE"
// matches ".exe", but no text matches ".EXE".
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view end = text.substr(text.size() - suffix.size());
  return std::equal(end.begin(), end.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// The lines of osslsigncode's output that say what went wrong, joined: not
// its closing "Failed", not progress, and not OpenSSL's error queue, whose
// lines ("40C0FA393C7F0000:error:...") repeat the same in library terms.
std::string SignerComplaint(std::string_view output) {
  std::vector<std::string> kept;
  std::string library;  // the last line of OpenSSL's queue, when nothing else is said
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line == "Failed" || line == "Succeeded" ||
        line.starts_with("Connecting to ") || line.starts_with("Use the \"-t\" option")) {
      continue;
    }
    const size_t colon = line.find(':');
    // An OpenSSL line is known by at least 8 characters of upper-case hex before ":error:". In the
    // example above the colon is at 16, and colon + 7 skips ":error:" itself. Each such line
    // replaces the one before, so the last one is kept.
    if (colon != std::string_view::npos && colon >= 8 &&
        line.substr(colon).starts_with(":error:") &&
        std::all_of(line.begin(), line.begin() + static_cast<ptrdiff_t>(colon),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); })) {
      library = std::string(line.substr(colon + 7));
      continue;
    }
    kept.emplace_back(line);
  }
  if (kept.empty()) return library;
  std::string text;
  for (const std::string& k : kept) text += (text.empty() ? "" : "; ") + k;
  return text;
}

// An empty optional means that there is nothing to complain of; otherwise it holds the file's mode
// for the message.
Status CheckPrivate(std::string_view path) {
  TRY_ASSIGN(const std::optional<uint32_t> open, platform::OpenToOtherUsers(path));
  if (!open) return {};
  const uint32_t mode = *open;
  // Takes the mode apart in groups of three bits: 0644 gives 6, 4 and 4 and is shown as "0644",
  // the form chmod uses.
  const std::string octal = {'0', static_cast<char>('0' + (mode >> 6 & 7)),
                             static_cast<char>('0' + (mode >> 3 & 7)),
                             static_cast<char>('0' + (mode & 7))};
  return Fail(
      Errorf("%s holds a private key and other users may read or write it (mode %s); run "
             "chmod 600 %s",
             path, octal, path));
}

// The first bytes of a file, for ReadPeSignature.
Result<std::string> ReadHead(const std::string& path) {
  TRY_ASSIGN(platform::File in, platform::File::OpenReadRegular(path));
  std::string head(kPeHeadBytes, '\0');
  size_t got = 0;
  // One Read may give fewer bytes than asked for, so this goes on until head is full or the file
  // ends. A file shorter than kPeHeadBytes is no error; its head is just cut to what was read.
  while (got < head.size()) {
    TRY_ASSIGN(const size_t n, in.Read(std::span(head).subspan(got)));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  return head;
}

std::vector<std::string> SignArgs(const WindowsSigning& s, const std::string& in,
                                  const std::string& out) {
  std::vector<std::string> args = {"sign"};
  if (IsPkcs12File(s.cert)) {
    args.insert(args.end(), {"-pkcs12", s.cert});
  } else {
    // Without a key file of its own, the certificate file is named for both, so it must hold the
    // key as well.
    args.insert(args.end(), {"-certs", s.cert, "-key", s.key.empty() ? s.cert : s.key});
  }
  // "-" reads the password from standard input, where RunProgram puts it.
  if (!s.password.empty()) args.insert(args.end(), {"-readpass", "-"});
  args.insert(args.end(), {"-h", "sha256"});
  if (!s.timestamp_url.empty()) args.insert(args.end(), {"-ts", s.timestamp_url});
  args.insert(args.end(), {"-in", in, "-out", out});
  return args;
}

// One file to sign. Both pointers reach into the caller's components, so neither those nor their
// file lists may grow or move while jobs exist.
struct ToSign {
  SourceFile* file;
  const std::string* component;
};

// Signs job's file into out and, only on success, points the SourceFile at out. After a failure
// the disk path is still the unsigned source.
Status SignOne(const WindowsSigning& s, const ToSign& job, const std::string& out) {
  const std::string what =
      Sprintf("sign %s of component %s (%s)", job.file->path, *job.component, job.file->disk);
  auto run = platform::RunProgram(kSignProgram, SignArgs(s, job.file->disk, out), s.password);
  if (!run) {
    if (Is(run.error(), ErrorKind::kNotFound)) {
      return Fail(Errorf("%s not found: install it (apt-get install osslsigncode)", kSignProgram));
    }
    return Fail(Wrap(what, run.error()));
  }
  // An exit code of 0 is not enough: without the output file the disk path would be turned to
  // something that does not exist.
  if (run->exit_code != 0 || !platform::FileExists(out)) {
    std::string complaint = SignerComplaint(run->output);
    if (complaint.empty()) complaint = Sprintf("exit code %d", run->exit_code);
    std::string hint;
    // Leaves off the first letter so that both "Password" and "password" match.
    if (complaint.find("assword") != std::string::npos) {
      hint = Sprintf(" (the password comes from -sign-windows-pass-file or %s)",
                     kSignPasswordVariable);
    }
    return Fail(Errorf("%s: %s: %s%s", what, kSignProgram, complaint, hint));
  }
  job.file->disk = out;
  return {};
}

}  // namespace

bool IsWindowsExecutableName(std::string_view path) {
  return EndsWithIgnoringCase(path, ".exe") || EndsWithIgnoringCase(path, ".dll");
}

bool IsPkcs12File(std::string_view cert) {
  return EndsWithIgnoringCase(cert, ".p12") || EndsWithIgnoringCase(cert, ".pfx");
}

// A password file wins over the environment variable, which is then not looked at. Only the file's
// first line counts, without its line ending; with no newline, end is npos and substr takes the
// whole text. Without either source the password is empty, and SignArgs then leaves out -readpass.
Result<std::string> SigningPassword(std::string_view pass_file) {
  if (!pass_file.empty()) {
    TRY(CheckPrivate(pass_file));
    TRY_ASSIGN(std::string text, platform::ReadFile(pass_file));
    const size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // line is a copy of its own, so the whole file text can be wiped before returning.
    WipeSecret(text.data(), text.size());
    return line;
  }
  // Read through the seam, as UTF-8 on every system (see passphrase.cpp).
  std::vector<std::string> env = platform::CurrentEnvironment();
  std::optional<std::string> found = platform::FindEnv(env, kSignPasswordVariable);
  // Wipes every entry, not just the password's; found is a separate string and keeps its value.
  for (std::string& entry : env) WipeSecret(entry.data(), entry.size());
  return found.value_or("");
}

// exchange leaves other with an empty dir_, so only the new owner's destructor removes the folder.
SignedCopies::SignedCopies(SignedCopies&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}

SignedCopies::~SignedCopies() {
  // Nothing is lost: the copies were either stored or are of no use.
  if (!dir_.empty()) (void)platform::RemoveAll(dir_);
}

// Makes the folder on the first call and gives the same one afterwards. dir_ is set only once
// MakeDirs has succeeded, so a failed call can be tried again, under a new random name.
Result<std::string> SignedCopies::Dir() {
  if (!dir_.empty()) return dir_;
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Errorf("temporary folder: %s", ec.message()));
  uint8_t r[6];
  RandomBytes(std::span(r));
  const std::string dir =
      platform::JoinPath({platform::FromFsPath(tmp), "kvtstore-sign-" + Hex(std::span(r))});
  TRY(platform::MakeDirs(dir));
  dir_ = dir;
  return dir_;
}

Result<SigningCounts> SignWindowsFiles(const WindowsSigning& signing,
                                       std::vector<ScannedComponent>& comps, bool dry_run,
                                       SignedCopies& copies, PublishProgress* progress) {
  if (!platform::FileExists(signing.cert)) {
    return Fail(Errorf("-sign-windows %s: no such file", signing.cert));
  }
  if (!signing.key.empty() && !platform::FileExists(signing.key)) {
    return Fail(Errorf("-sign-windows-key %s: no such file", signing.key));
  }
  TRY(CheckPrivate(signing.key.empty() ? signing.cert : signing.key));

  SigningCounts counts;
  std::vector<ToSign> jobs;
  for (ScannedComponent& c : comps) {
    for (SourceFile& f : c.files) {
      if (!IsWindowsExecutableName(f.path)) continue;
      // The name decides whether a file is looked at, its bytes whether it needs signing. Files
      // that carry a signature are counted and left alone.
      TRY_ASSIGN(const std::string head, ReadHead(f.disk));
      switch (ReadPeSignature(head)) {
        case PeSignature::kNotPe:
          return Fail(
              Errorf("component %s: %s is named like a Windows program but is not one (no "
                     "PE header), so it cannot be signed; -sign-windows signs every .exe "
                     "and .dll",
                     c.name, f.path));
        case PeSignature::kSigned:
          ++counts.already_signed;
          break;
        case PeSignature::kUnsigned:
          jobs.push_back({&f, &c.name});
          break;
      }
    }
  }
  // Counted before anything is signed, so a dry run reports how many files would be, after the
  // same checks of names and headers.
  counts.signed_files = static_cast<int64_t>(jobs.size());
  if (dry_run || jobs.empty()) return counts;

  TRY_ASSIGN(const std::string dir, copies.Dir());
  // Ends the progress phase on every way out below, the early return of a failed signature
  // included.
  struct PhaseEnd {
    PublishProgress* p;
    ~PhaseEnd() {
      if (p != nullptr) p->End();
    }
  } end{progress};
  if (progress != nullptr) {
    int64_t bytes = 0;
    for (const ToSign& job : jobs) bytes += platform::FileSize(job.file->disk).value_or(0);
    progress->Begin("sign", static_cast<int64_t>(jobs.size()), bytes);
  }
  // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1
  // worker; 4 stays 4, and 16 becomes 8.
  const int64_t workers = std::clamp<int64_t>(std::thread::hardware_concurrency(), 1, kMostSigners);
  // The lowest failed index decides the error, so the file named does not
  // depend on timing.
  TRY(ForEachIndex(Context(), jobs.size(), workers, [&](size_t i) -> Status {
    // A short name of its own; the extension kept, as the signer goes by it.
    const char* ext = EndsWithIgnoringCase(jobs[i].file->path, ".dll") ? ".dll" : ".exe";
    // Named by the job's index, as in "0.exe" and "1.dll", so files of the same name in two
    // components do not overwrite each other.
    const std::string out = platform::JoinPath({dir, Sprintf("%d%s", i, ext)});
    // Read before SignOne, which turns disk to the signed copy: its size could differ from the one
    // counted in the total given to Begin.
    const int64_t size = platform::FileSize(jobs[i].file->disk).value_or(0);
    Status signed_one = SignOne(signing, jobs[i], out);
    if (signed_one && progress != nullptr) progress->Add(1, size);
    return signed_one;
  }));
  return counts;
}

}  // namespace kvt::publish
