// Time values and the clock reading shared by every table. Times are
// {seconds, microseconds}, both signed 32-bit.
#pragma once

#include <cstdint>

namespace kelp {

class yarl;

struct timeval {
  int32_t tv_sec = 0;
  int32_t tv_usec = 0;
  friend bool operator==(const timeval&, const timeval&) = default;
};

// Takes the layer's millisecond clock once; either output may be null. The
// daemon always passes its node's now and now_ms.
void read_clock(yarl& sys, timeval* now, uint64_t* now_ms);
// Splits a millisecond reading the way read_clock does.
timeval ms_reading_to_time(uint64_t ms);
// a + b with one carry; both inputs normalised.
timeval time_add(const timeval& a, const timeval& b);
// True when t is strictly earlier than now.
bool time_expired(const timeval& t, const timeval& now);
timeval ms_to_time(uint32_t ms);

}  // namespace kelp
