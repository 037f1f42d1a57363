#include "runtime/handlers/hub_sign_in.h"

#include <array>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "core/accounts/account_credentials.h"
#include "core/hub/hub_connection.h"
#include "core/hub/url_host.h"
#include "core/log/event_log.h"
#include "core/programs/browser_opener.h"
#include "platform/close_on_exec.h"
#include "runtime/handlers/hub_callback.h"
#include "runtime/handlers/hub_tokens.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Error retry() { return Error{std::string(kHubConnectRetry), "failed"}; }

// 32 lower-case hexadecimal digits of a fresh random UUID.
Result<std::string> random_hex_uuid(RandomSource& random) {
  LW_ASSIGN_OR_RETURN(std::string uuid, new_uuid_v4(random));
  return replace_all_text(uuid, "-", "");
}

std::string base64url(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// An absolute http or https address whose host and port a browser takes, as the authorization
// address must be: the host read by the URL standard's rules, the port empty or at most 65535.
bool is_absolute_web_address(std::string_view address) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!address.starts_with(scheme)) continue;
    std::string_view authority = address.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    std::string_view host = authority, port;
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !is_url_host(host) || port.size() > 5) return false;
    uint32_t number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    return number <= 65535;
  }
  return false;
}

std::string_view outcome_word(const Result<json::Value>& ending) {
  if (ending.ok()) {
    const json::Value* state = ending->is_object() ? ending->find("state") : nullptr;
    return state != nullptr && state->is_string() && state->as_string() == "ok" ? "connected" : "connected_unread";
  }
  static constexpr std::array<std::string_view, 5> kWords = {"denied", "join_requested", "restore_required",
                                                             "timeout", "cancelled"};
  for (std::string_view word : kWords) {
    if (ending.code() == word) return word;
  }
  return "failed";
}

// The exchanging phase, under the hub lock: the tokens, the credential, the record, the read.
Task<Result<json::Value>> finish_sign_in(HubSyncServices services, std::string base, HubForm form) {
  HubTokenOutcome tokens = co_await request_hub_tokens(base, std::move(form));
  if (!std::holds_alternative<HubTokens>(tokens)) co_return retry();
  HubTokens granted = std::get<HubTokens>(std::move(tokens));
  AccountStore& store = *services.store;
  auto link = run_blocking(services.context, [&]() -> Result<HubLink> {
    auto previous = read_hub_connection(services.data_dir);
    const bool had = previous.ok() && previous->has_value();
    std::optional<std::string> item;
    if (had) item = (*previous)->item;
    LW_ASSIGN_OR_RETURN(std::string written, write_service_credential(store, item, granted.refresh_token));
    HubLink fresh;
    fresh.item = std::move(written);
    fresh.base = base;
    fresh.connected_at = store.clock().unix_now_secs();
    if (had) fresh.released = (*previous)->released;
    LW_RETURN_IF_ERROR(write_hub_connection(services.data_dir, fresh));
    return fresh;
  });
  if (!link.ok()) co_return link.error();
  co_return co_await fetch_hub_organizations(std::move(services), std::move(granted.access_token), *link);
}

}  // namespace

Result<PkcePair> make_pkce_pair(RandomSource& random) {
  LW_ASSIGN_OR_RETURN(std::string first, random_hex_uuid(random));
  LW_ASSIGN_OR_RETURN(std::string second, random_hex_uuid(random));
  PkcePair pair;
  pair.verifier = first + second;
  const Sha256Digest digest = sha256(pair.verifier);
  pair.challenge = base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return pair;
}

