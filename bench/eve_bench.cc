// The EVE follower's reading path: EveReader over a file, every alert mapped
// to an event and handed to a sink, exactly as one tick of RunSuricataEve.
//
//   eve_bench --eve=<path> [--repeat=N]   one whole-file pass per repeat over
//                                         <path>; prints MB/s and peak RSS
//   eve_bench [benchmark flags]           micro-benchmarks of the steps
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agents/common/suricata.h"
#include "agents/common/suricata_eve.h"
#include "bench/eve_bench_records.h"

namespace {

using agent::EveReader;
using agent::suricataAlert;

struct passResult {
  std::int64_t bytes = 0;
  std::int64_t events = 0;
};

// One tick's work from the descriptor's position to the end of the data.
passResult readPass(int fd, EveReader& reader) {
  passResult r;
  std::function<void(agent::Event &&)> sink = [&](agent::Event&& e) {
    r.events += static_cast<std::int64_t>(e.size() > 0);
  };
  r.bytes = reader.ReadToEnd(fd, [&](suricataAlert&& a) {
    sink(agent::suricataAlertToEvent(a, "router-17", "openwrt", "OpenWrt"));
  });
  return r;
}

long peakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int wholeFile(const char* path, int repeat) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  EveReader reader;
  double best = 1e30;
  passResult r;
  for (int i = 0; i < repeat; ++i) {
    ::lseek(fd, 0, SEEK_SET);
    const auto start = std::chrono::steady_clock::now();
    r = readPass(fd, reader);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (secs < best) best = secs;
  }
  ::close(fd);
  std::printf(
      "eve_bench: %lld bytes, %lld alert events, best of %d: %.4f s, %.0f MB/s, "
      "peak RSS %ld KiB\n",
      static_cast<long long>(r.bytes), static_cast<long long>(r.events), repeat, best,
      static_cast<double>(r.bytes) / best / 1e6, peakRSSKiB());
  std::printf("seconds=%.6f\n", best);
  return 0;
}

// --- micro-benchmarks ---

std::string generated(size_t bytes) {
  agent::bench::EveRecordGenerator gen;
  std::string out;
  while (out.size() < bytes) gen.Append(out);
  return out;
}

std::string firstLineOfType(std::string_view data, std::string_view type) {
  const std::string want = "\"event_type\":\"" + std::string(type) + "\"";
  size_t pos = data.find(want);
  size_t b = data.rfind('\n', pos) + 1, e = data.find('\n', pos);
  return std::string(data.substr(b, e - b));
}

void BM_DecodeAlertLine(benchmark::State& state) {
  const std::string line = firstLineOfType(generated(1 << 20), "alert");
  for (auto _ : state) benchmark::DoNotOptimize(agent::decodeSuricataAlert(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeAlertLine);

void BM_MapAlert(benchmark::State& state) {
  auto a = agent::decodeSuricataAlert(firstLineOfType(generated(1 << 20), "alert"));
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::suricataAlertToEvent(*a, "router-17", "openwrt", "OpenWrt"));
}
BENCHMARK(BM_MapAlert);

void BM_PrefilterFlowLine(benchmark::State& state) {
  const std::string line = firstLineOfType(generated(1 << 20), "flow");
  for (auto _ : state) benchmark::DoNotOptimize(agent::eveLineMayBeAlert(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PrefilterFlowLine);

// The whole reading path over 16 MB held in memory (a memfd), so the figure
// leaves out the storage.
void BM_ReadToEnd(benchmark::State& state) {
  const std::string data = generated(16 << 20);
  int fd = ::memfd_create("eve", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("memfd");
    return;
  }
  EveReader reader;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    benchmark::DoNotOptimize(readPass(fd, reader));
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadToEnd)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* eve = nullptr;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--eve=", 6) == 0) eve = argv[i] + 6;
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
  }
  if (eve) return wholeFile(eve, repeat);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
