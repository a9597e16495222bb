#include "agents/common/delivery/batcher.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <string>
#include <utility>

#include "agents/common/backoff/backoff.h"
#include "agents/common/base/log.h"

namespace agent {

std::shared_ptr<Batcher> Batcher::NewBatcher(asio::any_io_executor ex, Sender sender,
                                             const Config& cfg) {
  return std::make_shared<Batcher>(std::move(ex), std::move(sender), cfg);
}

Batcher::Batcher(asio::any_io_executor ex, Sender sender, const Config& cfg)
    : ex_(std::move(ex)),
      sender_(std::move(sender)),
      cfg_(cfg),
      pendingLimit_(std::max<std::int64_t>(10000, std::int64_t{2} * cfg.BatchSize)),
      // The texts of accepted batches are kept for the next ones while batches
      // follow each other: no more than can be untried together with a
      // collector nearby (farther away, the batches in flight hold theirs).
      assembler_(static_cast<std::size_t>(std::max(cfg.BatchSize, 1)),
                 kUntriedPerRequest * Client::kBaseActiveRequests),
      batchTimer_(ex_),
      heartbeatTimer_(ex_),
      room_(ex_) {}

bool Batcher::room() const {
  return pending_ + static_cast<std::int64_t>(assembler_.Count()) < pendingLimit_;
}

// Events are taken while there is room under the bound and the batches cut so
// far have all had their first try, but for a few: with a healthy server a
// burst then waits in its source instead of in cut batches, and the bound
// serves outages, where every batch has been tried and waits for its retry.
bool Batcher::mayTake() const {
  if (!room()) return false;
  // Two batches awaiting their answer, whatever their size: one at the
  // collector and the next on its way, so that large batches do not go one
  // answer time apart.
  if (untried_ < kMinUntried) return true;
  const Client::InFlight limits = inFlight();
  return untried_ < kUntriedPerRequest * limits.requests && untriedBytes_ < limits.bytes;
}

Client::InFlight Batcher::inFlight() const {
  return sender_.inFlight ? sender_.inFlight() : Client::InFlight{};
}

asio::awaitable<void> Batcher::Submit(Event event, Ticket ticket) {
  // The read time (before any wait for room) of an event that the clock
  // may have stamped wrong.
  std::optional<Clock::time_point> readAt;
  if (ticket.wallStamped && clock_ && clock_->Unconfirmed()) readAt = Clock::now();
  while (!stopped_ && !mayTake()) {
    if (!room() && !behind_) {
      behind_ = true;
      agentLog.Print(
          cat("delivery is behind: ", pending_,
              " events wait for the server; taking no new events until it accepts some"));
    }
    // A source that is stopping (it hands on what it still holds) does not
    // wait: a wait begun after its stop would not be ended by it.
    if (co_await stopRequested()) co_return;
    // Keeps the batcher alive while its source waits in it.
    auto self = shared_from_this();
    co_await room_.Wait();
  }
  if (stopped_) co_return;
  if (assembler_.Append(event, std::move(ticket), readAt)) cut();
}

void Batcher::Run() {
  // Both timers keep their phase from here; neither is reset by a cut.
  const auto start = Clock::now();
  spawnTask(
      ex_, ticks(shared_from_this(), batchTimer_, start, cfg_.BatchInterval(), &Batcher::batchTick),
      "batcher");
  spawnTask(ex_,
            ticks(shared_from_this(), heartbeatTimer_, start, cfg_.HeartbeatInterval(),
                  &Batcher::heartbeatTick),
            "batcher");
}

void Batcher::UseClock(ClockWatch& clock) {
  clock_ = &clock;
  clock.OnStep([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->clockStepped();
  });
}

void Batcher::clockStepped() {
  waitingForClock_ = false;
  for (Timer* t : backoffs_) t->cancel();
}

bool Batcher::waitsForClock(const SendOutcome& outcome) {
  if (!outcome.certNotYetValid || !clock_ || !clock_->Unconfirmed()) return false;
  waitingForClock_ = true;
  if (!waitingLogged_) {
    waitingLogged_ = true;
    const std::string why = clock_->BelowFloor()
                                ? cat("is before ",
                                      FormatTimestamp(std::chrono::system_clock::time_point(
                                          std::chrono::seconds(clock_->Floor()))),
                                      ", a time it has certainly passed")
                                : std::string("has not been set since boot");
    agentLog.Print(cat("waiting for the clock: ", outcome.Text(), "; the clock reads ",
                       FormatTimestamp(WallClock::now()), " and ", why,
                       ", so events are kept and sent as soon as it is set"));
  }
  return true;
}

void Batcher::redate(BatchAssembler::Cut& c, std::uint64_t& datedAtStep) {
  if (c.undated.empty() || !clock_ || clock_->Unconfirmed() || clock_->Steps() == datedAtStep)
    return;
  datedAtStep = clock_->Steps();
  const std::ptrdiff_t grown = RedateEvents(*c.text, c.undated, WallClock::now(), Clock::now());
  pendingBytes_ += grown;
}

void Batcher::Stop() {
  if (stopped_) return;
  cut();
  stopped_ = true;
  heartbeatTimer_.cancel();
  batchTimer_.cancel();
  room_.Notify();  // waiting sources give up their events
  checkDelivered();
}

asio::awaitable<bool> Batcher::WaitDelivered(Clock::time_point deadline) {
  auto self = shared_from_this();
  Timer timer(ex_, deadline);
  while (!delivered() && Clock::now() < deadline) {
    deliveredWait_ = &timer;
    auto [ec] = co_await timer.async_wait(kAwaitTuple);
    deliveredWait_ = nullptr;
    // Woken by checkDelivered() (the timer cancelled), or at the deadline.
    if (!ec || co_await stopRequested()) break;
  }
  co_return delivered();
}

// `self` keeps the batcher, and so the timer, alive while the coroutine
// waits; likewise in the other coroutines.
asio::awaitable<void> Batcher::ticks([[maybe_unused]] std::shared_ptr<Batcher> self, Timer& timer,
                                     Clock::time_point start, Clock::duration period,
                                     void (Batcher::*onTick)()) {
  for (auto next = start + period;; next = nextTick(start, period, Clock::now())) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kAwaitTuple);
    if (ec || stopped_) co_return;
    (this->*onTick)();
  }
}

