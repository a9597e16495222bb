#include "agents/common/batcher.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agents/common/backoff.h"
#include "agents/common/json_writer.h"
#include "agents/common/log.h"

namespace agent {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

// The manual clock's state; the clock is manual while `manualClock` is set.
std::atomic<bool> manualClock{false};
std::atomic<DeliveryClock::rep> manualNow{0};

// How long the I/O thread may sleep before a timer of DeliveryClock is due.
// A manual clock moves without the thread knowing, so it looks again soon.
struct DeliveryWaitTraits {
  static DeliveryClock::duration to_wait_duration(const DeliveryClock::duration& d) {
    if (!manualClock.load(std::memory_order_relaxed)) return d;
    return std::min<DeliveryClock::duration>(d, milliseconds(1));
  }
  static DeliveryClock::duration to_wait_duration(const DeliveryClock::time_point& t) {
    return to_wait_duration(t - DeliveryClock::now());
  }
};

using Timer = asio::basic_waitable_timer<DeliveryClock, DeliveryWaitTraits>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An event as it waits in the channel: already encoded, by the thread that
// built it, so that only one piece of memory crosses to the I/O thread.
struct Queued {
  std::string json;
  Ticket ticket;
};
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Queued)>;

// Starts a request of the Sender and waits for its result on the I/O thread.
template <class Start>
asio::awaitable<Error> await(Start start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto h = std::make_shared<Handler>(std::move(handler));
        start([h](Error err) {
          auto ex = asio::get_associated_executor(*h);
          asio::dispatch(ex,
                         [h, err = std::move(err)]() mutable { std::move (*h)(std::move(err)); });
        });
      },
      asio::use_awaitable);
}

// The completion of a coroutine on the I/O thread: an exception escaping it
// ends the process.
auto endsCleanly(const char* name) {
  return [name](std::exception_ptr e) {
    if (e) agentLog.FatalEscaped(name, e);
  };
}

}  // namespace

DeliveryClock::time_point DeliveryClock::now() noexcept {
  if (manualClock.load(std::memory_order_acquire))
    return time_point(duration(manualNow.load(std::memory_order_acquire)));
  return time_point(steady_clock::now().time_since_epoch());
}

ManualDeliveryClock::ManualDeliveryClock() {
  manualNow.store(steady_clock::now().time_since_epoch().count());
  manualClock.store(true);
}
ManualDeliveryClock::~ManualDeliveryClock() { manualClock.store(false); }
void ManualDeliveryClock::Advance(DeliveryClock::duration d) { manualNow.fetch_add(d.count()); }

// TODO(client redesign): a stop-gap over the awaitable client, until the
// batcher awaits SendOutcome itself.
Sender SenderFor(Client& client, asio::io_context& io) {
  Sender s;
  s.io = &io;
  const auto report = [](std::function<void(Error)> done) {
    return [done = std::move(done)](std::exception_ptr e, SendOutcome outcome) {
      if (e) std::rethrow_exception(e);
      done(outcome.Accepted() ? Error() : Error(outcome.Text()));
    };
  };
  s.sendEvents = [&client, &io, report](const Batch& batch, std::function<void(Error)> done) {
    asio::co_spawn(io, client.SendEvents(batch.body), report(std::move(done)));
  };
  s.sendHeartbeat = [&client, &io, report](std::function<void(Error)> done) {
    asio::co_spawn(io, client.SendHeartbeat(), report(std::move(done)));
  };
  return s;
}

// ---------------------------------------------------------------------------

struct Batcher::Loop {
  Loop(Batcher& b, asio::io_context& io)
      : b(b),
        io(io),
        batchSize(static_cast<size_t>(std::max(b.cfg_.BatchSize, 1))),
        in(io, b.channelSize_),
        wake(io),
        batchTimer(io),
        heartbeatTimer(io),
        delivered(deliveredPromise.get_future().share()) {
    tickets.reserve(batchSize);
  }

  asio::awaitable<void> run(std::shared_ptr<Batcher> self);
  asio::awaitable<void> ticker(std::shared_ptr<Batcher> self, Timer& timer,
                               DeliveryClock::time_point start, DeliveryClock::duration period,
                               bool& due);
  void finish(const std::shared_ptr<Batcher>& self);
  asio::awaitable<void> sleep();
  asio::awaitable<void> sendWithRetry(std::shared_ptr<Batcher> self,
                                      std::shared_ptr<const Batch> batch,
                                      std::shared_ptr<std::string> text);

