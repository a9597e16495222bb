#pragma once
// Gathers events into batches and hands each batch to the collector client.
//
// Submit() may be called from any thread: it encodes the event and hands it
// to a bounded channel (room for four batches), blocking while the channel is
// full; a source that found it full then waits until the loop has taken half
// of it, so that a fast source and the loop do not wake each other per event.
// Everything else runs on one I/O thread, the client's in the agent: the loop
// that takes events and cuts a batch when it reaches batch_size or when the
// batch timer ticks, the heartbeat timer, and one coroutine per cut batch that
// sends it and, after each refusal, waits 1s, 2s, 4s ... 60s and sends it
// again until the server accepts it. Heartbeats are tried once. The sending
// state lives on that one thread, so the batcher takes no lock of its own.
//
// When several inputs are ready at once the loop takes them in a fixed order:
// the stop, then the queued events (with the cuts by size they make), then the
// batch tick, then the heartbeat tick. On Stop() it cuts what it holds and
// every event still queued, in order, batch_size at a time.
//
// Memory stays bounded during an outage: cut batches that are not yet
// accepted hold at most max(10000, 2 x batch_size) events. At that bound the
// loop stops taking events from the channel, so Submit blocks the sources
// until the server accepts something; timers and heartbeats keep running.
// With a healthy server the loop also waits while eight cut batches have not
// had their first answer yet, so that a burst faster than the server stays in
// its source rather than in cut batches: the bound is for retries.
//
// A source that must know when its events are safe (the EVE follower, whose
// saved offset may only pass alerts the collector has accepted) submits them
// with a Ticket; once a batch is accepted the batcher tells it which of its
// events that batch held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

namespace boost::asio {
class io_context;
}

namespace agent {

// The clock of the delivery timers (batch and heartbeat ticks, back-off): the
// steady clock, unless a test has taken it over with ManualDeliveryClock.
struct DeliveryClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<DeliveryClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Test hook: while one lives, DeliveryClock stands still but for Advance(),
// so timer-driven behaviour is tested without waiting for it. Timers then
// look at the clock every millisecond of real time.
class ManualDeliveryClock {
 public:
  ManualDeliveryClock();
  ~ManualDeliveryClock();
  ManualDeliveryClock(const ManualDeliveryClock&) = delete;
  ManualDeliveryClock& operator=(const ManualDeliveryClock&) = delete;
  void Advance(DeliveryClock::duration d);
};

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
// order through the channel and the cut, so a batch holds one run per source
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

// What the batcher needs from the delivery side: the I/O thread's context,
// and the two requests, which are started there and call `done` there. A
// test can supply its own.
struct Sender {
  boost::asio::io_context* io = nullptr;
  std::function<void(const Batch&, std::function<void(Error)>)> sendEvents;
  std::function<void(std::function<void(Error)>)> sendHeartbeat;
};

// The client's requests, on `io`, the client's loop, run by one thread (the
// I/O thread). The client must outlive every batcher that uses this sender.
Sender SenderFor(Client& client, boost::asio::io_context& io);

class Batcher : public std::enable_shared_from_this<Batcher> {
 public:
  static std::shared_ptr<Batcher> NewBatcher(Client& client, boost::asio::io_context& io,
                                             const Config& cfg);
  static std::shared_ptr<Batcher> NewBatcher(Sender sender, const Config& cfg);
  ~Batcher();

  // Blocks while the channel is full, or while the loop takes no events (at
  // the pending bound). After Stop() it returns at once without taking the
  // event, which is then never sent, nor acknowledged. Never call it on the
  // I/O thread.
  void Submit(Event event, Ticket ticket = {});
  // Starts the loop on the I/O thread and returns.
  void Run();
  // Asks the loop to stop and returns at once: it cuts what it holds and what
  // is queued, and ends; batches keep being retried. Wakes every blocked
  // Submit(). Called at most once.
  void Stop();

  // After Stop(): waits until the loop has cut its last batch and every cut
  // batch has been accepted, or until the deadline. True when all arrived.
  bool WaitDelivered(std::chrono::steady_clock::time_point deadline);

  // Events in cut batches that the server has not accepted yet.
  std::int64_t pendingEvents() const { return pendingSeen_.load(); }
  std::int64_t pendingLimit() const { return pendingLimit_; }

  Batcher(Sender sender, const Config& cfg);

 private:
  struct Loop;  // the loop's state, I/O thread only

  // On the I/O thread, for each event the loop takes from the channel.
  void tookOne();
  // The texts of events the loop has taken, emptied, for Submit to fill
  // again: the text of an event is made on its source's thread and let go on
  // the I/O thread, and the allocator would otherwise hand memory from one to
  // the other per event. At most kSpareTextBytes of them; a tick that finds
  // nothing to cut frees them.
  std::string takeText();
  void giveText(std::string&& text);
  void dropTexts();

  Sender sender_;
  Config cfg_;
  const std::int64_t pendingLimit_;
  const std::int64_t channelSize_;  // room for four batches
  // Events in the channel, and sources waiting for it to drain (Submit).
  std::atomic<std::int64_t> queued_{0};
  std::atomic<int> sleepers_{0};
  std::mutex roomMu_;
  std::condition_variable roomCv_;
  std::mutex textsMu_;
  std::vector<std::string> texts_;
  std::size_t textsBytes_ = 0;  // their capacities
  static constexpr std::size_t kSpareTextBytes = 128 * 1024;
  std::unique_ptr<Loop> loop_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::int64_t> pendingSeen_{0};  // a copy of the loop's count, for observers
};

}  // namespace agent
