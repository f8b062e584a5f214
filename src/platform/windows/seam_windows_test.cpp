// The Windows seam against the real system (under wine in CI): files with
// long and non-ASCII names, renames of the running executable, the lock and
// liveness probes, and starting a child. The child is this test program
// itself, run with a filter that selects SpawnChild.Report, which writes
// down what the child received.
#include <gtest/gtest.h>
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>
// _pipe, _open_osfhandle and their flags.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/json_read.h"
#include "platform/append_file.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/flush_files.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/move_hold.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/program_args.h"
#include "platform/spawn.h"
#include "platform/terminal.h"
#include "platform/windows/win32.h"
#include "platform/write_text.h"

namespace kvt::platform {
namespace {

using namespace std::chrono_literals;

class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
    dir_ = JoinPath({win::Narrow(tmp),
                     std::string("kvt-seam-") + ::testing::UnitTest::GetInstance()
                                                    ->current_test_info()
                                                    ->name()});
    ASSERT_TRUE(RemoveAll(dir_).has_value());
    ASSERT_TRUE(MakeDirs(dir_).has_value());
  }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string Path(std::string_view rel) { return JoinPath({dir_, rel}); }
  std::string dir_;
};

TEST_F(SeamTest, WriteReadRenameAndNotFound) {
  ASSERT_TRUE(MakeDirs(Path("a/b")).has_value());
  ASSERT_TRUE(WriteFileDurably(Path("a/b/f.tmp"), "hello", 0644).has_value());
  ASSERT_TRUE(WriteFileDurably(Path("a/b/f"), "old", 0644).has_value());
  ASSERT_TRUE(RenameReplace(Path("a/b/f.tmp"), Path("a/b/f")).has_value());
  EXPECT_EQ(ReadFile(Path("a/b/f")).value(), "hello");
  EXPECT_FALSE(FileExists(Path("a/b/f.tmp")));
  EXPECT_EQ(FileSize(Path("a/b/f")).value(), 5);
  const auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  EXPECT_TRUE(missing.error().text().starts_with("open " + Path("nope") + ": ")) << missing.error().text();
  EXPECT_FALSE(MakeDirs(Path("a/b/f/c")).has_value());  // a file where a folder should be
  EXPECT_TRUE(Is(RemoveFile(Path("nope")).error(), ErrorKind::kNotFound));
}

// Devices open like files but have no end to read to; a folder does not
// open at all.
TEST_F(SeamTest, OpenReadRegularRefusesDevicesAndFolders) {
  ASSERT_TRUE(WriteFileDurably(Path("f"), "hello", 0644).has_value());
  ASSERT_TRUE(File::OpenReadRegular(Path("f")).has_value());
  const auto device = File::OpenReadRegular("NUL");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().text(), "NUL is not a regular file");
  EXPECT_FALSE(File::OpenReadRegular(dir_).has_value());
}

TEST_F(SeamTest, LongAndNonAsciiPaths) {
  // Well past MAX_PATH (260 UTF-16 units), with names outside ASCII.
  std::string deep = dir_;
  for (int i = 0; i < 12; ++i) deep = JoinPath({deep, "Kelvanto-\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC-0123456789"});
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(MakeDirs(deep).has_value());
  const std::string file = JoinPath({deep, "player.exe"});
  ASSERT_TRUE(WriteFileDurably(file, "data", 0644).has_value());
  EXPECT_EQ(ReadFile(file).value(), "data");
  ASSERT_TRUE(HardLink(file, file + ".link").has_value());
  ASSERT_TRUE(RenameReplace(file + ".link", file + ".moved").has_value());
  const DirListing listing = ListDir(deep);
  EXPECT_FALSE(listing.error.has_value());
  EXPECT_EQ(listing.names.size(), 2u);
  const std::vector<std::string> walked = WalkFiles(dir_);
  ASSERT_EQ(walked.size(), 2u);
  auto f = File::OpenWrite(file);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->SeekEnd().value(), 4);
  ASSERT_TRUE(f->Write("more").has_value());
  ASSERT_TRUE(f->Truncate(6).has_value());
  ASSERT_TRUE(f->Sync().has_value());
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_EQ(ReadFile(file).value(), "datamo");
  ASSERT_TRUE(AppendFile(file, "+1").has_value());
  EXPECT_EQ(ReadFile(file).value(), "datamo+1");
  ASSERT_TRUE(RemoveAll(dir_).has_value());
  EXPECT_FALSE(FileExists(dir_));
}

