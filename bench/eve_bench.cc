// The EVE follower's reading path: EveReader over a file, every alert mapped
// to an event and handed to a sink, as one tick of RunSuricataEve; and that
// tick itself, RunSuricataEve on an io_context with its steps, awaits and
// posts between blocks.
//
//   eve_bench --eve=<path> [--repeat=N] [--follower]
//                                         one whole-file pass per repeat over
//                                         <path> (with --follower, one first
//                                         tick of RunSuricataEve from offset
//                                         0); prints MB/s and peak RSS
//   eve_bench [benchmark flags]           micro-benchmarks of the steps
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/common/suricata/suricata.h"
#include "agents/common/suricata/suricata_eve.h"
#include "bench/eve_bench_records.h"

namespace {

using agent::EveReader;
using agent::suricataAlert;

// bytes is what ReadToEnd returned for the pass, and events is how many mapped alerts reached the
// sink with a non-zero size().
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

// The first tick of RunSuricataEve over the file at `path` from its start,
// on an io_context of its own: every alert goes to a sink that counts it and
// accepts it at once. The tick's setter call ends the pass, whose time is
// measured up to it.
passResult followerPass(const std::string& path, double* secs) {
  namespace asio = boost::asio;
  asio::io_context io(1);
  asio::cancellation_signal stop;
  agent::EveProgress progress;
  passResult r;
  bool ticked = false;
  const auto start = std::chrono::steady_clock::now();
  agent::EveFollowerOptions opts;
  opts.EvePath = path;
  opts.Identity = {"router-17", "openwrt", "OpenWrt"};
  opts.Submit = [&](agent::Event&& e, std::optional<std::uint64_t> n) -> asio::awaitable<void> {
    r.events += static_cast<std::int64_t>(e.size() > 0);
    if (n) progress.Accepted(*n, *n);
    co_return;
  };
  opts.GetOffset = [] { return std::int64_t{0}; };
  opts.SetOffset = [&](std::int64_t offset) {
    if (std::exchange(ticked, true)) return;
    *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.bytes = offset;
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  };
  // The first tick is due at once.
  opts.TickPeriod = std::chrono::nanoseconds(1);
  asio::co_spawn(io, agent::RunSuricataEve(std::move(opts), progress),
                 asio::bind_cancellation_slot(stop.slot(), [](const std::exception_ptr&) {}));
  io.run();
  return r;
}

long peakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process, so it covers
  // every pass so far and never falls between them.
  return ru.ru_maxrss;
}

int wholeFile(const char* path, int repeat, bool follower) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  EveReader reader;
  double best = 1e30;
  passResult r;
  for (int i = 0; i < repeat; ++i) {
    double secs = 0;
    if (follower) {
      r = followerPass(path, &secs);
    } else {
      ::lseek(fd, 0, SEEK_SET);
      const auto start = std::chrono::steady_clock::now();
      r = readPass(fd, reader);
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (secs < best) best = secs;
  }
  ::close(fd);
  std::printf(
      "eve_bench%s: %lld bytes, %lld alert events, best of %d: %.4f s, %.0f MB/s, "
      "peak RSS %ld KiB\n",
      follower ? " (follower)" : "", static_cast<long long>(r.bytes),
      static_cast<long long>(r.events), repeat, best, static_cast<double>(r.bytes) / best / 1e6,
      peakRSSKiB());
  std::printf("seconds=%.6f\n", best);
  return 0;
}

// --- micro-benchmarks ---

std::string generated(size_t bytes) {
  // A default seed on each call means that equal sizes give equal data. The text ends on a whole
  // record, so it usually runs a little past the size asked for.
  agent::bench::EveRecordGenerator gen;
  std::string out;
  while (out.size() < bytes) gen.Append(out);
  return out;
}

std::string firstLineOfType(std::string_view data, std::string_view type) {
  const std::string want = "\"event_type\":\"" + std::string(type) + "\"";
  size_t pos = data.find(want);
  // rfind gives npos when the match is on the first line, and npos + 1 wraps to 0, the start of
  // the data. In "ab\ncd\n" with a match at 3, b is 3 and e is 5, which yields "cd" without its
  // newline.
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
  // Decoded once outside the loop, so the figure covers the mapping alone.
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
  // A short write counts as a failure too, because the byte rate below assumes that all of data is
  // in the file.
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("memfd");
    return;
  }
  EveReader reader;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    // Each pass leaves the descriptor at the end of the data, so without the rewind every later
    // iteration would find nothing to read.
    benchmark::DoNotOptimize(readPass(fd, reader));
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadToEnd)->Unit(benchmark::kMillisecond);

// The same data through the first tick of RunSuricataEve (the file opened
// again through /proc/self/fd).
void BM_FollowerTick(benchmark::State& state) {
  const std::string data = generated(16 << 20);
  int fd = ::memfd_create("eve", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("memfd");
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (auto _ : state) {
    double secs = 0;
    benchmark::DoNotOptimize(followerPass(path, &secs));
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FollowerTick)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* eve = nullptr;
  int repeat = 3;
  bool follower = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--eve=", 6) == 0) eve = argv[i] + 6;
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
    if (std::strcmp(argv[i], "--follower") == 0) follower = true;
  }
  if (eve) return wholeFile(eve, repeat, follower);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
