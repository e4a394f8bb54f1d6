#include "sim/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace kelp::sim {

namespace {

// Polls a little before sleeping: the gap between two steps is often
// shorter than a sleep and a wake-up. Longer polls measured no faster on a
// loaded host, where they take cores from the threads with work.
constexpr int SPINS = 256;
// More threads than this only add waiting at every step.
constexpr unsigned MAX_DEFAULT_THREADS = 16;
// A thread per this many nodes: fewer share too few nodes due at once.
constexpr size_t NODES_PER_THREAD = 64;

constexpr uint64_t FIELD = (uint64_t{1} << 24) - 1;
constexpr uint64_t batch_of(uint64_t s) { return s >> 48; }
constexpr uint64_t count_of(uint64_t s) { return (s >> 24) & FIELD; }
constexpr uint64_t next_of(uint64_t s) { return s & FIELD; }

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

worker_pool::worker_pool(unsigned threads) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) rc = ::pthread_attr_setstacksize(&attr, STACK_BYTES);
  threads_.reserve(threads > 0 ? threads - 1 : 0);
  for (unsigned t = 1; rc == 0 && t < threads; ++t) {
    pthread_t id;
    rc = ::pthread_create(
        &id, &attr,
        [](void* pool) -> void* {
          static_cast<worker_pool*>(pool)->worker();
          return nullptr;
        },
        this);
    if (rc == 0) threads_.push_back(id);
  }
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    stop_all();
    throw std::system_error(rc, std::generic_category(), "kelpsim: cannot start a worker thread");
  }
}

worker_pool::~worker_pool() { stop_all(); }

void worker_pool::stop_all() {
  stop_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  for (pthread_t t : threads_) ::pthread_join(t, nullptr);
  threads_.clear();
}

void worker_pool::run_batch(size_t count, void* job, thunk call) {
  if (count == 0) return;
  if (threads_.empty() || count > MAX_BATCH) {
    for (size_t k = 0; k < count; ++k) call(job, k);
    return;
  }
  job_ = job;
  call_ = call;
  failure_ = nullptr;
  done_.store(0, std::memory_order_relaxed);
  const uint64_t batch = (batch_of(state_.load(std::memory_order_relaxed)) + 1) & 0xffff;
  state_.store(batch << 48 | static_cast<uint64_t>(count) << 24, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  while (run_one()) {
  }
  int spins = 0;
  for (uint32_t d; (d = done_.load(std::memory_order_acquire)) != count;) {
    if (++spins < SPINS)
      relax();
    else
      done_.wait(d, std::memory_order_acquire);
  }
  if (failure_) std::rethrow_exception(failure_);
}

bool worker_pool::run_one() {
  uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (next_of(s) >= count_of(s)) return false;
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  const uint64_t count = count_of(s);
  try {
    call_(job_, next_of(s));
  } catch (...) {
    // The first failure goes to the caller (a node out of memory); the
    // rest of the batch still runs, as the caller expects every job done.
    std::lock_guard<std::mutex> lock(failure_mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
  if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done_.notify_one();
  return true;
}

void worker_pool::worker() {
  for (;;) {
    const uint32_t seen = wake_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    if (run_one()) continue;
    int spins = 0;
    while (wake_.load(std::memory_order_acquire) == seen) {
      if (++spins < SPINS) {
        relax();
      } else {
        wake_.wait(seen, std::memory_order_acquire);
        break;
      }
    }
  }
}

unsigned default_threads(size_t nodes) {
  unsigned cores = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  const size_t by_size = std::max<size_t>(1, nodes / NODES_PER_THREAD);
  return static_cast<unsigned>(std::clamp<size_t>(std::min<size_t>(cores, by_size), 1, MAX_DEFAULT_THREADS));
}

}  // namespace kelp::sim