// Flushing a batch: each file through a handle of its own, while a reader
// holds one open; folders need nothing here; a missing file is named.
TEST_F(SeamTest, FlushFilesFlushesFilesHeldOpenAndNamesAMissingOne) {
  std::string deep = dir_;
  for (int i = 0; i < 12; ++i) deep = JoinPath({deep, "Kelvanto-\xC3\xBC-0123456789-0123456789"});
  ASSERT_TRUE(MakeDirs(deep).has_value());
  std::vector<std::string> files = {Path("a"), Path("b"), JoinPath({deep, "c"})};
  for (const std::string& f : files) ASSERT_TRUE(WriteFileDurably(f, "data", 0644).has_value());
  auto reader = File::OpenRead(Path("a"));
  ASSERT_TRUE(reader.has_value());
  StartFlush(Path("a"));
  const std::vector<std::string> folders = {dir_, deep};
  EXPECT_TRUE(FlushFiles(files, folders).has_value());
  EXPECT_TRUE(FlushFiles({}, {}).has_value());
  files.push_back(Path("nope"));
  const auto missing = FlushFiles(files, folders);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  EXPECT_TRUE(missing.error().text().starts_with("open " + Path("nope") + ": "))
      << missing.error().text();
}

TEST_F(SeamTest, RemoveAllTakesReadOnlyFiles) {
  ASSERT_TRUE(MakeDirs(Path("x/y")).has_value());
  ASSERT_TRUE(WriteFileDurably(Path("x/y/ro"), "r", 0444).has_value());
  EXPECT_FALSE(FileLocked(Path("x/y/ro")));  // read-only is no sign of a running program
  ASSERT_TRUE(RemoveAll(Path("x")).has_value());
  EXPECT_FALSE(FileExists(Path("x")));
  EXPECT_TRUE(RemoveAll(Path("x")).has_value());
}

TEST(SystemMessageTest, InsertsAreFilledIn) {
  // Texts that name their subject by "%1"; the system's wording differs
  // between versions, the name put in does not.
  for (const DWORD code : {ERROR_BAD_EXE_FORMAT, ERROR_INVALID_ORDINAL, ERROR_INVALID_EXE_SIGNATURE,
                           ERROR_EXE_MARKED_INVALID}) {
    SCOPED_TRACE(code);
    const std::string plain = win::SystemMessage(code);
    EXPECT_EQ(plain.find('%'), std::string::npos) << plain;
    EXPECT_NE(plain.find("the file"), std::string::npos) << plain;
    const std::string text = win::WinError("start", "C:\\Games\\bin\\player.exe", code).text();
    EXPECT_TRUE(text.starts_with("start C:\\Games\\bin\\player.exe: ")) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_NE(text.find("player.exe", text.find(": ")), std::string::npos) << text;
  }
}

