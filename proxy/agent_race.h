// An upstream call made for an agent, with a watch on the agent's connection: the wait for the
// answer's head ends early when the agent goes away, and the upstream exchange is given up
// rather than left to run (and be charged) for nobody.
// Loops: call in the request's task on its loop, once the agent's body is read.
#pragma once

#include <memory>
#include <optional>

#include "async/async_runtime.h"
#include "async/http/http_client.h"
#include "async/http/http_server.h"

namespace lanternwick {

using OpenedAnswer = HttpOutcome<std::unique_ptr<ResponseStream>>;

// The upstream answer's head, or none when `agent` left first. Without an agent, the plain call.
// `request` is taken over by the call (not copied into it): it must stay until the call ends, as
// a named request or a temporary in the awaiting expression does.
Task<std::optional<OpenedAnswer>> open_unless_agent_leaves(HttpClient& client, ClientRequest&& request,
                                                           HttpRequest* agent);

}  // namespace lanternwick
