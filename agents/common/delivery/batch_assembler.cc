/*
 * Encodes events straight into one growing JSON array and cuts it into a Batch with the
 * bookkeeping needed once it is accepted. Append() adds text, ticket and optional read time;
 * TakeBatch() closes the array, condenses the tickets and resets for the next batch.
 * RedateEvents() may rewrite timestamps in a cut text, and Recycle() returns its buffer for a
 * later Append().
 */
#include "agents/common/delivery/batch_assembler.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "agents/common/event/json_writer.h"

namespace agent {

BatchAssembler::BatchAssembler(std::size_t batchSize, std::size_t maxSpares)
    : batchSize_(std::max<std::size_t>(batchSize, 1)), maxSpares_(maxSpares) {
  // The cap keeps a huge configured batch size from allocating its tickets up front.
  tickets_.reserve(std::min<std::size_t>(batchSize_, 4096));
}

bool BatchAssembler::Append(const Event& event, Ticket ticket,
                            std::optional<Clock::time_point> readAt) {
  if (count_ == 0) {
    // A spare is empty but brings its old capacity. After a batch of 1600 bytes, a capacity below
    // 1700 is raised to 1800.
    if (!spares_.empty()) {
      body_ = std::move(spares_.back());
      spares_.pop_back();
    }
    // A batch is about as long as the last one: room for it, and a little
    // more, so that the text is not copied while it grows.
    if (body_.capacity() < lastBodySize_ + lastBodySize_ / 16)
      body_.reserve(lastBodySize_ + lastBodySize_ / 8);
    body_.push_back('[');
  } else {
    body_.push_back(',');
  }
  // Taken before encoding, so it is the offset of the event's opening brace: 1 for the first
  // event, after the bracket.
  if (readAt) undated_.push_back(Undated{body_.size(), *readAt});
  AppendEventJSON(body_, event);
  ++count_;
  tickets_.push_back(std::move(ticket));
  // Only reports that the batch is full; the caller has to call TakeBatch().
  return count_ >= batchSize_;
}

BatchAssembler::Cut BatchAssembler::TakeBatch() {
  if (count_ == 0) return {};
  auto batch = std::make_shared<Batch>();
  batch->events = count_;
  body_.push_back(']');
  lastBodySize_ = body_.size();
  // body and text point to one string, so a later edit through text is what batch->body sends.
  auto text = std::make_shared<std::string>(std::exchange(body_, std::string()));
  batch->body = text;
  count_ = 0;
  for (Ticket& t : tickets_) {
    if (t.shipped) {
      auto& shipped = batch->shipped;
      if (!shipped.empty() && shipped.back().shipped == t.shipped)
        ++shipped.back().events;
      else
        shipped.push_back(ShippedCount{t.shipped, 1});
    }
    if (!t.onAccepted) continue;
    // Tickets 5, 6, 7 become one run 5 to 7, while 5, 6, 9 become two. Only the last run is
    // compared, so sources that alternate get several runs each.
    auto& runs = batch->runs;
    if (!runs.empty() && runs.back().onAccepted == t.onAccepted &&
        runs.back().last + 1 == t.number) {
      runs.back().last = t.number;
    } else {
      runs.push_back(AcceptedRun{std::move(t.onAccepted), t.number, t.number});
    }
  }
  tickets_.clear();
  return Cut{std::move(batch), std::move(text), std::exchange(undated_, {})};
}

std::ptrdiff_t RedateEvents(std::string& text, std::vector<Undated>& undated,
                            WallClock::time_point wallNow, Clock::time_point steadyNow) {
  // The encoder writes keys in byte order, so "@timestamp" comes first.
  constexpr std::string_view kHead = "{\"@timestamp\":\"";
  if (undated.empty()) return 0;
  std::string out;
  out.reserve(text.size() + 8 * undated.size());
  std::size_t from = 0;  // text up to here is in out
  // Positions must ascend, as Append() records them, because the text is copied forward once. If
  // the first event grows by 3 bytes, an event at 101 moves to 104.
  for (Undated& u : undated) {
    const std::size_t start = u.at;
    const std::size_t valueAt = start + kHead.size();
    const bool stamped = std::string_view(text).substr(start).starts_with(kHead);
    const std::size_t close = stamped ? text.find('"', valueAt) : std::string::npos;
    out.append(text, from, start - from);
    from = start;
    u.at = out.size();
    if (close == std::string::npos) continue;
    out.append(kHead);
    // An event read 30 s ago on the steady clock is dated 30 s before wallNow, whatever the wall
    // clock showed then.
    const auto since = std::chrono::duration_cast<WallClock::duration>(steadyNow - u.readAt);
    out.append(FormatTimestamp(wallNow - since));
    from = close;
  }
  out.append(text, from, std::string::npos);
  const auto grown =
      static_cast<std::ptrdiff_t>(out.size()) - static_cast<std::ptrdiff_t>(text.size());
  // Swapping contents keeps the string object itself, so a Batch sharing it sees the new text.
  text.swap(out);
  return grown;
}

void BatchAssembler::Recycle(std::shared_ptr<std::string> text) {
  // The Batch holds a reference too, so it must be released before its text can be reused.
  if (!text || text.use_count() != 1 || spares_.size() >= maxSpares_) return;
  text->clear();
  spares_.push_back(std::move(*text));
}

void BatchAssembler::DropSpares() { spares_ = {}; }

}  // namespace agent
