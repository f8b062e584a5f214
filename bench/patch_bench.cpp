// patch_bench: sizes and speeds of binary patches on archive-like files.
//
//   patch_bench DIR [-size-mib 512] [-levels 19] [-threads 2]
//               [-apply-size-mib 0] [-apply-level 3] [-shape edits]
//
// Writes into DIR (which must exist) a base of 64 KiB blocks of text and of
// incompressible bytes, and a new version from a fixed seed: with -shape
// edits 2% of its blocks rewritten and 3 blocks inserted; with insert, 100
// MiB of new blocks inserted in the middle; with different, other blocks
// throughout. It then makes a patch at each level
// (size, share of the new file, time), then applies it in a child process
// and reports the child's time and peak memory (VmHWM), checking the
// output against the new file. With -apply-size-mib it does the same once
// more on a pair of that size at -apply-level, for the figures of applying
// a patch to a large archive. The files stay in DIR for
// bench/patch_compare.sh.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patch/patch.h"
#include "platform/file.h"

namespace {

using kvt::platform::File;

constexpr size_t kBlock = 64 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "patch_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(kvt::Result<T> r) {
  if (!r) Die(r.error().text());
  return std::move(*r);
}
void Must(kvt::Status s) {
  if (!s) Die(s.error().text());
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 17;
  }
  void Bytes(std::string& s) {
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      const uint64_t v = Next() ^ (Next() << 40);
      std::memcpy(&s[i], &v, 8);
    }
  }
  void Text(std::string& s) {
    static constexpr const char* kWords[] = {
        "player ", "level ", "texture ", "sound ", "{\"id\": ", "42, ", "\n",  "mesh_",
        "0.5 ",    "shader", "vertex ",  "normal ", "uv ",       "bone ", "clip", "=1;\n"};
    size_t at = 0;
    while (at < s.size()) {
      const char* w = kWords[Next() % std::size(kWords)];
      const size_t n = std::min(std::strlen(w), s.size() - at);
      std::memcpy(&s[at], w, n);
      at += n;
      if (Next() % 8 == 0 && at + 4 <= s.size()) {  // numbers keep text from being too easy
        const uint32_t v = static_cast<uint32_t>(Next());
        std::memcpy(&s[at], &v, 4);
        at += 4;
      }
    }
  }
  void Block(std::string& s) {
    if (Next() % 3 == 0) {
      Bytes(s);
    } else {
      Text(s);
    }
  }

 private:
  uint64_t state_;
};

void WriteAllTo(File& f, const std::string& s) { Must(f.Write(s)); }

// Writes base and new files of about mib MiB each.
void Generate(const std::string& dir, int64_t mib, const std::string& shape) {
  const std::string base_path = dir + "/base-" + std::to_string(mib) + ".bin";
  const std::string new_path = dir + "/" + shape + "-" + std::to_string(mib) + ".bin";
  if (access(new_path.c_str(), F_OK) == 0) return;
  // The base is the same for every shape: written only once.
  const bool write_base = access(base_path.c_str(), F_OK) != 0;
  File base = Must(File::OpenWrite(write_base ? base_path : new_path + ".base-again"));
  File next = Must(File::OpenWrite(new_path));
  Must(base.Truncate(0));
  Must(next.Truncate(0));
  const int64_t blocks = mib * (1 << 20) / kBlock;
  Rng content(1);
  Rng edits(2);
  std::string block(kBlock, '\0');
  std::string other(kBlock, '\0');
  // Where the three inserted blocks go.
  const int64_t inserts[] = {blocks / 5, blocks / 2, blocks * 4 / 5};
  for (int64_t i = 0; i < blocks; ++i) {
    content.Block(block);
    if (write_base) WriteAllTo(base, block);
    if (shape == "insert") {
      if (i == blocks / 2) {
        for (int64_t j = 0; j < (100 << 20) / static_cast<int64_t>(kBlock); ++j) {
          edits.Block(other);
          WriteAllTo(next, other);
        }
      }
      WriteAllTo(next, block);
      continue;
    }
    if (shape == "different" || edits.Next() % 50 == 0) {
      edits.Block(other);
      WriteAllTo(next, other);
    } else {
      WriteAllTo(next, block);
    }
    for (int64_t at : inserts) {
      if (i == at && shape == "edits") {
        edits.Block(other);
        WriteAllTo(next, other);
      }
    }
  }
  Must(base.Close());
  Must(next.Close());
  if (!write_base) std::remove((new_path + ".base-again").c_str());
}

class FileSink : public kvt::ByteSink {
 public:
  explicit FileSink(File& f) : f_(f) {}
  kvt::Status Write(std::string_view data) override { return f_.Write(data); }

 private:
  File& f_;
};

class FileReader : public kvt::ByteReader {
 public:
  explicit FileReader(File& f) : f_(f) {}
  kvt::Result<size_t> Read(std::span<char> out) override { return f_.Read(out); }

