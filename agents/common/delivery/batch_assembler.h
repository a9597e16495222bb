#pragma once
// Builds the batches the collector receives: appends each event, encoded at
// once into the text of the batch being built, and cuts that text into a
// Batch when it holds batch_size events or when asked. Keeps, per batch, the
// runs of acknowledgement tickets that at-least-once delivery needs, and
// reuses the texts of accepted batches through a burst. Plain synchronous
// code on its caller's thread (the batcher's loop); nothing here fails.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/event/event.h"
#include "agents/common/loop/clock.h"

namespace agent {

// Told that the collector has accepted the events that a source submitted
// with the ticket numbers first to last (both included).
using AcceptedFn = std::function<void(std::uint64_t first, std::uint64_t last)>;

// Asks to be told when the event it comes with has been accepted. A source
// numbers its events in the order it submits them, one after the other; an
// empty ticket asks nothing. `shipped`, when set, is a source's count of its
// accepted events, which goes up by one once this event has been accepted.
struct Ticket {
  std::shared_ptr<const AcceptedFn> onAccepted;
  std::uint64_t number = 0;
  std::uint64_t* shipped = nullptr;
  // The event's "@timestamp" is the agent's wall clock when it was read (not
  // a time its record brought), so it may be dated again after a step.
  bool wallStamped = false;
};

// An event of a batch's text that was stamped while the wall clock was not
// known to be right: where it starts in the text, and when (on the agent's
// steady clock) it was read.
struct Undated {
  std::size_t at = 0;
  Clock::time_point readAt;
};

// Dates the events `undated` names in `text` again, each to wallNow less the
// steady time that has passed since it was read, and moves their positions
// with the text. Returns how many bytes longer the text became (negative
// when shorter). An entry whose event does not begin with its "@timestamp"
// is left as it is.
std::ptrdiff_t RedateEvents(std::string& text, std::vector<Undated>& undated,
                            WallClock::time_point wallNow, Clock::time_point steadyNow);

// How many of a batch's events count towards one source's `shipped`.
struct ShippedCount {
  std::uint64_t* shipped = nullptr;
  std::uint64_t events = 0;
};

// Consecutive ticket numbers of one source within a batch. Events keep their
// order through the assembler, so a batch holds one run per source unless
// the source skipped numbers.
struct AcceptedRun {
  std::shared_ptr<const AcceptedFn> onAccepted;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// A cut batch, encoded once as the JSON array that every attempt sends; the
// events themselves were let go as they were appended, so a batch waiting for
// the server costs its wire bytes and a few ticket runs.
struct Batch {
  std::shared_ptr<const std::string> body;
  std::size_t events = 0;
  std::vector<AcceptedRun> runs;
  std::vector<ShippedCount> shipped;

  // Tells every source whose events this batch holds that they were accepted.
  void Acknowledge() const {
    for (const AcceptedRun& run : runs) (*run.onAccepted)(run.first, run.last);
    for (const ShippedCount& c : shipped) *c.shipped += c.events;
  }
};

class BatchAssembler {
 public:
  // batchSize below 1 counts as 1. At most `maxSpares` texts of accepted
  // batches are kept for reuse.
  BatchAssembler(std::size_t batchSize, std::size_t maxSpares);

  // Appends one event; true when the batch now holds batch_size events and
  // is to be cut. With `readAt`, the event is one that RedateEvents may date
  // again.
  bool Append(const Event& event, Ticket ticket = {},
              std::optional<Clock::time_point> readAt = std::nullopt);
  std::size_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }

  // The batch held so far, or nullptr when it holds nothing. The returned
  // text is the batch's own: Recycle() may take it back once no request
  // holds it any more.
  struct Cut {
    std::shared_ptr<const Batch> batch;
    std::shared_ptr<std::string> text;  // the same bytes as batch->body, writable
    std::vector<Undated> undated;       // its events that were appended with a read time
  };
  Cut TakeBatch();

  // The text of an accepted batch, for the next ones; kept only while it is
  // the last reference and there is room among the spares.
  void Recycle(std::shared_ptr<std::string> text);
  // Lets the spare texts go (the burst is over).
  void DropSpares();
  std::size_t Spares() const { return spares_.size(); }

 private:
  const std::size_t batchSize_;
  const std::size_t maxSpares_;
  std::string body_;
  std::size_t count_ = 0;
  std::size_t lastBodySize_ = 0;  // room to reserve for the next batch
  std::vector<Ticket> tickets_;   // tickets_[i] came with the i-th event
  std::vector<Undated> undated_;
  std::vector<std::string> spares_;
};

}  // namespace agent
