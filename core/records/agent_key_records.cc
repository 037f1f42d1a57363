#include "core/records/agent_key_records.h"

#include "core/records/record_reader.h"
#include "core/records/record_writer.h"

namespace lanternwick {
namespace {

using records::assign;
using records::RecordField;
using records::RecordShape;
using records::UnknownKeys;

constexpr RecordField kAgentKeyFields[] = {
    {"service", true}, {"id", true}, {"saved_at", true}, {"pool", false}, {"model", false},
};
constexpr RecordShape kAgentKeyShape{.name = "AgentKey", .fields = kAgentKeyFields};

constexpr RecordField kKimiAccountFields[] = {
    {"id", true},        {"label", true}, {"region", true}, {"added_at", true},
    {"nickname", false}, {"tier", false}, {"moved", false},
};
constexpr RecordShape kKimiAccountShape{.name = "KimiAccount", .fields = kKimiAccountFields};

constexpr RecordField kKimiMovedFields[] = {
    {"to", true}, {"remote_id", false}, {"program", false}, {"data_dir", false}, {"at", true},
};
constexpr RecordShape kKimiMovedShape{.name = "KimiMoved", .fields = kKimiMovedFields};

constexpr RecordField kAgentKeyCopyFields[] = {
    {"service", true}, {"value", true}, {"model", false}, {"pool", false},
};
constexpr RecordShape kAgentKeyCopyShape{
    .name = "AgentKeyCopy", .fields = kAgentKeyCopyFields, .unknown = UnknownKeys::skip};

Result<AgentKey> read_agent_key(const json::Value& value) {
  AgentKey key;
  LW_RETURN_IF_ERROR(records::read_record(value, kAgentKeyShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, key.service);
      case 1: return records::read_text(v, key.id);
      case 2: return records::read_i64(v, key.saved_at);
      case 3: return records::read_optional_text(v, key.pool);
      default: return records::read_optional_text(v, key.model);
    }
  }));
  return key;
}

Result<KimiMoved> read_kimi_moved_record(const json::Value& value) {
  KimiMoved moved;
  LW_RETURN_IF_ERROR(records::read_record(value, kKimiMovedShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, moved.to);
      case 1: return records::read_optional_text(v, moved.remote_id);
      case 2: return records::read_optional_text(v, moved.program);
      case 3: return records::read_optional_text(v, moved.data_dir);
      default: return records::read_i64(v, moved.at);
    }
  }));
  return moved;
}

Result<KimiAccount> read_kimi_account(const json::Value& value) {
  KimiAccount account;
  LW_RETURN_IF_ERROR(
      records::read_record(value, kKimiAccountShape, [&](size_t field, const json::Value& v) -> Status {
        switch (field) {
          case 0: return records::read_text(v, account.id);
          case 1: return records::read_text(v, account.label);
          case 2: return records::read_text(v, account.region);
          case 3: return records::read_i64(v, account.added_at);
          case 4: return records::read_optional_text(v, account.nickname);
          case 5: return records::read_optional_text(v, account.tier);
          default: return assign(read_kimi_moved(v), account.moved);
        }
      }));
  return account;
}

Result<AgentKeyCopy> read_agent_key_copy(const json::Value& value) {
  AgentKeyCopy copy;
  LW_RETURN_IF_ERROR(
      records::read_record(value, kAgentKeyCopyShape, [&](size_t field, const json::Value& v) -> Status {
        switch (field) {
          case 0: return records::read_text(v, copy.service);
          case 1: return records::read_text(v, copy.value);
          case 2: return records::read_optional_text(v, copy.model);
          default: return records::read_optional_text(v, copy.pool);
        }
      }));
  return copy;
}

void write_kimi_moved(json::Writer& w, const KimiMoved& moved) {
  w.begin_object();
  w.key("to").string(moved.to);
  records::write_text_if_present(w, "remote_id", moved.remote_id);
  records::write_text_if_present(w, "program", moved.program);
  records::write_text_if_present(w, "data_dir", moved.data_dir);
  w.key("at").integer(moved.at);
  w.end_object();
}

}  // namespace

Result<std::vector<AgentKey>> read_agent_keys(const json::Value& value) {
  std::vector<AgentKey> keys;
  LW_RETURN_IF_ERROR(records::read_list(value, keys, read_agent_key));
  return keys;
}

Result<std::vector<KimiAccount>> read_kimi_accounts(const json::Value& value) {
  std::vector<KimiAccount> accounts;
  LW_RETURN_IF_ERROR(records::read_list(value, accounts, read_kimi_account));
  return accounts;
}

Result<std::optional<KimiMoved>> read_kimi_moved(const json::Value& value) {
  std::optional<KimiMoved> moved;
  LW_RETURN_IF_ERROR(records::read_optional(value, moved, read_kimi_moved_record));
  return moved;
}

Result<std::vector<AgentKeyCopy>> read_agent_key_copies(const json::Value& value) {
  std::vector<AgentKeyCopy> copies;
  LW_RETURN_IF_ERROR(records::read_list(value, copies, read_agent_key_copy));
  return copies;
}

void write_snapshot_agent_keys(json::Writer& w, const std::vector<AgentKey>& keys) {
  w.key("agent_keys").begin_array();
  for (const AgentKey& key : keys) {
    w.begin_object();
    w.key("service").string(key.service);
    w.key("id").string(key.id);
    w.key("saved_at").integer(key.saved_at);
    records::write_text_if_present(w, "pool", key.pool);
    records::write_text_if_present(w, "model", key.model);
    w.end_object();
  }
  w.end_array();
}

void write_snapshot_kimi_accounts(json::Writer& w, const std::vector<KimiAccount>& accounts) {
  w.key("kimi_accounts").begin_array();
  for (const KimiAccount& account : accounts) {
    w.begin_object();
    w.key("id").string(account.id);
    w.key("label").string(account.label);
    w.key("region").string(account.region);
    w.key("added_at").integer(account.added_at);
    records::write_text_if_present(w, "nickname", account.nickname);
    records::write_text_if_present(w, "tier", account.tier);
    if (account.moved) {
      w.key("moved");
      write_kimi_moved(w, *account.moved);
    }
    w.end_object();
  }
  w.end_array();
}

void write_agent_key_copies(json::Writer& w, const std::vector<AgentKeyCopy>& copies) {
  w.key("agent_keys").begin_array();
  for (const AgentKeyCopy& copy : copies) {
    w.begin_object();
    w.key("service").string(copy.service);
    w.key("value").string(copy.value);
    w.key("model");
    records::write_text_or_null(w, copy.model);
    records::write_text_if_present(w, "pool", copy.pool);
    w.end_object();
  }
  w.end_array();
}

}  // namespace lanternwick