 private:
  File& f_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Makes the patch; returns its size.
int64_t Make(const std::string& base_path, const std::string& new_path, const std::string& patch_path,
             int level, int threads) {
  File base = Must(File::OpenRead(base_path));
  File next = Must(File::OpenRead(new_path));
  File out = Must(File::OpenWrite(patch_path));
  Must(out.Truncate(0));
  FileSink sink(out);
  kvt::MakePatchOptions options;
  options.level = level;
  options.threads = threads;
  const auto start = std::chrono::steady_clock::now();
  Must(kvt::MakePatch(base, next, sink, options));
  const double took = Seconds(start);
  const int64_t size = Must(out.Size());
  Must(out.Close());
  const int64_t new_size = Must(next.Size());
  // The process's peak so far: the largest make of this run.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("make  level %2d threads %d: patch %12lld bytes = %6.3f%% of %lld, %7.1f s, peak RSS %.0f MiB\n",
              level, threads, static_cast<long long>(size), 100.0 * size / new_size,
              static_cast<long long>(new_size), took, usage.ru_maxrss / 1024.0);
  std::fflush(stdout);
  return size;
}

// The apply itself, in its own process (patch_bench -apply BASE NEW PATCH):
// applies, comparing with the new file as it goes; exits non-zero when the
// output differs.
int ApplyMain(const std::string& base_path, const std::string& new_path, const std::string& patch_path) {
  File base = Must(File::OpenRead(base_path));
  File patch = Must(File::OpenRead(patch_path));
  File expect = Must(File::OpenRead(new_path));
  FileReader in(patch);
  auto reader = kvt::OpenPatchReader(in, base);
  std::vector<char> buf(1 << 20), want(1 << 20);
  int64_t total = 0;
  for (;;) {
    const size_t n = Must(reader->Read(buf));
    if (n == 0) break;
    size_t got = 0;
    while (got < n) {
      const size_t m = Must(expect.Read(std::span<char>(want.data() + got, n - got)));
      if (m == 0) return 3;
      got += m;
    }
    if (std::memcmp(buf.data(), want.data(), n) != 0) return 4;
    total += static_cast<int64_t>(n);
  }
  if (total != Must(expect.Size())) return 5;
  // VmHWM is this program's own peak: ru_maxrss as its parent sees it
  // would also keep the pages the fork shared before the exec.
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    long kib = 0;
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) std::printf("apply: peak RSS %.1f MiB, ", kib / 1024.0);
  }
  if (status != nullptr) std::fclose(status);
  std::fflush(stdout);
  return 0;
}

// Runs the apply in a fresh program, so that its peak memory is the apply
// alone.
void Apply(const std::string& base_path, const std::string& new_path, const std::string& patch_path) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    execl("/proc/self/exe", "patch_bench", "-apply", base_path.c_str(), new_path.c_str(),
          patch_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) Die("waitpid failed");
  const double took = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("apply failed or gave other bytes");
  std::printf("%.1f s, output matches\n", took);
  std::fflush(stdout);
}

std::vector<int> ParseLevels(const char* text) {
  std::vector<int> levels;
  for (const char* p = text; *p != '\0';) {
    levels.push_back(std::atoi(p));
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return levels;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: patch_bench DIR [-size-mib N] [-levels L,L] [-threads N] [-apply-size-mib N] [-apply-level L]");
  if (argc == 5 && std::string(argv[1]) == "-apply") return ApplyMain(argv[2], argv[3], argv[4]);
  const std::string dir = argv[1];
  int64_t size_mib = 512;
  int64_t apply_mib = 0;
  int apply_level = 3;
  int threads = 2;
  std::vector<int> levels = {19};
  std::string shape = "edits";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-size-mib") {
      size_mib = std::atoll(argv[i + 1]);
    } else if (flag == "-levels") {
      levels = ParseLevels(argv[i + 1]);
    } else if (flag == "-threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (flag == "-apply-size-mib") {
      apply_mib = std::atoll(argv[i + 1]);
    } else if (flag == "-shape") {
      shape = argv[i + 1];
      if (shape != "edits" && shape != "insert" && shape != "different") Die("unknown shape " + shape);
    } else if (flag == "-apply-level") {
      apply_level = std::atoi(argv[i + 1]);
    } else {
      Die("unknown flag " + flag);
    }
  }
  const auto run = [&](int64_t mib, const std::vector<int>& which) {
    const auto start = std::chrono::steady_clock::now();
    Generate(dir, mib, shape);
    std::printf("files of %lld MiB ready in %.1f s\n", static_cast<long long>(mib), Seconds(start));
    const std::string base_path = dir + "/base-" + std::to_string(mib) + ".bin";
    const std::string new_path = dir + "/" + shape + "-" + std::to_string(mib) + ".bin";
    for (int level : which) {
      const std::string patch_path =
          dir + "/patch-" + shape + "-" + std::to_string(mib) + "-" + std::to_string(level) + ".bin";
      Make(base_path, new_path, patch_path, level, threads);
      Apply(base_path, new_path, patch_path);
    }
  };
  if (size_mib > 0) run(size_mib, levels);
  if (apply_mib > 0) run(apply_mib, {apply_level});
  return 0;
}
