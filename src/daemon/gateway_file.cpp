// The gateway file. Its entries travel in every TC to the whole mesh, so a
// mistake in it is refused at start-up instead of being turned into routes
// two hops away: a token that does not parse must never become
// 255.255.255.255 (what inet_addr makes of it).
#include "daemon/gateway_file.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/address.hpp"
#include "daemon/node.hpp"

namespace kelp {

namespace {

struct token {
  std::string text;
  int line = 0;
};

// One whitespace-separated token and the line it starts on; false at the
// end of the file.
bool read_token(std::FILE* f, int& line, token& t) {
  t.text.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF && std::isspace(static_cast<unsigned char>(c)))
    if (c == '\n') ++line;
  if (c == EOF) return false;
  t.line = line;
  do {
    t.text += static_cast<char>(c);
  } while ((c = std::fgetc(f)) != EOF && !std::isspace(static_cast<unsigned char>(c)));
  if (c == '\n') ++line;
  return true;
}

bool dotted_quad(const std::string& text, uint32_t& address) {
  in_addr a{};
  // inet_pton would stop at a NUL byte and take what stands before it.
  if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  address = a.s_addr;
  return true;
}

std::string where(const std::string& name, int line) {
  return "kelpd: gateway file '" + name + "', line " + std::to_string(line) + ": ";
}

// A token as it may be shown on a terminal: bytes outside printable ASCII
// as \xNN.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

// Why receivers refuse a prefix that passed the mask and host-bit checks,
// or "" when they take it.
std::string refused_by_receivers(const gateway_pair& p, uint32_t link_net, uint32_t link_mask) {
  if (gateway_prefix_valid(p.net, p.mask, link_net, link_mask)) return "";
  if (is_loopback_address(p.net)) return "a loopback network";
  if (is_multicast_address(p.net)) return "a multicast network";
  if (p.net == 0xffffffffu) return "the broadcast address";
  return std::string("inside this node's network ") + address_text(link_net).s + "/" +
         std::to_string(__builtin_popcount(link_mask));
}

}  // namespace

bool netmask_is_contiguous(uint32_t mask_net) { return mask_is_contiguous(mask_net); }

bool parse_gateway_file(std::FILE* file, const std::string& name, gateway_file_contents& c,
                        std::string& error, uint32_t link_net, uint32_t link_mask) {
  c = gateway_file_contents{};
  int line = 1;
  token t;
  // The end of the file, or a read that failed: that one is an error.
  auto unreadable = [&] {
    if (!std::ferror(file)) return false;
    error = "kelpd: cannot read the gateway file '" + name + "': " + std::strerror(errno ? errno : EIO);
    return true;
  };
  errno = 0;
  if (!read_token(file, line, t)) return !unreadable();  // empty: no count, no entry
  c.count_read = true;
  char* end = nullptr;
  errno = 0;
  long count = std::strtol(t.text.c_str(), &end, 10);
  // The whole token: strtol stops at a NUL byte as at the end.
  if (t.text.empty() || end != t.text.c_str() + t.text.size() || errno == ERANGE || count < 0 ||
      count > INT_MAX) {
    error = where(name, t.line) + "'" + shown(t.text) + "' is not a number of entries";
    return false;
  }
  c.count = static_cast<int>(count);

  for (int i = 0; i < c.count; ++i) {
    token net, mask;
    bool have_net = read_token(file, line, net);
    if (!have_net || !read_token(file, line, mask)) {
      if (unreadable()) return false;
      error =
          "kelpd: gateway file '" + name + "': the count is " + std::to_string(c.count) + " but " +
          (have_net ? "the network " + net.text + " on line " + std::to_string(net.line) + " has no netmask"
                    : "the file holds " + std::to_string(i) + (i == 1 ? " entry" : " entries"));
      return false;
    }
    gateway_pair p;
    if (!dotted_quad(net.text, p.net)) {
      error = where(name, net.line) + "'" + shown(net.text) + "' is not a network address (a dotted quad)";
      return false;
    }
    if (!dotted_quad(mask.text, p.mask)) {
      error = where(name, mask.line) + "'" + shown(mask.text) + "' is not a netmask (a dotted quad)";
      return false;
    }
    if (!netmask_is_contiguous(p.mask)) {
      error = where(name, mask.line) + "netmask " + mask.text + " is not contiguous";
      return false;
    }
    if (prefix_has_host_bits(p.net, p.mask)) {
      error = where(name, net.line) + net.text + " has host bits set under netmask " + mask.text +
              " (the network is " + address_text(p.net & p.mask).s + ")";
      return false;
    }
    // Announced in every TC: a prefix every receiver drops would leave
    // the node announcing a network nobody routes to.
    const std::string refused = refused_by_receivers(p, link_net, link_mask);
    if (!refused.empty()) {
      error = where(name, net.line) + net.text + "/" + mask.text + " is " + refused +
              ": no node takes it as an attached network";
      return false;
    }
    p.net_text = net.text;
    c.pairs.push_back(std::move(p));
  }
  if (read_token(file, line, t))
    c.warning = where(name, t.line) + "the count is " + std::to_string(c.count) + "; '" + shown(t.text) +
                "' and what follows it are ignored";
  else if (unreadable())
    return false;
  return true;
}

bool read_gateway_file(node& n, std::FILE* file, const std::string& name) {
  gateway_file_contents c;
  std::string error;
  uint32_t link_net = 0, link_mask = 0;
  if (!n.interface_list.empty()) {
    link_mask = n.interface_list.front()->subnet_mask;
    link_net = n.interface_list.front()->address.sin_addr.s_addr & link_mask;
  }
  if (!parse_gateway_file(file, name, c, error, link_net, link_mask)) {
    n.err.printf("%s\n", error.c_str());
    return false;
  }
  if (!c.warning.empty()) n.err.printf("%s\n", c.warning.c_str());

  if (!c.count_read) n.out.printf("Cannot read number og gateways\n");
  n.out.printf("num local gw interface: %d\n", c.count);
  for (const gateway_pair& p : c.pairs) {
    n.out.printf("ho letto net addr: %s\n", p.net_text.c_str());
    gateway_entry entry;
    entry.gw = n.main_address;
    entry.net = p.net;
    entry.mask = p.mask;
    n.local_gateways.push_front(entry);
    n.out.printf("ho creato la struttura\n");
  }
  for (const gateway_entry& g : n.local_gateways) {
    addr_str gw(g.gw), net(g.net), mask(g.mask);
    n.out.printf("$$$$$$$$$$$$$$$$$$$$$$$MAIN: gw:%s  , net:%s,  mask:%s\n", gw.s, net.s, mask.s);
  }
  return true;
}

}  // namespace kelp