void Batcher::batchTick() {
  if (clock_) clock_->Refresh();
  // A tick that finds nothing to cut: the burst, if there was one, is over,
  // and the texts kept for it go.
  if (assembler_.Empty()) {
    assembler_.DropSpares();
    return;
  }
  cut();
}

void Batcher::heartbeatTick() { spawnTask(ex_, heartbeat(shared_from_this()), "batcher"); }

asio::awaitable<void> Batcher::heartbeat([[maybe_unused]] std::shared_ptr<Batcher> self) {
  SendOutcome outcome = co_await sender_.sendHeartbeat();
  if (outcome.Accepted()) {
    if (clock_) clock_->SawDate(outcome.date);
    co_return;
  }
  if (!waitsForClock(outcome)) agentLog.Print(cat("heartbeat failed: ", outcome.Text()));
  failed(std::move(outcome));
}

void Batcher::cut() {
  BatchAssembler::Cut c = assembler_.TakeBatch();
  if (!c.batch) return;
  // Stamped before a step that has come since: dated right before the first
  // attempt (the step count starts at 0 in sendWithRetry).
  if (!c.undated.empty() && clock_ && !clock_->Unconfirmed() && clock_->Steps() > 0)
    (void)RedateEvents(*c.text, c.undated, WallClock::now(), Clock::now());
  pending_ += static_cast<std::int64_t>(c.batch->events);
  pendingBytes_ += static_cast<std::int64_t>(c.batch->body->size());
  ++untried_;
  untriedBytes_ += c.batch->body->size();
  spawnTask(ex_, sendWithRetry(shared_from_this(), std::move(c)), "batcher");
}

asio::awaitable<void> Batcher::sendWithRetry([[maybe_unused]] std::shared_ptr<Batcher> self,
                                             BatchAssembler::Cut c) {
  std::shared_ptr<const Batch> batch = std::move(c.batch);
  Timer backoff(ex_);
  std::uint64_t datedAtStep = clock_ ? clock_->Steps() : 0;
  for (int failures = 0;;) {
    if (failures > 0) redate(c, datedAtStep);
    const std::uint64_t stepsBefore = clock_ ? clock_->Steps() : 0;
    SendOutcome outcome = co_await sender_.sendEvents(*batch);
    if (failures == 0) {
      --untried_;
      untriedBytes_ -= batch->body->size();
      room_.Notify();  // sources may submit again
    }
    if (outcome.Accepted()) {
      if (clock_) clock_->SawDate(outcome.date);
      accepted(*batch);
      batch.reset();
      // Once no request holds the text, it may carry the next batch.
      if (!stopped_) assembler_.Recycle(std::move(c.text));
      co_return;
    }
    const std::chrono::seconds wait = backoffAfter(++failures);
    ++batchesFailed_;
    if (!waitsForClock(outcome))
      agentLog.Print(cat("send failed (", batch->events, " events), retrying in ",
                         durationText(wait), ": ", outcome.Text()));
    failed(std::move(outcome));
    int& retrying =
        retrying_[static_cast<std::size_t>(std::min<int>(failures, retrying_.size()) - 1)];
    ++retrying;
    // A step during the attempt (the handshake ran with the old time) ends
    // the wait as one during the wait does.
    const bool steppedMeanwhile = clock_ && clock_->Steps() != stepsBefore;
    backoff.expires_after(steppedMeanwhile ? Clock::duration::zero() : Clock::duration(wait));
    backoffs_.push_back(&backoff);
    (void)co_await backoff.async_wait(kAwaitTuple);
    std::erase(backoffs_, &backoff);
    --retrying;
  }
}

DeliveryCounters Batcher::Counters() const {
  DeliveryCounters c;
  c.pendingEvents = pending_;
  c.pendingBytes = pendingBytes_;
  c.batchesSent = batchesSent_;
  c.batchesFailed = batchesFailed_;
  c.lastAccepted = lastAccepted_;
  for (std::size_t i = retrying_.size(); i-- > 0;) {
    if (retrying_[i] > 0) {
      c.backoffSeconds = backoffAfter(static_cast<int>(i) + 1).count();
      break;
    }
  }
  c.lastError = lastFailure_.Text();
  c.lastErrorTime = lastFailureTime_;
  return c;
}

void Batcher::failed(SendOutcome outcome) {
  lastFailure_ = std::move(outcome);
  lastFailureTime_ = unixNow();
}

void Batcher::accepted(const Batch& batch) {
  waitingForClock_ = false;
  batch.Acknowledge();
  ++batchesSent_;
  lastAccepted_ = unixNow();
  pending_ -= static_cast<std::int64_t>(batch.events);
  pendingBytes_ -= static_cast<std::int64_t>(batch.body->size());
  if (behind_ && pending_ <= pendingLimit_ / 2) {
    behind_ = false;
    agentLog.Print(cat("delivery caught up: ", pending_, " events wait for the server"));
  }
  room_.Notify();
  checkDelivered();
}

void Batcher::checkDelivered() {
  if (delivered() && deliveredWait_) deliveredWait_->cancel();
}

}  // namespace agent
