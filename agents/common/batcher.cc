#include "agents/common/batcher.h"

#include <algorithm>
#include <array>
#include <random>

#include "agents/common/log.h"

namespace agent {

using namespace std::chrono;

Sender SenderFor(std::shared_ptr<Client> client) {
  Sender s;
  s.sendEvents = [client](Batch batch, std::function<void(Error)> done) {
    client->SendEncodedEvents(std::move(batch.body), std::move(done));
  };
  s.sendHeartbeat = [client](std::function<void(Error)> done) {
    client->SendHeartbeat(std::move(done));
  };
  s.runAfter = [client](nanoseconds delay, std::function<void()> fn) {
    client->RunAfter(delay, std::move(fn));
  };
  return s;
}

seconds backoffAfter(int failures) {
  if (failures >= 7) return 60s;
  return seconds(std::int64_t{1} << std::max(failures - 1, 0));
}

std::string durationText(nanoseconds d) {
  if (d == 0ns) return "0s";
  std::string sign = d < 0ns ? "-" : "";
  auto u = static_cast<std::uint64_t>(d < 0ns ? -d.count() : d.count());
  auto fraction = [](std::uint64_t v, std::uint64_t unit) {
    std::string s = std::to_string(v / unit);
    std::uint64_t rest = v % unit;
    if (rest) {
      std::string digits = std::to_string(rest + unit).substr(1);  // zero-padded
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  std::uint64_t secsWhole = u / 1000000000;
  std::uint64_t h = secsWhole / 3600, m = secsWhole / 60 % 60;
  std::string secs = fraction(u % 60000000000ULL, 1000000000) + "s";
  if (h) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + secs;
  if (secsWhole >= 60) return sign + std::to_string(m) + "m" + secs;
  return sign + secs;
}

std::shared_ptr<Batcher> Batcher::NewBatcher(std::shared_ptr<Client> client, const Config& cfg) {
  return NewBatcher(SenderFor(std::move(client)), cfg);
}

std::shared_ptr<Batcher> Batcher::NewBatcher(Sender sender, const Config& cfg) {
  return std::make_shared<Batcher>(std::move(sender), cfg);
}

Batcher::Batcher(Sender sender, const Config& cfg)
    : sender_(std::move(sender)),
      cfg_(cfg),
      capacity_(static_cast<size_t>(std::max(cfg.BatchSize, 1)) * 4),
      pendingLimit_(std::max<std::int64_t>(10000, std::int64_t{2} * cfg.BatchSize)) {}

void Batcher::Submit(Event event, Ticket ticket) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return stopped_ || in_.size() < capacity_; });
  // After the stop the loop has taken or will take its last events; one that
  // came later would never leave the queue. Its source has not been told it
  // was accepted, so it loses nothing it cannot read again.
  if (stopped_) return;
  in_.push_back(Queued{std::move(event), std::move(ticket)});
  lock.unlock();
  loopWake_.notify_one();
}

void Batcher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  loopWake_.notify_one();
  notFull_.notify_all();
}

std::int64_t Batcher::pendingEvents() const {
  std::lock_guard lock(mu_);
  return pending_;
}

size_t Batcher::queuedEvents() const {
  std::lock_guard lock(mu_);
  return in_.size();
}

bool Batcher::WaitDelivered(steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return delivered_.wait_until(lock, deadline, [&] { return loopDone_ && pending_ == 0; });
}

