// The static neighborhood: "topology.net" names the nodes this one may hear,
// fixed neighbors installed at once, and the default router; UPDATE
// NEIGHBORHOOD messages change the allowed set at run time.
#include "static_neighborhood/static_neighborhood.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "daemon/node.hpp"
#include "neighborhood/olsr.hpp"
#include "wire/format.hpp"
#include "wire/packet.hpp"

namespace kelp {

namespace {

constexpr uint32_t FIXED_HOLD_MS = 500000;
constexpr const char* STATIC_FILE = "topology.net";

// One whole line without its newline; false at the end of the file. Lines
// are read to their end whatever their length, so the tail of a long
// comment is never taken for a keyword line.
bool read_line(std::FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line += static_cast<char>(c);
  return c != EOF || !line.empty();
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

// A neighbor taken out of the allowed set is out of range from now on: its
// packets are dropped, so its entries go as if they had expired.
bool forget_neighbor(node& n, uint32_t address) {
  neighbor_entry* e = olsr_lookup_neighbor_table(n, address);
  if (!e) return false;
  olsr_delete_neighbor_table(n, e);
  n.neighborhood_changed = true;
  n.topology_changed = true;
  if (mpr_selector_entry* s = olsr_lookup_mpr_selector_table(n, address)) {
    olsr_delete_mpr_selector_entry(n, s);
    ++n.mssn;
    n.tc_changed = 1;
  }
  return true;
}

}  // namespace

bool parse_static_neighborhood(std::FILE* f, const std::string& name, std::vector<static_entry>& entries,
                               std::string& error) {
  entries.clear();
  std::string line, value;
  int number = 0;
  auto where = [&](int at) { return "kelpd: " + name + ", line " + std::to_string(at) + ": "; };
  // Only the first characters of a keyword line count, tried in this order,
  // so "static" is "s" and "defaultxyz" is "default".
  while (read_line(f, line)) {
    ++number;
    static_entry e;
    if (line[0] == '#') continue;
    if (line.compare(0, 7, "default") == 0) {
      e.kind = static_entry::default_router;
    } else if (line[0] == 's') {
      e.kind = static_entry::allowed;
    } else if (line[0] == 'f') {
      e.kind = static_entry::fixed;
    } else if (trimmed(line).empty()) {
      continue;  // a blank line names nothing
    } else {
      error = where(number) + "unknown keyword '" + trimmed(line) + "' (expected #, s, f or default)";
      return false;
    }
    std::string keyword = trimmed(line);
    if (!read_line(f, value)) {
      error = where(number) + "'" + keyword + "' has no address line after it";
      return false;
    }
    ++number;
    e.text = trimmed(value);
    in_addr a{};
    if (::inet_pton(AF_INET, e.text.c_str(), &a) != 1 || a.s_addr == 0 || a.s_addr == INADDR_NONE) {
      error = where(number) + "'" + e.text + "' after '" + keyword + "' is not a node's IPv4 address";
      return false;
    }
    e.address = a.s_addr;
    e.line = number;
    entries.push_back(std::move(e));
  }
  return true;
}

bool read_static_neighborhood(node& n) {
  n.fixed_hold_time = ms_to_time(FIXED_HOLD_MS);
  read_clock(*n.sys, &n.now, &n.now_ms);
  std::vector<static_entry> entries;
  int status = check_static_neighborhood(n, entries);
  if (status == static_file_missing) n.out.printf("ERREUR fichier de topologie non existant\n");
  if (status != static_file_ok) return status == static_file_missing;
  for (const static_entry& e : entries) {
    switch (e.kind) {
      case static_entry::default_router:
        n.default_router = e.address;
        break;
      case static_entry::allowed:
        n.allowed_neighbors.push_front(e.address);
        break;
      case static_entry::fixed:
        add_fixed_neighbor(n, e.text.c_str());
        break;
    }
  }
  return true;
}

int check_static_neighborhood(node& n, std::vector<static_entry>& entries) {
  std::string path = n.path(STATIC_FILE);
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    if (errno == ENOENT) return static_file_missing;
    n.err.printf("kelpd: cannot read %s: %s\n", absolute(path).c_str(), std::strerror(errno));
    return static_file_invalid;
  }
  std::string error;
  bool ok = parse_static_neighborhood(f, absolute(path), entries, error);
  std::fclose(f);
  if (!ok) {
    n.err.printf("%s\n", error.c_str());
    return static_file_invalid;
  }
  return static_file_ok;
}

void add_fixed_neighbor(node& n, const char* address_text) {
  const uint32_t address = inet_addr_of(address_text);
  const timeval expiry = time_add(n.now, n.fixed_hold_time);

  auto* neighbor = new neighbor_entry;
  neighbor->address = address;
  neighbor->expiry = expiry;
  neighbor = olsr_insert_neighbor_table(n, neighbor);
  neighbor->status = SYM_NEIGHBOR;

  if (two_hop_neighbor_entry* two_hop = olsr_lookup_two_hop_neighbor_table(n, address))
    olsr_delete_two_hop_neighbor_table(n, two_hop);

  auto* selector = new mpr_selector_entry;
  selector->address = address;
  selector->last_mpr_seq = 1;
  selector->expiry = expiry;
  olsr_insert_mpr_selector_table(n, selector);

  // The selector set grew: a new mssn. A new symmetric neighbor is a change
  // like one a HELLO brings, so that its route (and a default route through
  // it) follows at the next change step.
  ++n.mssn;
  n.neighborhood_changed = true;
  n.topology_changed = true;
}

bool is_allowed_neighbor(const node& n, const sockaddr_in&, const sockaddr_in& sender) {
  return find_allowed_neighbor(n, sender.sin_addr.s_addr) != nullptr;
}

const uint32_t* find_allowed_neighbor(const node& n, uint32_t address) {
  for (const uint32_t& a : n.allowed_neighbors)
    if (a == address) return &a;
  return nullptr;
}

void allow_neighbor(node& n, uint32_t address) {
  if (find_allowed_neighbor(n, address)) {
    n.out.printf("Node already exist in the static neighborhood!!!\n");
    return;
  }
  n.allowed_neighbors.push_front(address);
}

void disallow_neighbor(node& n, uint32_t address) { n.allowed_neighbors.remove(address); }

void apply_neighborhood_update(node& n, hello_message& update) {
  bool dropped = false;
  for (const hello_neighbor& e : update.hello_neighbors) {
    if (e.link_type == NEIGHBORHOOD_ADD) {
      allow_neighbor(n, e.address);
    } else if (e.link_type == NEIGHBORHOOD_REMOVE) {
      disallow_neighbor(n, e.address);
      if (n.static_mode) dropped = forget_neighbor(n, e.address) || dropped;
    }
  }
  free_hello_neighbors(update);
  // What the node no longer hears leaves its routes with the change step
  // that follows (the caller's), not when its entries expire (500 s for a
  // fixed neighbor).
  (void)dropped;
}

}  // namespace kelp
