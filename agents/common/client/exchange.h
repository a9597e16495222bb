#pragma once
// One request and the head of its answer (internal to agent_client): on an
// idle connection when the pool has one, else on a new one; the request
// written, the status line read whole and repaired where Beast would refuse
// it, interim answers (1xx) passed over, the connection handed back to the
// pool. A reused connection that dies before any byte of an answer came is
// replaced once by a new one. Every step is bounded by the request's
// deadline. Runs on the client's executor only.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "agents/common/client/conn_pool.h"
#include "agents/common/client/request_target.h"

namespace agent {

inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

using Request = boost::beast::http::request<boost::beast::http::span_body<const char>>;

// The head of a final answer, as far as the client needs it.
struct Answer {
  unsigned status = 0;
  std::string reason;  // exactly as sent, possibly empty
  std::string location;
  std::int64_t date = 0;  // the Date header's Unix time; 0 without one
  // When the whole request had gone out on its connection (after any dial,
  // once the socket took its last byte): the answer time from here is the
  // collector's and the link's, without the handshake, and without the time
  // the body took to go out beside the others that the loop was sending.
  SteadyClock::time_point sent;
  bool dialled = false;  // on a new connection
};

boost::asio::awaitable<std::expected<Answer, StepFailure>> exchange(
    ConnPool& pool, const RequestTarget& t, Request& req, SteadyClock::time_point deadline);

}  // namespace agent
