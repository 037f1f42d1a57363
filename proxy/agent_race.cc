#include "proxy/agent_race.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace lanternwick {
namespace {

using Clock = std::chrono::steady_clock;

// How long an upstream call runs before the agent's connection is watched: most answers begin
// sooner, and a watch costs every request that has one. An agent that leaves is noticed this much
// later at most, still long before a slow provider answers.
constexpr auto kWatchAfter = std::chrono::milliseconds(100);

}  // namespace

// The calls in progress on one loop, and whether its sweep runs: kept with the loop itself, so
// it lives exactly as long as the loop and the tasks the loop still holds.
struct AgentRace::Calls : boost::asio::execution_context::service {
  using key_type = Calls;
  static inline boost::asio::execution_context::id id;
  explicit Calls(boost::asio::execution_context& loop) : service(loop) {}
  void shutdown() override {}

  Pending* first = nullptr;  // the calls in progress, newest first
  bool sweeping = false;

  void add(Pending& call) {
    call.next = first;
    if (first) first->previous = &call;
    first = &call;
  }
  void remove(Pending& call) {
    (call.previous ? call.previous->next : first) = call.next;
    if (call.next) call.next->previous = call.previous;
  }
};

namespace {

// Watches the agents of the calls that have run `kWatchAfter`, every `kWatchAfter`, until no
// call is in progress.
Task<void> sweep(AgentRace::Calls& calls) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (calls.first) {
    timer.expires_after(kWatchAfter);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const Clock::time_point now = Clock::now();
    for (AgentRace::Pending* call = calls.first; call; call = call->next) {
      if (call->watched || now - call->since < kWatchAfter) continue;
      call->watched = true;
      call->watch = call->agent->watch_leaving([abandon = &call->abandon] { abandon->pull(); });
    }
  }
  calls.sweeping = false;
}

// The loop's list. Asio's registry finds it under a lock with a search, so a thread that serves
// a runtime loop keeps the last one it found: such a thread belongs to that runtime and serves
// none but its loops, which stay as long as it may serve them.
AgentRace::Calls& calls_of(boost::asio::execution_context& loop) {
  struct Kept {
    boost::asio::execution_context* loop = nullptr;
    AgentRace::Calls* calls = nullptr;
  };
  thread_local Kept kept;
  if (kept.loop == &loop) return *kept.calls;
  AgentRace::Calls& calls = boost::asio::use_service<AgentRace::Calls>(loop);
  if (AsyncRuntime::serving_loop()) kept = Kept{&loop, &calls};
  return calls;
}

}  // namespace

// Kept in the caller's frame and linked into its loop's list while the call runs, so listing a
// call allocates nothing.
AgentRace::AgentRace(const IoExecutor& executor, HttpRequest& agent, ClientRequest& request)
    : calls_(&calls_of(boost::asio::query(executor, boost::asio::execution::context))),
      call_{&agent, {}, std::chrono::steady_clock::now(), {}} {
  request.abandon = &call_.abandon;
  calls_->add(call_);
  if (!calls_->sweeping) {
    calls_->sweeping = true;
    boost::asio::co_spawn(executor, sweep(*calls_), boost::asio::detached);
  }
}

AgentRace::~AgentRace() {
  if (calls_) calls_->remove(call_);
}

std::optional<OpenedAnswer> AgentRace::settle(OpenedAnswer opened) {
  call_.watch.stop();
  calls_->remove(call_);
  calls_ = nullptr;
  if (call_.abandon.pulled()) return std::nullopt;
  return opened;
}

Task<std::optional<OpenedAnswer>> open_unless_agent_leaves(HttpClient& client, ClientRequest&& request,
                                                           HttpRequest* agent) {
  if (agent == nullptr) {
    auto opening = client.open(std::move(request));
    co_return co_await std::move(opening);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  AgentRace race(executor, *agent, request);
  auto opening = client.open(std::move(request));
  OpenedAnswer opened = co_await std::move(opening);
  co_return race.settle(std::move(opened));
}

}  // namespace lanternwick
