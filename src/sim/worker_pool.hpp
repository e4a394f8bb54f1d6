// A fixed set of threads that run one batch of independent jobs at a time,
// with the calling thread taking its share. Made once per world: a step of
// the simulated mesh is a millisecond's worth of node runs, so starting a
// batch must cost microseconds, not a thread creation.
#pragma once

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

 private:
  using thunk = void (*)(void*, size_t);
  void run_batch(size_t count, void* job, thunk call);
  void work_on_batch();
  void worker();

  std::vector<std::thread> threads_;
  // Set before a batch is released, read by the workers after it.
  size_t count_ = 0;
  void* job_ = nullptr;
  thunk call_ = nullptr;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::mutex failure_mutex_;
  // Four bytes: waits on it are plain futex waits.
  std::atomic<uint32_t> generation_{0};
  std::atomic<size_t> next_{0};
  std::atomic<unsigned> busy_{0};
};

// The threads kelpsim uses by default: the cores this process may run on,
// capped where more threads would only wait on each other.
unsigned default_threads();

}  // namespace kelp::sim
