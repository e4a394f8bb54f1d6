// Start-up (relaunch, host checks, log, socket, options, interface, tables,
// files, first HELLO), the gateway file and one pass of the main loop.
#include "daemon/startup.hpp"

#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/interface.hpp"
#include "base/keys.hpp"
#include "base/log.hpp"
#include "daemon/build.hpp"
#include "base/event.hpp"
#include "base/version.hpp"
#include "daemon/changes.hpp"
#include "daemon/device.hpp"
#include "daemon/events.hpp"
#include "daemon/gateway_file.hpp"
#include "daemon/integrity.hpp"
#include "daemon/kernel_watch.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "daemon/socket.hpp"
#include "daemon/status.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/olsr.hpp"
#include "routing/kernel_routes.hpp"
#include "static_neighborhood/static_neighborhood.hpp"
#include "trace/trace.hpp"

namespace kelp {

namespace {

constexpr const char* USAGE =
    "usage: kelpd [ -s ] [ -q ] [ -d ] [ -t ] [ -i 'interface file'] [ -g ] [ 'trace file' ]\n";
constexpr const char* USAGE_NO_INTERFACE =
    "You must define an interface!\n"
    "usage: kelpd [ -s ] [ -q ] [ -d ] [ -t ] [ -i 'interface'] [ -g ] [ 'trace file' ]\n";
constexpr const char* LOG_FILE = "kelpd_log.txt";
constexpr int MIN_HOP_LIMIT = 2;
constexpr int MAX_HOP_LIMIT = 255;
// The output hold window (-J): the default, and the longest allowed, well
// inside the tick.
constexpr uint32_t DEFAULT_HOLD_WINDOW_MS = 500;
constexpr uint32_t MAX_HOLD_WINDOW_MS = 1000;
// How far before its point on the grid a tick, and so an own HELLO or TC,
// may run while the hold window is on. An eighth of the HELLO interval:
// consecutive HELLOs stay at most 2.25 s apart, so the 6 s neighbor hold
// time still covers three of them with over a second to spare.
constexpr uint32_t TICK_JITTER_MS = 250;
constexpr const char* HELP =
    "  -i DEVICE   the interface to run on (required, once)\n"
    "  -d          debug prints on standard output; stays in the foreground\n"
    "  -t          one trace level more per -t; stays in the foreground\n"
    "  -s, -q      send HELLO and TC messages (the default), or stay quiet\n"
    "  -f          static mode: read topology.net, hear only the nodes it allows\n"
    "  -g FILE     gateway file: a count, then network and netmask pairs\n"
    "  -c ADDRESS  a host allowed to send state-changing control messages\n"
    "  -H HOPS     hop count of this node's own TCs, 2 to 255 (default 16)\n"
    "  -k FILE     key file: sign every datagram, hear only datagrams signed with\n"
    "              one of its keys (lines 'ID HEXKEY [send]', mode 600)\n"
    "  -J MS       forwarded messages wait up to MS ms to share a datagram, 0 to 1000\n"
    "              (default 125); 0 also sends own messages exactly at the tick\n"
    "  -F          scoped floods: every second own TC reaches 2 hops only\n"
    "  -l LEVEL    operator events up to LEVEL: error, warning, notice, info (the\n"
    "              default) or debug (adds one event per message received)\n"
    "  -e          operator events on standard error instead of syslog (containers)\n"
    "  -u USER     once started, run as USER with CAP_NET_ADMIN only (default: stay)\n"
    "  -z          stays in the foreground without debug prints\n"
    "  TRACE_FILE  trace into this file; every argument after it is ignored\n"
    "  --help      print this text;  --version  print the version\n"
    "Without -d, -t or -z, kelpd checks its options, device and files, starts a\n"
    "detached copy of itself and returns. -d and -t keep it in the foreground only\n"
    "when another argument follows them: 'kelpd -i eth0 -d' runs the detached\n"
    "copy with debug prints.\n";

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// A TC hop limit: a decimal number from 2 to 255. 1 would keep every TC
// within the originator's neighborhood, which HELLOs already cover.
bool hop_limit(const std::string& text, uint8_t* limit) {
  if (text.empty() || text.size() > 3) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < MIN_HOP_LIMIT || v > MAX_HOP_LIMIT) return false;
  *limit = static_cast<uint8_t>(v);
  return true;
}

// A hold window: a decimal number of milliseconds, 0 to 1000.
bool hold_window(const std::string& text, uint32_t* ms) {
  if (text.empty() || text.size() > 4) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > MAX_HOLD_WINDOW_MS) return false;
  *ms = v;
  return true;
}

