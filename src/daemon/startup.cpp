// Start-up (relaunch, host checks, log, socket, options, interface, tables,
// files, first HELLO), the gateway file and one pass of the main loop.
#include "daemon/startup.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/interface.hpp"
#include "base/log.hpp"
#include "daemon/build.hpp"
#include "daemon/device.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "daemon/socket.hpp"
#include "daemon/timer.hpp"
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
constexpr int GATEWAY_TOKEN_MAX = 15;
constexpr int MIN_HOP_LIMIT = 2;
constexpr int MAX_HOP_LIMIT = 255;

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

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

// One whitespace-separated token, read whole; false at the end of the file.
bool read_token(std::FILE* f, std::string& token) {
  token.clear();
  int c;
  do {
    c = std::fgetc(f);
  } while (c != EOF && std::isspace(static_cast<unsigned char>(c)));
  if (c == EOF) return false;
  do {
    token += static_cast<char>(c);
    c = std::fgetc(f);
  } while (c != EOF && !std::isspace(static_cast<unsigned char>(c)));
  return true;
}

// An address token; one that is missing or longer than any dotted quad
// converts like unreadable text does, to INADDR_NONE.
uint32_t gateway_address(const std::string& token) {
  if (token.size() > GATEWAY_TOKEN_MAX) return INADDR_NONE;
  return ::inet_addr(token.c_str());
}

bool valid_dotted_quad(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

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

}  // namespace

void read_gateway_file(node& n, std::FILE* file) {
  std::string token;
  int count = 0;
  if (!read_token(file, token)) {
    n.out.printf("Cannot read number og gateways\n");
  } else {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(token.c_str(), &end, 10);
    if (end != token.c_str()) count = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
  }
  n.out.printf("num local gw interface: %d\n", count);

  for (int i = 0; i < count; ++i) {
    gateway_entry entry;
    entry.gw = n.main_address;
    bool at_end = false;
    if (!read_token(file, token)) {
      n.out.printf("Cannot read net address\n");
      at_end = true;
    }
    n.out.printf("ho letto net addr: %s\n", token.c_str());
    entry.net = gateway_address(token);
    if (!read_token(file, token)) {
      n.out.printf("Cannot read net address\n");
      at_end = true;
    }
    entry.mask = gateway_address(token);
    n.local_gateways.push_front(entry);
    n.out.printf("ho creato la struttura\n");
    // Past the end of the file every further entry would be the same
    // unreadable one; a large count must not fill memory with them.
    if (at_end) break;
  }

  for (const gateway_entry& g : n.local_gateways) {
    addr_str gw(g.gw), net(g.net), mask(g.mask);
    n.out.printf("$$$$$$$$$$$$$$$$$$$$$$$MAIN: gw:%s  , net:%s,  mask:%s\n", gw.s, net.s, mask.s);
  }
}

std::optional<int> olsr_startup(node& n, const std::vector<std::string>& args) {
  if (args.size() <= 1) {
    n.err.printf("%s", USAGE);
    return 1;
  }

  if (!stays_attached(args)) {
    if (!n.sys->spawn_detached(relaunch_arguments(args))) {
      n.err.printf("Unable to start the detached daemon: %s\n", std::strerror(errno));
      return -1;
    }
    return 0;
  }

  if (!n.sys->startup(0)) return -1;
  int administrator = 0;
  if (!n.sys->is_administrator(&administrator)) {
    n.err.printf("Unable to check user.\n");
    return -1;
  }
  if (!administrator) {
    n.err.printf("You must have administrator previledges!\n");
    return -1;
  }
  if (!n.sys->set_forwarding(1)) {
    n.err.printf("Unable to turn on IP forwarding.\n");
    return -1;
  }

  if (!n.sys->open_file(&n.log.log_handle, n.path(LOG_FILE).c_str(), 1, 1)) {
    n.log.log_handle = -1;
    n.err.printf("Unable to open log at: %s\n", LOG_FILE);
    return -1;
  }
  log_write(n.log, "Starting log! \n");

  n.bind_address = sockaddr_in{};
  n.bind_address.sin_family = AF_INET;
  n.bind_address.sin_port = htons(n.olsr_port);
  n.bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
  n.olsr_socket = open_socket(n, AF_INET, SOCK_DGRAM, n.bind_address);
  if (n.olsr_socket < 0) return 1;

  int trace_levels = 0;
  bool interface_given = false;
  file_ptr gateway_file;
  size_t i = 1;
  for (; i < args.size() && args[i].rfind('-', 0) == 0; ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "-s") {
      n.supplying = 1;
    } else if (a == "-q") {
      n.supplying = 0;
    } else if (a == "-d") {
      ++n.debug_level;
    } else if (a == "-t") {
      ++trace_levels;
    } else if (a == "-f") {
      ++n.static_mode;
    } else if (a == "-z") {
      // Marks the detached copy; the relaunch check has already seen it.
    } else if (a == "-i" && !interface_given && has_value) {
      interface_given = true;
      ifinit(n, args[++i].c_str());
    } else if (a == "-g" && has_value) {
      // A second -g replaces the first; the first file is never read.
      gateway_file.reset(std::fopen(resolve(n, args[++i]).c_str(), "r"));
      if (!gateway_file) {
        n.out.printf("Cannot open file.\n");
        return 1;
      }
    } else if (a == "-H" && has_value && hop_limit(args[i + 1], &n.tc_hop_limit)) {
      ++i;
    } else if (a == "-c" && has_value && valid_dotted_quad(args[i + 1])) {
      n.control_hosts.push_back(::inet_addr(args[++i].c_str()));
    } else {
      n.err.printf("%s", USAGE);
      return 1;
    }
  }
  const std::string* trace_file = i < args.size() ? &args[i] : nullptr;

  if (!interface_given) {
    n.err.printf("%s", USAGE_NO_INTERFACE);
    return 1;
  }

  int status = 0;
  if (!select_device(n, &status)) return status;

  if (trace_file) trace_on(n, trace_file->c_str());
  if (trace_levels > 0 && !n.trace.open) trace_to_stderr(n);
  for (int level = 0; level < trace_levels; ++level) trace_next_level(n);

  read_clock(*n.sys, &n.now, &n.now_ms);
  if (n.interface_list.empty()) return 1;
  n.own_address = n.interface_list.front()->address;
  n.main_address = n.own_address.sin_addr.s_addr;

  log_printf(n.log, "TC hop limit %d", n.tc_hop_limit);

  // It has printed "error" when "routes" could not be opened.
  if (!create_tables(n)) return 0;
  olsr_flush_stale_routes(n);

  if (n.static_mode) read_static_neighborhood(n);

  if (gateway_file) {
    read_gateway_file(n, gateway_file.get());
    gateway_file.reset();
  }

  hello_message hellopack;
  olsr_build_hello_packet(n, hellopack);
  for_each_interface(n, hello_build, &hellopack, nullptr);
  for_each_interface(n, flush_packet, nullptr, nullptr);

  n.next_tick = n.now_ms + TICK_MS;

  if (!n.sys->add_desc(n.olsr_socket)) {
    n.err.printf("Unable to add descriptor for select\n");
    return -1;
  }
  n.desc_added = true;
  return std::nullopt;
}

}  // namespace kelp
