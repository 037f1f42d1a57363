// The group gate: whether a group may be served at all before the proxy chooses an account. A
// switched-off group serves nothing. The pay-per-token group (the stored group with `tokens`)
// serves only while "spend.json" sets it a daily ceiling and its recorded spend of the UTC day
// is below that ceiling.
//
//   GateResult verdict = group_gate(*state.token_gate, pool, now);
//   if (!verdict.allows()) return proxy_error_answer(verdict.status, verdict.message);
//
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

GateResult group_gate(TokenGate& gate, std::string_view pool, int64_t now);

// True when the ids are equal, else whether the second group's gate allows it.
bool same_group_or_gate_allows(std::string_view group, std::string_view other, TokenGate& gate, int64_t now);

// The daily ceiling in cents of `pool` in a "spend.json" document: the first element of
// "ceilings" whose scope is {"kind":"project","pool":pool} and whose "cents" is an integer from 0
// to 4294967295.
std::optional<uint32_t> ceiling_cents_for(const json::Value& document, std::string_view pool);

}  // namespace lanternwick
