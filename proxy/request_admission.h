// Admission of a proxied request, before any account is chosen: the host and origin rule, the
// credentials a request may present on a group's route or an account's route, the route checks,
// and the intake that follows the account choice (the working folder, the session id, and a
// group mismatch).
//
//   auto admitted = admit_request(inputs);          // a refusal or the AdmittedRequest
//   if (auto* refusal = std::get_if<Refusal>(&admitted)) return refusal_answer(*refusal);
//
// Secrets (the token, capabilities, digest names) are compared in constant time and never appear
// in a refusal. Thread-safety: pure functions over the values given; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/http/http_server.h"
#include "async/http/http_types.h"
#include "proxy/proxy_answers.h"
#include "proxy/proxy_cells.h"

namespace lanternwick {

namespace proxy_message {
inline constexpr char kUpgrade[] = "Managed mode supports HTTP/SSE only.";
inline constexpr char kCapabilityRequired[] = "Local capability required.";
inline constexpr char kFolderNotInGroup[] =
    "This folder is not in a Lanternwick group now. Restart this session: it then uses your own sign-in. To keep "
    "it on the group's accounts, add the folder to the group in Lanternwick.";
inline constexpr char kInvalidRoute[] = "Invalid route.";
inline constexpr char kUnsupportedOperation[] = "Unsupported provider operation.";
inline constexpr char kRestarting[] = "Lanternwick is restarting to finish an update. Retry in a few seconds.";
inline constexpr char kBusy[] = "Proxy is busy. Retry later.";
inline constexpr char kBodyTimedOut[] = "Request body timed out.";
inline constexpr char kBodyTooLarge[] = "Request exceeds the body limit.";
inline constexpr char kMixedGroups[] =
    "This session was started for one group, but its request came through another group's route, and one of "
    "the two is the pay-per-token group. Lanternwick refused it so the key serves only its own group. Start the "
    "session again with Lanternwick.";
}  // namespace proxy_message

inline constexpr size_t kRequestBodyLimit = size_t{32} << 20;

// A refusal of the proxy itself: a status, its message, and any further answer headers.
struct Refusal {
  int status = 0;
  std::string message;
  HttpHeaders headers;
};

// The proxy's error answer of the refusal (`proxy_error_answer`), with its further headers.
HttpResponse refusal_answer(const Refusal& refusal);

// The header's first value when it holds only visible ASCII and tabs; nothing otherwise.
std::optional<std::string> header_text(const HttpHeaders& headers, std::string_view name);

// No Origin header, and one Host header equal byte for byte to the proxy's address.
bool check_local_origin(const HttpRequest& request, const std::string& address);

// Equal texts, compared in a time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// The route's texts and the presented credentials are views of what `AdmissionInputs` viewed,
// valid while the route and the request headers are.
struct AdmittedRequest {
  std::string_view provider;  // "claude" or "codex"
  std::string_view route_pool;
  std::string_view operation;
  std::optional<std::string_view> account_id;  // the account route's account
  bool beta_query = false;
  bool chat_completions = false;
  std::string_view bearer;
  std::string_view api_key;
  std::string_view capability;
  bool pool_credential = false;
  bool agents_only = false;
  std::optional<std::string> launch_group;
  std::string group;  // the group the request serves
};

// What admission reads besides the request.
struct AdmissionInputs {
  std::string_view token;
  std::string_view agents_name;
  const ProxyCells* cells = nullptr;
  // The cells' salts and capability tables as the caller's loop keeps them (`KeptCell`); read from
  // `cells` when unset.
  const PoolSalts* pool_salts = nullptr;
  const PoolCapabilities* pool_capabilities = nullptr;
  const LaunchCapabilities* launch_capabilities = nullptr;
  int64_t now = 0;
  // The route's and the request's texts, held by the caller until admission returns.
  std::string_view provider, pool, operation;
  std::optional<std::string_view> account_id;
  std::optional<std::string_view> query;
  const HttpHeaders* headers = nullptr;
};

// Credentials, the served group and the route checks, in that order; the first refusal wins.
std::variant<AdmittedRequest, Refusal> admit_request(const AdmissionInputs& inputs);

// Group ids of routes: 1 to 32 of a-z, 0-9, '_' and '-'.
bool is_route_group(std::string_view group);

// The agent's session id: x-claude-code-session-id, or session_id when that is absent or blank,
// trimmed of Unicode white space; kept only when it is 1 to 128 ASCII letters, digits, '.', '_'
// and '-'.
std::optional<std::string> session_id_from_headers(const HttpHeaders& headers);

// The working folder a request body names: between the last "<cwd>" and the "</cwd>" after it,
// else after the first "Working directory: " or "working directory: " in its first MiB.
std::optional<std::string> working_folder_from_text(std::string_view body);

// The request's bound folder: the one bound to its capability, else to its bearer token, else
// the longest bound folder holding the working folder its body names (`working`, as
// `working_folder_from_text` read it).
std::optional<std::string> request_folder(const FolderBindings& bindings, std::string_view capability,
                                          std::string_view bearer, const std::optional<std::string>& working);

// True when the body's working folder (`working`) has a longest bound folder with groups, none of
// them `group`.
bool folder_lacks_group(const FolderBindings& bindings, const std::optional<std::string>& working,
                        const std::string& group);

// Of the folder routes, the group of the longest folder holding `working_folder` (a later route
// wins a tie), compared component by component.
std::optional<std::string> pool_for_folder(const std::vector<FolderGroup>& routes, std::string_view working_folder);

}  // namespace lanternwick
