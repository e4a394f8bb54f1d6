/*
 * Converts millisecond counts to pairs of seconds and microseconds, and adds and compares such
 * pairs; read_clock takes one reading for both outputs, so they describe the same instant.
 */
#include "base/time.hpp"

#include "base/yarl.hpp"

namespace kelp {

timeval ms_reading_to_time(uint64_t ms) {
  timeval t;
  t.tv_sec = static_cast<int32_t>(ms / 1000);
  t.tv_usec = static_cast<int32_t>((ms % 1000) * 1000);
  return t;
}

void read_clock(yarl& sys, timeval* now, uint64_t* now_ms) {
  uint64_t ms = sys.get_curr_time();
  if (now_ms) *now_ms = ms;
  if (now) *now = ms_reading_to_time(ms);
}

timeval time_add(const timeval& a, const timeval& b) {
  timeval r;
  r.tv_sec = a.tv_sec + b.tv_sec;
  r.tv_usec = a.tv_usec + b.tv_usec;
  // Normalised inputs sum to at most 1999998 microseconds, so one carry is enough: 700000 + 600000
  // becomes one second and 300000.
  if (r.tv_usec > 999999) {
    r.tv_sec += 1;
    r.tv_usec -= 1000000;
  }
  return r;
}

bool time_expired(const timeval& t, const timeval& now) {
  return t.tv_sec < now.tv_sec || (t.tv_sec == now.tv_sec && t.tv_usec < now.tv_usec);
}

timeval ms_to_time(uint32_t ms) {
  uint16_t sec = static_cast<uint16_t>(ms / 1000);
  uint16_t rem = static_cast<uint16_t>(ms - static_cast<uint32_t>(sec) * 1000);
  timeval t;
  t.tv_sec = sec;
  t.tv_usec = static_cast<int32_t>(rem) * 1000;
  return t;
}

}  // namespace kelp