std::string resolve(const node& n, const std::string& name) {
  return !name.empty() && name[0] == '/' ? name : n.path(name.c_str());
}

// The command line as one text, the form the relaunch check looks at.
std::string command_line_text(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) text += ' ';
    text += args[i];
  }
  return text;
}

bool stays_attached(const std::vector<std::string>& args) {
  std::string text = command_line_text(args);
  return text.find(" -d ") != std::string::npos || text.find(" -t ") != std::string::npos ||
         text.find(" -z ") != std::string::npos;
}

// Program name, -z, then everything from the first option on.
std::vector<std::string> relaunch_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> copy{args[0], "-z"};
  size_t first = 1;
  while (first < args.size() && args[first].rfind('-', 0) != 0) ++first;
  copy.insert(copy.end(), args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  return copy;
}

bool valid_dotted_quad(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

// What the command line asks for, parsed once; the parent that relaunches
// and the copy that runs both read it the same way.
struct command_line {
  int supplying = 1;
  int debug_level = 0;
  int static_mode = 0;
  int trace_levels = 0;
  bool interface_given = false;
  std::string interface_name;
  std::vector<uint32_t> control_hosts;
  uint8_t tc_hop_limit = TC_INITIAL_HOP_COUNT;
  uint32_t hold_window_ms = DEFAULT_HOLD_WINDOW_MS;
  bool scoped_floods = false;
  event_level events_level = event_level::info;
  bool events_to_stderr = false;
  // Arguments after the trace file, which are ignored: one warning names them.
  std::string ignored;
  // A second -g replaces the first; the first file is never read.
  file_ptr gateway_file;
  std::string gateway_name;
  std::optional<std::string> trace_file;
  // -k: read and checked while parsing, so the parent refuses a bad file
  // before it detaches.
  key_ring keys;
  std::string user;  // -u: whom to run as once started; empty: stay
};

enum class parse_result { ok, usage, no_interface, gateway_unopened, key_file };

// Parses the options in order; on an error, `why` holds the line that says
// which argument and what is wrong with it.
parse_result parse_command_line(const node& n, const std::vector<std::string>& args, command_line& cl,
                                std::string& why) {
  size_t i = 1;
  for (; i < args.size() && args[i].rfind('-', 0) == 0; ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "-s") {
      cl.supplying = 1;
    } else if (a == "-q") {
      cl.supplying = 0;
    } else if (a == "-d") {
      ++cl.debug_level;
    } else if (a == "-t") {
      ++cl.trace_levels;
    } else if (a == "-f") {
      ++cl.static_mode;
    } else if (a == "-z") {
      // Marks the detached copy; the relaunch check has already seen it.
    } else if (a == "-i") {
      if (!has_value) {
        why = "kelpd: -i needs a device name after it";
        return parse_result::usage;
      }
      if (cl.interface_given) {
        why = "kelpd: -i may be given once (here: " + cl.interface_name + " and " + args[i + 1] + ")";
        return parse_result::usage;
      }
      cl.interface_given = true;
      cl.interface_name = args[++i];
    } else if (a == "-g") {
      if (!has_value) {
        why = "kelpd: -g needs a file name after it";
        return parse_result::usage;
      }
      cl.gateway_name = resolve(n, args[++i]);
      cl.gateway_file.reset(std::fopen(cl.gateway_name.c_str(), "r"));
      // A directory opens, and reads as an empty file.
      struct stat st {};
      if (cl.gateway_file && ::fstat(::fileno(cl.gateway_file.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
        cl.gateway_file.reset();
        errno = EISDIR;
      }
      if (!cl.gateway_file) {
        why =
            "kelpd: cannot open the gateway file " + absolute(cl.gateway_name) + ": " + std::strerror(errno);
        return parse_result::gateway_unopened;
      }
    } else if (a == "-c") {
      if (!has_value || !valid_dotted_quad(args[i + 1])) {
        why = has_value ? "kelpd: -c needs a dotted-quad address, not '" + args[i + 1] + "'"
                        : "kelpd: -c needs an address after it";
        return parse_result::usage;
      }
      cl.control_hosts.push_back(::inet_addr(args[++i].c_str()));
    } else if (a == "-k") {
      if (!has_value) {
        why = "kelpd: -k needs a key file after it";
        return parse_result::usage;
      }
      std::string path = resolve(n, args[++i]);
      std::string problem;
      if (!load_key_file(path, cl.keys, problem)) {
        why = "kelpd: key file " + absolute(path) + " refused: " + problem;
        return parse_result::key_file;
      }
    } else if (a == "-u") {
      if (!has_value || args[i + 1].empty()) {
        why = "kelpd: -u needs a user name after it";
        return parse_result::usage;
      }
      if (!n.sys->drop_privileges(args[i + 1].c_str(), /*check_only=*/1)) {
        why = "kelpd: -u " + args[i + 1] + ": no such user";
        return parse_result::usage;
      }
      cl.user = args[++i];
    } else if (a == "-H") {
      if (!has_value || !hop_limit(args[i + 1], &cl.tc_hop_limit)) {
        why = has_value ? "kelpd: -H needs a hop count from 2 to 255, not '" + args[i + 1] + "'"
                        : "kelpd: -H needs a hop count after it";
        return parse_result::usage;
      }
      ++i;
    } else if (a == "-J") {
      if (!has_value || !hold_window(args[i + 1], &cl.hold_window_ms)) {
        why = has_value ? "kelpd: -J needs milliseconds from 0 to 1000, not '" + args[i + 1] + "'"
                        : "kelpd: -J needs milliseconds after it";
        return parse_result::usage;
      }
      ++i;
    } else if (a == "-F") {
      cl.scoped_floods = true;
    } else if (a == "-l") {
      if (!has_value || !parse_event_level(args[i + 1], &cl.events_level)) {
        why = has_value ? "kelpd: -l needs error, warning, notice, info or debug, not '" + args[i + 1] + "'"
                        : "kelpd: -l needs a level after it";
        return parse_result::usage;
      }
      ++i;
    } else if (a == "-e") {
      cl.events_to_stderr = true;
    } else {
      why = "kelpd: unknown option '" + a + "'";
      if (a == "-h" || a == "-help" || a == "--help") why += "; the options are:\n" + std::string(HELP);
      return parse_result::usage;
    }
  }
  if (i < args.size()) cl.trace_file = args[i];
  for (size_t k = i + 1; k < args.size(); ++k) cl.ignored += (cl.ignored.empty() ? "" : " ") + args[k];

  if (!cl.interface_given) {
    why = "kelpd: no -i DEVICE given";
    for (size_t k = i; k < args.size(); ++k)
      if (args[k] == "-i") {
        why +=
            " before '" + args[i] + "': it is taken as the trace file and every argument after it is ignored";
        break;
      }
    return parse_result::no_interface;
  }
  return parse_result::ok;
}

// Prints what a parse error calls for; the exit status.
int report_parse_error(node& n, parse_result r, const std::string& why) {
  switch (r) {
    case parse_result::usage:
      n.err.printf("%s", USAGE);
      break;
    case parse_result::no_interface:
      n.err.printf("%s", USAGE_NO_INTERFACE);
      break;
    case parse_result::gateway_unopened:
      n.out.printf("Cannot open file.\n");
      break;
    case parse_result::key_file:
      break;
    case parse_result::ok:
      return 0;
  }
  n.err.printf("%s\n", why.c_str());
  return 1;
}

void warn_ignored(node& n, const command_line& cl) {
  if (!cl.ignored.empty())
    n.err.printf("kelpd: warning: ignored after the trace file '%s': %s\n", cl.trace_file->c_str(),
                 cl.ignored.c_str());
}

bool open_log(node& n) {
  std::string path = n.path(LOG_FILE);
  if (log_open(n.log, path)) {
    n.log.buffered = true;
    return true;
  }
  int e = errno;
  n.log.log_handle = -1;
  n.err.printf("Unable to open log at: %s\n", LOG_FILE);
  n.err.printf("kelpd: cannot open %s for writing: %s\n", absolute(path).c_str(), std::strerror(e));
  return false;
}

int open_olsr_socket(node& n) {
  n.bind_address = sockaddr_in{};
  n.bind_address.sin_family = AF_INET;
  n.bind_address.sin_port = htons(n.olsr_port);
  n.bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
  int sock = open_socket(n, AF_INET, SOCK_DGRAM, n.bind_address);
  if (sock < 0 && errno == EADDRINUSE)
    n.err.printf("kelpd: UDP port %u is taken: does another kelpd run here?\n", n.olsr_port);
  return sock;
}

// The administrator check of both the parent and the copy; a status when the
// process must end.
std::optional<int> check_administrator(node& n) {
  int administrator = 0;
  if (!n.sys->is_administrator(&administrator)) {
    n.err.printf("Unable to check user.\n");
    return -1;
  }
  if (!administrator) {
    n.err.printf("You must have administrator previledges!\n");
    n.err.printf("kelpd: it needs CAP_NET_ADMIN to install routes: run it as root\n");
    return -1;
  }
  return std::nullopt;
}

std::optional<int> turn_on_forwarding(node& n) {
  if (n.sys->set_forwarding(1)) return std::nullopt;
  n.err.printf("Unable to turn on IP forwarding.\n");
  n.err.printf("kelpd: cannot write /proc/sys/net/ipv4/ip_forward: %s\n", std::strerror(errno));
  return -1;
}

// The "routes" file could not be opened: create_tables has said "error".
int routes_file_failed(node& n, int e) {
  n.err.printf("kelpd: cannot create %s: %s\n", absolute(n.path("routes")).c_str(), std::strerror(e));
  return 1;
}

// The parent's checks before it relaunches: everything that would make the
// detached copy end at once, told on the caller's terminal while it is still
// there. The copy checks again; this only moves the error where it is seen.
std::optional<int> check_before_detaching(node& n, const std::vector<std::string>& args) {
  command_line cl;
  std::string why;
  parse_result r = parse_command_line(n, args, cl, why);
  if (r != parse_result::ok) return report_parse_error(n, r, why);
  warn_ignored(n, cl);

  if (auto status = check_administrator(n)) return status;
  if (auto status = turn_on_forwarding(n)) return status;

  // The port first: a second daemon must not even create files beside the
  // first one's.
  int sock = open_olsr_socket(n);
  if (sock < 0) return 1;
  n.sys->close_socket(sock);

  if (!open_log(n)) return -1;
  log_close(n.log);

  ifinit(n, cl.interface_name.c_str());
  device_attrs attrs;
  std::string device;
  int status = 0;
  if (!find_device(n, attrs, device, &status)) return status;

  // Opened as the copy opens it; it empties the file anyway.
  const int routes = ::open(n.path("routes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (routes < 0) {
    const int e = errno;
    n.out.printf("error\n");
    return routes_file_failed(n, e);
  }
  ::close(routes);

  if (cl.gateway_file) {
    gateway_file_contents contents;
    const uint32_t mask = attrs.words[3];
    if (!parse_gateway_file(cl.gateway_file.get(), absolute(cl.gateway_name), contents, why,
                            attrs.words[2] & mask, mask)) {
      n.err.printf("%s\n", why.c_str());
      return 1;
    }
    if (!contents.warning.empty()) n.err.printf("%s\n", contents.warning.c_str());
  }

  if (cl.static_mode) {
    std::vector<static_entry> entries;
    int s = check_static_neighborhood(n, entries);
    if (s == static_file_invalid) return 1;
    if (s == static_file_missing)
      n.err.printf(
          "kelpd: warning: -f without %s: no neighbor is heard until an UPDATE NEIGHBORHOOD "
          "allows one\n",
          absolute(n.path("topology.net")).c_str());
  }

  if (cl.trace_file) {
    int handle = -1;
    std::string path = resolve(n, *cl.trace_file);
    if (n.sys->open_file(&handle, path.c_str(), 1, 1))
      n.sys->close_handle(handle);
    else
      n.err.printf("kelpd: warning: cannot open the trace file %s: %s; tracing stays off\n",
                   absolute(path).c_str(), std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace

// Everything that needs root is done (forwarding, the socket on port 698,
// the log and the routes file, the trace file of the command line): the
// daemon goes on as the user with CAP_NET_ADMIN alone.
std::optional<int> run_as(node& n, const std::string& user) {
  if (!n.sys->drop_privileges(user.c_str(), 0)) {
    char text[100];
    int code = 0;
    n.sys->get_last_error(text, &code);
    n.err.printf("kelpd: cannot run as %s: %s\n", user.c_str(), text);
    return -1;
  }
  log_printf(n.log, "running as %s with CAP_NET_ADMIN only\n", user.c_str());
  // Not fatal: the routes go on; only what is opened later fails.
  const std::string dir = n.dir.empty() ? "." : n.dir;
  if (::access(dir.c_str(), W_OK) != 0)
    n.err.printf(
        "kelpd: %s cannot write in the working directory: the log cannot be rotated or reopened and "
        "TRACE ON cannot create its file\n",
        user.c_str());
  return std::nullopt;
}

std::optional<int> olsr_startup(node& n, const std::vector<std::string>& args) {
  // Where the options stand; the first argument that is not one ends them.
  for (size_t i = 1; i < args.size() && args[i].rfind('-', 0) == 0; ++i) {
    if (args[i] == "--help") {
      n.out.printf("%s%s", USAGE, HELP);
      return 0;
    }
    if (args[i] == "--version") {
      n.out.printf("kelpd %s\n", KELP_VERSION);
      return 0;
    }
  }
  if (args.size() <= 1) {
    n.err.printf("%s", USAGE);
    n.err.printf("kelpd: no arguments; at least -i DEVICE is needed\n");
    return 1;
  }

  if (!stays_attached(args)) {
    if (auto status = check_before_detaching(n, args)) return status;
    // The caller's terminal gets what the checks printed before the copy runs.
    n.out.flush();
    if (!n.sys->spawn_detached(relaunch_arguments(args))) {
      n.err.printf("Unable to start the detached daemon: %s\n", std::strerror(errno));
      return -1;
    }
    return 0;
  }

  {
    // Events are set up before the first failure that they could tell.
    command_line early;
    std::string ignored_why;
    if (parse_command_line(n, args, early, ignored_why) == parse_result::ok) {
      n.events.level = early.events_level;
      n.events.to_stderr = early.events_to_stderr;
    }
    if (n.process_event_writer) n.events.write = n.process_event_writer;
  }

  if (!n.sys->startup(0)) {
    n.err.printf("kelpd: the system layer could not start (rtnetlink): %s\n", std::strerror(errno));
    return -1;
  }
  if (auto status = check_administrator(n)) return status;
  if (auto status = turn_on_forwarding(n)) return status;

  // The socket before the log: a start that finds the port taken must write
  // nothing into the log of the daemon that holds it.
  n.olsr_socket = open_olsr_socket(n);
  if (n.olsr_socket < 0) return 1;

  if (!open_log(n)) return -1;
  log_write(n.log, "Starting log! \n");

  command_line cl;
  std::string why;
  parse_result parsed = parse_command_line(n, args, cl, why);
  if (parsed != parse_result::ok) return report_parse_error(n, parsed, why);
  warn_ignored(n, cl);
  n.supplying = cl.supplying;
  n.debug_level = cl.debug_level;
  n.static_mode = cl.static_mode;
  n.control_hosts = cl.control_hosts;
  n.tc_hop_limit = cl.tc_hop_limit;
  if (!cl.keys.empty()) integrity_configure(n, cl.keys);
  n.hold_window_ms = cl.hold_window_ms;
  n.tick_jitter_ms = cl.hold_window_ms ? TICK_JITTER_MS : 0;
  n.scoped_floods = cl.scoped_floods;
  // TRACE ON may not name the gateway file.
  if (!cl.gateway_name.empty()) n.gateway_file_name = cl.gateway_name.substr(cl.gateway_name.rfind('/') + 1);
  ifinit(n, cl.interface_name.c_str());

  int status = 0;
  if (!select_device(n, &status)) return status;

  if (cl.trace_file) trace_on(n, cl.trace_file->c_str());
  if (cl.trace_levels > 0 && !n.trace.open) trace_to_stderr(n);
  for (int level = 0; level < cl.trace_levels; ++level) trace_next_level(n);

  read_clock(*n.sys, &n.now, &n.now_ms);
  if (n.interface_list.empty()) return 1;
  n.own_address = n.interface_list.front()->address;
  n.main_address = n.own_address.sin_addr.s_addr;
  n.mesh_ifindex = n.sys->device_index(n.interface_list.front()->name.c_str());
  n.loopback_ifindex = n.sys->loopback_index();

  log_printf(n.log, "TC hop limit %d", n.tc_hop_limit);
  if (integrity_enabled(n))
    log_printf(n.log, "integrity: %zu keys, signing with key %u", n.integrity.keys.keys.size(),
               n.integrity.keys.sender().id);
  log_printf(n.log, "hold window %u ms%s", n.hold_window_ms, n.scoped_floods ? ", scoped floods" : "");

  // It has printed "error" when "routes" could not be opened.
  if (!create_tables(n)) return routes_file_failed(n, errno);
  olsr_flush_stale_routes(n);
  kernel_watch_start(n);
  status_start(n);

  if (n.static_mode && !read_static_neighborhood(n)) return 1;

  if (cl.gateway_file) {
    bool read = read_gateway_file(n, cl.gateway_file.get(), absolute(cl.gateway_name));
    cl.gateway_file.reset();
    if (!read) return 1;
  }
  // Fixed neighbors and the default router through them are routed now,
  // not at the first tick.
  olsr_process_changes(n);

  hello_message hellopack;
  olsr_build_hello_packet(n, hellopack);
  for_each_interface(n, hello_build, &hellopack, nullptr);
  for_each_interface(n, flush_packet, nullptr, nullptr);

  n.next_tick = n.now_ms + TICK_MS;
  draw_tick_advance(n);

  if (!n.sys->add_desc(n.olsr_socket)) {
    n.err.printf("Unable to add descriptor for select\n");
    return -1;
  }
  n.desc_added = true;
  if (!cl.user.empty())
    if (auto status = run_as(n, cl.user)) return status;
  report_start(n);
  // The start-up lines are there to read as soon as the daemon runs.
  log_flush(n.log);
  n.out.flush();
  return std::nullopt;
}

}  // namespace kelp
