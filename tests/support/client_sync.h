#pragma once
// Test support: the collector client (agents/common/client/client.h) from plain
// blocking test code. ClientLoop is an event loop for clients, run by a thread
// of its own; Start() begins a request there. sendEventsSync and
// sendHeartbeatSync make one request from the calling thread and wait for its
// outcome, on a loop of the calling thread's own while the client's loop runs
// on another (a ClientLoop). Header-only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/common/client/client.h"
#include "agents/common/event/event.h"
#include "agents/common/event/json_writer.h"

namespace testsupport {

class ClientLoop {
 public:
  ClientLoop() : thread_([this] { io_.run(); }) {}
  ~ClientLoop() { Stop(); }
  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::thread::id threadId() const { return thread_.get_id(); }

  // Starts `request` on the loop; `done` runs there with its outcome, unless
  // the loop stops first. A connected `slot` lets a test stop the request
  // (emit on the loop's thread: RunOnLoop).
  void Start(boost::asio::awaitable<agent::SendOutcome> request,
             std::function<void(agent::SendOutcome)> done,
             boost::asio::cancellation_slot slot = {}) {
    boost::asio::co_spawn(
        io_, std::move(request),
        boost::asio::bind_cancellation_slot(
            slot, [done = std::move(done)](std::exception_ptr e, agent::SendOutcome outcome) {
              if (e) std::rethrow_exception(e);  // the client throws nothing: a bug
              done(std::move(outcome));
            }));
  }

  // Runs `fn` on the loop's thread and waits until it has.
  void RunOnLoop(std::function<void()> fn) {
    std::promise<void> ran;
    boost::asio::post(io_, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  // Ends the loop: what still runs there is abandoned (and destroyed with
  // the loop).
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;  // last: starts after the members it uses
};

// Runs `task` on a loop of the calling thread until it ends and returns its
// result. What the task awaits on other loops must be run by their threads.
template <class T>
T awaitSync(boost::asio::awaitable<T> task) {
  boost::asio::io_context caller(1);
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(caller, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
  });
  caller.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("the awaited task was abandoned");
  return std::move(*result);
}

// Encodes `batch` (EncodeEvents) and sends it; an empty batch is accepted
// without a request.
inline agent::SendOutcome sendEventsSync(agent::Client& client,
                                         const std::vector<agent::Event>& batch) {
  if (batch.empty()) {
    agent::SendOutcome accepted;
    accepted.path = "/v1/events";
    return accepted;
  }
  return awaitSync(
      client.SendEvents(std::make_shared<const std::string>(agent::EncodeEvents(batch))));
}

inline agent::SendOutcome sendHeartbeatSync(agent::Client& client) {
  return awaitSync(client.SendHeartbeat());
}

}  // namespace testsupport
