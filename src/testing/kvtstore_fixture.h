// KvtstoreFixture: a FolderFixture whose tests run the built kvtstore in
// their folder, as a release engineer would from a shell.
#pragma once

#include <string>
#include <vector>

#include "testing/folder_fixture.h"
#include "testing/run_binary.h"

namespace kvt::test {

class KvtstoreFixture : public FolderFixture {
 protected:
  Ran Run(const std::vector<std::string>& args) const {
    return RunBinary(BinaryPath("kvtstore"), args, dir_.Path());
  }

  // Runs and expects success, showing the tool's own words otherwise.
  std::string Ok(const std::vector<std::string>& args) const {
    const Ran r = Run(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err << r.out;
    return r.out;
  }
};

}  // namespace kvt::test
