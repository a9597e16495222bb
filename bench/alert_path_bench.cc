// The steps of one Suricata alert through the agent, timed one by one with no
// library, so that the same program runs on the build machine and, built with
// the MIPS toolchain, under qemu-mipsel-static -cpu 24Kc (bench/mips_alert_path.sh
// sets the two side by side):
//
//   scan.mix      eveLineMayBeAlert, per line of a router's EVE line mix
//   scan.alert    eveLineMayBeAlert on an alert line
//   decode        decodeSuricataAlert on an alert line
//   map           suricataAlertToEventAt (a fixed `now`)
//   encode        AppendEventJSON of the mapped event
//   ts.convert    suricataTimestampToRFC3339Nano (parse and format), part of map
//   ts.format     FormatTimestamp(seconds, nanos), part of ts.convert
//   ts.format_tp  FormatTimestamp(time_point), part of NewEventAt in map
//   clock.now     system_clock::now(), what the agent's map adds to `map`
//   alert         decode + map + encode of an alert line
//
// Each line of output is "<step> <ns per op>", the best of --rounds rounds of
// at least --min-ms of thread CPU time each (CLOCK_THREAD_CPUTIME_ID), or of
// exactly --iters calls (for counting instructions under an emulator).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/event/event.h"
#include "agents/common/event/json_writer.h"
#include "agents/common/suricata/suricata.h"
#include "agents/common/suricata/suricata_eve.h"
#include "bench/eve_bench_records.h"

namespace {

// Keeps the compiler from dropping a result or hoisting work out of the loop.
template <class T>
void keep(T&& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

std::int64_t threadNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct options {
  int rounds = 5;
  int minMs = 200;
  std::int64_t iters = 0;  // a fixed count instead of the calibration
  std::string only;
};

// Best ns per op of fn(), which does `opsPerCall` operations a call.
template <class Fn>
double timeStep(const options& o, Fn&& fn, double opsPerCall = 1) {
  const auto batch = [&](std::int64_t calls) {
    const std::int64_t t0 = threadNanos();
    for (std::int64_t i = 0; i < calls; ++i) fn();
    return threadNanos() - t0;
  };
  std::int64_t calls = o.iters;
  if (calls == 0) {
    // Calibrate: double the calls until a batch takes a tenth of a round.
    const std::int64_t round = std::int64_t{o.minMs} * 1000000;
    for (calls = 1; batch(calls) * 10 < round && calls < (std::int64_t{1} << 40);) calls *= 2;
    calls *= 10;
  }
  double best = 1e300;
  for (int r = 0; r < o.rounds; ++r)
    best = std::min(best,
                    static_cast<double>(batch(calls)) / (static_cast<double>(calls) * opsPerCall));
  return best;
}

std::vector<std::string> lines(const std::string& data) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < data.size()) {
    size_t e = data.find('\n', b);
    if (e == std::string::npos) e = data.size();
    out.emplace_back(data, b, e - b);
    b = e + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--rounds="))
      o.rounds = std::max(1, std::atoi(argv[i] + 9));
    else if (a.starts_with("--min-ms="))
      o.minMs = std::max(1, std::atoi(argv[i] + 9));
    else if (a.starts_with("--iters="))
      o.iters = std::max(1, std::atoi(argv[i] + 8));
    else if (a.starts_with("--only="))
      o.only = std::string(a.substr(7));
    else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--min-ms=N] [--iters=N] [--only=STEP]\n",
                   argv[0]);
      return 2;
    }
  }

  // About 2000 lines of the generator's mix (1 % alerts), and every kind of
  // alert it writes (four rules, with and without ATT&CK metadata).
  agent::bench::EveRecordGenerator gen;
  std::string data;
  while (data.size() < (1u << 20)) gen.Append(data);
  const std::vector<std::string> all = lines(data);
  std::vector<std::string> mix(all.begin(), all.begin() + 2000);
  std::vector<std::string> alerts;
  for (const std::string& l : all)
    if (l.find("\"event_type\":\"alert\"") != std::string::npos && alerts.size() < 16)
      alerts.push_back(l);
  if (alerts.empty()) {
    std::fprintf(stderr, "no alert line generated\n");
    return 1;
  }
  std::vector<agent::suricataAlert> decoded;
  for (const std::string& l : alerts) {
    auto a = agent::decodeSuricataAlert(l);
    if (!a) {
      std::fprintf(stderr, "alert line does not decode: %s\n", a.error().message().c_str());
      return 1;
    }
    decoded.push_back(std::move(*a));
  }
  const agent::AgentIdentity who{"router-17", "openwrt", "OpenWrt"};
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(1765703521123456789)));
  std::vector<agent::Event> events;
  for (const auto& a : decoded) events.push_back(agent::suricataAlertToEventAt(now, a, who));

  size_t k = 0;
  const auto next = [&](size_t n) {
    if (++k >= n) k = 0;
    return k;
  };
  std::string out;
  out.reserve(4096);

  // Live blocks of the sizes a step allocates, as a running agent has: with
  // none, musl's allocator hands a group back when a step frees its only
  // block and sets one up again at the next allocation, which would count in
  // the step (a third of FormatTimestamp's time on x86_64 with musl).
  std::vector<std::string> ballast;
  for (size_t size = 16; size <= 512; size += 8)
    for (int i = 0; i < 8; ++i) ballast.emplace_back(size, 'x');
  keep(ballast);

  const auto report = [&](const char* name, auto&& fn, double opsPerCall = 1) {
    if (!o.only.empty() && o.only != name) return;
    std::printf("%s %.1f\n", name, timeStep(o, fn, opsPerCall));
    std::fflush(stdout);
  };

  report(
      "scan.mix",
      [&] {
        size_t hits = 0;
        for (const std::string& l : mix) hits += agent::eveLineMayBeAlert(l);
        keep(hits);
      },
      static_cast<double>(mix.size()));
  report("scan.alert", [&] { keep(agent::eveLineMayBeAlert(alerts[next(alerts.size())])); });
  report("decode", [&] { keep(agent::decodeSuricataAlert(alerts[next(alerts.size())])); });
  report("map",
         [&] { keep(agent::suricataAlertToEventAt(now, decoded[next(decoded.size())], who)); });
  report("encode", [&] {
    out.clear();
    agent::AppendEventJSON(out, events[next(events.size())]);
    keep(out);
  });
  report("ts.convert", [&] {
    keep(agent::suricataTimestampToRFC3339Nano(decoded[next(decoded.size())].Timestamp, now));
  });
  report("ts.format", [&] {
    keep(agent::FormatTimestamp(std::int64_t{1765703521} + static_cast<std::int64_t>(next(16)),
                                123456000));
  });
  report("ts.format_tp",
         [&] { keep(agent::FormatTimestamp(now + std::chrono::seconds(next(16)))); });
  report("clock.now", [&] { keep(std::chrono::system_clock::now()); });
  report("alert", [&] {
    const size_t i = next(alerts.size());
    auto a = agent::decodeSuricataAlert(alerts[i]);
    auto e = agent::suricataAlertToEventAt(now, *a, who);
    out.clear();
    agent::AppendEventJSON(out, e);
    keep(out);
  });
  return 0;
}
