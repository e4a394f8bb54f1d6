// The keys a node signs and checks its datagrams with, and the key file
// they are read from. The file holds secrets: it is refused when anyone but
// its owner may read it, and no key byte is ever printed or logged.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelp {

constexpr size_t INTEGRITY_KEY_SIZE = 32;  // HMAC-SHA-256 key, 256 bits
constexpr size_t MAX_INTEGRITY_KEYS = 8;

struct integrity_key {
  uint16_t id = 0;
  std::array<uint8_t, INTEGRITY_KEY_SIZE> bytes{};
  // HMAC state after the key's inner and outer pads: each MAC starts from a
  // copy and saves two of the four hash blocks of a small datagram.
  crypto_auth_hmacsha256_state keyed{};
};

// Every key a datagram may be checked with, and the one that signs: two
// keys valid at once, one sending, is how a mesh rolls to a new key.
struct key_ring {
  key_ring() = default;
  key_ring(const key_ring&) = default;
  key_ring& operator=(const key_ring&) = default;
  ~key_ring() { wipe(); }

  std::vector<integrity_key> keys;
  size_t sending = 0;  // index into keys

  bool empty() const { return keys.empty(); }
  const integrity_key* find(uint16_t id) const;
  const integrity_key& sender() const { return keys[sending]; }
  // Overwrites the key bytes in memory before dropping them.
  void wipe();
};

// Parses the text of a key file into ring. One key a line, "ID HEXKEY" with
// an optional third word "send"; "#" starts a comment, blank lines are
// skipped. ID is a decimal number from 1 to 65535, HEXKEY 64 hexadecimal
// digits (32 bytes). Exactly one key sends: the one marked "send", or the
// only key when the file has one. On an error, why says which line and what
// is wrong, without quoting key material.
bool parse_key_text(const std::string& text, key_ring& ring, std::string& why);

// Reads and parses the key file at path: a regular file that neither its
// group nor others may read.
bool load_key_file(const std::string& path, key_ring& ring, std::string& why);

}  // namespace kelp
