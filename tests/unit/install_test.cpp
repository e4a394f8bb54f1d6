// The install step writes only under the prefix it is given, and the unit it
// installs starts the daemon installed beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_node.hpp"

namespace kelp {
namespace {

TEST(install, WritesOnlyUnderThePrefixAndTheUnitStartsTheInstalledDaemon) {
  if (::access((std::string(KELP_BUILD_DIR) + "/kelpd").c_str(), X_OK) != 0)
    GTEST_SKIP() << "kelpd is not built";
  test::scratch_dir root("kelp_install_");
  // DESTDIR shows every absolute path the install writes to: all must lie
  // under the prefix.
  const std::string prefix = "/opt/kelp-install-test";
  std::string cmd = "DESTDIR=" + root.path() + " cmake --install " KELP_BUILD_DIR " --prefix " + prefix +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
    if (e.is_directory()) continue;
    ++files;
    EXPECT_EQ(e.path().string().rfind(root.path() + prefix + "/", 0), 0u) << e.path();
  }
  EXPECT_GE(files, 5);  // kelpd, kelpctl, two man pages, the unit
  const std::string unit = root.read("opt/kelp-install-test/lib/systemd/system/kelpd@.service");
  EXPECT_NE(unit.find("\nExecStart=" + prefix + "/sbin/kelpd -z -i %i\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("/usr/local/sbin"), std::string::npos);
}

}  // namespace
}  // namespace kelp
