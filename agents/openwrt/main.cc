// openwrt-agent: follows the router's system log and Suricata's alerts and
// ships them to the collector. main() parses the options, builds the parts in
// order on one event loop, which its thread then runs: the sources, the
// batcher, the client's requests, the signals and the shutdown.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/base/file.h"
#include "agents/common/base/image_pages.h"
#include "agents/common/base/log.h"
#include "agents/common/client/client.h"
#include "agents/common/clock/clock_step.h"
#include "agents/common/delivery/batcher.h"
#include "agents/common/loop/loop.h"
#include "agents/common/status/status.h"
#include "agents/common/suricata/suricata_eve.h"
#include "agents/openwrt/config/config.h"
#include "agents/openwrt/config/options.h"
#include "agents/openwrt/logread/logread.h"
#include "agents/openwrt/logread/logread_parser.h"
#include "agents/openwrt/state/state.h"

namespace {

using namespace agent;
using namespace std::chrono_literals;

std::string computerName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.nodename;
}

// How long the shutdown waits, in all, for the sources to end and the last
// batches to be accepted: a clean restart then neither loses the newest
// events nor sends again what arrived.
constexpr auto kShutdownGrace = 3s;

// Whether `e` is what a coroutine whose stop came before its body began ends
// with: the stop, not a fault.
bool stoppedBeforeStart(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Hands an alert (or a system-log line) to the batcher, with a ticket that counts it as shipped
// once accepted and, when the follower numbered it, reports it back. Its own
// coroutine, with its arguments by value: nothing it uses lives in the
// calling lambda.
asio::awaitable<void> submitAlert(std::shared_ptr<Batcher> batcher,
                                  std::shared_ptr<const AcceptedFn> onAccepted,
                                  std::uint64_t* shipped, Event event,
                                  std::optional<std::uint64_t> number) {
  Ticket ticket;
  ticket.shipped = shipped;
  if (number) {
    ticket.onAccepted = std::move(onAccepted);
    ticket.number = *number;
  }
  co_await batcher->Submit(std::move(event), std::move(ticket));
}

// The file that keeps the clock's floor: clock_floor beside the status file.
std::string markPathBeside(const std::string& statusPath) {
  const auto slash = statusPath.rfind('/');
  return slash == std::string::npos ? "clock_floor"
                                    : statusPath.substr(0, slash + 1) + "clock_floor";
}

// Everything the running agent is made of; main builds it, the loop uses it.
struct Agent {
  OpenWRTConfig cfg;
  std::string computer;
  std::unique_ptr<Client> client;
  std::unique_ptr<ClockWatch> clock;
  std::shared_ptr<Batcher> batcher;
  state resume;
  // Where the EVE follower starts when nothing is saved: the file's end as it
  // was before the start line, -1 when it could not be looked up then.
  std::int64_t eveStart = -1;
  std::optional<StateWriter> stateFile;
  EveProgress progress;  // the alerts that hold the saved offset back
  // The system-log lines that hold the logread mark back, and its file.
  LogreadProgress logreadProgress;
  std::optional<LogreadMarkFile> logreadMark;
  // What the status file and the heartbeats show.
  std::int64_t started = unixNow();
  LogreadCounters logreadCounters;
  EveCounters eveCounters;
  std::optional<StatusFile> statusFile;

  bool suricata() const { return !cfg.SuricataEvePath.empty(); }
  AgentStatus status() const {
    AgentStatus s;
    s.agentID = cfg.AgentID;
    s.hostOS = kHostOS;
    s.version = AGENT_VERSION;
    s.pid = ::getpid();
    s.started = started;
    s.batchIntervalSeconds = cfg.BatchIntervalSecs;
    s.clock = ClockCounters{clock->Floor(), !clock->Unconfirmed(), clock->Steps(),
                            batcher->WaitingForClock()};
    s.delivery = batcher->Counters();
    s.delivery.handshakes = client->Handshakes();
    if (cfg.EnableLogread) s.logread = logreadCounters;
    if (suricata()) s.suricata = eveCounters;
    s.tlsVerify = !cfg.InsecureSkipVerify;
    return s;
  }
  void setOffset(std::int64_t offset) {
    resume.SuricataOffset = offset;
    stateFile->Set(offset);
  }

  std::vector<asio::awaitable<void>> sources();
  asio::awaitable<void> run(asio::signal_set& signals);
};

// The enabled sources, each a coroutine that ends on the stop (the terminal
// cancellation that run() emits), or earlier on a failure of its own, which
// leaves the other running.
std::vector<asio::awaitable<void>> Agent::sources() {
  std::vector<asio::awaitable<void>> out;
  if (cfg.EnableLogread) {
    EventSink submit = [b = batcher, shipped = &logreadCounters.shipped](Event&& e) {
      Ticket ticket;
      ticket.shipped = shipped;
      ticket.wallStamped = true;  // a log line is dated when it is read
      return b->Submit(std::move(e), std::move(ticket));
    };
    LogreadContext context;
    context.counters = &logreadCounters;
    logreadMark.emplace(cfg.LogreadMarkPath);
    if (logreadMark->On()) {
      context.mark = logreadMark->Load();
      if (context.mark) logreadProgress.Restore(*context.mark);
      // The mark is saved as soon as an acceptance moves it: a restart after
      // a crash ships again only what the collector had not accepted.
      auto onAccepted =
          std::make_shared<const AcceptedFn>([this](std::uint64_t first, std::uint64_t last) {
            if (logreadProgress.Accepted(first, last)) logreadMark->Save(logreadProgress.Tail());
          });
      context.progress = &logreadProgress;
      context.numbered = [b = batcher, onAccepted, shipped = &logreadCounters.shipped](
                             Event&& e, std::uint64_t n) {
        return submitAlert(b, onAccepted, shipped, std::move(e), n);
      };
    }
    out.push_back(runLogread(cfg, std::move(submit), computer, std::move(context)));
  }
  if (suricata()) {
    auto onAccepted = std::make_shared<const AcceptedFn>(
        [this](std::uint64_t first, std::uint64_t last) { progress.Accepted(first, last); });
    EveFollowerOptions follower;
    follower.EvePath = cfg.SuricataEvePath;
    follower.Identity = {cfg.AgentID, kHostOS, computer};
    follower.Submit = [b = batcher, onAccepted, shipped = &eveCounters.shipped](
                          Event&& e, std::optional<std::uint64_t> n) {
      return submitAlert(b, onAccepted, shipped, std::move(e), n);
    };
    follower.Counters = &eveCounters;
    follower.GetOffset = [this] {
      return resume.SuricataOffset >= 0 ? resume.SuricataOffset : eveStart;
    };
    follower.SetOffset = [this](std::int64_t offset) { setOffset(offset); };
    out.push_back(RunSuricataEve(std::move(follower), progress));
  }
  return out;
}

asio::awaitable<void> Agent::run(asio::signal_set& signals) {
  const auto ex = co_await asio::this_coro::executor;

  // Each source gets a cancellation signal of its own (a slot serves one
  // operation); the stop emits them all.
  std::vector<asio::awaitable<void>> tasks = sources();
  std::vector<asio::cancellation_signal> stopSources(tasks.size());
  std::size_t running = tasks.size();
  Timer sourcesWait(ex, Clock::time_point::max());  // cancelled when all have ended
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(ex, std::move(tasks[i]),
                   asio::bind_cancellation_slot(stopSources[i].slot(), [&](std::exception_ptr e) {
                     if (e && !stoppedBeforeStart(e)) agentLog.FatalEscaped("sources", e);
                     if (--running == 0) sourcesWait.cancel();
                   }));
  }

  // Start-up is over a few seconds after the first heartbeat, whose request
  // has set up the connection (with the handshake and the certificate check)
  // that later requests reuse. The executable's pages that only start-up
  // used are then given back; what the agent goes on using is mapped again.
  Timer settled(
      ex, Clock::now() +
              std::min<Clock::duration>(cfg.HeartbeatInterval(), std::chrono::minutes(5)) + 3s);
  settled.async_wait([](const boost::system::error_code& ec) {
    if (!ec) (void)releaseImagePages();
  });
  if (statusFile) statusFile->Start();

  // A second signal during the shutdown stays queued, with no effect.
  (void)co_await signals.async_wait(kAwaitTuple);
  settled.cancel();
  agentLog.Print("shutting down...");
  const auto deadline = Clock::now() + kShutdownGrace;

  // The sources end: logread's child is killed and what its pipe holds is
  // shipped; the EVE follower saves its offset.
  for (asio::cancellation_signal& stop : stopSources) stop.emit(asio::cancellation_type::terminal);
  sourcesWait.expires_at(deadline);
  while (running > 0) {
    auto [ec] = co_await sourcesWait.async_wait(kAwaitTuple);
    if (!ec) break;  // the deadline: a source still stuck is left to the process's end
  }
  // The last partial batch is cut; then the batches still pending get what
  // is left of the grace to be accepted.
  batcher->Stop();
  (void)co_await batcher->WaitDelivered(deadline);
  // Acceptances that came during the grace move the saved offset on, so
  // those alerts are not sent again after a restart. Only when the follower
  // itself ended on the stop: after a failure it saves nothing.
  if (auto offset = progress.FinalOffset(); offset && *offset != resume.SuricataOffset)
    setOffset(*offset);
  clock->Stop();
  if (statusFile) statusFile->Stop();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view argv0 = argc > 0 ? argv[0] : "openwrt-agent";
  ParsedOptions parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::Help: (void)writeAll(2, usageText(argv0)); return 0;
    case ParsedOptions::Outcome::Error:
      (void)writeAll(2, parsed.error + "\n" + usageText(argv0));
      return 2;
    case ParsedOptions::Outcome::Run: break;
  }
  const Options opts = parsed.options;

  // Neither the agent nor the logread it starts gains privileges through
  // set-user-ID files or file capabilities, whether or not procd started it in
  // a jail (procd applies no_new_privs only through ujail).
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    agentLog.Print(cat("cannot set no_new_privs: ", errnoText(errno)));

  // A closed socket or standard output must give an error, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  compileLogreadPatterns();

  auto cfg = loadConfig(opts.ConfigPath);
  if (!cfg) agentLog.Fatal(cat("config error: ", cfg.error()));

  // The one loop, run by this thread alone.
  asio::io_context loop(1);
  auto client = Client::NewClient(loop.get_executor(), *cfg, kHostOS);
  if (!client) agentLog.Fatal(cat("client error: ", client.error()));

  auto agent = std::make_unique<Agent>();
  agent->cfg = *cfg;
  agent->computer = computerName();
  agent->client = std::move(*client);
  Sender sender = SenderFor(*agent->client);
  if (cfg->HeartbeatStatus) {
    // Each heartbeat carries the counters as they are when it is sent.
    sender.sendHeartbeat = [a = agent.get()] {
      return a->client->SendHeartbeat(
          std::make_shared<const std::string>(EncodeStatus(a->status(), std::nullopt)));
    };
  }
  agent->batcher = Batcher::NewBatcher(loop.get_executor(), std::move(sender), *cfg);
  const std::string statusPath = cfg->StatusFile(opts.StatePath);
  {
    // The floor the clock has certainly reached: this build's time, or the
    // newest Date of an accepted answer that an earlier run in this boot
    // kept beside the status file (on tmpfs: gone at the next boot, like a
    // clock that was right).
    ClockWatch::Start start;
    start.markPath = statusPath.empty() ? "" : markPathBeside(statusPath);
    start.floor = std::max<std::int64_t>(AGENT_BUILD_TIME, readClockMark(start.markPath));
    start.kernelSynced = kernelClockSynced();
    agent->clock = std::make_unique<ClockWatch>(loop.get_executor(), std::move(start));
    if (const Error err = agent->clock->Watch(); err.failed())
      agentLog.Print(cat("clock: ", err.message(), "; the clock is taken as it is"));
  }
  agent->batcher->UseClock(*agent->clock);
  // A clock behind the floor takes no certificate that expired before it.
  agent->client->UseFloor([c = agent->clock.get()] { return c->Floor(); });
  agent->batcher->Run();

  // The one resume-state record; the EVE follower reads and sets it through
  // the getter and setter, on the loop.
  agent->resume = loadState(opts.StatePath);
  agent->stateFile.emplace(opts.StatePath, agent->resume.SuricataOffset);
  if (!statusPath.empty())
    agent->statusFile.emplace(loop.get_executor(), statusPath,
                              [a = agent.get()] { return a->status(); });

  if (!cfg->EnableLogread && !agent->suricata())
    agentLog.Fatal("config: enable_logread and/or suricata_eve_path must be set");

  // At the very first start the EVE follower begins at the end of the file:
  // the end as it is now, before the start line, not when the follower first
  // runs on the loop, by which time whatever was appended after the start
  // line would be taken as old.
  if (struct stat st{}; agent->suricata() && agent->resume.SuricataOffset < 0 &&
                        ::stat(cfg->SuricataEvePath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    agent->eveStart = static_cast<std::int64_t>(st.st_size);

  agentLog.Print(cat("openwrt-agent started, agent_id=", cfg->AgentID,
                     " logread=", cfg->EnableLogread, " suricata=", agent->suricata()));

  // Taken over only now: until the start line a signal keeps its default
  // effect. One that comes before the loop runs waits in the set.
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  spawnTask(loop.get_executor(), agent->run(signals), "main");
  loop.run();
  // Not reached: run() ends the process.
  return 0;
}