  bool room() const { return pending + static_cast<std::int64_t>(count) < b.pendingLimit_; }
  // Events are taken while there is room under the bound and the batches cut
  // so far have all had their first try, but for a few: with a healthy server
  // a burst then waits in the source (a pipe, the log daemon, the EVE file)
  // instead of in cut batches, and the bound serves outages, where every
  // batch has been tried and waits for its retry.
  bool mayTake() const {
    return room() && untried < kUntriedBatches && untriedBytes < kUntriedBytes;
  }
  void wakeUp() { wake.cancel(); }
  void take(const std::shared_ptr<Batcher>& self, Queued&& q);
  bool takeOne(const std::shared_ptr<Batcher>& self);
  void startReceive(const std::shared_ptr<Batcher>& self);
  void cut(const std::shared_ptr<Batcher>& self);
  void heartbeat();
  void accepted(const Batch& batch);
  void checkDelivered();

  Batcher& b;
  asio::io_context& io;
  const size_t batchSize;
  Channel in;               // the one hand-over point; safe from any thread
  asio::steady_timer wake;  // never expires: the loop sleeps on it until woken
  Timer batchTimer, heartbeatTimer;
  asio::cancellation_signal stopReceive;
  // The next batch, encoded as its events arrive: each event is freed at once
  // and the batch waits as the compact text it is sent as. tickets[i] came
  // with the i-th event.
  std::string body;
  size_t count = 0;
  size_t lastBodySize = 0;  // room to reserve for the next batch
  // The texts of accepted batches, kept for the next ones while batches
  // follow each other, so that a burst does not allocate and free a
  // batch-sized buffer per batch: no more than were in flight together, and
  // at most kUntriedBatches. A tick that finds nothing to cut frees them.
  std::vector<std::string> spares;
  std::vector<Ticket> tickets;
  std::int64_t pending = 0;  // events in cut batches not accepted yet
  // Cut batches whose first attempt has not ended: those the client sends
  // (four at a time) and those queued for it. Enough to keep every
  // connection busy.
  // Large events (alerts are about 1 KiB each) make large batches: then
  // fewer are enough, and the bytes they hold count too.
  static constexpr int kUntriedBatches = 8;
  static constexpr size_t kUntriedBytes = 256 * 1024;
  int untried = 0;
  size_t untriedBytes = 0;
  bool stopRequested = false;
  bool batchDue = false, heartbeatDue = false;  // at most one pending tick each
  bool receiving = false;                       // an async_receive is outstanding
  // What the last receive brought: the oldest event not yet taken. At the
  // pending bound it waits here, so that the loop sees at once that a
  // producer is held up.
  std::optional<Queued> parked;
  bool behind = false;  // the "delivery is behind" line was logged
  bool done = false;    // the last batch has been cut
  std::promise<void> deliveredPromise;
  bool deliveredSet = false;
  const std::shared_future<void> delivered;  // done, and nothing pending
};

asio::awaitable<void> Batcher::Loop::sleep() {
  wake.expires_at(asio::steady_timer::time_point::max());
  (void)co_await wake.async_wait(kTuple);
}

asio::awaitable<void> Batcher::Loop::run(std::shared_ptr<Batcher> self) {
  // Both timers keep their phase from here; neither is reset by a cut.
  const auto start = DeliveryClock::now();
  const auto period = [](nanoseconds p) { return duration_cast<DeliveryClock::duration>(p); };
  asio::co_spawn(io, ticker(self, batchTimer, start, period(b.cfg_.BatchInterval()), batchDue),
                 endsCleanly("batcher"));
  asio::co_spawn(
      io, ticker(self, heartbeatTimer, start, period(b.cfg_.HeartbeatInterval()), heartbeatDue),
      endsCleanly("batcher"));
  for (;;) {
    // A fixed order when several inputs are ready: the stop takes everything
    // queued at once; events go before the batch tick, so a tick that comes
    // with the event that fills a batch cuts only what arrives after it.
    if ((stopRequested || batchDue) && receiving) {
      // The outstanding receive may already hold the oldest event, which
      // then goes first; otherwise it ends empty.
      stopReceive.emit(asio::cancellation_type::terminal);
      while (receiving) co_await sleep();
    }
    if (stopRequested) {
      finish(self);
      co_return;
    }
    if (parked && mayTake()) {
      take(self, std::move(*parked));
      parked.reset();
    }
    // While a receive is outstanding or its event waits, the events behind it
    // wait too.
    if (!receiving && !parked) {
      while (mayTake() && takeOne(self)) {
      }
    }
    if (batchDue) {
      batchDue = false;
      cut(self);
    }
    if (heartbeatDue) {
      heartbeatDue = false;
      heartbeat();
    }
    if (!room() && (parked || in.ready()) && !behind) {
      behind = true;
      agentLog.Print(
          cat("delivery is behind: ", pending,
              " events wait for the server; taking no new events until it accepts some"));
    }
    if (!receiving && !parked) startReceive(self);
    co_await sleep();
  }
}

