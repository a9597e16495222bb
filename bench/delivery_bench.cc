// Delivery throughput: events submitted to a Batcher in this process travel
// through the real collector client over HTTPS to the local collector (a child
// process), as fast as the batcher, the client and the server allow. Beside it,
// in the same run, the encoder alone (EncodeEvents over batches of the same
// events), and the ratio of the two rates, which tells how much of a batch's
// cost is the JSON encoding and how much the rest (queue, batching, TLS, HTTP,
// the server). Also the process's peak resident memory (VmHWM).
//
//   delivery_bench [events (default 100000)] [batch_size (default 100)]
//
// Events are logread-shaped: lines as a router's log holds them (a quarter
// firewall lines), parsed and built by the logread source's own functions
// once, then copied for every Submit, so parsing is not part of the figure.
#include <signal.h>
#include <sys/utsname.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/client/client.h"
#include "agents/common/delivery/batcher.h"
#include "agents/common/event/json_writer.h"
#include "agents/openwrt/logread/logread.h"
#include "agents/openwrt/logread/logread_parser.h"
#include "bench/router_lines.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;

std::vector<agent::Event> templateEvents() {
  agent::compileLogreadPatterns();
  struct utsname u {};
  const std::string computer = ::uname(&u) == 0 ? u.nodename : "";
  std::vector<agent::Event> out;
  for (const auto& line : benchdata::mixedLines())
    out.push_back(
        agent::buildLogreadEvent(agent::parseLogreadLine(line), "bench-router", computer));
  return out;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "delivery_bench: %s\n", message.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point t0) { return duration<double>(Clock::now() - t0).count(); }

// Awaits one request and counts its events when it was accepted.
boost::asio::awaitable<agent::SendOutcome> countAccepted(
    boost::asio::awaitable<agent::SendOutcome> request, long events, long& accepted) {
  agent::SendOutcome outcome = co_await std::move(request);
  if (outcome.Accepted()) accepted += events;
  co_return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 100000;
  const int batchSize = argc > 2 ? std::atoi(argv[2]) : 100;
  if (total <= 0 || batchSize <= 0) die("usage: delivery_bench [events] [batch_size]");

  testsupport::TempDir dir;
  const std::string caPath = dir / "ca.pem";
  testsupport::Process collector(
      COLLECTOR_BINARY,
      {"--listen", "127.0.0.1:0", "--quiet", "--write-ca", caPath, "--api-key", "bench-key"},
      dir / "collector.out", dir / "collector.err");
  if (!collector.waitForOutput("listening on ", seconds(20)))
    die("collector did not start: " + collector.err());
  std::smatch m;
  const std::string out = collector.out();
  if (!std::regex_search(out, m, std::regex("listening on (\\S+)"))) die("no collector URL");

  agent::Config cfg;
  cfg.ServerURL = m[1];
  cfg.APIKey = "bench-key";
  cfg.AgentID = "bench-router";
  cfg.CACertPath = caPath;
  cfg.BatchSize = batchSize;
  cfg.BatchIntervalSecs = 1;
  cfg.HeartbeatIntervalSecs = 3600;

  const std::vector<agent::Event> templates = templateEvents();
  std::size_t eventBytes = 0;
  {
    const std::string all = agent::EncodeEvents(templates);
    eventBytes = all.size() / templates.size();
  }
  const long hwmBefore = statusKiB("VmHWM");

  // --- delivery: Submit -> Batcher -> Client -> HTTPS -> collector ---
  // Everything on one loop, run by this thread, as in the agent.
  boost::asio::io_context io{1};
  auto client = agent::Client::NewClient(io.get_executor(), cfg, "openwrt");
  if (!client) die("client: " + client.error().message());
  // The client's own sender, counting the events of every accepted batch; the
  // run ends when the collector has accepted them all.
  agent::Sender sender = agent::SenderFor(**client);
  long accepted = 0;
  auto sendEvents = sender.sendEvents;
  sender.sendEvents = [&accepted, sendEvents](const agent::Batch& batch) {
    return countAccepted(sendEvents(batch), static_cast<long>(batch.events), accepted);
  };
  auto batcher = agent::Batcher::NewBatcher(io.get_executor(), std::move(sender), cfg);
  batcher->Run();

  const auto t0 = Clock::now();
  double submitSeconds = 0;
  bool all = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (long i = 0; i < total; ++i)
          co_await batcher->Submit(templates[static_cast<size_t>(i) % templates.size()]);
        submitSeconds = secondsSince(t0);
        // The last partial batch goes with the stop.
        batcher->Stop();
        all = co_await batcher->WaitDelivered(agent::Clock::now() + minutes(5));
        io.stop();
      },
      boost::asio::detached);
  io.run();
  all = all && accepted >= total;
  const double deliverySeconds = secondsSince(t0);
  const long hwmDelivery = statusKiB("VmHWM");
  client->reset();

  collector.signal(SIGTERM);
  collector.wait(seconds(10));
  std::smatch r;
  const std::string summary = collector.out();
  long received = -1;
  if (std::regex_search(summary, r, std::regex("received (\\d+) events")))
    received = std::stol(r[1]);

  // --- encoder alone: the same events, cut into batches of the same size ---
  std::vector<agent::Event> batch;
  for (int i = 0; i < batchSize; ++i)
    batch.push_back(templates[static_cast<size_t>(i) % templates.size()]);
  const long batches = (total + batchSize - 1) / batchSize;
  std::size_t encodedBytes = 0;
  double encoderSeconds = 0;
  // Best of three passes, so a neighbour's burst on a shared machine does not
  // count against the encoder.
  for (int pass = 0; pass < 3; ++pass) {
    const auto e0 = Clock::now();
    std::size_t bytes = 0;
    for (long b = 0; b < batches; ++b) bytes += agent::EncodeEvents(batch).size();
    const double s = secondsSince(e0);
    if (pass == 0 || s < encoderSeconds) encoderSeconds = s;
    encodedBytes = bytes;
  }
  const double encodedEvents = static_cast<double>(batches) * batchSize;

  const double deliveryRate = static_cast<double>(total) / deliverySeconds;
  const double encoderRate = encodedEvents / encoderSeconds;
  std::printf(
      "events:            %ld logread-shaped (about %zu bytes of JSON each), batch_size %d\n",
      total, eventBytes, batchSize);
  std::printf("delivered:         %s; the collector counted %ld\n", all ? "all" : "NOT ALL",
              received);
  std::printf("delivery:          %.3f s, %.0f events/s (submitting took %.3f s)\n",
              deliverySeconds, deliveryRate, submitSeconds);
  std::printf("encoder alone:     %.3f s for %.0f events (%.1f MB), %.0f events/s\n",
              encoderSeconds, encodedEvents, static_cast<double>(encodedBytes) / 1e6, encoderRate);
  std::printf("ratio delivery/encoder: %.3f\n", deliveryRate / encoderRate);
  std::printf("peak memory (VmHWM): %ld KiB after delivery (%ld KiB before the client started)\n",
              hwmDelivery, hwmBefore);
  return all && received == total ? 0 : 1;
}
