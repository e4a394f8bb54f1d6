// Standard streams that lead nowhere become null sinks: the null device
// wherever it was opened, and a descriptor that is not open at all.
#include "daemon/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kelp {
namespace {

TEST(process, NullDeviceAndClosedDescriptorsLeadNowhere) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_TRUE(is_null_device(null_fd));
  EXPECT_FALSE(is_closed(null_fd));
  EXPECT_FALSE(is_null_device(pipe_fds[1]));
  EXPECT_FALSE(is_closed(pipe_fds[1]));
  const int gone = pipe_fds[0];
  ::close(pipe_fds[0]);
  EXPECT_TRUE(is_closed(gone));
  ::close(pipe_fds[1]);
  ::close(null_fd);
}

}  // namespace
}  // namespace kelp
