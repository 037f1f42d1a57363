#include "core/tokens/token_gate.h"

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint16_t kForbidden = 403;
constexpr uint16_t kUnavailable = 503;

GateResult refuse(uint16_t status, const char* message) { return {status, message}; }

}  // namespace

GateResult group_gate(TokenGate& gate, std::string_view pool, int64_t now) {
  auto snapshot = read_store(*gate.store);
  if (!snapshot.ok()) return refuse(kUnavailable, gate_message::kStoreUnreadable);
  const Project* group = nullptr;
  for (const Project& project : (*snapshot)->projects) {
    if (project.pool == pool) {
      group = &project;
      break;
    }
  }
  if (group == nullptr) return {};
  if (group->off) return refuse(kForbidden, gate_message::kSwitchedOff);
  if (!group->tokens) return {};

  auto document = gate.ceilings->document((gate.data_folder / kCeilingsFileName).string());
  if (document == nullptr) return refuse(kForbidden, gate_message::kNoCeiling);
  const std::optional<uint32_t> ceiling = ceiling_cents_for(*document, pool);
  if (!ceiling) return refuse(kForbidden, gate_message::kNoCeiling);

  TokenSpendState& spend = *gate.spend;
  switch (spend.health(now, [&] {
    if (gate.start_save) gate.start_save();
  })) {
    case TokenSpendState::Health::read_failed:
      return refuse(kForbidden, gate_message::kSpendUnreadable);
    case TokenSpendState::Health::save_failed:
      return refuse(kForbidden, gate_message::kSpendUnsaved);
    case TokenSpendState::Health::ok:
      break;
  }
  const uint64_t ceiling_micros = uint64_t{*ceiling} * 10'000;
  const uint64_t spent = spend.day_spend(pool, now);
  if (spent >= ceiling_micros) {
    spend.note_ceiling_reached(pool, now, *ceiling, spent);
    return refuse(kForbidden, gate_message::kCeilingReached);
  }
  return {};
}

std::shared_ptr<const json::Value> CeilingCache::document(const std::string& path) {
  auto status = platform::file_status(path);
  if (!status.ok() || status->modified_out_of_range()) return nullptr;
  MutexLock lock(mutex_);
  if (entry_ && entry_->path == path && entry_->modified_ns == status->modified_ns && entry_->size == status->size &&
      entry_->serial == status->inode) {
    return entry_->document;
  }
  entry_.reset();
  auto bytes = read_private_file(path, kCeilingsReadLimit);
  if (!bytes.ok()) return nullptr;
  auto parsed = json::read_strict(*bytes);
  if (!parsed.ok()) return nullptr;
  auto document = std::make_shared<const json::Value>(std::move(*parsed));
  entry_ = Entry{path, status->modified_ns, status->size, status->inode, document};
  return document;
}

std::optional<uint32_t> ceiling_cents_for(const json::Value& document, std::string_view pool) {
  if (!document.is_object()) return std::nullopt;
  const json::Value* ceilings = document.find("ceilings");
  if (ceilings == nullptr || !ceilings->is_array()) return std::nullopt;
  for (const json::Value& element : ceilings->items()) {
    if (!element.is_object()) continue;
    const json::Value* scope = element.find("scope");
    if (scope == nullptr || !scope->is_object()) continue;
    const json::Value* kind = scope->find("kind");
    const json::Value* scope_pool = scope->find("pool");
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "project") continue;
    if (scope_pool == nullptr || !scope_pool->is_string() || scope_pool->as_string() != pool) continue;
    const json::Value* cents = element.find("cents");
    uint64_t value = 0;
    if (cents == nullptr || !cents->get_u64(value) || value > 0xFFFF'FFFFu) continue;
    return static_cast<uint32_t>(value);
  }
  return std::nullopt;
}

bool same_group_or_gate_allows(std::string_view group, std::string_view other, TokenGate& gate, int64_t now) {
  return group == other || group_gate(gate, other, now).allows();
}

}  // namespace lanternwick
