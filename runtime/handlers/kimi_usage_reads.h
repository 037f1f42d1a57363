// The Kimi Code readings that ask Kimi's coding API: one GET with the home's token, the usage status of a home ("/me" and "/usages" side by side), the
// windows the monitor wants, the check of an arriving sign-in, and the `kimi_accounts` sweep over
// every stored account, which writes a changed nickname or tier into the store.
// Loops: every coroutine runs on the calling task's loop; the sweep's readings are tasks of their
// own on that executor. Token and store reads go through the blocking bridge.
// Thread-safety: no state; everything is per call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/async_runtime.h"
#include "async/http/http_client.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/kimi/kimi_homes.h"
#include "core/store/account_store.h"

namespace lanternwick {

// A region's base address of Kimi's coding API.
using KimiBase = std::function<std::string(std::string_view region)>;

// `kimi_api_base` with the default settings.
KimiBase process_kimi_base();

// A client for Kimi's requests (each request is bounded to 8 s as a whole).
Result<std::shared_ptr<HttpClient>> kimi_http_client();

// GET base + path with the bearer token; the JSON value of a 200, else the message of its status.
Task<Result<json::Value>> kimi_get_json(std::string base, std::string path, std::string token);

// The usage status of a home: {"signed_in", "error"} when its token cannot be used; else with
// "nickname" and "tier", and either the "/usages" message or "windows" and "checked_at".
Task<json::Value> read_kimi_usage(std::filesystem::path home, std::string region, std::string base, int64_t now,
                                  KimiSettings settings);

// The windows of one account ("/usages" only); none when no usable answer came.
Task<std::optional<json::Value>> read_kimi_windows(std::filesystem::path home, std::string region, std::string base,
                                                   int64_t now, KimiSettings settings);

// Whether Kimi takes the home's sign-in: true once it answered the usage request, false when the
// token is due for renewal (nothing asked), else the message.
Task<Result<bool>> check_kimi_sign_in(std::filesystem::path home, std::string region, int64_t now, KimiBase base,
                                      KimiSettings settings);

// The `kimi_accounts` answer: {"accounts": [{"account", "status"}], "current", "installed"}.
Task<Result<json::Value>> check_all_kimi_usage(std::optional<std::filesystem::path> own_home,
                                               std::filesystem::path data_folder, std::shared_ptr<AccountStore> store,
                                               KimiBase base, int64_t now, KimiSettings settings);

}  // namespace lanternwick
