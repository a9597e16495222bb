// What dating log lines again costs: appending a log line's event to a batch
// as the agent does with a right clock, and as it does while the clock is not
// yet known to be right (a steady-clock read and a 16-byte entry more per
// event), and dating a batch's events again after the step.
#include <benchmark/benchmark.h>

#include <optional>

#include "agents/common/delivery/batch_assembler.h"
#include "agents/common/event/event.h"
#include "agents/common/loop/clock.h"

namespace {

agent::Event logLine() {
  agent::Event e = agent::NewEventAt(agent::WallClock::now(), "OpenWRTLogread", "logread");
  e.SetAgent("router-17", "openwrt", "OpenWrt");
  e.Set("LogreadRaw",
        "Mon Dec 14 09:12:05 2026 daemon.info dnsmasq-dhcp[1843]: DHCPACK(br-lan) 192.168.1.143 "
        "f4:ec:38:aa:bb:cc laptop");
  e.Set("facility", "daemon");
  e.Set("level", "info");
  e.Set("program", "dnsmasq-dhcp");
  e.Set("pid", "1843");
  e.Set("message", "DHCPACK(br-lan) 192.168.1.143 f4:ec:38:aa:bb:cc laptop");
  return e;
}

constexpr int kBatch = 100;

// state.range(0): 1 while the clock is in doubt (the read time is kept).
void BM_AppendLogLine(benchmark::State& state) {
  const bool inDoubt = state.range(0) != 0;
  const agent::Event e = logLine();
  agent::BatchAssembler a(kBatch, 8);
  for (auto _ : state) {
    std::optional<agent::Clock::time_point> readAt;
    if (inDoubt) readAt = agent::Clock::now();
    if (a.Append(e, {}, readAt)) {
      agent::BatchAssembler::Cut c = a.TakeBatch();
      benchmark::DoNotOptimize(c);
      a.Recycle(std::move(c.text));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendLogLine)->Arg(0)->Arg(1);

void BM_RedateBatch(benchmark::State& state) {
  agent::BatchAssembler a(kBatch, 8);
  const agent::Event e = logLine();
  for (int i = 0; i < kBatch; ++i) (void)a.Append(e, {}, agent::Clock::now());
  agent::BatchAssembler::Cut c = a.TakeBatch();
  for (auto _ : state) {
    const auto grown =
        agent::RedateEvents(*c.text, c.undated, agent::WallClock::now(), agent::Clock::now());
    benchmark::DoNotOptimize(grown);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RedateBatch);

}  // namespace

BENCHMARK_MAIN();
