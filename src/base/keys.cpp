/*
 * Reads a key file into a ring of keys ready for signing and checking. The loader vets the opened
 * file, reads it whole and passes the text to the parser, which works line by line on a ring of
 * its own and assigns it to the caller's at the very end. A failure at any point therefore leaves
 * the caller's ring as it was and puts the reason in why.
 */
#include "base/keys.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace kelp {

namespace {

// Larger than any honest key file of MAX_INTEGRITY_KEYS lines and comments.
constexpr size_t MAX_KEY_FILE_SIZE = 65536;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_id(const std::string& w, uint16_t& id) {
  // Five digits at most keep v within 99999, so the sum cannot overflow before the range test.
  // Leading zeros pass: "00007" is id 7.
  if (w.empty() || w.size() > 5) return false;
  unsigned v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  id = static_cast<uint16_t>(v);
  return true;
}

bool parse_hex_key(const std::string& w, integrity_key& k) {
  if (w.size() != 2 * INTEGRITY_KEY_SIZE) return false;
  for (size_t i = 0; i < INTEGRITY_KEY_SIZE; ++i) {
    int hi = hex_value(w[2 * i]), lo = hex_value(w[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "a3" gives 10 << 4 | 3, which is 163.
    k.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

const integrity_key* key_ring::find(uint16_t id) const {
  for (const auto& k : keys)
    if (k.id == id) return &k;
  return nullptr;
}

// Clearing a vector does not erase its memory, so the overwriting must come first. The keyed state
// is wiped too, as it is derived from the key. Afterwards sender() must not be called until a key
// is added, because it would index an empty vector.
void key_ring::wipe() {
  for (auto& k : keys) {
    sodium_memzero(k.bytes.data(), k.bytes.size());
    sodium_memzero(&k.keyed, sizeof k.keyed);
  }
  keys.clear();
  sending = 0;
}

bool parse_key_text(const std::string& text, key_ring& ring, std::string& why) {
  if (sodium_init() < 0) {
    why = "the crypto library (libsodium) failed to start";
    return false;
  }
  key_ring out;
  // No reallocation leaves a copy of a key behind in freed memory.
  out.keys.reserve(MAX_INTEGRITY_KEYS);
  int marked = 0;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string where = "line " + std::to_string(number) + ": ";
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w.size() < 2 || w.size() > 3) {
      why = where + "expected \"ID HEXKEY\" or \"ID HEXKEY send\"";
      return false;
    }
    integrity_key k;
    if (!parse_id(w[0], k.id)) {
      why = where + "the key id must be a number from 1 to 65535";
      return false;
    }
    if (!parse_hex_key(w[1], k)) {
      sodium_memzero(k.bytes.data(), k.bytes.size());
      why = where + "the key must be 64 hexadecimal digits (32 bytes)";
      return false;
    }
    if (w.size() == 3 && w[2] != "send") {
      why = where + "the third word may only be \"send\"";
      return false;
    }
    // find() returns the first match, so a second key with the same id could never be reached.
    if (out.find(k.id)) {
      why = where + "key id " + w[0] + " is given twice";
      return false;
    }
    // Tested before the push, so that the vector never outgrows the space reserved above.
    if (out.keys.size() == MAX_INTEGRITY_KEYS) {
      why = where + "at most " + std::to_string(MAX_INTEGRITY_KEYS) + " keys";
      return false;
    }
    if (w.size() == 3) {
      ++marked;
      // The key is not yet in the vector, so the present size is the index it will get: 2 when two
      // keys came before it.
      out.sending = out.keys.size();
    }
    crypto_auth_hmacsha256_init(&k.keyed, k.bytes.data(), k.bytes.size());
    out.keys.push_back(k);
    sodium_memzero(k.bytes.data(), k.bytes.size());
    sodium_memzero(&k.keyed, sizeof k.keyed);
    // The hexadecimal copy in the line buffers is wiped below.
    sodium_memzero(w[1].data(), w[1].size());
  }
  sodium_memzero(line.data(), line.size());
  if (out.keys.empty()) {
    why = "no key in the file";
    return false;
  }
  if (marked > 1) {
    why = "more than one key is marked \"send\"";
    return false;
  }
  // A single unmarked key needs no more work, since sending is still 0, its index.
  if (marked == 0 && out.keys.size() > 1) {
    why = "several keys and none marked \"send\": mark the one that signs";
    return false;
  }
  ring = out;
  return true;
}

bool load_key_file(const std::string& path, key_ring& ring, std::string& why) {
  // fstat on the open descriptor: the file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::string("cannot open it: ") + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "not a regular file";
    return false;
  }
  // Mode 0640 has the group read bit and is refused; 0600 passes.
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("it may be read by its group or by others (mode ") + mode +
          "): it holds secrets; chmod 600 it";
    return false;
  }
  if (st.st_size > static_cast<off_t>(MAX_KEY_FILE_SIZE)) {
    ::close(fd);
    why = "too large for a key file";
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than asked for, so it goes on from got. A file that shrank since fstat
  // ends the loop early, and the text is then cut to what arrived.
  while (got < text.size()) {
    ssize_t r = ::read(fd, text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  text.resize(got);
  bool ok = parse_key_text(text, ring, why);
  // The text still holds the keys in hexadecimal, so it is overwritten whether or not the parse
  // succeeded.
  sodium_memzero(text.data(), text.size());
  return ok;
}

}  // namespace kelp
