#include "runtime/sessions/handover_offers.h"

#include <algorithm>
#include <system_error>
#include <variant>

#include "base/identifiers.h"
#include "base/unix_time.h"
#include "core/sessions/handover_launch_links.h"
#include "core/sessions/terminal_opener.h"
#include "runtime/sessions/start_admission.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

struct AgentLabel {
  std::string agent = "unknown";
  std::string label;
};

AgentLabel agent_of(const std::optional<Snapshot>& snapshot, const std::string& account) {
  if (account == "opencode") return {"opencode", "OpenCode"};
  if (account == "hermes") return {"hermes", "Hermes Agent"};
  if (!snapshot) return {};
  for (const KimiAccount& k : snapshot->kimi_accounts) {
    if (k.id == account) return {"kimi-code", k.label};
  }
  for (const Account& a : snapshot->accounts) {
    if (a.id == account) return {a.provider == Provider::claude ? "claude-code" : "codex", a.label};
  }
  return {};
}

std::optional<std::string> paid_of(const std::optional<Snapshot>& snapshot, const std::string& account) {
  if (!snapshot) return std::nullopt;
  if (account == "opencode" || account == "hermes") return "openrouter";
  const bool api_key = std::any_of(snapshot->accounts.begin(), snapshot->accounts.end(), [&](const Account& a) {
    return a.id == account && a.kind == AccountKind::api_key;
  });
  return api_key ? std::optional<std::string>("api_key_account") : std::nullopt;
}

// "machine", {"machine": null} or {"group": <text>}; anything else is no key slot.
std::optional<HandoverKey> key_of(const json::Value* slot) {
  if (slot == nullptr) return std::nullopt;
  if (slot->is_string()) return slot->as_string() == "machine" ? std::optional<HandoverKey>(HandoverKey{}) : std::nullopt;
  if (!slot->is_object() || slot->members().size() != 1) return std::nullopt;
  const auto& [key, value] = slot->members().front();
  if (key == "machine" && value.is_null()) return HandoverKey{};
  if (key == "group" && value.is_string()) return HandoverKey{value.as_string()};
  return std::nullopt;
}

// The folder's own bytes: a canonical path that is not text makes the record unwritable rather
// than name another folder.
std::string canonical_or_given(const std::string& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(folder), ec);
  return ec ? folder : canonical.native();
}

// The session opens at once: while the offer stands and the computer has room.
Result<HandoverOffer> open_directly(const HandoverRequest& request, HandoverOffer offer, const Clock& clock,
                                    const platform::EnvLookup& env) {
  const int64_t now = std::max<int64_t>(clock.unix_now_secs(), 0);
  const std::optional<int64_t> until = rfc3339_unix_seconds(offer.offered_until);
  if (!until || *until <= now) return Error{offer_message::kExpired};
  std::optional<DiskFloorDecision> room =
      check_disk_floor(request.data_dir, false, std::nullopt, std::nullopt, std::nullopt, clock);
  if (std::holds_alternative<DiskRefused>(*room) || std::holds_alternative<Refused>(*room)) {
    return Error{offer_message::kAtCapacity};
  }
  const Status opened = open_terminal(offer.script, env);
  // The pending place goes back once the window is asked for, whatever came of it.
  room.reset();
  if (!opened.ok()) return Error{"Offered " + request.workflow + ": " + opened.message()};
  return offer;
}

}  // namespace

Result<HandoverOffer> offer_handover(const HandoverRequest& request, const Clock& clock,
                                     const platform::EnvLookup& env) {
  const json::Value* script = member(request.answer, "script");
  if (script == nullptr || !script->is_string()) return Error{offer_message::kNoScript};
  HandoverOffer offer;
  LW_ASSIGN_OR_RETURN(const std::string uuid, new_uuid_v4());
  std::string digits;
  for (char c : uuid) {
    if (c != '-') digits.push_back(c);
  }
  offer.id = "ho-" + digits.substr(0, 12);
  const AgentLabel agent = agent_of(request.snapshot, request.account);
  offer.workflow = request.workflow;
  offer.agent = agent.agent;
  offer.account_label = agent.label;
  offer.dir = canonical_or_given(request.folder);
  offer.script = script->as_string();
  const json::Value* until = member(request.answer, "offeredUntil");
  offer.offered_until = until != nullptr && until->is_string() ? until->as_string() : std::string();
  offer.created_at = request.created_at;
  offer.paid = paid_of(request.snapshot, request.account);
  offer.account = request.account;
  offer.key = key_of(member(request.answer, "keySlot"));

  const json::Value* launch = member(request.answer, "launch_id");
  const std::optional<std::string> launch_id =
      launch != nullptr && launch->is_string() ? std::optional(launch->as_string()) : request.scoped_launch_id;
  if (launch_id && valid_short_id(*launch_id)) record_handover_launch(request.data_dir, *launch_id, offer.id, clock);

  if (write_handover(request.data_dir, offer).ok()) return offer;
  return open_directly(request, std::move(offer), clock, env);
}

}  // namespace lanternwick
