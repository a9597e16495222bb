// The logread source's per-line cost: cutting logread's output into lines,
// parsing a line into its field map, and parsing plus building the event that
// goes to the batcher, over a mix of lines as a router's log holds them
// (firewall lines of both kinds, daemons).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/openwrt/logread/logread.h"
#include "agents/openwrt/logread/logread_parser.h"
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

// The line reader over 16 MB of the mix held in memory (a memfd), so the
// figure leaves out the pipe.
void BM_ReadLines(benchmark::State& state) {
  std::string data;
  for (std::size_t i = 0; data.size() < (16u << 20); ++i) {
    data += mixedLines()[i % mixedLines().size()];
    data += '\n';
  }
  const int fd = ::memfd_create("logread", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("memfd");
    return;
  }
  std::int64_t lines = 0;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    agent::LogreadLineReader reader(fd);
    while (auto line = reader.Next()) {
      benchmark::DoNotOptimize(line->data());
      ++lines;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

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
