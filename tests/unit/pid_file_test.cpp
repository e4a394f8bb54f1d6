// The daemon's pid file: written whole into a directory made when missing,
// and removed at stop only while it still names this daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon/pid_file.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

TEST(pid_file, WrittenInAFreshDirectoryAndRemovedOnlyWhileOurs) {
  test::scratch_dir dir("kelp_pid_");
  const std::string path = pid_file_path(dir.file("run/kelpd"), "wlan0");
  EXPECT_EQ(path, dir.file("run/kelpd/wlan0.pid"));
  std::string why;
  ASSERT_FALSE(write_pid_file(path, 4242, why));  // run/ itself is missing: only the last level is made
  EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
  std::filesystem::create_directory(dir.file("run"));
  ASSERT_TRUE(write_pid_file(path, 4242, why)) << why;
  EXPECT_EQ(test::read_file(path), "4242\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  // A later daemon on the device took the file over: it stays.
  ASSERT_TRUE(write_pid_file(path, 5151, why)) << why;
  remove_pid_file(path, 4242);
  EXPECT_EQ(test::read_file(path), "5151\n");
  remove_pid_file(path, 5151);
  EXPECT_FALSE(std::filesystem::exists(path));
  remove_pid_file(path, 5151);  // already gone: nothing to do
}

TEST(pid_file, RunDirectoryFromTheEnvironment) {
  struct {
    const char* value;  // nullptr: unset
    const char* dir;
  } cases[] = {{nullptr, "/run/kelpd"}, {"", "/run/kelpd"}, {"/tmp/x", "/tmp/x"}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("KELPD_RUN_DIR", c.value, 1);
    else
      ::unsetenv("KELPD_RUN_DIR");
    EXPECT_EQ(run_dir(), c.dir) << (c.value ? c.value : "unset");
  }
  ::unsetenv("KELPD_RUN_DIR");
}

}  // namespace
}  // namespace kelp
