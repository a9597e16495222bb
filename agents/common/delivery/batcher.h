#pragma once
// Gathers the sources' events into batches and delivers each batch to the
// collector until it is accepted. Everything runs on the agent's one loop:
// Submit() (awaited by the sources), the batch and heartbeat ticks, and one
// coroutine per cut batch that sends it and, after each failure, waits 1s,
// 2s, 4s ... 60s and sends it again. Heartbeats are tried once. All state is
// the loop's, so the batcher takes no lock.
//
// A batch is cut when it reaches batch_size events or when the batch timer
// ticks; both timers keep the phase of Run() and fold missed ticks into one.
//
// Bounds, owned by the loop:
//  - cut batches that are not yet accepted hold at most max(10000,
//    2 x batch_size) events: at that bound Submit() suspends its source until
//    the server accepts something ("delivery is behind"), while timers and
//    heartbeats go on;
//  - with a healthy server Submit() also waits while kUntriedPerRequest
//    times as many cut batches as the client lets run at once, or as many
//    bytes of them as it lets be under way (Client::InFlight: what the
//    client's window found the collector takes, the bytes at the size of its
//    batches), have not had their first answer yet, but for the first
//    kMinUntried, so that a burst faster than the server waits in its source
//    (the pipe, logd, the EVE file) rather than in memory.
//
// The wall clock (ClockWatch): a send whose handshake fails because the
// collector's certificate is not valid yet, while the clock is not known to be
// right, is waiting for the clock. That is logged once ("waiting for the
// clock: ..."), not per attempt, and a step of the clock ends every back-off
// wait at once. Events stamped with the wall clock while it was not known to
// be right are dated again from the steady clock once it has been set,
// before their batch is sent again.
//
// A source that must know when its events are safe (the EVE follower, whose
// saved offset may only pass alerts the collector has accepted) submits them
// with a Ticket; once a batch is accepted the batcher tells it which of its
// events that batch held.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "agents/common/base/config.h"
#include "agents/common/client/client.h"
#include "agents/common/clock/clock_step.h"
#include "agents/common/delivery/batch_assembler.h"
#include "agents/common/event/event.h"
#include "agents/common/loop/clock.h"
#include "agents/common/loop/loop.h"
#include "agents/common/status/status.h"

namespace agent {

// What the batcher needs from the delivery side: the two requests, and how
// much may be under way (without it, the client's limits for a collector
// nearby). A test can supply its own.
struct Sender {
  std::function<asio::awaitable<SendOutcome>(const Batch&)> sendEvents;
  std::function<asio::awaitable<SendOutcome>()> sendHeartbeat;
  std::function<Client::InFlight()> inFlight;
};

// The client's requests and limits. The client must outlive every batcher
// that uses this sender.
inline Sender SenderFor(Client& client) {
  return Sender{[&client](const Batch& batch) { return client.SendEvents(batch.body); },
                [&client] { return client.SendHeartbeat(); },
                [&client] { return client.InFlightLimits(); }};
}

class Batcher : public std::enable_shared_from_this<Batcher> {
 public:
  // Cut batches whose first attempt has not ended, at most, per request the
  // client lets run: those it sends and as many waiting for it, so that
  // every connection stays busy. Large events (alerts are about 1 KiB each)
  // make large batches: then fewer are enough, and the client's bound on
  // bytes under way holds them.
  static constexpr int kUntriedPerRequest = 2;
  // Cut batches whose first attempt has not ended that the bytes bound never
  // holds back, however large they are.
  static constexpr int kMinUntried = 2;

  static std::shared_ptr<Batcher> NewBatcher(asio::any_io_executor ex, Sender sender,
                                             const Config& cfg);
  Batcher(asio::any_io_executor ex, Sender sender, const Config& cfg);

  // Appends the event to the batch being built (cutting it when full).
  // Suspends while the bounds above hold delivery back. Ends without taking
  // the event, which is then never sent nor acknowledged, when the batcher
  // has stopped or the awaiting source is stopped while it waits.
  asio::awaitable<void> Submit(Event event, Ticket ticket = {});
  // Starts the batch and heartbeat ticks; their phase counts from here.
  void Run();
  // Follows what `clock` knows of the wall clock (before Run(); it must
  // outlive the batcher's coroutines).
  void UseClock(ClockWatch& clock);
  // The last failure was the wait for the clock, and nothing was accepted
  // since.
  bool WaitingForClock() const { return waitingForClock_; }
  // Cuts what is held and ends the ticks; batches keep being retried. Every
  // waiting Submit() ends without its event. Called at most once.
  void Stop();
  // After Stop(): waits until every cut batch has been accepted, or until the
  // deadline. True when all arrived.
  asio::awaitable<bool> WaitDelivered(Clock::time_point deadline);

  // Events in cut batches that the server has not accepted yet.
  std::int64_t pendingEvents() const { return pending_; }
  std::int64_t pendingLimit() const { return pendingLimit_; }
  // What delivery has done so far, for the status.
  DeliveryCounters Counters() const;

 private:
  bool room() const;
  bool mayTake() const;
  Client::InFlight inFlight() const;
  void cut();
  asio::awaitable<void> ticks(std::shared_ptr<Batcher> self, Timer& timer, Clock::time_point start,
                              Clock::duration period, void (Batcher::*onTick)());
  void batchTick();
  void heartbeatTick();
  asio::awaitable<void> heartbeat(std::shared_ptr<Batcher> self);
  asio::awaitable<void> sendWithRetry(std::shared_ptr<Batcher> self, BatchAssembler::Cut cut);
  // The collector accepted `batch`; the counts and its sources learn it.
  void accepted(const Batch& batch);
  // A send or a heartbeat failed: the status's last error.
  void failed(SendOutcome outcome);
  // Stopped, and every cut batch accepted.
  bool delivered() const { return stopped_ && pending_ == 0; }
  void checkDelivered();
  // A failure that is the wait for the clock: logged once.
  bool waitsForClock(const SendOutcome& outcome);
  // The clock was set: back-off waits end.
  void clockStepped();
  // Dates again the events of `c` stamped before a step, when one has come
  // since `c` was last dated.
  void redate(BatchAssembler::Cut& c, std::uint64_t& datedAtStep);

  asio::any_io_executor ex_;
  Sender sender_;
  Config cfg_;
  const std::int64_t pendingLimit_;
  BatchAssembler assembler_;
  Timer batchTimer_, heartbeatTimer_;
  Wakeup room_;                     // Submit() waits here for room
  Timer* deliveredWait_ = nullptr;  // the deadline of a WaitDelivered(), if one waits
  std::int64_t pending_ = 0;        // events in cut batches not accepted yet
  int untried_ = 0;                 // cut batches whose first attempt has not ended
  std::size_t untriedBytes_ = 0;
  bool stopped_ = false;
  bool behind_ = false;  // the "delivery is behind" line was logged
  ClockWatch* clock_ = nullptr;
  bool waitingLogged_ = false;    // the "waiting for the clock" line was logged
  bool waitingForClock_ = false;  // the last failure was that wait
  std::vector<Timer*> backoffs_;  // the back-off waits of failed batches
  // For the status: bytes of the pending batches, accepted batches, failed
  // attempts, the last acceptance and failure, and the batches waiting for a
  // retry by how many times each failed (the last entry: that many or more).
  std::int64_t pendingBytes_ = 0;
  std::uint64_t batchesSent_ = 0, batchesFailed_ = 0;
  std::int64_t lastAccepted_ = 0;
  SendOutcome lastFailure_;
  std::int64_t lastFailureTime_ = 0;
  std::array<int, 8> retrying_{};
};

}  // namespace agent
