#pragma once
// Gathers events into batches and hands each batch to the collector client.
//
// Sources call Submit() from any thread; it blocks while the queue (four
// batches) is full. Run() is the loop, on a thread of its own: it cuts a batch
// when it reaches batch_size or when the batch timer ticks, sends a heartbeat
// at every heartbeat tick, and on Stop() cuts everything it holds and every
// event still queued, in order, batch_size at a time. Each cut batch is sent
// on the client's I/O thread and retried there with back-off 1s, 2s, 4s ...
// 60s until the server accepts it; heartbeats are tried once.
//
// A source that must know when its events are safe (the EVE follower, whose
// saved offset may only pass alerts the collector has accepted) submits them
// with a Ticket; once a batch is accepted the batcher tells it which of its
// events that batch held.
//
// Memory stays bounded during an outage: cut batches that are not yet
// accepted hold at most max(10000, 2 x batch_size) events. At that bound the
// loop stops taking events from the queue, so Submit blocks the sources until
// the server accepts something; timers and heartbeats keep running.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/common/client.h"
#include "agents/common/config.h"
#include "agents/common/error.h"
#include "agents/common/event.h"
#include "agents/common/json_writer.h"

namespace agent {

// Told, on the I/O thread, that the collector has accepted the events that a
// source submitted with the ticket numbers first to last (both included).
using AcceptedFn = std::function<void(std::uint64_t first, std::uint64_t last)>;

// Asks to be told when the event it comes with has been accepted. A source
// numbers its events in the order it submits them, one after the other; an
// empty ticket asks nothing.
struct Ticket {
  std::shared_ptr<const AcceptedFn> onAccepted;
  std::uint64_t number = 0;
};

// Consecutive ticket numbers of one source within a batch. Events keep their
// order through the queue and the cut, so a batch holds one run per source
// unless the source skipped numbers.
struct AcceptedRun {
  std::shared_ptr<const AcceptedFn> onAccepted;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// A cut batch, encoded once as the JSON array that every attempt sends; the
// events themselves are released at the cut, so a batch waiting for the
// server costs its wire bytes and a few ticket runs.
struct Batch {
  Client::Body body;
  size_t events = 0;
  std::vector<AcceptedRun> runs;
};

// What the batcher needs from the delivery side. Every callback it is given
// runs on one I/O thread; a test can supply its own.
struct Sender {
  std::function<void(Batch, std::function<void(Error)>)> sendEvents;
  std::function<void(std::function<void(Error)>)> sendHeartbeat;
  std::function<void(std::chrono::nanoseconds, std::function<void()>)> runAfter;
};

Sender SenderFor(std::shared_ptr<Client> client);

// The wait after the n-th failed attempt of one batch: 1s doubling to 60s.
std::chrono::seconds backoffAfter(int failures);
// A duration as text: 1s, 32s, 1m0s, 1h2m3s, 1.5s, 250ms.
std::string durationText(std::chrono::nanoseconds d);

class Batcher : public std::enable_shared_from_this<Batcher> {
 public:
  static std::shared_ptr<Batcher> NewBatcher(std::shared_ptr<Client> client, const Config& cfg);
  static std::shared_ptr<Batcher> NewBatcher(Sender sender, const Config& cfg);

  // Blocks while the queue is full. After Stop() it returns at once without
  // taking the event (which is then never sent, nor acknowledged).
  void Submit(Event event, Ticket ticket = {});
  void Run();
  // Fires the stop signal and returns at once; the loop then cuts what it
  // holds and what is queued, and ends. Wakes every blocked Submit().
  void Stop();

  // After Stop(): waits until the loop has cut its last batch and every cut
  // batch has been accepted, or until the deadline. True when all arrived.
  bool WaitDelivered(std::chrono::steady_clock::time_point deadline);

  // Events in cut batches that the server has not accepted yet.
  std::int64_t pendingEvents() const;
  // Events waiting in the queue for the loop.
  size_t queuedEvents() const;
  std::int64_t pendingLimit() const { return pendingLimit_; }

  Batcher(Sender sender, const Config& cfg);

 private:
  // An event with its ticket, as queued.
  struct Queued {
    Event event;
    Ticket ticket;
  };
  // The events of the next batch; tickets[i] came with events[i].
  struct Buffer {
    std::vector<Event> events;
    std::vector<Ticket> tickets;
  };
  void cut(Buffer& buffer);
  void sendWithRetry(std::shared_ptr<const Batch> batch, int failures);
  void accepted(const Batch& batch);

  Sender sender_;
  Config cfg_;
  const size_t capacity_;
  const std::int64_t pendingLimit_;

  mutable std::mutex mu_;
  std::condition_variable loopWake_;  // queue got an event, stop, or room to send
  std::condition_variable notFull_;
  std::condition_variable delivered_;
  std::deque<Queued> in_;
  bool stopped_ = false;
  bool loopDone_ = false;
  std::int64_t pending_ = 0;
  bool behind_ = false;  // the "delivery is behind" line was logged
};

}  // namespace agent
