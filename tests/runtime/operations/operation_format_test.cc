// The operation format as a whole: every variant written and read back in both forms, the array
// form's least length, the omission marks and the isolation exemption, checked against tables
// transcribed from the format's own tables.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/operations/operation_codec.h"
#include "runtime/operations/operation_json.h"

namespace lanternwick {
namespace {

using opjson::FieldSpec;
using opjson::Presence;
using opjson::Table;
using opjson::variant_codec;

// The least number of field elements of each variant's array form, by declaration index.
constexpr size_t kLeast[op::kVariantCount] = {
    0, 0, 0, 3, 1, 1, 1, 0, 5, 7, 2, 3, 2, 4, 3, 0, 0, 0, 1, 1, 3,
    1, 1, 3, 2, 2, 4, 6, 1, 2, 1, 3, 3, 2, 0, 1, 1, 0, 1, 1, 1, 0,
    0, 0, 0, 1, 1, 1, 0, 2, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
    2, 1, 1, 2, 0, 2, 1, 2, 1, 1, 0, 1, 5, 2, 1, 0, 0, 2, 1, 2, 2,
    0, 4, 1, 2, 1, 1, 0, 1, 0, 0, 1, 1, 1, 2, 1, 0, 0, 0, 0, 0, 0,
    1, 3, 3, 0, 0, 2, 2, 1, 0, 0, 1, 0, 0, 2, 0, 2, 1, 2, 1, 1, 1,
    0, 4, 2, 2, 3, 1, 0, 1, 1, 1, 0, 2, 0, 0, 0, 2, 1, 1, 0, 0, 0,
    0, 0, 0, 0, 2, 0, 1, 0, 0, 1, 2, 0, 3, 3, 3, 0, 0, 1, 2, 2, 1,
    1, 0, 1, 2, 3, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 0, 0, 1,
};

// The variants that the hidden-name check skips.
const std::set<size_t> kExempt = {9,   10,  11,  12,  13,  14,  23,  24,  25,  26,  27,  28,
                                  29,  30,  31,  35,  36,  39,  40,  45,  46,  47,  49,  68,
                                  69,  80,  83,  113, 115, 125, 127, 128, 129, 130, 131, 133,
                                  137, 138, 139, 161, 168, 172, 181, 184, 185};

// The fields of every struct variant in written order, each with its omission mark:
// ? left out when none, ! left out when false, * left out when empty, no mark always written.
const std::map<std::string, std::string> kWrittenFields = {
    {"capture_current", "provider label pool"},
    {"import_claude_swap", "pool"},
    {"activate_native", "id force!"},
    {"set_policy", "policy"},
    {"add", "label provider kind pool secret"},
    {"add_delegated", "label provider pool secret sender_key from lease_hours served"},
    {"surrender_delegated", "id sender_key undo served"},
    {"lease_delegated", "id sender_key hours served"},
    {"remove_delegated", "id sender_key served"},
    {"lend_account", "sender_key provider organization lease_hours served"},
    {"lend_return", "id sender_key secret served"},
    {"own_sign_in", "on"},
    {"usage_mode", "mode"},
    {"watchdog", "on run"},
    {"update", "id label? enabled? elsewhere? location? force!"},
    {"remove", "id"},
    {"select", "provider pool id force!"},
    {"assign", "id to? force!"},
    {"usage", "id"},
    {"launch", "id mode working_directory in_place args headless! as_holder?"},
    {"launch_account", "provider working_directory"},
    {"start_overflow", "provider working_directory"},
    {"continue", "workflow_id id mode working_directory in_place"},
    {"dispatch", "working_directory workflow_id handoff_id reason permissions timeout_minutes request_id? dispatch_id? target? remote? remote_data_dir? candidates* mcp_profile? queue_on_busy! wait?"},
    {"dispatch_stop", "launch_id if_gone! target?"},
    {"session_ended", "launch_id exit_code reason"},
    {"dispatch_status", "launch_id"},
    {"continue_to_console", "workflow_id id working_directory"},
    {"begin_login", "provider label pool headless"},
    {"hand_over", "id to decision"},
    {"seats", "limit"},
    {"remote_status", "target program remote_data_dir"},
    {"settings_sync", "target groups apply program remote_data_dir"},
    {"targets", "probe"},
    {"remote_check", "target program remote_data_dir"},
    {"surrender_account", "id undo"},
    {"recall_account", "id from pool remote_id program remote_data_dir decision"},
    {"machines", "live"},
    {"session_attach", "launch_id target"},
    {"session_terminal", "folder target"},
    {"session_continue", "session_id in_place! hosted!"},
    {"sessions_restart_plan", "caller_pid"},
    {"sessions_restart_apply", "digest reason caller_pid"},
    {"sessions_restart_status", "wave"},
    {"sessions_restart_cancel", "wave"},
    {"session_end", "launch_id target"},
    {"capacity", "cap clear board board_default by reason group? group_cap? group_clear! enforce?"},
    {"duty", "on stuck_minutes waiting_minutes idle_minutes max_age_hours run dry_run"},
    {"parking", "on idle_minutes protect_folders run dry_run wake wake_folder"},
    {"boot_resume", "on"},
    {"session_close_copy", "session_id pid"},
    {"machines_adopt", "apply"},
    {"machine_place", "id on"},
    {"machine_forget", "machine"},
    {"machine_prove", "nonce"},
    {"machine_trust", "machine key"},
    {"send_account", "id to pool program remote_data_dir decision delegate! lease_hours?"},
    {"receive_handover", "record signer apply headless"},
    {"submit_login_code", "login_id code"},
    {"finish_login", "login_id"},
    {"login_status", "login_id"},
    {"cancel_login", "login_id"},
    {"set_project_rule", "path account_id target enabled expires_at"},
    {"remove_project_rule", "path provider"},
    {"resolve_project", "path"},
    {"provenance", "provider pool launch_id"},
    {"sessions", "all"},
    {"launched", "by inner"},
    {"revealed", "inner"},
    {"on_operators_word", "decision inner"},
    {"launch_event", "launch_id event provider_session_id transcript source?"},
    {"launches", "launch_id limit? before? launch_ids?"},
    {"save_project", "pool name folders account_ids base_folders organization organizations move_accounts"},
    {"remove_project", "pool by"},
    {"group_switch", "pool on"},
    {"rotate_pool_capability", "pool"},
    {"project_edit", "pool name add_accounts remove_accounts add_folders remove_folders organization organizations move_accounts"},
    {"codex_route", "enabled"},
    {"app", "action enabled"},
    {"analytics", "enabled"},
    {"organization_add", "name domains"},
    {"organization_edit", "id name domains"},
    {"organization_remove", "id"},
    {"organization_isolate", "id isolated"},
    {"organization_assign", "account choice organizations also* team"},
    {"github_repositories", "owner"},
    {"github_clone", "owner name into"},
    {"inbox_set", "origin client_id secret"},
    {"inbox_status", "check"},
    {"move_account", "id pool"},
    {"move_root", "folder pool from also"},
    {"repository_map", "under"},
    {"settings_export", "sign groups"},
    {"settings_import", "bundle under apply clone signer"},
    {"statistics", "days session? launch_id?"},
    {"agent_connect", "agent pool"},
    {"agent_key", "pool?"},
    {"agent_key_set", "service key model pool by"},
    {"agent_key_status", "service credit pool"},
    {"agent_key_model", "service model pool"},
    {"agent_key_remove", "service pool by"},
    {"agent_keys", "service"},
    {"agent_key_value", "service folder slot?"},
    {"recovery_register", "event session account directory"},
    {"recovery_claim", "event account"},
    {"recovery_finish", "event resumed"},
    {"recovery_hook", "session directory billing"},
    {"recovery_continued", "session"},
    {"project_suggest", "folder"},
    {"project_suggestion_accept", "folder"},
    {"project_suggestion_dismiss", "folder"},
    {"route_scan", "root depth"},
    {"route_migrate", "folders all under dry_run"},
    {"route_pin", "folders all"},
    {"agent_enable", "agent enabled"},
    {"agent_default", "agent"},
    {"agent_permissions", "mode"},
    {"balance", "groups_add groups_remove all_new backup_add backup_remove"},
    {"feed", "pool on priority ready lookahead_minutes critical_add critical_remove grace_minutes layers? machine_feed?"},
    {"continuity", "request?"},
    {"project_sources", "pool sources"},
    {"handover_take", "id ask!"},
    {"handover_setting", "on"},
    {"chains", "workflow pool folder"},
    {"set_chain", "scope executors preset"},
    {"set_subscriptions_only", "pool on"},
    {"set_ceiling", "scope usd by"},
    {"answer_ceiling", "id answer by"},
    {"launch_agent", "agent pool working_directory via model key effort"},
    {"launch_keys", "agent folder"},
    {"anthropic_key_set", "name key model"},
    {"anthropic_key_model", "name model"},
    {"anthropic_key_remove", "name"},
    {"anthropic_key_value", "name"},
    {"brindlepost_key_plan", "request"},
    {"brindlepost_key_record", "slot targets"},
    {"apply_project", "path session global"},
    {"hermes_set_model", "provider model"},
    {"kimi_login_begin", "label region"},
    {"kimi_login_status", "id"},
    {"kimi_login_finish", "id"},
    {"kimi_login_cancel", "id"},
    {"kimi_sign_in_again", "id"},
    {"kimi_launch", "id working_directory"},
    {"kimi_rename", "id label"},
    {"kimi_remove", "id"},
    {"kimi_receive", "secret"},
    {"kimi_surrender", "id undo"},
    {"restore_backup", "file"},
};

// A JSON value for a field of the given codec. `alternative` picks among the forms a codec has
// (the scope kinds, session kinds, key slots, empty records).
std::string sample(std::string_view codec, int alternative) {
  static const std::map<std::string_view, std::string> words = {
      {"Word<Provider>", R"("codex")"},
      {"Word<AccountKind>", R"({"setup_token":null})"},
      {"Word<DispatchReason>", R"("resume")"},
      {"Word<DispatchPermissions>", R"({"all":{}})"},
      {"Word<LaunchEventKind>", R"("limit")"},
      {"Word<AppAction>", R"("login_item")"},
      {"Word<Requester>", R"("operator")"},
      {"Word<CeilingAnswer>", R"("double")"},
      {"Word<AgentVia>", R"("anthropic")"},
  };
  if (auto it = words.find(codec); it != words.end()) return it->second;
  if (codec == "Text") return R"("q\"b\\s\n\u0001 é /")";
  if (codec == "PathText") return R"("/Users/ана/work dir")";
  if (codec == "Bool") return "true";
  if (codec == "U8") return "200";
  if (codec == "U32") return "4294967295";
  if (codec == "U64") return "18446744073709551615";
  if (codec == "I32") return "-2147483648";
  if (codec == "I64") return "-9223372036854775808";
  if (codec == "F64") return alternative == 0 ? "12.5" : "12";
  if (codec == "TextList") return R"(["a","b"])";
  if (codec == "PathList") return R"(["/a","/b c"])";
  if (codec == "AnyJson" || codec == "AnyJsonKeepingRepeats") return R"({"b":[1,-2,3.5,true,null,"s"],"a":{"y":"z","x":{}}})";
  if (codec == "Rec<Decision>") {
    return R"({"by":"operator","instruction":"raise","at":"2026-12-17T09:00:00Z","source":"chat"})";
  }
  if (codec == "Rec<LaunchedBy>") {
    return R"({"surface":"orvane","caller_launch_id":"l1","caller_project":"p","caller_program":"g",)"
           R"("by":"me","parent":"l0","caller_folder":"/w","model":"m",)"
           R"("step":{"step_id":"s1","return_model":"m0"},"lane":"fast"})";
  }
  if (codec == "Rec<Layers>") {
    if (alternative == 1) return "{}";
    return R"({"track_add":["a"],"track_remove":["b"],"never_move_add":["c"],)"
           R"("never_move_remove":["d"],"personal_serves_add":["e"],"personal_serves_remove":["f"],)"
           R"("runway_minutes":90})";
  }
  if (codec == "Rec<Change>") {
    if (alternative == 1) return "{}";
    return R"({"on":false,"machine_add":["a"],"machine_remove":["b"],"never_add":["c"],)"
           R"("never_remove":["d"],"priority":[],"organizations":{"b":"2","a":"1"},)"
           R"("lease_hours":48,"borrower_add":["e"],"borrower_remove":["f"]})";
  }
  if (codec == "Rec<StartWait>") {
    if (alternative == 1) return "{}";
    return R"({"queue":true,"priority":3,"minutes":-5,"ticket":"t1"})";
  }
  if (codec == "Rec<AddRequest>") {
    return R"({"slot":"p/e/K","to":"both","as":"n","pool":"g","model":"m","replace":true})";
  }
  if (codec == "SessionCodec") {
    if (alternative == 0) return R"({"mode":"managed","provider":"claude","pool":"g"})";
    if (alternative == 1) return R"({"mode":"isolated","provider":"codex","account_id":"a1"})";
    return R"({"mode":"native","provider":"codex"})";
  }
  if (codec == "TargetList") {
    return R"([{"kind":"account","account_id":"a"},{"kind":"anthropic","name":"n"},)"
           R"({"kind":"openrouter","pool":"g"},{"kind":"openrouter"}])";
  }
  if (codec == "KeySlotCodec") return alternative == 0 ? R"("machine")" : R"({"group":"team"})";
  if (codec == "InnerOperation") {
    // Two wrapper levels around a filled variant.
    return R"({"operation":"revealed","inner":{"operation":"on_operators_word",)"
           R"("decision":{"by":"operator","instruction":"i","at":"a","source":"s"},)"
           R"("inner":{"operation":"set_ceiling","scope":{"kind":"workflow","id":"w"},"usd":7.25,)"
           R"("by":"cli"}}})";
  }
  if (codec == "RotationPolicyCodec") {
    return R"({"provider":"codex","pool":"g","target":"t","enabled":true,"threshold_percent":80.5,)"
           R"("hysteresis_percent":5,"cooldown_seconds":600,"max_age_seconds":-1,)"
           R"("last_switched_at":1700000000})";
  }
  if (codec == "ChainScopeCodec") {
    if (alternative == 0) return R"({"kind":"machine"})";
    if (alternative == 1) return R"({"pool":"g","kind":"project"})";
    return R"({"kind":"workflow","id":"w"})";
  }
  if (codec == "ExecutorList") return R"([{"agent":"a","account_id":"x","key":"k"},{"agent":"b"}])";
  ADD_FAILURE() << "no sample for codec " << codec;
  return "null";
}

const Table* table_of_variant(size_t index) {
  const auto& codec = variant_codec(index);
  return codec.table ? codec.table() : nullptr;
}

bool must_be_given(Presence p) { return p == Presence::required || p == Presence::nullable; }

// The object form with every field set (`filled`), or with only the fields that must be given.
std::string object_text(size_t index, int alternative, bool filled) {
  std::string text = R"({"operation":")" + std::string(op::variant_facts(index).wire_name) + "\"";
  if (const Table* table = table_of_variant(index)) {
    for (const FieldSpec& f : table->fields) {
      if (!filled && !must_be_given(f.presence)) continue;
      text += ",\"" + std::string(f.key) + "\":" + sample(f.codec, alternative);
    }
  }
  return text + "}";
}