// `self` keeps the batcher, and so the timer and flag, alive while the
// coroutine waits; likewise in sendWithRetry().
asio::awaitable<void> Batcher::Loop::ticker([[maybe_unused]] std::shared_ptr<Batcher> self,
                                            Timer& timer, DeliveryClock::time_point start,
                                            DeliveryClock::duration period, bool& due) {
  auto next = start + period;
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || stopRequested) co_return;
    due = true;
    wakeUp();
    // Ticks missed while the thread was busy fold into this one.
    next = start + ((DeliveryClock::now() - start) / period + 1) * period;
  }
}

void Batcher::Loop::finish(const std::shared_ptr<Batcher>& self) {
  // Everything queued, in order, batch_size at a time, past the pending bound
  // too: the stop is the last chance to send it.
  if (parked) {
    take(self, std::move(*parked));
    parked.reset();
  }
  while (takeOne(self)) {
  }
  cut(self);
  // Producers still blocked, and later ones, give up their events.
  in.close();
  in.cancel();
  heartbeatTimer.cancel();
  batchTimer.cancel();
  done = true;
  checkDelivered();
}

void Batcher::Loop::take(const std::shared_ptr<Batcher>& self, Queued&& q) {
  if (count == 0) {
    if (!spares.empty()) {
      body = std::move(spares.back());
      spares.pop_back();
    }
    if (body.capacity() < lastBodySize + lastBodySize / 16)
      body.reserve(lastBodySize + lastBodySize / 8);
    body.push_back('[');
  } else {
    body.push_back(',');
  }
  body.append(q.json);
  b.giveText(std::move(q.json));
  ++count;
  b.tookOne();
  tickets.push_back(std::move(q.ticket));
  if (count >= batchSize) cut(self);
}

bool Batcher::Loop::takeOne(const std::shared_ptr<Batcher>& self) {
  return in.try_receive([&](boost::system::error_code ec, Queued q) {
    if (!ec) take(self, std::move(q));
  });
}

void Batcher::Loop::startReceive(const std::shared_ptr<Batcher>& self) {
  receiving = true;
  in.async_receive(asio::bind_cancellation_slot(stopReceive.slot(),
                                                [self](boost::system::error_code ec, Queued q) {
                                                  Loop& l = *self->loop_;
                                                  l.receiving = false;
                                                  if (!ec) l.parked = std::move(q);
                                                  l.wakeUp();
                                                }));
}

