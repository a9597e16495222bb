// The logread source's per-line cost: parsing a line into its field map, and
// parsing plus building the event that goes to the batcher, over a mix of
// lines as a router's log holds them (firewall lines of both kinds, daemons).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/openwrt/logread.h"
#include "agents/openwrt/logread_parser.h"
#include "bench/router_lines.h"

namespace {

using benchdata::firewallLines;
using benchdata::mixedLines;
using benchdata::otherLines;

template <class Fn>
void overLines(benchmark::State& state, const std::vector<std::string>& lines, Fn fn) {
  agent::compileLogreadPatterns();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i];
    fn(line);
    bytes += line.size();
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());  // lines
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void parseOnly(const std::string& line) {
  auto m = agent::parseLogreadLine(line);
  benchmark::DoNotOptimize(m);
}

void parseAndBuild(const std::string& line) {
  auto m = agent::parseLogreadLine(line);
  if (!agent::shouldShipLogreadEvent(m, true)) return;
  auto e = agent::buildLogreadEvent(m, "router-17", "OpenWrt");
  benchmark::DoNotOptimize(e);
}

void BM_ParseMixed(benchmark::State& state) { overLines(state, mixedLines(), parseOnly); }
BENCHMARK(BM_ParseMixed);

void BM_ParseFirewall(benchmark::State& state) { overLines(state, firewallLines(), parseOnly); }
BENCHMARK(BM_ParseFirewall);

void BM_ParseOther(benchmark::State& state) { overLines(state, otherLines(), parseOnly); }
BENCHMARK(BM_ParseOther);

void BM_ParseUnmatched(benchmark::State& state) {
  static const std::vector<std::string> lines = {
      "this line has no syslog shape at all, and is kept as raw text only"};
  overLines(state, lines, parseOnly);
}
BENCHMARK(BM_ParseUnmatched);

void BM_ParseAndBuildMixed(benchmark::State& state) {
  overLines(state, mixedLines(), parseAndBuild);
}
BENCHMARK(BM_ParseAndBuildMixed);

}  // namespace

BENCHMARK_MAIN();