std::string array_text(size_t index, int alternative) {
  std::string text = "[\"" + std::string(op::variant_facts(index).wire_name) + "\"";
  if (const Table* table = table_of_variant(index)) {
    for (const FieldSpec& f : table->fields) text += "," + sample(f.codec, alternative);
  }
  return text + "]";
}

Operation read_ok(const std::string& text) {
  auto read = parse_operation(text);
  EXPECT_TRUE(read.ok()) << text << "\n" << (read.ok() ? "" : read.message());
  return read.ok() ? std::move(read).value() : Operation();
}

std::string write_ok(const Operation& operation) {
  auto text = operation_to_json(operation);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.message());
  return text.ok() ? *text : "";
}

// Written text T reads back to an equal operation and writes again to T byte for byte.
void expect_round_trip(const Operation& operation, const std::string& source) {
  std::string text = write_ok(operation);
  Operation again = read_ok(text);
  EXPECT_TRUE(again == operation) << source << "\nwrote " << text;
  EXPECT_EQ(write_ok(again), text) << source;
}

TEST(OperationFormat, EveryVariantRoundTripsFilledAndBare) {
  for (size_t i = 0; i < op::kVariantCount; ++i) {
    SCOPED_TRACE(op::variant_facts(i).wire_name);
    for (int alternative = 0; alternative < 3; ++alternative) {
      std::string source = object_text(i, alternative, true);
      Operation filled = read_ok(source);
      ASSERT_EQ(filled.index(), i);
      expect_round_trip(filled, source);
      // The array form of the same value reads equal.
      EXPECT_TRUE(read_ok(array_text(i, alternative)) == filled) << array_text(i, alternative);
    }
    std::string bare_source = object_text(i, 0, false);
    Operation bare = read_ok(bare_source);
    expect_round_trip(bare, bare_source);
  }
}

