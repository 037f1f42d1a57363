#include "proxy/agent_race.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>
#include <variant>

namespace lanternwick {

Task<std::optional<OpenedAnswer>> open_unless_agent_leaves(HttpClient& client, ClientRequest request,
                                                           HttpRequest* agent) {
  auto opening = client.open(std::move(request));
  if (agent == nullptr) co_return co_await std::move(opening);
  using namespace boost::asio::experimental::awaitable_operators;
  auto gone = agent->client_gone();
  auto race = std::move(opening) || std::move(gone);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace lanternwick
