#include "proxy/proxy_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "async/http/http_client.h"
#include "async/http/http_server.h"
#include "base/identifiers.h"
#include "core/credentials/digest_names.h"
#include "platform/process_facts.h"
#include "platform/socket_owner.h"
#include "core/limits/capacity_signals.h"
#include "core/limits/token_step_rules.h"
#include "core/tokens/day_spend.h"
#include "core/tokens/token_gate.h"
#include "proxy/answer_tap.h"
#include "proxy/choice_cache.h"
#include "proxy/proxy_answers.h"
#include "proxy/request_admission.h"
#include "proxy/request_pipeline.h"

namespace lanternwick {

struct ProxyHandle::Inner {
  std::mutex mutex;
  std::unique_ptr<HttpServer> server;  // taken by the first stop
};

namespace {

constexpr int kBindTries = 5;

bool is_hex_token(const std::string& text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string host_of(const std::string& address) {
  auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// True when the client's end of the connection belongs to `expected_user`. Blocking.
bool find_port_owner(uint32_t expected_user, const ConnectionInfo& connection) {
  auto owner = platform::tcp_socket_owner(
      {host_of(connection.peer_address), connection.peer_port},
      {host_of(connection.local_address), connection.local_port});
  return owner && *owner == expected_user;
}

// The blocking step of the peer check, for the pool.
struct PeerCheck {
  uint32_t expected_user;
  ConnectionInfo connection;
  bool operator()() const { return find_port_owner(expected_user, connection); }
};

// Any failure of the check refuses: the connection closes unanswered and is counted.
Task<bool> admit_same_user(PeerCheck check, std::shared_ptr<PendingTallies> tallies) {
  bool same_user = false;
  try {
    same_user = co_await spawn_blocking(std::move(check));
  } catch (...) {
    same_user = false;
  }
  if (!same_user) tallies->count_refused_foreign_user();
  co_return same_user;
}

HttpRouter proxy_routes(std::shared_ptr<const ProxyState> state) {
  HttpRouter router;
  // A native client on this computer sends no Origin and names the proxy by its address, exactly;
  // a browser page, or a name that could resolve elsewhere, is refused.
  HttpHandler hello = [state](HttpRequest& request) -> Task<HttpResponse> {
    if (!check_local_origin(request, state->address)) {
      co_return proxy_error_answer(403, proxy_message::kLocalClientsOnly);
    }
    co_return HttpResponse::json(200, R"({"status":"local_proxy_ready"})");
  };
  router.add("GET", "/claude/{pool}/api/hello", hello);
  router.add("HEAD", "/claude/{pool}/api/hello", hello);
  router.add("POST", "/{provider}/{pool}/v1/{*operation}", [state](HttpRequest& request) -> Task<HttpResponse> {
    ProxyRoute route{request.params["provider"], request.params["pool"], request.params["operation"], std::nullopt};
    return handle_proxy_request(*state, request, std::move(route));
  });
  router.add("POST", "/{provider}/{pool}/account/{account}/v1/{*operation}",
             [state](HttpRequest& request) -> Task<HttpResponse> {
               ProxyRoute route{request.params["provider"], request.params["pool"], request.params["operation"],
                                request.params["account"]};
               return handle_proxy_request(*state, request, std::move(route));
             });
  return router;
}

Task<void> pause(std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

Result<std::string> settle_proxy_token(const std::optional<std::string>& saved) {
  if (saved && is_hex_token(*saved)) return *saved;
  std::string token;
  for (int half = 0; half < 2; ++half) {
    auto uuid = new_uuid_v4();
    if (!uuid) return uuid.error();
    for (char c : *uuid) {
      if (c != '-') token.push_back(c);
    }
  }
  return token;
}

Task<Result<ProxyHandle>> start_proxy_server(ProxyConfig config) {
  auto state = std::make_shared<ProxyState>();
  if (config.store) {
    const std::filesystem::path data_folder = config.store->data_folder();
    const int64_t now = config.store->clock().unix_now_secs();
    state->token_spend = config.token_spend ? std::move(config.token_spend)
                                            : run_blocking([&] { return load_day_spend(data_folder, now); });
    state->token_gate = make_token_gate(config.store, data_folder, state->token_spend);
    state->signals = std::make_shared<SignalPacing>(data_folder);
    state->openrouter_keys = std::make_shared<OpenRouterKeyCache>();
    if (AsyncRuntime* runtime = AsyncRuntime::current()) {
      state->choice_cache = std::make_shared<ChoiceCache>(config.store, *runtime);
    }
  }
  state->tallies = config.tallies ? config.tallies : std::make_shared<PendingTallies>();
  state->cells = config.cells;
  HttpServerOptions options;
  // A stop past its timeout aborts the answers still relayed and waits until they have ended, so
  // none goes on touching the state the caller saves next.
  options.abort_at_stop_deadline = true;
  // A request whose body is still arriving at the stop is read and answered like any other.
  options.finish_bodies_at_stop = true;
  options.fail_address_read = config.fail_address_read;
  const uint32_t user = platform::effective_user_id();
  options.admit = [user, tallies = state->tallies](const ConnectionInfo& connection) {
    return admit_same_user(PeerCheck{user, connection}, tallies);
  };

  // The routes read the state through this pointer; it is filled in before the server starts.
  auto router_state = std::shared_ptr<const ProxyState>(state);
  std::unique_ptr<HttpServer> server;
  HttpServer::BindFailure failure;
  const IoExecutor executor = co_await boost::asio::this_coro::executor;
  if (config.preferred_port && *config.preferred_port != 0) {
    for (int attempt = 1; attempt <= kBindTries && !server; ++attempt) {
      failure = {};
      server = HttpServer::bind(executor, "127.0.0.1", *config.preferred_port,
                                proxy_routes(router_state), options, &failure);
      if (server || !failure.address_in_use) break;
      if (attempt < kBindTries) co_await pause(config.bind_retry_wait);
    }
  }
  if (!server && !failure.address_unreadable) {
    failure = {};
    server = HttpServer::bind(executor, "127.0.0.1", 0, proxy_routes(router_state), options, &failure);
  }
  if (!server && failure.address_unreadable) co_return Error{proxy_message::kAddressUnavailable};
  if (!server) co_return Error{proxy_message::kCouldNotStart};
  const uint16_t port = server->port();
  state->address = "127.0.0.1:" + std::to_string(port);

  auto token = settle_proxy_token(config.token);
  if (!token) co_return token.error();
  state->token = std::move(*token);
  HttpClientOptions client_options;
  client_options.connect_timeout = config.connect_timeout;
  client_options.read_timeout = config.read_timeout;
  client_options.frame_bytes = 256 * 1024;
  // Every request in flight on a loop holds a provider connection: kept for the next requests
  // rather than closed, so many agents at once do not each pay a new connection (and, to a
  // provider, a TLS handshake) per request.
  client_options.pool_per_origin = 256;
  auto client = HttpClient::create(client_options);
  if (!client) co_return client.error();
  state->client = std::move(*client);
  state->agents_name = agents_digest_name(state->token);
  state->bases = ProviderBases{config.claude_base, config.openai_base, config.chatgpt_base};
  state->store = std::move(config.store);
  state->retry_wait = std::move(config.retry_wait);
  state->openrouter_base = config.claude_base == kDefaultClaudeBase
                               ? std::string(kDefaultOpenRouterBase)
                               : config.claude_base + "/openrouter";

  server->start();
  auto inner = std::make_shared<ProxyHandle::Inner>();
  inner->server = std::move(server);
  co_return ProxyHandle(std::move(state), port, std::move(inner));
}

bool ProxyHandle::running() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->server != nullptr;
}

Task<bool> stop_proxy_server(const ProxyHandle& handle, std::chrono::milliseconds timeout) {
  std::unique_ptr<HttpServer> server;
  {
    std::lock_guard lock(handle.inner_->mutex);
    server = std::move(handle.inner_->server);
  }
  if (!server) co_return true;
  const bool ended = co_await server->stop(timeout);
  if (handle.state_->token_spend) co_await wait_for_token_spend_saves(handle.state_->token_spend);
  co_return ended;
}

}  // namespace lanternwick
