// Device selection: the names given with -i and the one interface record
// built from the device the layer lists under that name.
#pragma once

#include <cstdint>
#include <string>

#include "base/yarl.hpp"

namespace kelp {

struct node;
struct interface;

// Fills the address fields of an interface record (address, classful
// network, subnet, broadcast) from an address and its netmask.
void set_interface_address(interface& record, uint32_t address, uint32_t mask);

// False for a /31 or /32 netmask (network order): there the directed
// broadcast address is the node's own or its peer's, and every HELLO would
// go to one host or to none.
bool prefix_reaches_others(uint32_t mask);

void ifinit(node& n, const char* name);
// Finds the device named with -i and reads its address, with the messages
// (and a line saying why) when it cannot serve: not listed, no IPv4 address,
// or a /31 or /32 prefix. Returns false with the exit status in *status.
bool find_device(node& n, device_attrs& attrs, std::string& name, int* status);
// Builds the interface record; returns false with the exit status in *status
// when the process must end.
bool select_device(node& n, int* status);

}  // namespace kelp
