// Device selection: the names given with -i and the one interface record
// built from the device the layer lists under that name.
#pragma once

#include <cstdint>

namespace kelp {

struct node;
struct interface;

// Fills the address fields of an interface record (address, classful
// network, subnet, broadcast) from an address and its netmask.
void set_interface_address(interface& record, uint32_t address, uint32_t mask);

void ifinit(node& n, const char* name);
// Builds the interface record; returns false with the exit status in *status
// when the process must end.
bool select_device(node& n, int* status);

}  // namespace kelp
