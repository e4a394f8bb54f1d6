// The daemon's pid file, one per device: <run dir>/<device>.pid, so that
// logrotate (and anyone without systemd) can signal the daemon of a device
// by its pid. The run directory is /run/kelpd unless KELPD_RUN_DIR names
// another (the harness and the tests keep theirs out of /run).
#pragma once

#include <sys/types.h>

#include <string>

namespace kelp {

constexpr const char* DEFAULT_RUN_DIR = "/run/kelpd";

// KELPD_RUN_DIR when set and not empty, else DEFAULT_RUN_DIR.
std::string run_dir();
std::string pid_file_path(const std::string& dir, const std::string& device);
// Creates the directory when missing (0755) and writes "<pid>\n" to path in
// one step (a temporary file renamed over it); false with why set.
bool write_pid_file(const std::string& path, pid_t pid, std::string& why);
// Removes path when it still holds pid: a later daemon's file stays.
void remove_pid_file(const std::string& path, pid_t pid);

}  // namespace kelp
