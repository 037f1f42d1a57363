// An upstream call made for an agent, with a watch on the agent's connection: the wait for the
// answer's head ends early when the agent goes away, and the upstream exchange is given up
// rather than left to run (and be charged) for nobody.
// Loops: call in the request's task on its loop, once the agent's body is read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "async/async_runtime.h"
#include "async/http/http_client.h"
#include "async/http/http_server.h"

namespace lanternwick {

using OpenedAnswer = HttpOutcome<std::unique_ptr<ResponseStream>>;

// The watch on the agent of one upstream call, for a caller that awaits the call in its own
// frame rather than through `open_unless_agent_leaves`. Made just before the call: it lists the
// call with its loop and gives `request` the abandon that the watch pulls when the agent leaves.
// `settle` takes the call's answer. Stays where it was made (the loop's list holds its address).
// Loops: make and settle it in the request's task, on `executor`, its loop.
class AgentRace {
 public:
  AgentRace(const IoExecutor& executor, HttpRequest& agent, ClientRequest& request);
  ~AgentRace();
  AgentRace(const AgentRace&) = delete;
  AgentRace& operator=(const AgentRace&) = delete;

  // Ends the watch and the listing: the call's answer, or none when the agent left first.
  std::optional<OpenedAnswer> settle(OpenedAnswer opened);

  struct Calls;  // the calls in progress on one loop
  // A call as its loop's list keeps it.
  struct Pending {
    HttpRequest* agent;
    OpenAbandon abandon;  // pulled by `watch`, which comes after it and so stops before it goes
    std::chrono::steady_clock::time_point since;
    LeavingWatch watch;
    bool watched = false;
    Pending* previous = nullptr;
    Pending* next = nullptr;
  };

 private:
  Calls* calls_;  // null once settled
  Pending call_;
};

// The upstream answer's head, or none when `agent` left first. Without an agent, the plain call.
// `request` is taken over by the call (not copied into it): it must stay until the call ends, as
// a named request or a temporary in the awaiting expression does.
Task<std::optional<OpenedAnswer>> open_unless_agent_leaves(HttpClient& client, ClientRequest&& request,
                                                           HttpRequest* agent);

}  // namespace lanternwick
