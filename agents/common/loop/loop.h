#pragma once
// What the agent's coroutines share on its one event loop (an io_context run
// by one thread): sleeping on the agent's clock, the stop (terminal
// cancellation of the coroutine's chain, emitted by main at shutdown), a
// wake-up for coroutines that wait for room or for an end, and the one way a
// coroutine is started, whose escaped exception ends the process. Everything
// here runs on the loop's thread; nothing here takes a lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <string_view>

#include "agents/common/base/log.h"
#include "agents/common/event/event.h"
#include "agents/common/loop/clock.h"

namespace agent {

namespace asio = boost::asio;

// Completion tokens of the agent's coroutines: results as a tuple, so that an
// error (a cancellation included) is a value, never an exception.
inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Where sources hand their events: the batcher's Submit, which suspends the
// source while delivery has no room for it.
using EventSink = std::function<asio::awaitable<void>(Event&&)>;

// Whether the running coroutine has been asked to stop.
inline asio::awaitable<bool> stopRequested() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Awaits `body` with the stop read as a value (stopRequested() after each
// await) rather than thrown at the next one, as a source must, which still
// has its last steps to take when the stop comes; the caller's setting comes
// back afterwards.
inline asio::awaitable<void> withStopAsValue(asio::awaitable<void> body) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(body);
  co_await asio::this_coro::throw_if_cancelled(throwing);
}

// Sleeps until `at` on the agent's clock; false when the stop came first.
inline asio::awaitable<bool> sleepUntil(Clock::time_point at) {
  Timer timer(co_await asio::this_coro::executor, at);
  auto [ec] = co_await timer.async_wait(kAwaitTuple);
  co_return !ec && !co_await stopRequested();
}

// A condition for coroutines on one thread: Wait() suspends until the next
// Notify(), or until the waiter's stop. Waiters check what they wait for
// again after waking.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

  asio::awaitable<void> Wait() { (void)co_await timer_.async_wait(kAwaitTuple); }
  void Notify() {
    timer_.cancel();
    timer_.expires_at(Clock::time_point::max());
  }

 private:
  Timer timer_;
};

// The completion of a coroutine started with spawnTask: an exception escaping
// it is a bug, logged as "internal error in <task>: <what>" before the
// process ends with status 1 (procd restarts it).
inline auto endsCleanly(std::string_view task) {
  return [task](const std::exception_ptr& e) {
    if (e) agentLog.FatalEscaped(task, e);
  };
}

// Starts a coroutine on `ex` that is not awaited.
template <class Executor>
void spawnTask(const Executor& ex, asio::awaitable<void> task, std::string_view name) {
  asio::co_spawn(ex, std::move(task), endsCleanly(name));
}

}  // namespace agent
