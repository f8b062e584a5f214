// ReleaseFixture: a signed engine store made with the real kvtstore binary in
// a temporary folder, an install folder beside it, and the real bootstrap
// binary to run against them: what an end-to-end test of the bootstrapper
// starts from.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/spawn.h"
#include "testing/files.h"
#include "testing/nginx_server.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace kvt::test {

// path inside the version folder -> content
using Files = std::map<std::string, std::string>;

class ReleaseFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Publishes a release of the player component with these files (plus the
  // entry bin/player.exe, a copy of the test player, unless files has one).
  // Every file that holds the test player is published executable. Returns
  // kvtstore's result.
  Ran Publish(const Files& files, const std::string& build_id);

  // Runs build/bin/bootstrap with -dir, -store (the folder, or store_url when
  // set) and -anchor, then args.
  Ran Bootstrap(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  // The same command line, for starting it some other way.
  std::vector<std::string> BootstrapArgs(const std::vector<std::string>& args) const;
  // The same command started in the background, in base_ and with this
  // process's environment, for a test that interrupts or kills it; program
  // is build/bin/bootstrap unless given.
  Result<platform::Process> StartBootstrap(const std::vector<std::string>& args,
                                           const std::string& program = "") const;

  // Every file under the install's game folder and the state file, with a
  // digest of its content: compared before and after to prove nothing moved.
  std::map<std::string, std::string> Listing() const;

  std::string Read(const std::string& rel) const;  // a file under the install folder
  std::filesystem::path In(const std::string& rel) const { return install_ / rel; }

  // The object file in the store that holds content (as published).
  std::filesystem::path ObjectOf(const std::string& content) const;

  // Serves the store through nginx on 127.0.0.1, at most bytes_per_second
  // when not 0, and points the bootstrapper at it (store_url_). Skips the
  // test when nginx is not installed; the caller returns when
  // IsSkipped() or HasFatalFailure().
  void ServeThroughNginx(int bytes_per_second = 0);

  TempDir temp_{"e2e"};
  const std::filesystem::path base_ = temp_.Dir();
  std::filesystem::path store_;
  std::filesystem::path install_;
  std::string store_url_;  // empty: the folder store
  std::unique_ptr<NginxServer> nginx_;  // set by ServeThroughNginx
  std::string player_;     // the test player's bytes
  int releases_ = 0;
};

// A few KiB of text that compresses well, and bytes that do not.
std::string Compressible(size_t n, char seed);
std::string Incompressible(size_t n, unsigned seed);

}  // namespace kvt::test