void Batcher::Run() {
  const auto start = steady_clock::now();
  const nanoseconds batchPeriod = cfg_.BatchInterval();
  const nanoseconds heartbeatPeriod = cfg_.HeartbeatInterval();
  // Periodic timers keep their phase from the start; a tick that comes while
  // the loop is busy waits, later ones are dropped.
  auto nextAfter = [&](nanoseconds period, steady_clock::time_point now) {
    auto k = (now - start) / period + 1;
    return start + k * period;
  };
  auto nextBatch = start + batchPeriod;
  auto nextHeartbeat = start + heartbeatPeriod;
  const size_t batchSize = static_cast<size_t>(std::max(cfg_.BatchSize, 1));
  Buffer buffer;
  buffer.events.reserve(batchSize);
  buffer.tickets.reserve(batchSize);
  const auto take = [&](Queued&& q) {
    buffer.events.push_back(std::move(q.event));
    buffer.tickets.push_back(std::move(q.ticket));
  };
  std::minstd_rand rng(static_cast<unsigned>(start.time_since_epoch().count()));

  enum Input { kEvent, kBatchTick, kHeartbeatTick };
  std::unique_lock lock(mu_);
  for (;;) {
    // The stop goes before everything else: whatever is queued then is cut
    // right away, so nothing a source handed over is left behind.
    if (stopped_) {
      std::deque<Queued> rest;
      rest.swap(in_);
      lock.unlock();
      for (auto& q : rest) {
        take(std::move(q));
        if (buffer.events.size() >= batchSize) cut(buffer);
      }
      cut(buffer);
      lock.lock();
      loopDone_ = true;
      delivered_.notify_all();
      return;
    }
    const auto now = steady_clock::now();
    const bool room = pending_ + static_cast<std::int64_t>(buffer.events.size()) < pendingLimit_;
    if (!in_.empty() && !room && !behind_) {
      behind_ = true;
      agentLog.Print(
          cat("delivery is behind: ", pending_,
              " events wait for the server; taking no new events until it accepts some"));
    }
    std::array<Input, 3> ready;
    size_t n = 0;
    if (!in_.empty() && room) ready[n++] = kEvent;
    if (now >= nextBatch) ready[n++] = kBatchTick;
    if (now >= nextHeartbeat) ready[n++] = kHeartbeatTick;
    if (n == 0) {
      loopWake_.wait_until(lock, std::min(nextBatch, nextHeartbeat));
      continue;
    }
    // No input has priority over another.
    const Input input = n == 1 ? ready[0] : ready[rng() % n];
    switch (input) {
      case kEvent: {
        take(std::move(in_.front()));
        in_.pop_front();
        notFull_.notify_one();
        if (buffer.events.size() >= batchSize) {
          lock.unlock();
          cut(buffer);
          lock.lock();
        }
        break;
      }
      case kBatchTick:
        nextBatch = nextAfter(batchPeriod, now);
        lock.unlock();
        cut(buffer);
        lock.lock();
        break;
      case kHeartbeatTick:
        nextHeartbeat = nextAfter(heartbeatPeriod, now);
        lock.unlock();
        sender_.sendHeartbeat([](Error err) {
          if (err) agentLog.Print(cat("heartbeat failed: ", err));
        });
        lock.lock();
        break;
    }
  }
}

void Batcher::cut(Buffer& buffer) {
  if (buffer.events.empty()) return;
  auto batch = std::make_shared<Batch>();
  batch->events = buffer.events.size();
  batch->body = std::make_shared<const std::string>(EncodeEvents(buffer.events));
  for (Ticket& t : buffer.tickets) {
    if (!t.onAccepted) continue;
    auto& runs = batch->runs;
    if (!runs.empty() && runs.back().onAccepted == t.onAccepted &&
        runs.back().last + 1 == t.number) {
      runs.back().last = t.number;
    } else {
      runs.push_back(AcceptedRun{std::move(t.onAccepted), t.number, t.number});
    }
  }
  buffer.events.clear();  // keeps the reserved room for the next batch
  buffer.tickets.clear();
  {
    std::lock_guard lock(mu_);
    pending_ += static_cast<std::int64_t>(batch->events);
  }
  sendWithRetry(std::move(batch), 0);
}

void Batcher::sendWithRetry(std::shared_ptr<const Batch> batch, int failures) {
  auto self = shared_from_this();
  sender_.sendEvents(*batch, [self, batch, failures](Error err) {
    if (!err) {
      self->accepted(*batch);
      return;
    }
    const seconds wait = backoffAfter(failures + 1);
    agentLog.Print(cat("send failed (", batch->events, " events), retrying in ", durationText(wait),
                       ": ", err));
    self->sender_.runAfter(wait,
                           [self, batch, failures] { self->sendWithRetry(batch, failures + 1); });
  });
}

void Batcher::accepted(const Batch& batch) {
  for (const AcceptedRun& run : batch.runs) (*run.onAccepted)(run.first, run.last);
  const size_t n = batch.events;
  bool caughtUp = false;
  std::int64_t left;
  {
    std::lock_guard lock(mu_);
    pending_ -= static_cast<std::int64_t>(n);
    left = pending_;
    if (behind_ && pending_ <= pendingLimit_ / 2) {
      behind_ = false;
      caughtUp = true;
    }
  }
  if (caughtUp) agentLog.Print(cat("delivery caught up: ", left, " events wait for the server"));
  loopWake_.notify_one();
  delivered_.notify_all();
}

}  // namespace agent
