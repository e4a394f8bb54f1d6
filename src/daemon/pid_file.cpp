/*
 * Finds the run directory, forms a device's pid file path, replaces that file in one step and
 * deletes it only while it still holds the caller's pid.
 */
#include "daemon/pid_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelp {

std::string run_dir() {
  const char* d = std::getenv("KELPD_RUN_DIR");
  return d && *d ? std::string(d) : std::string(DEFAULT_RUN_DIR);
}

std::string pid_file_path(const std::string& dir, const std::string& device) {
  return dir + "/" + device + ".pid";
}

bool write_pid_file(const std::string& path, pid_t pid, std::string& why) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    why = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  // The temporary file sits beside path, so the rename stays within one filesystem and a reader
  // sees the old file or the complete new one.
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    why = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  char text[24];
  int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(pid));
  bool written = ::write(fd, text, static_cast<size_t>(length)) == length;
  // Keeps the write's errno, which close could overwrite; a close that fails after a good write
  // supplies its own.
  int e = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    e = errno;
  }
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Here written means the rename failed; its errno is taken before unlink can change it.
    if (written) e = errno;
    ::unlink(tmp.c_str());
    why = "cannot write " + path + ": " + std::strerror(e);
    return false;
  }
  return true;
}

void remove_pid_file(const std::string& path, pid_t pid) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return;
  long held = 0;
  // An empty or unreadable number counts as not ours, so the file stays.
  bool ours = std::fscanf(f, "%ld", &held) == 1 && held == static_cast<long>(pid);
  std::fclose(f);
  if (ours) ::unlink(path.c_str());
}

}  // namespace kelp
