// The words and argument records that operations carry: the word enumerations (provider, account
// kind, who asks for a change...), the operator's word `Decision`, who launched a launch
// (`LaunchedBy`), the feed's `Layers` and machine-feed `Change`, a dispatch's `StartWait`, the
// key-vault `AddRequest`, and the tagged `Session`, `Target` and key slot. Plain value types with
// value equality; safe to copy and move between threads. Their JSON forms live in
// operation_codec.cc and are reached through the operation reader and writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/account_records.h"
#include "base/json/json_value.h"

namespace lanternwick::op {

using StringList = std::vector<std::string>;

// Word enumerations, each in the declaration order of its words (see `word_of`). The provider
// and the account kind are the store's own.
using Provider = ::lanternwick::Provider;
using AccountKind = ::lanternwick::AccountKind;
enum class AgentVia : uint8_t { proxy, openrouter, anthropic };
enum class CeilingAnswer : uint8_t { keep, double_ };
enum class Requester : uint8_t { window, cli, mcp, operator_ };
enum class DispatchPermissions : uint8_t { ask, all };
enum class DispatchReason : uint8_t { request, inbox, resume };
enum class LaunchEventKind : uint8_t { start, turn, limit };
enum class AppAction : uint8_t { updates, check_for_updates, restart_to_update, login_item };
enum class LaunchSurface : uint8_t { window, cli, mcp, fallback, recovery, dashboards, orvane };

// The word of an enumeration value as it stands in JSON ("claude", "operator", "double"...).
std::string_view word_of(Provider value);
std::string_view word_of(AccountKind value);
std::string_view word_of(AgentVia value);
std::string_view word_of(CeilingAnswer value);
std::string_view word_of(Requester value);
std::string_view word_of(DispatchPermissions value);
std::string_view word_of(DispatchReason value);
std::string_view word_of(LaunchEventKind value);
std::string_view word_of(AppAction value);
std::string_view word_of(LaunchSurface value);

// The records whose fields follow one table each. The columns of a field row: key, C++ type,
// codec, presence when read, omission when written, initial value (the default of a defaulted
// field). Presence and omission words are those of the operation table (operation_variants.h).
#define LW_OPERATION_RECORDS(RECORD, F)                                                             \
  RECORD(Decision, "struct Decision", strict,                                                       \
    F(by, std::string, Text, required, always, {})                                                  \
    F(instruction, std::string, Text, required, always, {})                                         \
    F(at, std::string, Text, required, always, {})                                                  \
    F(source, std::string, Text, required, always, {}))                                             \
  RECORD(ModelStep, "struct ModelStep", lenient,                                                    \
    F(step_id, std::string, Text, required, always, {})                                             \
    F(return_model, std::optional<std::string>, Text, optional, if_set, {}))                        \
  RECORD(LaunchedBy, "struct LaunchedBy", lenient,                                                  \
    F(surface, LaunchSurface, Word<LaunchSurface>, required, always, {})                            \
    F(caller_launch_id, std::optional<std::string>, Text, optional, if_set, {})                     \
    F(caller_project, std::optional<std::string>, Text, optional, if_set, {})                       \
    F(caller_program, std::optional<std::string>, Text, optional, if_set, {})                       \
    F(by, std::optional<std::string>, Text, optional, if_set, {})                                   \
    F(parent, std::optional<std::string>, Text, optional, if_set, {})                               \
    F(caller_folder, std::optional<std::string>, PathText, optional, if_set, {})                    \
    F(model, std::optional<std::string>, Text, optional, if_set, {})                                \
    F(step, std::optional<ModelStep>, Rec<ModelStep>, optional, if_set, {})                         \
    F(lane, std::optional<std::string>, Text, optional, if_set, {}))                                \
  RECORD(Layers, "struct Layers", lenient,                                                          \
    F(track_add, StringList, TextList, defaulted, if_any, {})                                       \
    F(track_remove, StringList, TextList, defaulted, if_any, {})                                    \
    F(never_move_add, StringList, TextList, defaulted, if_any, {})                                  \
    F(never_move_remove, StringList, TextList, defaulted, if_any, {})                               \
    F(personal_serves_add, StringList, TextList, defaulted, if_any, {})                             \
    F(personal_serves_remove, StringList, TextList, defaulted, if_any, {})                          \
    F(runway_minutes, std::optional<uint32_t>, U32, optional, if_set, {}))                          \
  RECORD(Change, "struct Change", lenient,                                                          \
    F(on, std::optional<bool>, Bool, optional, always, {})                                          \
    F(machine_add, StringList, TextList, defaulted, always, {})                                     \
    F(machine_remove, StringList, TextList, defaulted, always, {})                                  \
    F(never_add, StringList, TextList, defaulted, always, {})                                       \
    F(never_remove, StringList, TextList, defaulted, always, {})                                    \
    F(priority, std::optional<StringList>, TextList, optional, always, {})                          \
    F(organizations, TextMap, TextMapCodec, defaulted, always, {})                                  \
    F(lease_hours, std::optional<uint32_t>, U32, optional, always, {})                              \
    F(borrower_add, StringList, TextList, defaulted, always, {})                                    \
    F(borrower_remove, StringList, TextList, defaulted, always, {}))                                \
  RECORD(StartWait, "struct StartWait", strict,                                                     \
    F(queue, bool, Bool, defaulted, if_true, {})                                                    \
    F(priority, std::optional<uint8_t>, U8, optional, if_set, {})                                   \
    F(minutes, std::optional<int64_t>, I64, optional, if_set, {})                                   \
    F(ticket, std::optional<std::string>, Text, optional, if_set, {}))                              \
  RECORD(AddRequest, "struct AddRequest", strict,                                                   \
    F(slot, std::string, Text, required, always, {})                                                \
    F(to, std::optional<std::string>, Text, optional, always, {})                                   \
    F(as, std::optional<std::string>, Text, optional, always, {})                                   \
    F(pool, std::optional<std::string>, Text, optional, always, {})                                 \
    F(model, std::optional<std::string>, Text, optional, always, {})                                \
    F(replace, bool, Bool, defaulted, always, {}))                                                  \
  RECORD(ManagedSession, "struct variant Session::Managed", strict,                                 \
    F(provider, Provider, Word<Provider>, required, always, {})                                     \
    F(pool, std::string, Text, required, always, {}))                                               \
  RECORD(IsolatedSession, "struct variant Session::Isolated", strict,                               \
    F(provider, Provider, Word<Provider>, required, always, {})                                      \
    F(account_id, std::string, Text, required, always, {}))                                         \
  RECORD(NativeSession, "struct variant Session::Native", strict,                                   \
    F(provider, std::optional<Provider>, Word<Provider>, keep, always, {}))                         \
  RECORD(AccountTarget, "struct variant Target::Account", strict,                                   \
    F(account_id, std::string, Text, required, always, {}))                                         \
  RECORD(AnthropicTarget, "struct variant Target::Anthropic", strict,                               \
    F(name, std::string, Text, required, always, {}))                                               \
  RECORD(OpenrouterTarget, "struct variant Target::Openrouter", strict,                             \
    F(pool, std::optional<std::string>, Text, optional, always, {}))

// A map of texts held in ascending byte order of its keys (the machine feed's organizations).
using TextMap = std::map<std::string, std::string>;

#define LW_RECORD_MEMBER_(key, type, codec, presence, omit, init) type key = type init;
#define LW_RECORD_STRUCT_(Name, type_text, unknown, FIELDS) \
  struct Name {                                             \
    FIELDS                                                  \
    friend bool operator==(const Name&, const Name&) = default; \
  };
LW_OPERATION_RECORDS(LW_RECORD_STRUCT_, LW_RECORD_MEMBER_)
#undef LW_RECORD_STRUCT_
#undef LW_RECORD_MEMBER_

// The session that `apply_project` applies a folder's rule to, tagged by "mode".
struct Session {
  std::variant<ManagedSession, IsolatedSession, NativeSession> mode;
  friend bool operator==(const Session&, const Session&) = default;
};

// One place that a key taken from the key-vault tool went, tagged by "kind".
struct Target {
  std::variant<AccountTarget, AnthropicTarget, OpenrouterTarget> kind;
  friend bool operator==(const Target&, const Target&) = default;
};

// Where a stored agent key is kept: the machine's own slot, or the slot of a named group.
struct KeySlot {
  std::optional<std::string> group;  // none: the machine's slot
  friend bool operator==(const KeySlot&, const KeySlot&) = default;
};

}  // namespace lanternwick::op
