#include "sim/worker_pool.hpp"

#include <sched.h>

#include <algorithm>

namespace kelp::sim {

namespace {

// Polls before sleeping: the gap between two steps is usually the main
// thread's merge of the last one, far shorter than a sleep and a wake-up.
constexpr int SPINS = 4000;
// More threads than this only add waiting at every step's barrier.
constexpr unsigned MAX_DEFAULT_THREADS = 16;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

worker_pool::worker_pool(unsigned threads) {
  for (unsigned t = 1; t < threads; ++t) threads_.emplace_back([this] { worker(); });
}

worker_pool::~worker_pool() {
  stop_ = true;
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void worker_pool::run_batch(size_t count, void* job, thunk call) {
  if (count == 0) return;
  if (threads_.empty()) {
    for (size_t k = 0; k < count; ++k) call(job, k);
    return;
  }
  count_ = count;
  job_ = job;
  call_ = call;
  failure_ = nullptr;
  next_.store(0, std::memory_order_relaxed);
  busy_.store(static_cast<unsigned>(threads_.size()), std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  work_on_batch();
  int spins = 0;
  for (unsigned b; (b = busy_.load(std::memory_order_acquire)) != 0;) {
    if (++spins < SPINS)
      relax();
    else
      busy_.wait(b, std::memory_order_acquire);
  }
  if (failure_) std::rethrow_exception(failure_);
}

void worker_pool::work_on_batch() {
  for (;;) {
    const size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= count_) return;
    try {
      call_(job_, k);
    } catch (...) {
      // The first failure goes to the caller (a node out of memory); the
      // rest of the batch still runs, as the caller expects every job done.
      std::lock_guard<std::mutex> lock(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }
}

void worker_pool::worker() {
  uint32_t seen = 0;
  for (;;) {
    uint32_t g;
    int spins = 0;
    while ((g = generation_.load(std::memory_order_acquire)) == seen) {
      if (++spins < SPINS)
        relax();
      else
        generation_.wait(seen, std::memory_order_acquire);
    }
    seen = g;
    if (stop_) return;
    work_on_batch();
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
  }
}

unsigned default_threads() {
  unsigned cores = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, MAX_DEFAULT_THREADS);
}

}  // namespace kelp::sim