TEST(OperationFormat, FilledValuesWriteEveryFieldAndBareValuesFollowTheOmissionMarks) {
  size_t struct_variants = 0;
  for (size_t i = 0; i < op::kVariantCount; ++i) {
    std::string wire(op::variant_facts(i).wire_name);
    SCOPED_TRACE(wire);
    auto marks = kWrittenFields.find(wire);
    if (marks == kWrittenFields.end()) {
      EXPECT_EQ(op::variant_facts(i).field_count, 0u);
      EXPECT_EQ(write_ok(read_ok(object_text(i, 0, true))), R"({"operation":")" + wire + "\"}");
      continue;
    }
    ++struct_variants;
    json::Value filled = *json::read_strict(write_ok(read_ok(object_text(i, 0, true))));
    json::Value bare = *json::read_strict(write_ok(read_ok(object_text(i, 0, false))));
    std::vector<std::string> keys;
    for (size_t start = 0; start < marks->second.size();) {
      size_t end = marks->second.find(' ', start);
      if (end == std::string::npos) end = marks->second.size();
      keys.push_back(marks->second.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(filled.members().size(), keys.size() + 1);
    for (size_t k = 0; k < keys.size(); ++k) {
      std::string key = keys[k];
      char mark = key.back();
      bool omitted_when_bare = mark == '?' || mark == '!' || mark == '*';
      if (omitted_when_bare) key.pop_back();
      EXPECT_EQ(filled.members()[k + 1].key, key);
      const Table* table = table_of_variant(i);
      bool given_when_bare = must_be_given(table->fields[k].presence);
      if (!given_when_bare) { EXPECT_EQ(bare.count(key), omitted_when_bare ? 0u : 1u) << key; }
    }
  }
  EXPECT_EQ(struct_variants, 149u);
}

TEST(OperationFormat, ArrayFormOfLeastElementsReadsWithDefaultsAndOneFewerIsRefused) {
  for (size_t i = 0; i < op::kVariantCount; ++i) {
    const auto& facts = op::variant_facts(i);
    SCOPED_TRACE(facts.wire_name);
    EXPECT_EQ(facts.least, kLeast[i]);
    Operation bare = read_ok(object_text(i, 0, false));
    const Table* table = table_of_variant(i);
    std::vector<std::string> elements;
    for (size_t k = 0; k < facts.least; ++k) {
      const FieldSpec& f = table->fields[k];
      std::string element;
      if (must_be_given(f.presence)) {
        element = sample(f.codec, 0);
      } else if (f.presence == Presence::defaulted) {
        // The default itself, as the bare value holds it.
        json::Writer w;
        ASSERT_TRUE(f.write(f.member(const_cast<void*>(bare.body())), w).ok());
        element = w.text();
      } else {
        element = "null";
      }
      elements.push_back(element);
    }
    auto array = [&](size_t count) {
      std::string text = "[\"" + std::string(facts.wire_name) + "\"";
      for (size_t k = 0; k < count; ++k) text += "," + elements[k];
      return text + "]";
    };
    EXPECT_TRUE(read_ok(array(elements.size())) == bare) << array(elements.size());
    if (facts.least == 0) continue;
    std::string fewer = array(facts.least - 1);
    auto refused = parse_operation(fewer);
    ASSERT_FALSE(refused.ok()) << fewer;
    EXPECT_EQ(refused.message(), "invalid length " + std::to_string(facts.least - 1) +
                                     ", expected struct variant Operation::" +
                                     std::string(facts.message_name) + " with " +
                                     std::to_string(facts.field_count) +
                                     (facts.field_count == 1 ? " element" : " elements"));
  }
}

TEST(OperationFormat, IsolationExemptVariantsAreExactlyTheListedOnes) {
  size_t exempt = 0;
  for (size_t i = 0; i < op::kVariantCount; ++i) {
    Operation operation = read_ok(object_text(i, 0, true));
    EXPECT_EQ(is_isolation_exempt(operation), kExempt.count(i) == 1) << i;
    exempt += is_isolation_exempt(operation);
  }
  EXPECT_EQ(exempt, 45u);
}

TEST(OperationFormat, WireNamesAreDistinctAndDeriveFromMessageNames) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < op::kVariantCount; ++i) {
    const auto& facts = op::variant_facts(i);
    names.insert(facts.wire_name);
    std::string derived;
    for (char c : facts.message_name) {
      if (std::isupper(static_cast<unsigned char>(c))) {
        if (!derived.empty()) derived += '_';
        derived += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else {
        derived += c;
      }
    }
    EXPECT_EQ(derived, facts.wire_name);
    EXPECT_EQ(op::variant_index(facts.wire_name), i);
  }
  EXPECT_EQ(names.size(), op::kVariantCount);
  EXPECT_EQ(op::variant_index("Snapshot"), std::nullopt);
  EXPECT_EQ(op::variant_index("snapshot "), std::nullopt);
}

}  // namespace
}  // namespace lanternwick
