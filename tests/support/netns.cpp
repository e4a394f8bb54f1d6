/*
 * Runs commands, daemons and callbacks inside Linux network namespaces, and wires several
 * namespaces into one bridged segment. Namespaces and daemons are entered in fixed tables when
 * created and taken out when removed or reaped. Whatever is still listed is cleaned up by an exit
 * handler or signal handler, and a separate guardian shell covers namespaces if the process dies
 * without running either. A segment owns a hub namespace with a bridge plus one namespace per
 * node, and daemon_process and in_netns fork children that enter a namespace by name.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelp::test {

namespace {

// What the process created, kept in plain arrays so that the signal handler
// can walk them without allocating.
constexpr int MAX_NAMESPACES = 256;
constexpr int MAX_DAEMONS = 256;
// A name must fit in 63 characters, because unregister_namespace compares the full name with the
// stored copy.
constexpr size_t NAME_SLOT = 64;
char registered_names[MAX_NAMESPACES][NAME_SLOT];
volatile sig_atomic_t registered_used[MAX_NAMESPACES];
volatile pid_t registered_daemons[MAX_DAEMONS];
pid_t owner_pid = 0;  // children forked from the owner must not clean up
char ip_path[64] = "ip";
// Tells apart the names made by one process; the pid in the name tells processes apart.
std::atomic<int> counter{0};
int guardian_fd = -1;  // our end of the line to the guardian process

// A shell that outlives a test process killed outright (SIGKILL, a timeout):
// it hears of every namespace created and removed, and deletes what is left
// once the line closes.
const char guardian_script[] = R"(names=""
while read -r op name; do
  case $op in
    +) names="$names $name" ;;
    -) names=$(for n in $names; do [ "$n" = "$name" ] || printf '%s ' "$n"; done) ;;
  esac
done
for n in $names; do
  for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  ip netns del "$n" 2>/dev/null
done
)";

// Forks a shell that reads namespace names from a socket pair. If the pair or the fork fails,
// guardian_fd stays -1 and tell_guardian does nothing.
void start_guardian() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  pid_t child = fork();
  if (child < 0) {
    close(sv[0]);
    close(sv[1]);
    return;
  }
  if (child == 0) {
    // A session of its own and ignored signals let the shell outlive a Ctrl-C or hangup that ends
    // the tests.
    setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
    int devnull = open("/dev/null", O_RDWR);
    dup2(sv[1], 0);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // This also closes the child's copy of sv[0]. If it stayed open, the script's read would never
    // see the end of the line and its deletion loop would not start.
    close_range(3, ~0u, 0);
    execl("/bin/sh", "sh", "-c", guardian_script, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(sv[1]);
  guardian_fd = sv[0];
}

void tell_guardian(char op, const std::string& name) {
  if (guardian_fd < 0) return;
  std::string line = std::string(1, op) + " " + name + "\n";
  // MSG_NOSIGNAL turns a write to a dead guardian into an ignored error instead of a SIGPIPE that
  // would kill the tests.
  send(guardian_fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Async-signal-safe: kill, fork, execve, waitpid only.
void emergency_cleanup() {
  if (owner_pid == 0 || getpid() != owner_pid) return;
  for (int i = 0; i < MAX_DAEMONS; ++i) {
    pid_t p = registered_daemons[i];
    if (p > 0) {
      // Daemons go before the namespaces, since a live process would keep its namespace in being
      // after the name is deleted.
      kill(p, SIGKILL);
      registered_daemons[i] = 0;
    }
  }
  for (int i = 0; i < MAX_NAMESPACES; ++i) {
    if (!registered_used[i]) continue;
    // Cleared before the fork, so that a second pass, such as a signal during exit, does not
    // delete the same name again.
    registered_used[i] = 0;
    pid_t child = fork();
    if (child == 0) {
      char del[] = "del";
      char netns_word[] = "netns";
      char* argv[] = {ip_path, netns_word, del, registered_names[i], nullptr};
      char* envp[] = {nullptr};
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      // execve searches no PATH and the environment is empty, so ip_path was resolved beforehand
      // by install_cleanup_once.
      execve(ip_path, argv, envp);
      _exit(127);
    }
    if (child > 0) waitpid(child, nullptr, 0);
  }
}

void on_exit_cleanup() { emergency_cleanup(); }

void on_signal(int sig) {
  emergency_cleanup();
  // With the default action restored, the raised signal ends the process once the handler returns,
  // and the parent sees a death by that signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Runs at the first registration or daemon start. Children forked later inherit both the installed
// flag and owner_pid, so their own pid does not match and emergency_cleanup leaves the parent's
// namespaces alone.
void install_cleanup_once() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  owner_pid = getpid();
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) {
      std::snprintf(ip_path, sizeof ip_path, "%s", p);
      break;
    }
  }
  start_guardian();
  std::atexit(on_exit_cleanup);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_DFL) continue;  // the test has its own
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

void register_namespace(const std::string& name) {
  install_cleanup_once();
  for (int i = 0; i < MAX_NAMESPACES; ++i) {
    if (registered_used[i]) continue;
    std::snprintf(registered_names[i], NAME_SLOT, "%s", name.c_str());
    // Set after the name is copied, so the signal handler does not find a used slot with a
    // half-written name.
    registered_used[i] = 1;
    tell_guardian('+', name);
    return;
  }
}

void unregister_namespace(const std::string& name) {
  tell_guardian('-', name);
  for (int i = 0; i < MAX_NAMESPACES; ++i)
    if (registered_used[i] && name == registered_names[i]) registered_used[i] = 0;
}

void register_daemon(pid_t pid) {
  install_cleanup_once();
  for (int i = 0; i < MAX_DAEMONS; ++i) {
    if (registered_daemons[i] == 0) {
      registered_daemons[i] = pid;
      return;
    }
  }
}

// Call this once the pid has been reaped: the kernel may then reuse the number, and a stale entry
// would get a stranger killed at cleanup.
void unregister_daemon(pid_t pid) {
  for (int i = 0; i < MAX_DAEMONS; ++i)
    if (registered_daemons[i] == pid) registered_daemons[i] = 0;
}

// Enters the named namespace; false with errno set on failure.
bool enter_netns(const std::string& name) {
  std::string path = "/var/run/netns/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = setns(fd, CLONE_NEWNET);
  // close may overwrite errno, which the caller reports.
  int e = errno;
  close(fd);
  errno = e;
  return rc == 0;
}

// Blocks until the child is reaped. An interrupted wait is repeated; any other error, such as no
// such child, ends the loop.
void wait_killing(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool is_root() { return geteuid() == 0; }

// Runs a program found through PATH, with empty input, and collects stdout and stderr in one
// string. A failed exec shows as status 127.
run_result run_argv(const std::vector<std::string>& argv) {
  run_result r;
  if (argv.empty()) return r;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (child == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent's write end must be closed, or the read loop would never reach end of file.
  close(fds[1]);
  char buf[4096];
  // The pipe is drained before waitpid, because a child with more output than the pipe holds would
  // block while the parent waited for it. The loop ends when the last holder of the write end
  // closes it, so a background process that keeps the output open delays the return.
  for (;;) {
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.output.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0) {
    if (errno != EINTR) return r;
  }
  r.status = status_of(wstatus);
  return r;
}

// ---- netns ----------------------------------------------------------------

netns::netns(const std::string& prefix) {
  // Each attempt takes a new counter value: prefix "kt" in process 1234 gives kt1234_0, then
  // kt1234_1.
  for (int attempt = 0; attempt < 100; ++attempt) {
    name_ = prefix + std::to_string(getpid()) + "_" + std::to_string(counter++);
    // Registered first, so that a signal during the add still cleans up.
    register_namespace(name_);
    run_result r = run_argv({"ip", "netns", "add", name_});
    if (r.status == 0) {
      ok_ = true;
      return;
    }
    unregister_namespace(name_);
    error_ = "ip netns add " + name_ + ": " + r.output;
    if (r.output.find("exists") == std::string::npos) break;  // only a name clash is worth a retry
  }
  // An empty name marks the failure, while error_ keeps the last message.
  name_.clear();
}

netns::~netns() { remove(); }

netns::netns(netns&& other) noexcept
    : name_(std::move(other.name_)), error_(std::move(other.error_)), ok_(other.ok_) {
  // The source must no longer count as owner, or its destructor would delete the namespace that
  // has just moved here.
  other.ok_ = false;
  other.name_.clear();
}

netns& netns::operator=(netns&& other) noexcept {
  if (this != &other) {
    // The namespace held so far is deleted before its name is overwritten.
    remove();
    name_ = std::move(other.name_);
    error_ = std::move(other.error_);
    ok_ = other.ok_;
    other.ok_ = false;
    other.name_.clear();
  }
  return *this;
}

void netns::remove() {
  if (!ok_) return;
  // Cleared first, so a later call or the destructor does nothing more.
  ok_ = false;
  // Processes keep a namespace (and its devices) alive after its name is gone.
  run_result pids = run_argv({"ip", "netns", "pids", name_});
  std::istringstream in(pids.output);
  long pid = 0;
  while (in >> pid) {
    // The test process may itself be inside the namespace and must not kill itself. Values of 1
    // and below are skipped because kill treats zero and negative pids as groups of processes.
    if (pid > 1 && pid != getpid()) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  run_argv({"ip", "netns", "del", name_});
  // Unregistered last, so that an interruption during the delete still leaves the name to the
  // cleanup.
  unregister_namespace(name_);
}

run_result netns::run(const std::string& cmd) const {
  if (!ok_) return {};
  return run_argv({"ip", "netns", "exec", name_, "sh", "-c", cmd});
}

// Like run, but any status other than 0 counts as failure and is kept in error_ with the command
// and its output.
bool netns::must(const std::string& cmd) {
  run_result r = run(cmd);
  if (r.status == 0) return true;
  error_ = "in " + name_ + ": " + cmd + " -> " + std::to_string(r.status) + ": " + r.output;
  return false;
}

// ---- segment --------------------------------------------------------------

segment::segment(int nodes, const std::string& subnet, const std::string& dev, const std::string& prefix)
    : subnet_(subnet), dev_(dev), prefix_(prefix) {
  hub_ = std::make_unique<netns>(prefix_);
  if (!hub_->ok()) {
    error_ = hub_->error();
    return;
  }
  if (!hub_->must("ip link set lo up && ip link add br0 type bridge stp_state 0 && ip link set br0 up")) {
    error_ = hub_->error();
    return;
  }
  ok_ = true;
  // The first node that fails ends the loop and leaves ok_ false.
  for (int i = 0; i < nodes && ok_; ++i) ok_ = add_node() != 0;
}

int segment::add_node() {
  auto node = std::make_unique<netns>(prefix_);
  if (!node->ok()) {
    error_ = node->error();
    return 0;
  }
  // Nodes count from 1, which leaves 0 free to mean failure. The first node gets port p1 on the
  // hub.
  int i = size() + 1;
  std::string port = "p" + std::to_string(i);
  // The peer is created directly inside the node: nothing passes through the
  // root namespace.
  if (!hub_->must("ip link add " + port + " type veth peer name " + dev_ + " netns " + node->name() +
                  " && ip link set " + port + " master br0 up")) {
    error_ = hub_->error();
    return 0;
  }
  if (!node->must("ip link set lo up && ip addr add " + address(i) + "/24 broadcast " + broadcast() +
                  " dev " + dev_ + " && ip link set " + dev_ + " up")) {
    error_ = node->error();
    return 0;
  }
  // A node joins the list only when fully set up. On the earlier returns the local netns is
  // destroyed, which removes its namespace and leaves the number free.
  nodes_.push_back(std::move(node));
  return i;
}

// Switches the hub's end of the pair, so the node's own device keeps its address while the link is
// down.
bool segment::set_link(int i, bool up) {
  if (i < 1 || i > size()) return false;
  if (hub_->must("ip link set p" + std::to_string(i) + (up ? " up" : " down"))) return true;
  error_ = hub_->error();
  return false;
}

// ---- daemon_process -------------------------------------------------------

daemon_process::~daemon_process() {
  if (pid_ > 0 && !done_) {
    wait_killing(pid_);
    unregister_daemon(pid_);
  }
}

// True means only that the fork succeeded. Later failures show as the child's exit status, 126 or
// 127, the latter with a line in the stderr file.
bool daemon_process::start(const std::string& ns, const std::string& dir,
                           const std::vector<std::string>& argv, const std::string& stdout_path,
                           const std::string& stderr_path) {
  if (argv.empty() || (pid_ > 0 && !done_)) return false;
  out_path_ = stdout_path.empty() ? dir + "/stdout.txt" : stdout_path;
  err_path_ = stderr_path.empty() ? dir + "/stderr.txt" : stderr_path;
  // Strings and argument arrays are built before the fork: allocating in the child could hang if
  // another thread held the heap lock at that moment.
  std::string ns_path = ns.empty() ? std::string() : "/var/run/netns/" + ns;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The daemon's pid file goes into its working directory, not /run,
  // unless the test names a directory itself.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  if (!std::getenv("KELPD_RUN_DIR") && !dir.empty()) env_text.push_back("KELPD_RUN_DIR=" + dir);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  install_cleanup_once();
  pid_t parent = getpid();

  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Dies with the test process, whatever kills it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals this.
    if (getppid() != parent) _exit(126);
    // Opened before the chdir below, so relative paths mean the same file here as when the test
    // reads it back.
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    const char* step = "setns";
    if (!ns_path.empty()) {
      int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) goto failed;
    }
    step = "chdir";
    if (!dir.empty() && chdir(dir.c_str()) != 0) goto failed;
    step = "execv";
    // No PATH search takes place, and a relative program path is resolved against dir.
    execve(args[0], args.data(), envp.data());
  failed:
    dprintf(2, "daemon_process: %s: %s\n", step, strerror(errno));
    _exit(127);
  }
  pid_ = child;
  done_ = false;
  exit_code_ = -1;
  register_daemon(child);
  return true;
}

// Polls without blocking, and reaps the daemon when it has ended. That step sets done_ and the
// exit code, so wait depends on it.
bool daemon_process::running() {
  if (pid_ <= 0 || done_) return false;
  int wstatus = 0;
  pid_t r = waitpid(pid_, &wstatus, WNOHANG);
  if (r == pid_) {
    done_ = true;
    exit_code_ = status_of(wstatus);
    unregister_daemon(pid_);
    return false;
  }
  return r == 0;
}

bool daemon_process::signal(int sig) {
  if (pid_ <= 0 || done_) return false;
  // Until it is reaped, an ended daemon still holds its pid, so this cannot hit an unrelated
  // process.
  return kill(pid_, sig) == 0;
}

// Checks every 5 ms and returns true once the exit has been collected, at once if that happened
// earlier. On a timeout the daemon is left running.
bool daemon_process::wait(int timeout_ms) {
  if (pid_ <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (!running()) return done_;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string daemon_process::stdout_text() const { return read_file(out_path_); }
std::string daemon_process::stderr_text() const { return read_file(err_path_); }

// ---- in_netns -------------------------------------------------------------

int in_netns(const std::string& name, const std::function<int(std::string& message)>& fn,
             std::string* message, int timeout_ms) {
  // setns moves just the calling thread, so fn runs in a forked child and the test process stays
  // in its own namespace. The message comes back through the pipe, the result as the exit status.
  // Changes fn makes to the test's variables are lost with the child.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (child == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string msg;
    int rc;
    if (!enter_netns(name)) {
      msg = "cannot enter " + name + ": " + strerror(errno);
      rc = 125;
    } else {
      rc = fn(msg);
    }
    // write may take only part of a long message, so the rest is sent in further rounds.
    for (size_t done = 0; done < msg.size();) {
      ssize_t put = write(fds[1], msg.data() + done, msg.size() - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    std::fflush(nullptr);
    // _exit skips exit handlers and static destructors copied from the parent. Only the low eight
    // bits survive: -1 arrives as 255 and 256 as 0.
    _exit(rc & 0xff);
  }
  close(fds[1]);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool open_pipe = true;
  int result = -1;
  // Reads until the pipe closes, then polls for the exit. The 10 ms poll keeps the deadline
  // checked even when the child writes nothing.
  for (;;) {
    if (open_pipe) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
          got.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
          open_pipe = false;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int wstatus = 0;
    if (!open_pipe && waitpid(child, &wstatus, WNOHANG) == child) {
      result = status_of(wstatus);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // On a timeout the result stays -1, and the text received so far is kept.
      wait_killing(child);
      got += "\n(in_netns: timed out)";
      break;
    }
  }
  close(fds[0]);
  if (message) *message = got;
  return result;
}

int in_netns(const std::string& name, const std::function<int()>& fn, int timeout_ms) {
  return in_netns(
      name, [&](std::string&) { return fn(); }, nullptr, timeout_ms);
}

// ---- files ----------------------------------------------------------------

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> control_datagram(uint8_t type, const std::string& text) {
  // Packet header, then a message header whose size covers the header only:
  // nothing after the type byte of a control message is sized.
  std::vector<uint8_t> b{0, 0, 0, 0, type, 0, 0, 4};
  for (char c : text) b.push_back(static_cast<uint8_t>(c));
  // Text ends with a zero byte, but empty text adds nothing and the datagram stays at 8 bytes.
  if (!text.empty()) b.push_back(0);
  // The total length goes in high byte first: "abc" makes 8 + 3 + 1 = 12, stored as 0, 12.
  b[0] = static_cast<uint8_t>(b.size() >> 8);
  b[1] = static_cast<uint8_t>(b.size());
  return b;
}

}  // namespace kelp::test
