// Building and encoding events: one event per log line on a small router.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "agents/common/event/event.h"
#include "agents/common/event/json_writer.h"

// Replacing the global allocation functions confuses GCC's new/delete pairing
// check; malloc and free are the matching pair here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts the bytes the process allocates, so each benchmark can report bytes
// allocated per event.
static std::atomic<std::size_t> allocatedBytes{0};

// Adds up the bytes requested and subtracts nothing on delete, so the counter is a running total,
// not live memory. The default array form calls this one and is counted too. Relaxed order is
// enough because only the sum matters.
void* operator new(std::size_t n) {
  allocatedBytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a zero-byte request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call the sized form instead, so both must hand malloc's memory to free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Reports allocation per item over the timed loop.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(allocatedBytes) {}
  // Runs when the benchmark function returns, once the iteration count is final. With 1000
  // iterations of 100 events, 50,000,000 bytes give 500 per event. Dividing by 1 covers a loop
  // that never ran.
  ~AllocationCounter() {
    const double items = static_cast<double>(state_.iterations()) * perIteration;
    state_.counters["bytes_allocated_per_event"] =
        static_cast<double>(allocatedBytes - start_) / (items > 0 ? items : 1);
  }
  // Events handled by one pass of the loop; set it before the function returns.
  double perIteration = 1;

 private:
  benchmark::State& state_;
  std::size_t start_;
};

agent::Event makeEvent() {
  agent::Event e = agent::NewEvent("OpenWRTLogread", "logread");
  e.SetAgent("router-17", "openwrt", "OpenWrt");
  e.Set("LogreadRaw",
        "Mon Dec 14 09:12:05 2026 kern.warn kernel: [84124.001002] DROP(src wan)IN=eth0.2 OUT= "
        "MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=192.0.2.77 DST=203.0.113.5 LEN=60 "
        "PROTO=UDP SPT=5353 DPT=5353 LEN=40");
  e.Set("facility", "kern");
  e.Set("level", "warn");
  e.Set("program", "kernel");
  e.Set("message", "[84124.001002] DROP(src wan)IN=eth0.2 OUT= SRC=192.0.2.77 DST=203.0.113.5");
  e.Set("fw_action", "DROP");
  e.Set("src_ip", "192.0.2.77");
  e.Set("dest_ip", "203.0.113.5");
  e.Set("src_port", "5353");
  e.Set("dest_port", "5353");
  e.Set("protocol", "UDP");
  e.Set("in_interface", "eth0.2");
  return e;
}

void BM_BuildEvent(benchmark::State& state) {
  AllocationCounter count(state);
  for (auto _ : state) {
    auto e = makeEvent();
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildEvent);

void BM_EncodeEvent(benchmark::State& state) {
  auto e = makeEvent();
  std::string out;
  // Constructed after the event, so building that is not counted.
  AllocationCounter count(state);
  for (auto _ : state) {
    // Keeps the capacity, so later passes reuse the buffer.
    out.clear();
    agent::AppendEventJSON(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // out still holds the last pass's JSON, whose size stands for every pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeEvent);

void BM_EncodeBatch100(benchmark::State& state) {
  std::vector<agent::Event> batch(100, makeEvent());
  AllocationCounter count(state);
  // Must match the batch size above and the item count below.
  count.perIteration = 100;
  for (auto _ : state) {
    auto body = agent::EncodeEvents(batch);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_EncodeBatch100);

}  // namespace

BENCHMARK_MAIN();
