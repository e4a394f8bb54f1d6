// The daemon's one interface record and its packet histories.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace kelp {

struct interface;

constexpr uint32_t IFF_UP_FLAG = 0x1;
constexpr uint32_t IFF_BROADCAST_FLAG = 0x2;
constexpr uint32_t IFF_HARDWARE_FLAG = 0x400000;
constexpr int MAX_DEVICE_NAME = 49;  // route calls copy names into 50 characters
constexpr int HISTORY_RECORDS = 50;

struct history_record {
  sockaddr_in peer{};
  std::vector<uint8_t> copy;
  int16_t size = 0;
};

// A ring of the most recent datagrams of one direction of one interface.
struct packet_history {
  std::vector<history_record> records;  // empty when not set up
  int front = 0;
  int count = 0;
  interface* owner = nullptr;
};

struct interface {
  sockaddr_in address{};
  sockaddr_in broadcast{};
  uint32_t flags = 0;
  uint32_t network = 0;      // network order
  uint32_t netmask = 0;      // classful, network order
  uint32_t subnet = 0;       // network order
  uint32_t subnet_mask = 0;  // network order
  packet_history input_history;
  packet_history output_history;
  std::string name;
};

}  // namespace kelp
