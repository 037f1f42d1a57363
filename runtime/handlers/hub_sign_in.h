// The browser sign-in to Kestrelmoor Hub (OAuth 2.0 authorization code flow of a native
// application: loopback redirect, PKCE with S256, the issuer of the answer checked) and its
// cancel. The sign-in opens the authorization address in the person's browser and waits, holding
// no lock, for the first of the browser's answer on a loopback listener, its time limit and the
// cancel signal; then, under the hub lock, it exchanges the code, keeps the refresh token in the
// credential storage, writes the connection record and reads the organizations. Every ending
// while it waits leaves the data folder, the credential storage and the store as they were.
// Loops: every routine runs on the caller's loop and bridges its blocking parts; the cancel takes
// the slot's plain lock for a take only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/async_runtime.h"
#include "base/identifiers.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "runtime/handlers/hub_sync.h"
#include "runtime/state/hub_cancel.h"
#include "runtime/state/runtime_state.h"

namespace lanternwick {

namespace hub_message {
inline constexpr char kAlreadyWaiting[] = "Kestrelmoor Hub is already waiting for your browser.";
inline constexpr char kBrowserTimedOut[] =
    "Kestrelmoor Hub did not answer in the browser within 5 minutes. Nothing changed.";
inline constexpr char kSignInCancelled[] = "Connecting Kestrelmoor Hub was cancelled. Nothing changed.";
}  // namespace hub_message

struct PkcePair {
  std::string verifier;   // 64 lower-case hexadecimal characters: two random UUIDs without hyphens
  std::string challenge;  // base64url of the verifier's SHA-256 digest, without padding: 43 characters
};

// Fails only when the random source gives no bytes.
Result<PkcePair> make_pkce_pair(RandomSource& random = system_random());

// What a sign-in waits with and opens the browser through; tests shorten the limits and keep the
// defaults' meaning.
struct HubSignInOptions {
  std::chrono::steady_clock::duration browser_limit = std::chrono::minutes(5);
  std::chrono::steady_clock::duration read_limit = std::chrono::seconds(5);
  std::function<Status(const std::string& address)> open_browser;  // `open_in_browser` when empty
  RandomSource* random = &system_random();
};

// The sign-in itself. `base` is the service's base address in use; `hub_lock` is the running
// service's (none without one). Gives the status answer of the organizations' read, or the
// message whose word is the outcome of a refusal ("denied", "join_requested", "restore_required"),
// "timeout" or "cancelled".
Task<Result<json::Value>> hub_browser_sign_in(HubSyncServices services, std::string base, HubCancelReceiver cancel,
                                              AsyncMutex* hub_lock, HubSignInOptions options = {});

// `kestrelmoor_connect`: refuses while another sign-in waits for the browser, runs the sign-in
// with its cancel signal's sender in the runtime's slot, and logs "kestrelmoor_connect" with its
// outcome. `runtime` is null in a tool run without the service: then nothing can cancel it.
Task<Result<json::Value>> run_hub_connect(std::shared_ptr<RuntimeState> runtime, HubSyncServices services,
                                          std::string base, HubSignInOptions options = {});

// `kestrelmoor_cancel`: {"cancelled": true} when a sign-in waiting for the browser got the signal.
json::Value run_hub_cancel(RuntimeState* runtime);

}  // namespace lanternwick
