#include "daemon/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "daemon/node.hpp"

namespace kelp {

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int sig) {
  if (stop_requested == 0) stop_requested = sig;
}

}  // namespace

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait must end so the loop sees the flag
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int stop_signal() { return stop_requested; }

void clear_stop_signal() { stop_requested = 0; }

bool is_null_device(int fd) {
  struct stat st {
  }, null_st{};
  if (::fstat(fd, &st) != 0 || ::stat("/dev/null", &null_st) != 0) return false;
  // Any node of the null character device counts, wherever it was opened.
  return S_ISCHR(st.st_mode) && S_ISCHR(null_st.st_mode) && st.st_rdev == null_st.st_rdev;
}

void use_null_sinks_for_null_device(node& n) {
  if (is_null_device(STDOUT_FILENO)) n.out = stream::null_sink();
  if (is_null_device(STDERR_FILENO)) n.err = stream::null_sink();
}

}  // namespace kelp
