// Two small decisions of the proxy's request path:
// - `working_folder_from_body`: the working directory an agent's request names between "<cwd>"
//   and "</cwd>" in the strings of its JSON body (the automatic Codex route finds its group by it).
// - `overflow_for_request`: whether the person's "overflow.json" lets a Claude request that no
//   subscription account of its group can serve go to the paid token step instead of being
//   refused. The file is read afresh each time and only read, never written.
//
//   if (auto folder = working_folder_from_body(body)) group = pool_for_folder(routes, *folder);
//
//   auto settings = run_blocking([&] {
//     return overflow_for_request(*store, Provider::claude, pool_credential, operation, group);
//   });
//   if (settings) answer = co_await run_token_step(..., *settings);
//
// Every failure ends quietly (no folder, no overflow); nothing is logged here.
// Thread-safety: any thread. `overflow_for_request` reads a file and the store: blocking, call it
// through the bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/records/account_records.h"
#include "core/store/account_store.h"

namespace lanternwick {

inline constexpr char kOverflowFile[] = "overflow.json";
inline constexpr uint64_t kOverflowFileLimit = 16384;

struct OverflowDecision {
  std::string by;
  std::string reason;
  int64_t at = 0;
  std::optional<std::string> reservation;
  friend bool operator==(const OverflowDecision&, const OverflowDecision&) = default;
};

// "overflow.json"; absent keys take the defaults below, unknown keys are passed over.
struct OverflowSettings {
  bool on = false;
  std::vector<std::string> exclude;       // groups that never overflow
  std::vector<std::string> own_key_only;  // groups whose paid requests use only their own key
  std::optional<std::string> model;       // the paid model the token step asks for
  std::optional<uint32_t> ceiling_cents;  // the token step's daily ceiling
  std::optional<OverflowDecision> decision;
  std::optional<std::string> gate;
  friend bool operator==(const OverflowSettings&, const OverflowSettings&) = default;
};

// The settings of the file's text: a key given twice, a missing required key of the decision, a
// value of another type or anything after the JSON value refuses the whole text.
Result<OverflowSettings> read_overflow_settings(std::string_view text);

// The last accepted "<cwd>" folder in walk order (arrays in order, object members in descending
// key order, at most 200,000 values): trimmed, not empty, and beginning with "/" or with ":" as
// its second character. None when the body is not JSON or names no folder.
std::optional<std::string> working_folder_from_body(std::string_view body);

// The settings when a Claude "messages" request proved a credential of its group
// (`pool_credential`), the overflow is on with a decision naming who and why, and the group is
// not excluded, not the pay-per-token group, not switched off and not on subscriptions only.
std::optional<OverflowSettings> overflow_for_request(const AccountStore& store, Provider provider,
                                                     bool pool_credential, std::string_view operation,
                                                     std::string_view group);

}  // namespace lanternwick
