// The names given with -i and the one interface record built from the device
// the layer lists under that name.
#include "daemon/device.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "daemon/node.hpp"
#include "trace/trace.hpp"

namespace kelp {

namespace {

// Classful netmask of an address, both in network order.
uint32_t classful_netmask(uint32_t address_net) {
  uint32_t a = ntohl(address_net);
  // The leading bits pick the class: top bit 0 gives /8, 10 gives /16, and everything else /24.
  if ((a & 0x80000000u) == 0) return htonl(0xff000000u);
  if ((a & 0xc0000000u) == 0x80000000u) return htonl(0xffff0000u);
  return htonl(0xffffff00u);
}

std::string_view slot_name(const device_list& devs, int i) {
  // The length is bounded by the slot, because a name that fills it may have no terminating zero.
  return std::string_view(devs.names[i], ::strnlen(devs.names[i], DEVICE_NAME_SLOT));
}

}  // namespace

void set_interface_address(interface& record, uint32_t address, uint32_t mask) {
  record.address.sin_family = AF_INET;
  record.address.sin_addr.s_addr = address;
  record.netmask = classful_netmask(address);
  record.network = address & record.netmask;
  record.subnet_mask = mask;
  record.subnet = address & mask;
  record.broadcast.sin_family = AF_INET;
  record.broadcast.sin_addr.s_addr = address | ~mask;
}

bool prefix_reaches_others(uint32_t mask) {
  const uint32_t m = ntohl(mask);
  return m != 0xffffffffu && m != 0xfffffffeu;
}

// Names go to the front and find_device looks at the front only, so the name given last is the one
// used.
void ifinit(node& n, const char* name) { n.interface_names.push_front(name); }

// Checks in turn that there is a device list, that it is not empty, that the wanted name is in it,
// that its attributes can be read and that its prefix is usable. Each failure sets *status to -1;
// on success *status is left alone, and name and attrs are filled.
bool find_device(node& n, device_attrs& attrs, std::string& name, int* status) {
  auto devs = std::make_unique<device_list>();
  if (!n.sys->get_available_devices(devs.get())) {
    n.err.printf("Error getting available devices\n");
    n.err.printf("kelpd: the device list could not be read: %s\n", std::strerror(errno));
    *status = -1;
    return false;
  }
  // The count is clamped to 0..MAX_DEVICES, so the loops below cannot run past the name slots.
  int count = devs->count < 0 ? 0 : (devs->count > MAX_DEVICES ? MAX_DEVICES : devs->count);
  if (count == 0) {
    n.err.printf("Error: no device available\n");
    n.err.printf("kelpd: no device here has an IPv4 address\n");
    *status = -1;
    return false;
  }

  // A name too long for the route calls' device buffer is refused here, like
  // one the layer does not list; so is a missing name.
  const std::string wanted = n.interface_names.empty() ? std::string() : n.interface_names.front();
  // An unusable name skips the search and ends in the same listing of devices as a name that was
  // not found.
  bool usable = !wanted.empty() && wanted.size() <= MAX_DEVICE_NAME;
  for (int i = 0; usable && i < count; ++i) {
    std::string_view listed = slot_name(*devs, i);
    if (listed != wanted) continue;

    name = std::string(listed);
    // Once the name has matched, a failure ends the search, as no other device was asked for.
    if (!n.sys->get_device_attrs(name.c_str(), &attrs)) {
      n.err.printf("Error: Device attributes unavailable\n");
      n.err.printf("kelpd: the address of %s could not be read: %s\n", name.c_str(), std::strerror(errno));
      *status = -1;
      return false;
    }
    // Word 3 holds the netmask and word 2 the address, both in network order.
    if (!prefix_reaches_others(attrs.words[3])) {
      const uint32_t mask = ntohl(attrs.words[3]);
      // Only two masks get this far, so anything but all ones is shown as /31.
      n.err.printf(
          "kelpd: %s has the address %s/%d, whose broadcast address reaches no other node; "
          "give it a prefix of /30 or shorter\n",
          name.c_str(), address_text(attrs.words[2]).s, mask == 0xffffffffu ? 32 : 31);
      *status = -1;
      return false;
    }
    return true;
  }

  n.err.printf("Chosen device is not available. Please use one of the following:\n");
  for (int i = 0; i < count; ++i) {
    std::string listed(slot_name(*devs, i));
    n.err.printf("%s\n", listed.c_str());
  }
  // The length is tested first, so the layer is never asked about a name too long for its device
  // buffer.
  if (wanted.size() > MAX_DEVICE_NAME)
    n.err.printf("kelpd: the device name '%s' is longer than %d characters\n", wanted.c_str(),
                 MAX_DEVICE_NAME);
  else if (n.sys->device_exists(wanted.c_str()))
    n.err.printf("kelpd: %s exists but has no IPv4 address; kelpd runs on a device with one\n",
                 wanted.c_str());
  else
    n.err.printf("kelpd: there is no device '%s' (the devices with an IPv4 address are listed above)\n",
                 wanted.c_str());
  *status = -1;
  return false;
}

// Nothing is added to the node until find_device has succeeded, so a failed call leaves
// interface_list as it was.
bool select_device(node& n, int* status) {
  device_attrs attrs;
  std::string name;
  if (!find_device(n, attrs, name, status)) return false;

  auto record = std::make_unique<interface>();
  uint32_t address = attrs.words[2];
  n.out.printf("IP:%s\n", address_text(address).s);
  set_interface_address(*record, address, attrs.words[3]);
  record->name = std::move(name);
  record->flags = IFF_UP_FLAG | IFF_BROADCAST_FLAG | IFF_HARDWARE_FLAG;
  // The reference is taken before the move below, which leaves record null. The object itself
  // stays where it is on the heap, so iface remains valid for traceinit.
  interface& iface = *record;
  n.interface_list.push_back(std::move(record));
  traceinit(n, iface);
  return true;
}

}  // namespace kelp
