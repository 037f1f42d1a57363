#include "proxy/agent_race.h"

#include <utility>

namespace lanternwick {

Task<std::optional<OpenedAnswer>> open_unless_agent_leaves(HttpClient& client, ClientRequest request,
                                                           HttpRequest* agent) {
  if (agent == nullptr) {
    auto opening = client.open(std::move(request));
    co_return co_await std::move(opening);
  }
  auto abandon = std::make_shared<OpenAbandon>();
  request.abandon = abandon;
  LeavingWatch watch = agent->watch_leaving([abandon] { abandon->pull(); });
  auto opening = client.open(std::move(request));
  OpenedAnswer opened = co_await std::move(opening);
  watch.stop();
  if (abandon->pulled()) co_return std::nullopt;
  co_return opened;
}

}  // namespace lanternwick