// Opens path for reading the way a front end polling status.json through
// the C runtime does, or a virus scanner: sharing read and write but not
// delete, which is what keeps a rename from replacing the file.
win::Handle OpenWithoutDeleteSharing(const std::string& path) {
  return win::Handle(::CreateFileW(win::SysPath(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST_F(SeamTest, RenameWaitsForAReaderThatLetsGo) {
  // Either end of the rename may be held: the destination by a reader of
  // the old status, the source by a scanner looking at the new file.
  for (const bool hold_destination : {true, false}) {
    SCOPED_TRACE(hold_destination ? "destination held" : "source held");
    ASSERT_TRUE(WriteFileDurably(Path("status.json"), "old", 0644).has_value());
    ASSERT_TRUE(WriteFileDurably(Path("status.json.tmp"), "new", 0644).has_value());
    win::Handle reader =
        OpenWithoutDeleteSharing(Path(hold_destination ? "status.json" : "status.json.tmp"));
    ASSERT_TRUE(reader.valid());
    std::thread release([&] {
      std::this_thread::sleep_for(200ms);
      reader.reset();
    });
    const Status renamed = RenameReplace(Path("status.json.tmp"), Path("status.json"));
    release.join();
    ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
    EXPECT_EQ(ReadFile(Path("status.json")).value(), "new");
    EXPECT_FALSE(FileExists(Path("status.json.tmp")));
  }
}

TEST_F(SeamTest, RenameBlockedForLongerFailsAndSaysWhy) {
  // How long the caller lets the rename wait for the holder, and how the
  // failure says so: a caller that tries again later anyway waits not at
  // all.
  const struct {
    std::optional<std::chrono::milliseconds> wait;
    std::string ending;
  } cases[] = {
      {std::nullopt,
       " (still so after retrying for 1000ms: another program may hold the file open)"},
      {100ms, " (still so after retrying for 100ms: another program may hold the file open)"},
      {0ms, " (another program may hold the file open)"},
  };
  ASSERT_TRUE(WriteFileDurably(Path("current.json"), "old", 0644).has_value());
  const win::Handle reader = OpenWithoutDeleteSharing(Path("current.json"));
  ASSERT_TRUE(reader.valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    ASSERT_TRUE(WriteFileDurably(Path("current.json.tmp"), "new", 0644).has_value());
    const Status renamed =
        c.wait ? RenameReplace(Path("current.json.tmp"), Path("current.json"), *c.wait)
               : RenameReplace(Path("current.json.tmp"), Path("current.json"));
    ASSERT_FALSE(renamed.has_value());
    const std::string& text = renamed.error().text();
    EXPECT_TRUE(
        text.starts_with("rename " + Path("current.json.tmp") + " " + Path("current.json") + ": "))
        << text;
    EXPECT_TRUE(text.ends_with(c.ending)) << text;
    EXPECT_EQ(ReadFile(Path("current.json")).value(), "old");
    EXPECT_EQ(ReadFile(Path("current.json.tmp")).value(), "new");
  }
}

TEST_F(SeamTest, AHeldFileCanBeRenamedAndNoReaderCanComeInBetween) {
  ASSERT_TRUE(WriteFileDurably(Path("bootstrap.exe.new"), "new", 0644).has_value());
  {
    auto hold = HoldForMove(Path("bootstrap.exe.new"));
    ASSERT_TRUE(hold.has_value()) << hold.error().text();
    // A scanner that comes now cannot open it in the way that blocks a
    // rename; one that shares deletion (as our own reads do) can.
    EXPECT_FALSE(OpenWithoutDeleteSharing(Path("bootstrap.exe.new")).valid());
    EXPECT_EQ(ReadFile(Path("bootstrap.exe.new")).value(), "new");
    ASSERT_TRUE(RenameReplace(Path("bootstrap.exe.new"), Path("bootstrap.exe")).has_value());
  }
  EXPECT_EQ(ReadFile(Path("bootstrap.exe")).value(), "new");
  EXPECT_FALSE(FileExists(Path("bootstrap.exe.new")));
  // Let go: a reader may open it any way again.
  EXPECT_TRUE(OpenWithoutDeleteSharing(Path("bootstrap.exe")).valid());

  const auto missing = HoldForMove(Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
}

TEST_F(SeamTest, HoldWaitsForAReaderThatLetsGoAndFailsOnOneThatDoesNot) {
  ASSERT_TRUE(WriteFileDurably(Path("bootstrap.exe.new"), "new", 0644).has_value());
  win::Handle reader = OpenWithoutDeleteSharing(Path("bootstrap.exe.new"));
  ASSERT_TRUE(reader.valid());
  const auto held = HoldForMove(Path("bootstrap.exe.new"));
  ASSERT_FALSE(held.has_value());
  const std::string& text = held.error().text();
  EXPECT_TRUE(text.starts_with("open " + Path("bootstrap.exe.new") + ": ")) << text;
  EXPECT_TRUE(
      text.ends_with(" (still so after retrying for 1000ms: another program may hold the "
                     "file open)"))
      << text;

  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    reader.reset();
  });
  const auto later = HoldForMove(Path("bootstrap.exe.new"));
  release.join();
  EXPECT_TRUE(later.has_value()) << later.error().text();
}

TEST_F(SeamTest, RenameOntoADeviceOrAFolderFailsWithoutWaiting) {
  ASSERT_TRUE(WriteFileDurably(Path("f.kvt-tmp"), "new", 0644).has_value());
  ASSERT_TRUE(MakeDirs(Path("folder")).has_value());
  for (const std::string target : {"aux .txt", "CONIN$", "conout$.log", "COM\xc2\xb9", "folder"}) {
    SCOPED_TRACE(target);
    const Status renamed = RenameReplace(Path("f.kvt-tmp"), Path(target));
    if (renamed.has_value()) {
      // Wine keeps to the older devices and makes a file of COM with a
      // superscript digit; Windows opens the device.
      ASSERT_TRUE(RenameReplace(Path(target), Path("f.kvt-tmp")).has_value());
      continue;
    }
    const std::string& text = renamed.error().text();
    EXPECT_TRUE(text.starts_with("rename " + Path("f.kvt-tmp") + " " + Path(target) + ": "))
        << text;
    EXPECT_EQ(text.find("retrying"), std::string::npos) << text;
    EXPECT_EQ(ReadFile(Path("f.kvt-tmp")).value(), "new");
  }
}

// Text outside ASCII, as a player's name or a Chinese message would have it.
constexpr std::string_view kWideText = "J\xc3\xbcrgen \xe6\xb8\xb8\xe6\x88\x8f \xf0\x9f\x8e\xae\n";

TEST(WriteTextTest, APipeGetsTheBytesUnchanged) {
  int fds[2];
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  std::FILE* w = _fdopen(fds[1], "wb");
  ASSERT_NE(w, nullptr);
  WriteText(w, kWideText);
  WriteText(w, "line two\n");
  std::fclose(w);
  std::string got;
  char buf[256];
  for (int n; (n = _read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  _close(fds[0]);
  EXPECT_EQ(got, std::string(kWideText) + "line two\n");
}

TEST(WriteTextTest, AConsoleShowsTheCharacters) {
  // A console of this process's own, with a fresh screen buffer to write to
  // and read back; the test's standard streams stay where they were.
  const HANDLE saved[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                          ::GetStdHandle(STD_ERROR_HANDLE)};
  const bool allocated = ::AllocConsole() != 0;
  ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
  ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);
  const HANDLE screen =
      ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) {
    if (allocated) ::FreeConsole();
    GTEST_SKIP() << "no console to write to";
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(screen), _O_BINARY);
  ASSERT_GE(fd, 0);
  std::FILE* console = _fdopen(fd, "wb");
  ASSERT_NE(console, nullptr);
  EXPECT_TRUE(IsTerminal(console));
  // A console shows what its code page makes of bytes; these characters
  // show only when they arrive as characters.
  WriteText(console, kWideText);
  wchar_t shown[32] = {};
  DWORD read = 0;
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(screen, shown, 32, COORD{0, 0}, &read));
  // A console may give a wide character two cells; the order is what counts.
  std::wstring cells(shown, read);
  std::erase(cells, L' ');
  EXPECT_TRUE(cells.starts_with(L"J\u00fcrgen\u6e38")) << win::Narrow(cells);
  EXPECT_NE(cells.find(L"\u620f"), std::wstring::npos) << win::Narrow(cells);
  std::fclose(console);  // closes screen too
  if (allocated) ::FreeConsole();
}

TEST_F(SeamTest, RunningExecutableIsLockedAndCanBeRenamedAside) {
  const auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(IsAbsPath(*self)) << *self;
  EXPECT_TRUE(FileLocked(*self));
  ASSERT_TRUE(WriteFileDurably(Path("plain"), "x", 0644).has_value());
  EXPECT_FALSE(FileLocked(Path("plain")));
  EXPECT_FALSE(FileLocked(Path("missing")));
  EXPECT_FALSE(FileLocked(Path("missing/deeper")));
  EXPECT_FALSE(FileLocked(dir_));
  // What a self-update does: the running file moves aside, a new one takes
  // its name (here the old one comes back).
  ASSERT_TRUE(RenameReplace(*self, *self + ".old").has_value());
  EXPECT_FALSE(FileExists(*self));
  ASSERT_TRUE(RenameReplace(*self + ".old", *self).has_value());
}

TEST(ProcessWindowsTest, ProcessAliveChecksImageWithoutCase) {
  const auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  const auto pid = static_cast<uint32_t>(CurrentPid());
  EXPECT_TRUE(ProcessAlive(pid, *self));
  std::string upper = *self;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ProcessAlive(pid, upper));
  EXPECT_FALSE(ProcessAlive(pid, *self + "x"));
  EXPECT_FALSE(ProcessAlive(0, *self));
}

TEST(ProcessWindowsTest, EnvironmentNamesIgnoreCase) {
  EXPECT_TRUE(SameEnvName("Path", "PATH"));
  EXPECT_TRUE(SameEnvName("kelvanto_device_id", "KELVANTO_DEVICE_ID"));
  EXPECT_FALSE(SameEnvName("PATH", "PATHEXT"));
  bool has_path = false;
  for (const std::string& e : CurrentEnvironment()) {
    if (SameEnvName(e.substr(0, e.find('=', 1)), "PATH")) has_path = true;
  }
  EXPECT_TRUE(has_path);
}

TEST(ProcessWindowsTest, LocalOffsetIsWholeMinutesWithinADay) {
  const int offset = LocalOffsetSeconds(1'700'000'000);
  EXPECT_EQ(offset % 60, 0);
  EXPECT_LE(std::abs(offset), 14 * 3600);
}

// The child's side of SpawnTest: runs only when SpawnTest starts it.
TEST(SpawnChild, Report) {
  const char* out = std::getenv("KVT_SPAWN_REPORT");
  if (out == nullptr) GTEST_SKIP() << "only as the child of SpawnTest";
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string args = "[";
  for (int i = 2; i < argc; ++i) {  // after the program and the filter
    if (i > 2) args += ",";
    args += nlohmann::json(win::Narrow(argv[i])).dump();
  }
  args += "]";
  ::LocalFree(argv);
  // What main's own reading of the arguments makes of them, after the
  // filter. This test program has no manifest, so the narrow arguments are
  // in the ANSI code page, as on a system that ignores the UTF-8 one.
  std::string program_args = "[";
  const std::vector<std::string> read = ProgramArgs(__argc, __argv);
  for (size_t i = 1; i < read.size(); ++i) {
    if (i > 1) program_args += ",";
    // Bytes that are not UTF-8 show as U+FFFD rather than stop the report.
    program_args +=
        nlohmann::json(read[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  program_args += "]";
  // A working folder past MAX_PATH comes as its short form; its long form
  // tells whether it is the one asked for.
  wchar_t short_cwd[MAX_PATH];
  const DWORD short_len = ::GetCurrentDirectoryW(MAX_PATH, short_cwd);
  std::wstring cwd(32768, L'\0');
  cwd.resize(::GetLongPathNameW(std::wstring(short_cwd, short_len).c_str(), cwd.data(),
                                static_cast<DWORD>(cwd.size())));
  std::string env = "[";
  for (const std::string& e : CurrentEnvironment()) {
    const std::string name = e.substr(0, e.find('=', 1));
    if (!name.starts_with("KELVANTO_") && !SameEnvName(name, "SYSTEMROOT")) continue;
    if (env.size() > 1) env += ",";
    env += nlohmann::json(e).dump();
  }
  env += "]";
  auto handle_kind = [](DWORD which) {
    return static_cast<int>(::GetFileType(::GetStdHandle(which)));
  };
  // A handle value the parent made inheritable; it must not be valid here.
  const char* foreign = std::getenv("KVT_SPAWN_FOREIGN_HANDLE");
  DWORD flags = 0;
  const bool foreign_open =
      foreign != nullptr &&
      ::GetHandleInformation(reinterpret_cast<HANDLE>(std::strtoull(foreign, nullptr, 10)), &flags);
  const std::string report = "{\"args\":" + args + ",\"programArgs\":" + program_args +
                             ",\"cwd\":" + nlohmann::json(win::Narrow(cwd)).dump() +
                             ",\"env\":" + env +
                             ",\"stdin\":" + std::to_string(handle_kind(STD_INPUT_HANDLE)) +
                             ",\"stdout\":" + std::to_string(handle_kind(STD_OUTPUT_HANDLE)) +
                             ",\"foreignOpen\":" + (foreign_open ? "true" : "false") + "}";
  ASSERT_TRUE(WriteFileDurably(out, report, 0644).has_value());
  ::ExitProcess(7);
}

TEST_F(SeamTest, SpawnPassesArgumentsEnvironmentAndNothingElse) {
  const auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  // An inheritable handle of ours, which the child must not receive.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle foreign(::CreateFileW(win::Widen(Path("foreign")).c_str(), GENERIC_WRITE, 0, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(foreign.valid());

  SpawnRequest req;
  req.program = *self;
  req.args = {"--gtest_filter=SpawnChild.Report", "", "two words", "quote\"d", "C:\\dir\\",
              "\xC3\xBC", "J\xC3\xA9r\xC3\xB4me-\xE6\x97\xA5\xE6\x9C\xAC"};
  req.dir = dir_;
  req.env = {"KVT_SPAWN_REPORT=" + Path("report.json"),
             "KVT_SPAWN_FOREIGN_HANDLE=" +
                 std::to_string(reinterpret_cast<uintptr_t>(foreign.get())),
             "KELVANTO_DEVICE_ID=abc"};
  // SYSTEMROOT is missing from the request; the child gets ours.
  auto child = Spawn(req);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  EXPECT_GT(child->Pid(), 0);
  const auto code = child->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_EQ(*code, 7);
  EXPECT_FALSE(child->Wait().has_value());  // waited for already

  const auto text = ReadFile(Path("report.json"));
  ASSERT_TRUE(text.has_value()) << text.error().text();
  const auto doc = nlohmann::json::parse(*text);
  std::vector<std::string> want_args(req.args.begin() + 1, req.args.end());
  EXPECT_EQ(doc["args"].get<std::vector<std::string>>(), want_args);
  EXPECT_EQ(doc["programArgs"].get<std::vector<std::string>>(), want_args);
  EXPECT_EQ(CleanPath(doc["cwd"].get<std::string>()), CleanPath(dir_));
  const auto env = doc["env"].get<std::vector<std::string>>();
  ASSERT_EQ(env.size(), 2u) << text.value();
  EXPECT_EQ(env[0], "KELVANTO_DEVICE_ID=abc");
  EXPECT_TRUE(SameEnvName(env[1].substr(0, env[1].find('=')), "SYSTEMROOT")) << env[1];
  EXPECT_EQ(doc["stdin"].get<int>(), FILE_TYPE_CHAR);
  EXPECT_EQ(doc["stdout"].get<int>(), FILE_TYPE_CHAR);
  EXPECT_FALSE(doc["foreignOpen"].get<bool>());
}

// A folder below dir_ whose path is past MAX_PATH, made of levels long
// names; its short form is some nine characters a level.
std::string DeepFolder(const std::string& base, int levels) {
  std::string deep = base;
  for (int i = 0; i < levels; ++i) deep = JoinPath({deep, "Kelvanto-long-folder-name-0123456789"});
  return deep;
}

TEST_F(SeamTest, SpawnInAWorkingFolderPastMaxPath) {
  // The player's folder in a deep install folder.
  const std::string deep = DeepFolder(dir_, 8);
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(MakeDirs(deep).has_value());
  wchar_t short_form[MAX_PATH];
  const DWORD short_len = ::GetShortPathNameW(win::SysPath(deep).c_str(), short_form, MAX_PATH);
  if (short_len == 0 || short_len >= MAX_PATH) {
    GTEST_SKIP() << "the volume keeps no short names: such a folder is refused, as tested below";
  }
  const auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  SpawnRequest req;
  req.program = *self;
  req.args = {"--gtest_filter=SpawnChild.Report", "two words"};
  req.dir = deep;
  req.env = {"KVT_SPAWN_REPORT=" + Path("report.json")};
  auto child = Spawn(req);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  const auto code = child->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_EQ(*code, 7);
  const auto text = ReadFile(Path("report.json"));
  ASSERT_TRUE(text.has_value()) << text.error().text();
  const auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["args"].get<std::vector<std::string>>(), std::vector<std::string>{"two words"});
  EXPECT_EQ(CleanPath(doc["cwd"].get<std::string>()), CleanPath(deep));
}

TEST_F(SeamTest, SpawnRefusesAFolderTooDeepEvenByItsShortName) {
  // Forty levels are past MAX_PATH even at nine characters each.
  const std::string deep = DeepFolder(dir_, 40);
  ASSERT_TRUE(MakeDirs(deep).has_value());
  const auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  SpawnRequest req;
  req.program = *self;
  req.args = {"--gtest_filter=SpawnChild.Report"};
  req.dir = deep;
  const auto child = Spawn(req);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().text(),
            "start " + *self + ": its working folder is " + std::to_string(deep.size()) +
                " characters long, more than the 258 that Windows can start a program with, and "
                "the volume has no short name for it that fits; install into a folder with a "
                "shorter path");
}

TEST_F(SeamTest, SpawnOfAMissingProgramFails) {
  SpawnRequest req;
  req.program = Path("missing.exe");
  req.dir = dir_;
  const auto child = Spawn(req);
  ASSERT_FALSE(child.has_value());
  EXPECT_TRUE(child.error().text().starts_with("start " + req.program + ": ")) << child.error().text();
}

TEST_F(SeamTest, SecondLockHolderWaitsUntilCancelled) {
  const std::string path = Path("lock");
  auto first = FileLock::Acquire(path, Context(), {});
  ASSERT_TRUE(first.has_value());
  Context ctx;
  int waits = 0;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto second = FileLock::Acquire(path, ctx, [&] { ++waits; });
  canceller.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrorKind::kCancelled));
  EXPECT_EQ(waits, 1);
  first->reset();
  auto third = FileLock::Acquire(path, Context(), [&] { ++waits; });
  EXPECT_TRUE(third.has_value());
  EXPECT_EQ(waits, 1);
}

}  // namespace
}  // namespace kvt::platform
