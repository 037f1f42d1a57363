// The local provider proxy's server: the loopback listener with its capability token, the routes,
// the same-user peer check on every connection, and the stop.
// - `start_proxy_server` loads the pay-per-token group's spend of the day, binds 127.0.0.1 (the
//   saved port when it frees within five tries, else one the system picks), keeps a well-formed
//   saved token or makes a new one, builds the upstream client and serves the request routes
//   (proxy/request_pipeline) until `stop_proxy_server`, which also waits up to a second for the
//   spend's background saves.
// - Every accepted connection is checked on the blocking pool: only a client socket owned by this
//   process's user is served; any other, or a failed check, is closed unanswered and counted in
//   the pending tallies (`PendingTallies::count_refused_foreign_user`).
// Loops: the server accepts on the runtime loop it was started from and serves each connection on
// one runtime loop (async/http/http_server). Thread-safety: a `ProxyHandle` may be shared and used
// from any thread; the first stop takes the server, later stops find nothing to do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "async/async_runtime.h"
#include "core/statistics/pending_tallies.h"
#include "proxy/proxy_cells.h"

namespace lanternwick {

class AccountStore;
class ChoiceCache;
class HttpClient;
class HttpServer;
class OpenRouterKeyCache;
class SignalPacing;
class TokenSpendState;
struct TokenGate;
class UsageEvidenceWriter;

// Public endpoints, each a bare origin that the request's path follows; each can be pointed at a
// loopback stand-in through the endpoint settings.
inline constexpr char kDefaultClaudeBase[] = "https://api.anthropic.com";
inline constexpr char kDefaultOpenAiBase[] = "https://api.openai.com";
inline constexpr char kDefaultChatGptBase[] = "https://chatgpt.com";
inline constexpr char kDefaultOpenRouterBase[] = "https://openrouter.ai/api";

struct ProxyConfig {
  std::string claude_base = kDefaultClaudeBase;
  std::string openai_base = kDefaultOpenAiBase;
  std::string chatgpt_base = kDefaultChatGptBase;
  std::optional<std::string> token;           // saved by the previous run
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(600);
  std::optional<uint16_t> preferred_port;     // saved by the previous run; 0 counts as none
  // Where requests and refusals are counted; the start makes its own when none is given.
  std::shared_ptr<PendingTallies> tallies;
  // The pause between two tries of a busy preferred port (five tries in all).
  std::chrono::milliseconds bind_retry_wait = std::chrono::milliseconds(100);
  // The shared cells the service fills once the proxy runs (empty ones of its own by default).
  ProxyCells cells;
  // The account store whose accounts serve the requests; it also names the data folder. Without
  // one the request routes answer 503.
  std::shared_ptr<AccountStore> store;
  // The day's spend when the caller read it already: it must be read before anything may set a
  // damaged "statistics.json" aside. The start reads it itself when none is given.
  std::shared_ptr<TokenSpendState> token_spend;
  // Waits out a provider's announced retry time; a timer on the request's loop when unset.
  std::function<Task<void>(std::chrono::seconds)> retry_wait;
};

// What every request handler shares. Built once at start; members never change afterwards, and
// the shared ones carry their own atomics.
struct ProxyState {
  std::string token;        // 64 hexadecimal characters
  std::string agents_name;  // agents_digest_name(token)
  std::string claude_base, openai_base, chatgpt_base, openrouter_base;
  std::string address;      // "127.0.0.1:<port>", the only Host a local client sends
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<PendingTallies> tallies;
  ProxyCells cells;
  std::shared_ptr<AccountStore> store;
  // The pay-per-token group's spend of the day, its gate, the capacity signals, the token step's
  // key cache and the background writer of rate-limit evidence; set when there is a store.
  std::shared_ptr<TokenSpendState> token_spend;
  std::shared_ptr<TokenGate> token_gate;
  std::shared_ptr<SignalPacing> signals;
  std::shared_ptr<OpenRouterKeyCache> openrouter_keys;
  std::shared_ptr<UsageEvidenceWriter> evidence;
  // What the account choice reads, kept per loop of the runtime the proxy started on; set when
  // there is a store and the start ran on a runtime loop.
  std::shared_ptr<ChoiceCache> choice_cache;
  std::function<Task<void>(std::chrono::seconds)> retry_wait;
};

class ProxyHandle {
 public:
  const std::string& token() const { return state_->token; }
  const std::string& agents_name() const { return state_->agents_name; }
  const std::string& address() const { return state_->address; }
  uint16_t port() const { return port_; }
  // True until the first stop.
  bool running() const;
  const std::shared_ptr<PendingTallies>& tallies() const { return state_->tallies; }
  const ProxyCells& cells() const { return state_->cells; }
  const std::shared_ptr<TokenSpendState>& token_spend() const { return state_->token_spend; }

  struct Inner;
  ProxyHandle(std::shared_ptr<const ProxyState> state, uint16_t port, std::shared_ptr<Inner> inner)
      : state_(std::move(state)), port_(port), inner_(std::move(inner)) {}

 private:
  friend Task<bool> stop_proxy_server(const ProxyHandle& handle, std::chrono::milliseconds timeout);
  std::shared_ptr<const ProxyState> state_;
  uint16_t port_;
  std::shared_ptr<Inner> inner_;
};

// The time a stop gets when the proxy is stopped to be started again.
inline constexpr std::chrono::milliseconds kProxyRestartStop{2'000};

namespace proxy_message {
inline constexpr char kCouldNotStart[] = "Local proxy could not start.";
inline constexpr char kAddressUnavailable[] = "Local proxy address unavailable.";
inline constexpr char kLocalClientsOnly[] = "Local native clients only.";
}  // namespace proxy_message

// A saved token stays when it is 64 hexadecimal characters (either case); otherwise a new one of
// 64 lower-case digits is made from the system's random source.
Result<std::string> settle_proxy_token(const std::optional<std::string>& saved);

// Starts the proxy. Called from a task on a runtime loop, the server accepts there and spreads its
// connections over all the runtime's loops.
Task<Result<ProxyHandle>> start_proxy_server(ProxyConfig config);

// Stops accepting, lets open requests finish until `timeout`, then closes what is left. True when
// everything ended in time or the proxy was stopped already.
Task<bool> stop_proxy_server(const ProxyHandle& handle, std::chrono::milliseconds timeout);

}  // namespace lanternwick
