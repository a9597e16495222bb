#include "agents/common/client/exchange.h"

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "agents/common/client/client_errors.h"
#include "agents/common/clock/clock_step.h"
#include "agents/common/loop/loop.h"

namespace agent {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Returns the reason phrase exactly as sent (the parsed message replaces an
// empty one with the standard text). Beast also insists on the space after
// the status code; servers that send "HTTP/1.1 204" with nothing after it are
// common enough to accept, so the space is added.
std::string takeReasonAndRepair(beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 12 || !data.starts_with("HTTP/1.") || data[8] != ' ')
    return {};
  for (size_t i = 9; i < 12; ++i)
    if (data[i] < '0' || data[i] > '9') return {};
  if (eol > 12) return data[12] == ' ' ? std::string(data.substr(13, eol - 13)) : std::string();
  std::string fixed(data);
  fixed.insert(12, " ");
  buffer.consume(buffer.size());
  auto room = buffer.prepare(fixed.size());
  std::memcpy(room.data(), fixed.data(), fixed.size());
  buffer.commit(fixed.size());
  return {};
}

template <class Stream>
asio::awaitable<beast::error_code> readHead(Stream& s, beast::flat_buffer& buffer,
                                            AnswerParser& parser, std::string& reason,
                                            SteadyClock::time_point deadline) {
  // Wait for the whole status line so that it can be repaired before the
  // parser sees it. The streams watch the deadline while they wait; a peer
  // that never lets them wait is stopped here.
  for (;;) {
    if (SteadyClock::now() >= deadline) co_return beast::error::timeout;
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (data.find("\r\n") != std::string_view::npos || data.size() > kMaxHeaderBytes) break;
    auto [ec, n] = co_await s.async_read_some(buffer.prepare(4096), kAwaitTuple);
    if (ec) co_return ec;
    buffer.commit(n);
  }
  reason = takeReasonAndRepair(buffer);
  auto [ec, n] = co_await http::async_read_header(s, buffer, parser, kAwaitTuple);
  co_return ec;
}

}  // namespace

asio::awaitable<std::expected<Answer, StepFailure>> exchange(ConnPool& pool, const RequestTarget& t,
                                                             Request& req,
                                                             SteadyClock::time_point deadline) {
  using Result = std::expected<Answer, StepFailure>;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? pool.takeIdle(t) : nullptr;
    if (!conn) {
      auto dialed = co_await pool.dial(t, deadline);
      if (!dialed) co_return Result(std::unexpect, std::move(dialed.error()));
      conn = std::move(*dialed);
    }
    conn->buffer.clear();
    if (conn->secure) conn->secure->SetFrugal(pool.frugal());

    conn->expiresAt(deadline);
    const SteadyClock::time_point writing = SteadyClock::now();
    auto [wec, written] =
        co_await conn->withStream([&](auto& s) { return http::async_write(s, req, kAwaitTuple); });
    // The answer time counts from when the socket took the request's last
    // bytes: the time a body takes to go out while the loop encodes and
    // sends the others is the agent's, not the collector's. (Not from when
    // the write's completion ran: on a busy loop that comes late. Plain
    // http, for tests, counts from the start of the write.)
    const SteadyClock::time_point sent =
        conn->secure ? std::max(writing, conn->secure->LastSend()) : writing;
    beast::error_code ec = wec;
    const char* op = "write";
    auto parser = std::make_unique<AnswerParser>();
    std::string reason;
    bool tooManyInterim = false;
    if (!ec) {
      op = "read";
      // Interim answers (100 Continue and friends) precede the real one; a
      // few of them, as many as net/http takes, and never past the deadline.
      for (int interim = 0;; ++interim) {
        parser->header_limit(kMaxHeaderBytes);
        parser->body_limit(boost::none);
        ec = co_await conn->withStream(
            [&](auto& s) { return readHead(s, conn->buffer, *parser, reason, deadline); });
        if (ec) break;
        const unsigned status = parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
        if (interim == kMaxInterimAnswers) {
          tooManyInterim = true;
          break;
        }
        parser = std::make_unique<AnswerParser>();
      }
    }
    if (tooManyInterim) {
      conn->close();
      co_return Result(std::unexpect, StepFailure::because(kTooManyInterimText));
    }
    if (ec) {
      const bool nothingArrived = conn->buffer.size() == 0 && !parser->got_some();
      const bool timedOut = ec == beast::error::timeout || SteadyClock::now() >= deadline;
      conn->close();
      // A kept-alive connection may have been closed by the server while it
      // sat idle; that says nothing about this request, so try once afresh
      // (unless the caller has given up on it).
      const bool stopped = co_await stopRequested();
      if (conn->reused && nothingArrived && !timedOut && attempt == 0 && !stopped) continue;
      if (timedOut) co_return Result(std::unexpect, StepFailure::timeout());
      co_return Result(std::unexpect, StepFailure::because(ioFailure(op, ec)));
    }

    Answer answer;
    const auto& head = parser->get();
    answer.status = head.result_int();
    answer.reason = std::move(reason);
    answer.sent = sent;
    answer.dialled = !conn->reused;
    if (auto it = head.find(http::field::location); it != head.end())
      answer.location = std::string(it->value());
    if (auto it = head.find(http::field::date); it != head.end())
      answer.date = parseHTTPDate(it->value());
    if (answer.status == 101) {
      conn->close();
    } else {
      co_await pool.release(std::move(conn), *parser, deadline);
    }
    co_return Result(std::move(answer));
  }
}

}  // namespace agent
