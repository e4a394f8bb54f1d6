// What the integrity block costs one datagram: signing it on the way out,
// checking it (MAC and replay window) on the way in, by datagram size from
// a lone HELLO to a full 512-byte datagram.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/keys.hpp"
#include "wire/format.hpp"
#include "wire/integrity.hpp"

namespace {

using namespace kelp;

key_ring bench_ring() {
  key_ring r;
  std::string why;
  parse_key_text("1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f send\n", r, why);
  return r;
}

// A datagram of `length` bytes before signing, room for the block behind.
std::vector<uint8_t> payload(size_t length) {
  std::vector<uint8_t> d(length + INTEGRITY_BLOCK_SIZE, 0x5a);
  put16(d.data(), static_cast<uint16_t>(length));
  return d;
}

void BM_integrity_sign(benchmark::State& state) {
  const key_ring ring = bench_ring();
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> d = payload(length);
  uint64_t counter = 1;
  for (auto _ : state) benchmark::DoNotOptimize(integrity_sign(d.data(), length, d.size(), ring.sender(), 1, counter++));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_integrity_verify(benchmark::State& state) {
  const key_ring ring = bench_ring();
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> d = payload(length);
  integrity_sign(d.data(), length, d.size(), ring.sender(), 1, 1);
  replay_window w;
  uint64_t counter = 0;
  for (auto _ : state) {
    integrity_block b;
    benchmark::DoNotOptimize(integrity_verify(d.data(), d.size(), ring, 1, b));
    benchmark::DoNotOptimize(w.accept(++counter));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_integrity_sign_and_verify(benchmark::State& state) {
  const key_ring ring = bench_ring();
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> d = payload(length);
  replay_window w;
  uint64_t counter = 1;
  for (auto _ : state) {
    integrity_sign(d.data(), length, d.size(), ring.sender(), 1, counter);
    integrity_block b;
    benchmark::DoNotOptimize(integrity_verify(d.data(), d.size(), ring, 1, b));
    benchmark::DoNotOptimize(w.accept(counter++));
  }
}

BENCHMARK(BM_integrity_sign)->Arg(16)->Arg(44)->Arg(200)->Arg(460);
BENCHMARK(BM_integrity_verify)->Arg(16)->Arg(44)->Arg(200)->Arg(460);
BENCHMARK(BM_integrity_sign_and_verify)->Arg(16)->Arg(44)->Arg(200)->Arg(460);

}  // namespace