Task<Result<json::Value>> hub_browser_sign_in(HubSyncServices services, std::string base, HubCancelReceiver cancel,
                                              AsyncMutex* hub_lock, HubSignInOptions options) {
  using namespace asio::experimental::awaitable_operators;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor listener(executor);
  listener.open(tcp::v4(), ec);
  if (!ec) platform::set_close_on_exec(listener.native_handle());  // Asio opens it without the mark
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  const tcp::endpoint bound = ec ? tcp::endpoint() : listener.local_endpoint(ec);
  if (ec) co_return retry();

  const std::string redirect = "http://127.0.0.1:" + std::to_string(bound.port()) + "/callback";
  auto pkce = make_pkce_pair(*options.random);
  if (!pkce.ok()) co_return retry();
  auto state = random_hex_uuid(*options.random);
  if (!state.ok()) co_return retry();
  const std::string authorize = base + "/auth/app";
  if (!is_absolute_web_address(authorize)) co_return retry();
  const std::string address = authorize + "?" +
                              form_urlencoded({{"client_id", kHubClientId},
                                               {"redirect_uri", redirect},
                                               {"code_challenge", pkce->challenge},
                                               {"code_challenge_method", "S256"},
                                               {"state", *state},
                                               {"scope", "me.organizations"}});
  Status opened = options.open_browser ? options.open_browser(address) : open_in_browser(address);
  if (!opened.ok()) co_return opened.error();

  // Waiting for the browser: no lock is held; the first of the three ends the others.
  asio::steady_timer limit(executor);
  limit.expires_after(options.browser_limit);
  auto waited = co_await (await_sign_in_callback(listener, *state, base, options.read_limit) ||
                          limit.async_wait(asio::use_awaitable) || cancel.wait());
  listener.close(ec);
  { HubCancelReceiver done = std::move(cancel); }  // a cancel from now on finds nobody waiting
  if (waited.index() == 1) co_return Error{hub_message::kBrowserTimedOut, "timeout"};
  if (waited.index() == 2) co_return Error{hub_message::kSignInCancelled, "cancelled"};
  Result<std::string> code = std::get<0>(std::move(waited));
  if (!code.ok()) co_return std::move(code).error();

  std::optional<AsyncMutex::Guard> held;
  if (hub_lock != nullptr) held.emplace(co_await hub_lock->lock());
  HubForm form = {{"grant_type", "authorization_code"},
                  {"code", std::move(*code)},
                  {"code_verifier", pkce->verifier},
                  {"redirect_uri", redirect},
                  {"client_id", kHubClientId}};
  co_return co_await finish_sign_in(std::move(services), std::move(base), std::move(form));
}

Task<Result<json::Value>> run_hub_connect(std::shared_ptr<RuntimeState> runtime, HubSyncServices services,
                                          std::string base, HubSignInOptions options) {
  HubCancelPair signal = HubCancelPair::make();
  const void* own_signal = signal.sender.id();
  if (runtime) {
    auto slot = runtime->hub_sign_in_slot().lock();
    if (slot.poisoned()) co_return retry();
    if (slot->has_value() && (*slot)->receiver_waiting()) co_return Error{hub_message::kAlreadyWaiting};
    *slot = std::move(signal.sender);
  }
  EventLog& log = services.log != nullptr ? *services.log : process_event_log();
  Result<json::Value> ending = co_await hub_browser_sign_in(
      std::move(services), std::move(base), std::move(signal.receiver),
      runtime ? &runtime->hub_lock() : nullptr, std::move(options));
  if (runtime) {
    auto slot = runtime->hub_sign_in_slot().lock();
    // Only this sign-in's own sender: a later connect may already wait with its own.
    if (!slot.poisoned() && slot->has_value() && (*slot)->id() == own_signal) slot->reset();
  }
  const EventField outcome[] = {{"outcome", std::string(outcome_word(ending))}};
  log.log("kestrelmoor_connect", outcome);
  co_return ending;
}

json::Value run_hub_cancel(RuntimeState* runtime) {
  std::optional<HubCancelSender> taken;
  if (runtime != nullptr) {
    auto slot = runtime->hub_sign_in_slot().lock();
    if (!slot.poisoned()) taken = std::exchange(*slot, std::nullopt);
  }
  const bool cancelled = taken && taken->send();
  return json::Value::object({{"cancelled", json::Value::boolean(cancelled)}});
}

}  // namespace lanternwick
