// What the proxy is started with (`ProxyConfig`) and what every request handler of a running proxy
// shares (`ProxyState`), with the public endpoints the bases default to and the proxy's own
// refusal sentences. Kept below the server and the request routes, which both read it.
// Thread-safety: a `ProxyState` is built once at start and never changes afterwards; its shared
// members carry their own atomics and locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/async_runtime.h"
#include "core/statistics/pending_tallies.h"
#include "proxy/outgoing_request.h"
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
  // Tests only: true makes the read of the listener's bound address fail.
  std::function<bool()> fail_address_read;
};

// What every request handler shares. Built once at start; members never change afterwards, and
// the shared ones carry their own atomics.
struct ProxyState {
  std::string token;        // 64 hexadecimal characters
  std::string agents_name;  // agents_digest_name(token)
  ProviderBases bases;  // the providers' endpoints the requests go to
  std::string openrouter_base;
  std::string address;      // "127.0.0.1:<port>", the only Host a local client sends
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<PendingTallies> tallies;
  ProxyCells cells;
  std::shared_ptr<AccountStore> store;
  // The pay-per-token group's spend of the day, its gate, the capacity signals and the token
  // step's key cache; set when there is a store.
  std::shared_ptr<TokenSpendState> token_spend;
  std::shared_ptr<TokenGate> token_gate;
  std::shared_ptr<SignalPacing> signals;
  std::shared_ptr<OpenRouterKeyCache> openrouter_keys;
  // What the account choice reads, kept per loop of the runtime the proxy started on; set when
  // there is a store and the start ran on a runtime loop.
  std::shared_ptr<ChoiceCache> choice_cache;
  std::function<Task<void>(std::chrono::seconds)> retry_wait;
};

namespace proxy_message {
inline constexpr char kCouldNotStart[] = "Local proxy could not start.";
inline constexpr char kAddressUnavailable[] = "Local proxy address unavailable.";
inline constexpr char kLocalClientsOnly[] = "Local native clients only.";
}  // namespace proxy_message

}  // namespace lanternwick