void Batcher::Loop::cut(const std::shared_ptr<Batcher>& self) {
  if (count == 0) {
    spares = {};
    b.dropTexts();
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->events = count;
  body.push_back(']');
  lastBodySize = body.size();
  auto text = std::make_shared<std::string>(std::exchange(body, std::string()));
  batch->body = text;
  count = 0;
  for (Ticket& t : tickets) {
    if (!t.onAccepted) continue;
    auto& runs = batch->runs;
    if (!runs.empty() && runs.back().onAccepted == t.onAccepted &&
        runs.back().last + 1 == t.number) {
      runs.back().last = t.number;
    } else {
      runs.push_back(AcceptedRun{std::move(t.onAccepted), t.number, t.number});
    }
  }
  tickets.clear();
  pending += static_cast<std::int64_t>(batch->events);
  b.pendingSeen_.store(pending);
  ++untried;
  untriedBytes += batch->body->size();
  asio::co_spawn(io, sendWithRetry(self, std::move(batch), std::move(text)),
                 endsCleanly("batcher"));
}

// `text` is the batch's body, writable: once the batch is accepted and no
// request holds the body any more, its buffer may serve the next batch.
asio::awaitable<void> Batcher::Loop::sendWithRetry([[maybe_unused]] std::shared_ptr<Batcher> self,
                                                   std::shared_ptr<const Batch> batch,
                                                   std::shared_ptr<std::string> text) {
  Timer backoff(io);
  for (int failures = 0;;) {
    Error err = co_await await(
        [&](std::function<void(Error)> done) { b.sender_.sendEvents(*batch, std::move(done)); });
    if (failures == 0) {
      --untried;
      untriedBytes -= batch->body->size();
      wakeUp();  // the loop may take events again
    }
    if (!err) {
      accepted(*batch);
      batch.reset();
      if (text.use_count() == 1 && spares.size() < kUntriedBatches && !done) {
        text->clear();
        spares.push_back(std::move(*text));
      }
      co_return;
    }
    const seconds wait = backoffAfter(++failures);
    agentLog.Print(cat("send failed (", batch->events, " events), retrying in ", durationText(wait),
                       ": ", err));
    backoff.expires_after(wait);
    (void)co_await backoff.async_wait(kTuple);
  }
}

void Batcher::Loop::heartbeat() {
  b.sender_.sendHeartbeat([](Error err) {
    if (err) agentLog.Print(cat("heartbeat failed: ", err));
  });
}

void Batcher::Loop::accepted(const Batch& batch) {
  for (const AcceptedRun& run : batch.runs) (*run.onAccepted)(run.first, run.last);
  pending -= static_cast<std::int64_t>(batch.events);
  b.pendingSeen_.store(pending);
  if (behind && pending <= b.pendingLimit_ / 2) {
    behind = false;
    agentLog.Print(cat("delivery caught up: ", pending, " events wait for the server"));
  }
  wakeUp();  // there may be room again
  checkDelivered();
}

void Batcher::Loop::checkDelivered() {
  if (!done || pending != 0 || deliveredSet) return;
  deliveredSet = true;
  deliveredPromise.set_value();
}

// ---------------------------------------------------------------------------

std::shared_ptr<Batcher> Batcher::NewBatcher(Client& client, asio::io_context& io,
                                             const Config& cfg) {
  return NewBatcher(SenderFor(client, io), cfg);
}

std::shared_ptr<Batcher> Batcher::NewBatcher(Sender sender, const Config& cfg) {
  return std::make_shared<Batcher>(std::move(sender), cfg);
}

Batcher::Batcher(Sender sender, const Config& cfg)
    : sender_(std::move(sender)),
      cfg_(cfg),
      pendingLimit_(std::max<std::int64_t>(10000, std::int64_t{2} * cfg.BatchSize)),
      channelSize_(std::int64_t{4} * std::max(cfg.BatchSize, 1)),
      loop_(std::make_unique<Loop>(*this, *sender_.io)) {}

Batcher::~Batcher() = default;

void Batcher::Submit(Event event, Ticket ticket) {
  if (stopped_.load(std::memory_order_acquire)) return;
  Channel& in = loop_->in;
  // Encoded here, in a buffer that keeps its size from event to event, then
  // copied once at its exact length.
  thread_local std::string scratch;
  scratch.clear();
  AppendEventJSON(scratch, event);
  Queued q{takeText(), std::move(ticket)};
  q.json.assign(scratch);
  if (in.try_send(boost::system::error_code(), std::move(q))) {
    queued_.fetch_add(1);
    return;
  }
  // Full (or closed by the stop): wait until the loop takes it, or gives up.
  // The handler owns its state, which it may still touch after waking us.
  struct Sent {
    std::promise<void> done;
    bool ok = false;
  };
  auto sent = std::make_shared<Sent>();
  auto taken = sent->done.get_future();
  in.async_send(boost::system::error_code(), std::move(q), [sent](boost::system::error_code ec) {
    sent->ok = !ec;
    sent->done.set_value();
  });
  taken.wait();
  if (!sent->ok) return;
  queued_.fetch_add(1);
  // The channel was full: a source faster than the loop now waits until the
  // loop has taken half of it, and so wakes once per half channel rather than
  // once per event.
  std::unique_lock lock(roomMu_);
  sleepers_.fetch_add(1);
  roomCv_.wait(lock, [&] { return queued_.load() <= channelSize_ / 2 || stopped_.load(); });
  sleepers_.fetch_sub(1);
}

std::string Batcher::takeText() {
  std::lock_guard lock(textsMu_);
  if (texts_.empty()) return {};
  std::string t = std::move(texts_.back());
  texts_.pop_back();
  textsBytes_ -= t.capacity();
  return t;
}

void Batcher::giveText(std::string&& text) {
  text.clear();
  std::lock_guard lock(textsMu_);
  // Bounded by bytes: enough texts for the half channel that a source fills
  // at a time with log lines, fewer of the larger alerts.
  if (textsBytes_ + text.capacity() > kSpareTextBytes) return;
  textsBytes_ += text.capacity();
  texts_.push_back(std::move(text));
}

void Batcher::dropTexts() {
  std::lock_guard lock(textsMu_);
  texts_ = {};
  textsBytes_ = 0;
}

void Batcher::tookOne() {
  // Both counters are sequentially consistent: either this sees a sleeper
  // that is about to wait, or the sleeper sees the new count before waiting.
  if (queued_.fetch_sub(1) - 1 <= channelSize_ / 2 && sleepers_.load() > 0) {
    std::lock_guard lock(roomMu_);
    roomCv_.notify_all();
  }
}

void Batcher::Run() {
  asio::co_spawn(*sender_.io, loop_->run(shared_from_this()), endsCleanly("batcher"));
}

void Batcher::Stop() {
  stopped_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(roomMu_);  // a source between its check and its wait
  }
  roomCv_.notify_all();
  asio::post(*sender_.io, [self = shared_from_this()] {
    Loop& l = *self->loop_;
    l.stopRequested = true;
    l.wakeUp();
  });
}

bool Batcher::WaitDelivered(steady_clock::time_point deadline) {
  std::shared_future<void> delivered = loop_->delivered;
  return delivered.wait_until(deadline) == std::future_status::ready;
}

}  // namespace agent
