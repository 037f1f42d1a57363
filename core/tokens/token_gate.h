// The group gate: whether a group may be served at all before the proxy chooses an account. A
// switched-off group serves nothing. The pay-per-token group (the stored group with `tokens`)
// serves only while "spend.json" sets it a daily ceiling and its spend of the UTC day, together
// with what its requests in flight have reserved, stays below that ceiling.
//
// Requests in flight: `check_token_gate` reserves the request's estimate (`estimate_request_spend`:
// its "max_tokens", 4096 when absent, at the model's output price, plus its bytes ÷ 4 at the input
// price) until the answer tap ends and drops the reservation. A request is refused with the
// ceiling's message when another request of the group is in flight and spend + reserved + its
// estimate reach the ceiling; a request alone below the ceiling always passes.
//
//   TokenGate& gate = *state.token_gate;
//   GateDecision decision = check_token_gate(gate, pool, now, body);
//   if (!decision.result.allows()) return proxy_error_answer(decision.result.status, decision.result.message);
//   context.reservation = std::move(decision.reservation);  // held by the answer tap
//
// The plain `group_gate` reserves nothing: for checks made for another request's sake (the
// protected account's replacement, `same_group_or_gate_allows`), and for a request gated again
// after a wait, which keeps the reservation it already holds.
// Thread-safety: any thread may call. The ceiling cache's mutex and the spend state's mutex are
// taken one after the other, never together, and never across a co_await; the store is read
// through its published snapshot (no lock a commit holds). Blocking: one metadata call and, when
// "spend.json" changed, one read of at most 128 KiB; asynchronous callers use the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/store/account_store.h"
#include "core/tokens/day_spend.h"

namespace lanternwick {

inline constexpr char kCeilingsFileName[] = "spend.json";
inline constexpr uint64_t kCeilingsReadLimit = 131'072;
inline constexpr uint64_t kDefaultMaxTokens = 4'096;

namespace gate_message {
inline constexpr char kStoreUnreadable[] = "Lanternwick could not read its accounts. Retry in a moment.";
inline constexpr char kSwitchedOff[] =
    "This group is switched off in Lanternwick, so it serves no request. Turn it on in Lanternwick, or work in a "
    "folder of another group.";
inline constexpr char kNoCeiling[] =
    "Set a daily spending ceiling for the pay-per-token group first: its keys are charged per token, and the "
    "ceiling is what stops them.";
inline constexpr char kSpendUnreadable[] =
    "Lanternwick could not read what the pay-per-token group spent today, so its keys serve no request until the "
    "next UTC day.";
inline constexpr char kSpendUnsaved[] =
    "Lanternwick could not save what the pay-per-token group spent today, so its keys serve no request until it "
    "can. It tries again every few seconds.";
inline constexpr char kCeilingReached[] =
    "The pay-per-token group reached its daily spending ceiling. Raise it in Lanternwick, or wait for the next UTC "
    "day.";
}  // namespace gate_message

struct GateResult {
  uint16_t status = 0;            // 0: go on; else the refusal's HTTP status (403 or 503)
  const char* message = nullptr;  // set with a refusal
  bool allows() const { return status == 0; }
};

// The parsed "spend.json", read again only when its path, modification time, size or serial
// number changes.
class CeilingCache {
 public:
  // The document, or none when the file is missing, unsafe, over 128 KiB or not JSON (the cache
  // is then emptied).
  std::shared_ptr<const json::Value> document(const std::string& path);

 private:
  struct Entry {
    std::string path;
    int64_t modified_ns = 0;
    uint64_t size = 0;
    uint64_t serial = 0;
    std::shared_ptr<const json::Value> document;
  };
  Mutex mutex_;
  std::optional<Entry> entry_ GUARDED_BY(mutex_);
};

// What the gate reads; one per proxy, shared by every request.
struct TokenGate {
  std::shared_ptr<const AccountStore> store;
  std::filesystem::path data_folder;
  std::shared_ptr<TokenSpendState> spend;
  std::shared_ptr<CeilingCache> ceilings = std::make_shared<CeilingCache>();
  // Starts a background save of the spend (the gate retries a failed save at most every 5 s).
  std::function<void()> start_save;
};

struct GateDecision {
  GateResult result;
  TokenReservation reservation;  // held only for an allowed request of the pay-per-token group
};

GateResult group_gate(TokenGate& gate, std::string_view pool, int64_t now);
// The gate for a request about to be sent with `body`; the body is estimated only for the
// pay-per-token group.
GateDecision check_token_gate(TokenGate& gate, std::string_view pool, int64_t now, std::string_view body);

// True when the ids are equal, else whether the second group's gate allows it.
bool same_group_or_gate_allows(std::string_view group, std::string_view other, TokenGate& gate, int64_t now);

// The daily ceiling in cents of `pool` in a "spend.json" document: the first element of
// "ceilings" whose scope is {"kind":"project","pool":pool} and whose "cents" is an integer from 0
// to 4294967295.
std::optional<uint32_t> ceiling_cents_for(const json::Value& document, std::string_view pool);

// A request body's reservation in micro-dollars: "max_tokens" (4096 when absent) at the model's
// output price plus bytes ÷ 4 at its input price; a body that is not JSON counts at the dearest
// prices with the default output.
uint64_t estimate_request_spend(std::string_view body);

}  // namespace lanternwick
