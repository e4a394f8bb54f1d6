// Placeholder until this part is built.
#include "platform/linux_yarl.hpp"

#include <time.h>

namespace kelp {

linux_yarl::linux_yarl() = default;
linux_yarl::~linux_yarl() = default;
int linux_yarl::startup(int) { return 1; }
int linux_yarl::cleanup() { return 1; }
int linux_yarl::is_administrator(int* f) { *f = 1; return 1; }
int linux_yarl::set_forwarding(int) { return 1; }
int linux_yarl::open_file(int*, const char*, int, int) { return 0; }
int linux_yarl::write_to_file(int, const char*, int) { return 0; }
int linux_yarl::get_time_str(const char** t) { *t = ""; return 1; }
uint64_t linux_yarl::get_curr_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
int linux_yarl::create_socket(int*, int, int, int, int) { return 0; }
int linux_yarl::close_socket(int) { return 1; }
int linux_yarl::add_desc(int) { return 0; }
int linux_yarl::select(int32_t, select_result*) { return 0; }
int linux_yarl::get_available_devices(device_list*) { return 0; }
int linux_yarl::get_device_attrs(const char*, device_attrs*) { return 0; }
int linux_yarl::add_route(uint32_t, uint32_t, uint32_t, int, const char*) { return 0; }
int linux_yarl::del_route(uint32_t, uint32_t, uint32_t, const char*) { return 0; }
int linux_yarl::get_last_error(char t[100], int* c) { t[0] = 0; *c = 0; return 1; }
int linux_yarl::flush_routes(const char*) { return 0; }
int linux_yarl::set_socket_option(int, int, int, const void*, int) { return -1; }
int linux_yarl::bind(int, const sockaddr_in*) { return -1; }
long linux_yarl::recvfrom(int, uint8_t*, int, sockaddr_in*, int*) { return -1; }
long linux_yarl::sendto(int, const uint8_t*, int, int, const sockaddr_in*) { return -1; }
void linux_yarl::std_streams_onto(int) {}
void linux_yarl::std_streams_to_null() {}
int linux_yarl::close_handle(int) { return 0; }
int linux_yarl::spawn_detached(const std::vector<std::string>&) { return 0; }

}  // namespace kelp
