// A fixed set of threads that run one batch of independent jobs at a time,
// with the calling thread taking its share. Made once per world: a step of
// the simulated mesh is a millisecond's worth of node runs, so starting a
// batch must cost microseconds, not a thread creation. A batch waits only
// for its jobs, never for a thread that has none: a worker the host has not
// scheduled holds nobody up.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kelp::sim {

class worker_pool {
 public:
  // threads: all that run a batch, the caller included; 1 makes no thread.
  explicit worker_pool(unsigned threads);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Calls job(k) once for every k in [0, count), spread over the threads in
  // no particular order, and returns when every call has returned. The
  // first exception a call throws is thrown here once all have returned.
  template <typename Job>
  void run(size_t count, Job& job) {
    run_batch(count, &job, [](void* j, size_t k) { (*static_cast<Job*>(j))(k); });
  }

  // Jobs of one batch at most.
  static constexpr size_t MAX_BATCH = (size_t{1} << 24) - 1;

 private:
  using thunk = void (*)(void*, size_t);
  void run_batch(size_t count, void* job, thunk call);
  // Takes the next job of the current batch and runs it; false when none
  // is left.
  bool run_one();
  void worker();

  void stop_all();

  // A node's turn needs far less: the default of the stack limit (often
  // 8 MB a thread) only takes address space, which a run may be limited in.
  static constexpr size_t STACK_BYTES = size_t{2} << 20;
  std::vector<pthread_t> threads_;
  // The batch: written before it is published, read only by a thread that
  // claimed one of its jobs, so never while it changes.
  void* job_ = nullptr;
  thunk call_ = nullptr;
  std::exception_ptr failure_;
  std::mutex failure_mutex_;
  // Batch number (16 bits), job count (24) and next job (24) in one word,
  // so that a claim can never take a job of a batch it did not see.
  std::atomic<uint64_t> state_{0};
  std::atomic<uint32_t> done_{0};   // jobs of the batch that have returned
  std::atomic<uint32_t> wake_{0};   // moves at each batch and at the end
  std::atomic<bool> stop_{false};
};

// The threads kelpsim uses by default for a mesh of this many nodes: the
// cores this process may run on, fewer where the steps are too small to
// share, at most 16.
unsigned default_threads(size_t nodes);

}  // namespace kelp::sim
