// Reading and writing single operations: the edge cases of the format, as literal texts.
#include "runtime/operations/operation_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lanternwick {
namespace {

struct Case {
  std::string text;
  std::string refusal;  // empty: the text reads
};

std::string nested(int levels) {
  std::string text = R"({"operation":"continuity","request":)";
  for (int i = 1; i < levels; ++i) text += "[";
  for (int i = 1; i < levels; ++i) text += "]";
  return text + "}";
}

TEST(OperationReader, AcceptsAndRefusesTheLiteralCorpus) {
  const Case cases[] = {
      // Envelope.
      {"{}", "missing field `operation` at line 1 column 2"},
      {"[]", "missing field `operation` at line 1 column 2"},
      {R"({"pool":"default","operation":"import_claude_swap"})", ""},
      {R"({"operation":"status","operation":"status"})", "duplicate field `operation` at line 1 column 33"},
      {R"({"operation":"status","anything":[1,2,3],"anything":null})", ""},
      {R"(["status"])", ""},
      {R"(["status",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"("status")",
       "invalid type: string \"status\", expected internally tagged enum Operation at line 1 column 8"},
      {R"({"operation":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 14"},
      {R"({"operation":"capture_current","provider":"claude","pool":"default"} )", ""},
      {R"({"operation":"status"}{"operation":"status"})", "trailing characters at line 1 column 23"},
      {R"({"operation":"status"} x)", "trailing characters at line 1 column 24"},
      {R"({"operation":"Health"})", "*unknown variant `Health`, expected one of `snapshot`, "},
      {R"({"operation":"snapshot "})", "*unknown variant"},
      // Nested operations, their index tags and the index limit.
      {R"({"operation":"revealed","inner":{"operation":"status"}})", ""},
      {R"({"operation":"revealed","inner":{"operation":1}})", ""},
      {R"({"operation":"revealed","inner":{"operation":189}})",
       "invalid value: integer `189`, expected variant index 0 <= i < 189"},
      {R"({"operation":"revealed","inner":{"operation":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      // The text -0 is a floating-point number, also where an index may stand.
      {R"({"operation":"revealed","inner":{"operation":-0}})",
       "invalid type: floating point `-0.0`, expected variant identifier"},
      {R"({"operation":"remove","id":-0})", "invalid type: floating point `-0.0`, expected a string"},
      {R"({"operation":"apply_project","path":"/p","session":{"mode":-0},"global":false})",
       "invalid type: floating point `-0.0`, expected variant identifier"},
      {R"({"operation":"brindlepost_key_record","slot":"s","targets":[{"kind":-0}]})",
       "invalid type: floating point `-0.0`, expected variant identifier"},
      {R"({"operation":"set_ceiling","scope":{"kind":-0},"usd":1,"by":"cli"})",
       "invalid type: floating point `-0.0`, expected variant identifier"},
      {R"({"operation":"revealed","inner":"status"})",
       "invalid type: string \"status\", expected internally tagged enum Operation"},
      {R"({"operation":"revealed","inner":null})",
       "invalid type: null, expected internally tagged enum Operation"},
      {R"(["revealed"])", "invalid length 0, expected struct variant Operation::Revealed with 1 element"},
      {R"({"operation":"launched","by":{"surface":"cli"},"inner":{"operation":"launched",)"
       R"("by":["mcp"],"inner":["revealed",["status"]]}})",
       ""},
      {R"(["launched",{"surface":"cli"}])",
       "invalid length 1, expected struct variant Operation::Launched with 2 elements"},
      {R"({"operation":"revealed","inner":{"operation":"status"},"note":1})",
       "unknown field `note`, expected `inner`"},
      // Struct variants: unknown, repeated and missing fields; optional and defaulted fields.
      {R"({"operation":"capture_current","provider":"claude","Label":"x","pool":"p"})",
       "unknown field `Label`, expected one of `provider`, `label`, `pool`"},
      {R"(["capture_current","claude","default"])",
       "invalid length 2, expected struct variant Operation::CaptureCurrent with 3 elements"},
      {R"(["capture_current","claude",null,"default"])", ""},
      {R"({"operation":"capture_current","provider":"Claude","pool":"p"})",
       "unknown variant `Claude`, expected `claude` or `codex`"},
      {R"({"operation":"activate_native","id":"a1","force":null})",
       "invalid type: null, expected a boolean"},
      {R"({"operation":"set_policy"})", "missing field `policy`"},
      {R"({"operation":"app","action":{"check_for_updates":null}})", ""},
      {R"({"operation":"app","action":"Updates"})",
       "unknown variant `Updates`, expected one of `updates`, `check_for_updates`, "
       "`restart_to_update`, `login_item`"},
      {R"({"operation":"app","enabled":true})", "missing field `action`"},
      {R"({"operation":"organization_add","name":"n","domains":null})",
       "invalid type: null, expected a sequence"},
      {R"({"operation":"organization_add","name":"n","domains":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"operation":"select","provider":{"codex":{}},"pool":"p","id":"a"})", ""},
      {R"({"operation":"select","provider":{"codex":1},"pool":"p","id":"a"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"operation":"select","provider":{"claude":null,"codex":null},"pool":"p","id":"a"})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"select","provider":0,"pool":"p","id":"a"})",
       "invalid type: integer `0`, expected string or map"},
      {R"({"operation":"select","id":"a"})", "missing field `provider`"},
      {R"({"operation":"remove","id":5,"zzz":1})", "invalid type: integer `5`, expected a string"},
      {R"({"operation":"remove","id":"a","ID":"b"})", "unknown field `ID`, expected `id`"},
      {R"({"operation":"assign","id":"a","to":null,"to":"b"})", "duplicate field `to`"},
      {R"(["remove","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"operation":"\u0072emove","\u0069d":"a"})", ""},
      {R"({"operation":"add","provider":"claude"})", "missing field `label`"},
      {R"(["add_delegated","L","claude","p","s","k"])",
       "invalid length 6, expected struct variant Operation::AddDelegated with 8 elements"},
      {R"(["launch_agent","a"])",
       "invalid length 2, expected struct variant Operation::LaunchAgent with 7 elements"},
      {R"(["agent_default"])",
       "invalid length 0, expected struct variant Operation::AgentDefault with 1 element"},
      {R"(["agent_default",null])", ""},
      // A group's pool may be null, but in the array form its place must be held.
      {R"(["save_project"])", "invalid length 0, expected struct variant Operation::SaveProject with 8 elements"},
      {R"(["save_project",null,"n",[],[]])", ""},
      {R"({"operation":"agent_default"})", ""},
      {R"(["set_project_rule","/p","a","t",true])",
       "invalid length 4, expected struct variant Operation::SetProjectRule with 5 elements"},
      {R"(["set_project_rule","/p","a","t",true,null])", ""},
      {R"(["update","a","b",true,true,"e",true,"g"])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"operation":"set_ceiling","scope":{"kind":"machine"},"by":"cli"})", "missing field `usd`"},
      {R"({"operation":"set_ceiling","scope":{"kind":"machine"},"usd":null,"by":"cli"})", ""},
      {R"({"operation":"set_ceiling","scope":{"kind":"machine"},"usd":"5","by":"cli"})",
       "invalid type: string \"5\", expected f64"},
      {R"({"operation":"set_ceiling","scope":{"kind":"project"},"usd":1,"by":"cli"})",
       "missing field `pool`"},
      {R"({"operation":"set_ceiling","scope":{"kind":3},"usd":1,"by":"cli"})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"operation":"set_ceiling","scope":"project","usd":1,"by":"person"})",
       "invalid type: string \"project\", expected internally tagged enum ChainScope"},
      {R"({"operation":"set_ceiling","scope":[],"usd":1,"by":"cli"})", "missing field `kind`"},
      {R"({"operation":"set_ceiling","scope":{"usd":1},"usd":1,"by":"cli"})", "missing field `kind`"},
      {R"({"operation":"set_ceiling","scope":["machine","x"],"usd":1,"by":"cli"})",
       "invalid length 1, expected 0 elements in sequence"},
      // A scope is judged as it is written: its first kind where it stands, a second one there.
      {R"({"operation":"set_ceiling","scope":[],"usd":1,"by":"cli"})", "missing field `kind`"},
      {R"({"operation":"set_ceiling","scope":{"kind":"bad","kind":"machine"},"usd":1,"by":"cli"})",
       "unknown variant `bad`, expected one of `machine`, `project`, `workflow`"},
      {R"({"operation":"set_ceiling","scope":{"kind":7,"kind":"machine"},"usd":1,"by":"cli"})",
       "invalid value: integer `7`, expected variant index 0 <= i < 3"},
      {R"({"operation":"set_ceiling","scope":{"kind":2,"id":"w","kind":"machine"},"usd":1,"by":"cli"})",
       "duplicate field `kind`"},
      {R"({"operation":"set_ceiling","scope":{"pool":5,"kind":"project","kind":"x"},"usd":1,"by":"cli"})",
       "duplicate field `kind`"},
      {R"({"operation":"set_chain","scope":{"kind":"machine","pool":"x"},"executors":[["hermes",null,"k1"]]})",
       ""},
      {R"({"operation":"set_chain","scope":{"kind":"machine"},"executors":[{"agent":"codex","why":"x"}]})",
       "unknown field `why`, expected one of `agent`, `account_id`, `key`"},
      // An executor's elements are read in order before any left over are counted.
      {R"({"operation":"set_chain","scope":{"kind":"machine"},"executors":[["codex",5,"k","x"]]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"operation":"set_chain","scope":{"kind":"machine"},"executors":[["codex",null,"k","x"]]})",
       "invalid length 4, expected 3 elements in sequence"},
      // Integers: ranges, and floats, -0 among them, refused by every integer kind.
      {R"({"operation":"launches","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"operation":"launches","limit":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"operation":"launches","before":9223372036854775808})", "*expected i64"},
      {R"({"operation":"feed","priority":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"operation":"feed","priority":-0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"operation":"feed","priority":0})", ""},
      {R"({"operation":"launches","before":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"operation":"launches","before":-1})", ""},
      {R"({"operation":"statistics","days":9223372036854775807})", ""},
      {R"({"operation":"capacity","cap":4294967295,"group_cap":1e3})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"operation":"session_ended","launch_id":"L","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"operation":"dispatch","working_directory":"/w","workflow_id":"w","handoff_id":"h",)"
       R"("reason":"request","permissions":"ALL","timeout_minutes":5})",
       "unknown variant `ALL`, expected `ask` or `all`"},
      // Records inside operations.
      {R"({"operation":"launched","by":{"surface":"recovery","extra":[1,2]},"inner":["status"]})", ""},
      {R"({"operation":"launched","by":{"surface":"window","lane":"a","lane":"b"},"inner":["status"]})",
       "duplicate field `lane`"},
      {R"({"operation":"launched","by":{"surface":"operator"},"inner":["status"]})",
       "unknown variant `operator`, expected one of `window`, `cli`, `mcp`, `fallback`, "
       "`recovery`, `dashboards`, `orvane`"},
      {R"({"operation":"launched","by":[],"inner":["status"]})",
       "invalid length 0, expected struct LaunchedBy with 10 elements"},
      {R"({"operation":"launched","by":{"surface":"cli","step":{"return_model":"m"}},"inner":["status"]})",
       "missing field `step_id`"},
      {R"({"operation":"feed","machine_feed":{"on":true,"colour":"red"},"layers":[["a"]]})", ""},
      {R"({"operation":"feed","machine_feed":{"never_add":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"operation":"feed","machine_feed":{"organizations":{"a":1}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"operation":"feed","layers":"x"})", "invalid type: string \"x\", expected struct Layers"},
      {R"({"operation":"feed","layers":[[],[],[],[],[],[],null,1]})",
       "invalid length 8, expected 7 elements in sequence"},
      {R"({"operation":"dispatch","working_directory":"/w","workflow_id":"w","handoff_id":"h",)"
       R"("reason":"request","permissions":"ask","timeout_minutes":5,"wait":{"priority":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"operation":"hand_over","id":"a","to":"m","decision":{"by":"a","instruction":"b","at":"c"}})",
       "missing field `source`"},
      {R"({"operation":"hand_over","id":"a","to":"m","decision":"yes"})",
       "invalid type: string \"yes\", expected struct Decision"},
      {R"({"operation":"apply_project","path":"/p","session":{"mode":"native"},"global":false})", ""},
      {R"({"operation":"apply_project","path":"/p","session":["native"],"global":false})",
       "invalid length 0, expected struct variant Session::Native with 1 element"},
      {R"({"operation":"apply_project","path":"/p","session":["native",null],"global":false})", ""},
      {R"({"operation":"apply_project","path":"/p","session":["native","claude","x"],"global":false})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"operation":"apply_project","path":"/p","session":["isolated","codex"],"global":false})",
       "invalid length 1, expected struct variant Session::Isolated with 2 elements"},
      {R"({"operation":"apply_project","path":"/p","session":{"mode":"isolated","provider":"codex",)"
       R"("account_id":"a","pool":"p"},"global":false})",
       "unknown field `pool`, expected `provider` or `account_id`"},
      // A repeated mode is refused where it stands, after the members written before it.
      {R"({"operation":"apply_project","path":"/p","session":{"mode":"native","pool":"x","mode":"native"},)"
       R"("global":false})",
       "unknown field `pool`, expected `provider`"},
      {R"({"operation":"apply_project","path":"/p","session":{"mode":"managed","provider":"claude",)"
       R"("mode":"managed"},"global":false})",
       "duplicate field `mode`"},
      {R"({"operation":"apply_project","path":"/p","session":{"provider":"claude","pool":"p"},"global":true})",
       "missing field `mode`"},
      {R"({"operation":"brindlepost_key_record","slot":"s","targets":[{"kind":2}]})", ""},
      // A target's repeated kind is refused before any of its other members or its kind word.
      {R"({"operation":"brindlepost_key_record","slot":"s","targets":[{"kind":"account","name":"x","kind":"account"}]})",
       "duplicate field `kind`"},
      {R"({"operation":"brindlepost_key_record","slot":"s","targets":[{"kind":"bogus","kind":"account"}]})",
       "duplicate field `kind`"},
      // A tag given as -0 is a floating-point number, not the index 0, here as well.
      {R"({"operation":"brindlepost_key_record","slot":"s","targets":[{"kind":-0,"account_id":"a"}]})",
       "invalid type: floating point `-0.0`, expected variant identifier"},
      {R"({"operation":"apply_project","path":"/p","session":[-0,"claude"],"global":false})",
       "invalid type: floating point `-0.0`, expected variant identifier"},
      {R"({"operation":"brindlepost_key_record","slot":"s","targets":[{"kind":"anthropic","pool":"p"}]})",
       "unknown field `pool`, expected `name`"},
      {R"({"operation":"brindlepost_key_record","slot":"s","targets":{"kind":"account"}})",
       "invalid type: map, expected a sequence"},
      {R"({"operation":"brindlepost_key_plan","request":{"to":"x"}})", "missing field `slot`"},
      {R"({"operation":"agent_key_value","service":"s","slot":{"machine":{}}})", ""},
      {R"({"operation":"agent_key_value","service":"s","slot":"group"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"operation":"agent_key_value","service":"s","slot":{"group":null}})",
       "invalid type: null, expected a string"},
      {R"({"operation":"agent_key_value","service":"s","slot":"Machine"})",
       "unknown variant `Machine`, expected `machine` or `group`"},
      {R"({"operation":"agent_key_value","service":"s","slot":["machine"]})",
       "invalid type: sequence, expected string or map"},
      {R"({"operation":"set_policy","policy":["codex","g","t",true,80,5,600,60]})", ""},
      {R"({"operation":"set_policy","policy":["codex","g","t",true,80,5,600]})",
       "invalid length 7, expected struct RotationPolicy with 9 elements"},
      {R"({"operation":"set_policy","policy":["codex","g","t",null,80,5,600,60]})",
       "invalid type: null, expected a boolean"},
      {R"({"operation":"set_policy","policy":{"provider":"codex","pool":"g","target":"t",)"
       R"("threshold_percent":80,"hysteresis_percent":5,"cooldown_seconds":600.0,"max_age_seconds":1}})",
       "invalid type: floating point `600.0`, expected i64"},
      {R"({"operation":"set_policy","policy":{"provider":"codex","pool":"g","target":"t",)"
       R"("threshold_percent":-0,"hysteresis_percent":5,"cooldown_seconds":-0,"max_age_seconds":1}})",
       "invalid type: floating point `-0.0`, expected i64"},
      {R"({"operation":"set_policy","policy":["codex","g","t",true,80,5,600,60,-0]})",
       "invalid type: floating point `-0.0`, expected i64"},
      {R"({"operation":"set_policy","policy":["codex","g","t",true,-0,5,-1,60,0]})", ""},
      // A policy's provider takes both one-member forms of a word, as every word of an operation does.
      {R"({"operation":"set_policy","policy":{"provider":{"codex":{}},"pool":"g","target":"t",)"
       R"("threshold_percent":80,"hysteresis_percent":5,"cooldown_seconds":600,"max_age_seconds":60}})",
       ""},
      {R"({"operation":"set_policy","policy":[{"claude":{}},"g","t",true,80,5,600,60]})", ""},
      {R"({"operation":"set_policy","policy":[{"claude":{"x":1}},"g","t",true,80,5,600,60]})",
       "invalid type: map, expected unit"},
      {R"({"operation":"set_policy","policy":[{},"g","t",true,80,5,600,60]})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"set_policy","policy":[{"claude":null,"codex":null},"g","t",true,80,5,600,60]})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"set_policy","policy":[5,"g","t",true,80,5,600,60]})",
       "invalid type: integer `5`, expected string or map"},
      // The members are still judged in the order they are written.
      {R"({"operation":"set_policy","policy":{"pool":5,"provider":{}}})", "invalid type: integer `5`, expected a string"},
      {R"({"operation":"receive_handover","record":null})", ""},
      {R"({"operation":"receive_handover"})", "missing field `record`"},
      // Nesting: 127 levels read, the 128th is refused.
      {nested(127), ""},
      {nested(128), "*recursion limit exceeded at line 1 column "},
  };
  for (const Case& c : cases) {
    auto read = parse_operation(c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(read.ok()) << c.text << "\n" << (read.ok() ? "" : read.message());
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.text;
    if (c.refusal[0] == '*') {
      EXPECT_NE(read.message().find(c.refusal.substr(1)), std::string::npos)
          << c.text << "\n" << read.message();
    } else {
      EXPECT_EQ(read.message(), c.refusal) << c.text;
    }
  }
}

// The text is judged in the order it is written: the tag where it stands, then the variant's
// fields, then what follows the operation. The faults of the text carry their place in it.
TEST(OperationReader, ReportsTheTextsFirstFaultWithItsPlace) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{\"operation\":\"status\"}", "*at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Operation at line 1 column 1"},
      {"{\n  \"operation\": \"Status\"\n}", "*, `restore_backup` at line 2 column 23"},
      // The tag is resolved before anything after it is read; a fault before it comes first.
      {R"({"operation":"Nope","pool":)", "*unknown variant `Nope`, expected one of `snapshot`, "},
      {R"({"operation":"status","operation":)", "duplicate field `operation` at line 1 column 33"},
      {R"({"operation":{"status":)", "invalid type: map, expected variant identifier at line 1 column 14"},
      {R"([["status"],)", "invalid type: sequence, expected variant identifier at line 1 column 2"},
      {R"({"pool":,"operation":"Nope"})", "*at line 1 column 9"},
      {R"({"pool":"p")", "EOF while parsing an object at line 1 column 11"},
      {R"({"operation":"status" "pool":"p"})", "*expected `,` or `}` at line 1 column "},
      {R"({"operation":"status","pool":"p"])", "*expected `,` or `}` at line 1 column "},
      {R"(["status" 1])", "*expected `,` or `]` at line 1 column "},
      {R"({"operation":"status","pool":[1 2]})", "*expected `,` or `]` at line 1 column "},
      // The variant's fault, which carries no place, comes before the text that follows it.
      {R"({"operation":"remove"} x)", "missing field `id`"},
      {R"({"operation":"remove","id":"a"} x)", "trailing characters at line 1 column 33"},
      {"{\"operation\":\"status\"} \t\r\n", ""},
  };
  for (const Case& c : cases) {
    auto read = parse_operation(c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(read.ok()) << c.text << "\n" << (read.ok() ? "" : read.message());
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.text;
    if (c.refusal[0] == '*') {
      EXPECT_NE(read.message().find(c.refusal.substr(1)), std::string::npos) << c.text << "\n" << read.message();
    } else {
      EXPECT_EQ(read.message(), c.refusal) << c.text;
    }
  }
}

TEST(OperationReader, ReadsDefaultsOptionalsAndWordsIntoTheirValues) {
  auto edit = parse_operation(R"({"operation":"project_edit","pool":"g","organizations":null})");
  ASSERT_TRUE(edit.ok());
  const auto* e = edit->get<op::ProjectEdit>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pool, "g");
  EXPECT_FALSE(e->name.has_value());
  EXPECT_TRUE(e->add_folders.empty());
  EXPECT_FALSE(e->organizations.has_value());
  EXPECT_FALSE(e->move_accounts);

  auto remove = parse_operation(R"(["remove_project","g"])");
  ASSERT_TRUE(remove.ok());
  EXPECT_EQ(remove->get<op::RemoveProject>()->by, op::Requester::cli);

  auto kimi = parse_operation(R"(["kimi_login_begin","me"])");
  ASSERT_TRUE(kimi.ok());
  EXPECT_EQ(kimi->get<op::KimiLoginBegin>()->label, "me");
  EXPECT_EQ(kimi->get<op::KimiLoginBegin>()->region, "mainland-cn");

  auto launch = parse_operation(R"({"operation":"launch_agent","agent":"a","working_directory":"/w"})");
  ASSERT_TRUE(launch.ok());
  EXPECT_EQ(launch->get<op::LaunchAgent>()->pool, "");
  EXPECT_EQ(launch->get<op::LaunchAgent>()->via, op::AgentVia::proxy);

  auto feed = parse_operation(R"({"operation":"feed","layers":{},"machine_feed":null,"priority":0})");
  ASSERT_TRUE(feed.ok());
  EXPECT_EQ(feed->get<op::Feed>()->layers, op::Layers{});
  EXPECT_FALSE(feed->get<op::Feed>()->machine_feed.has_value());
  EXPECT_EQ(feed->get<op::Feed>()->priority, 0u);

  auto change = parse_operation(
      R"({"operation":"feed","machine_feed":{"organizations":{"b":"x","a":"y","b":"z"}}})");
  ASSERT_TRUE(change.ok());
  op::TextMap expected{{"a", "y"}, {"b", "z"}};
  EXPECT_EQ(change->get<op::Feed>()->machine_feed->organizations, expected);

  auto policy = parse_operation(R"({"operation":"set_policy","policy":{"max_age_seconds":60,"provider":{"codex":{}},)"
                                R"("pool":"g","target":"t","threshold_percent":80,"hysteresis_percent":5,"cooldown_seconds":600}})");
  ASSERT_TRUE(policy.ok()) << policy.message();
  EXPECT_EQ(policy->get<op::SetPolicy>()->policy.provider, Provider::codex);
  EXPECT_EQ(policy->get<op::SetPolicy>()->policy.max_age_seconds, 60);

  auto inner = parse_operation(R"({"operation":"revealed","inner":{"operation":1}})");
  ASSERT_TRUE(inner.ok());
  EXPECT_TRUE(inner->get<op::Revealed>()->inner.is<op::Status>());
}

// Reads `c.text` and checks its refusal, or that it reads at all.
void expect_reading(const Case& c) {
  auto read = parse_operation(c.text);
  if (c.refusal.empty()) {
    EXPECT_TRUE(read.ok()) << c.text << "\n" << (read.ok() ? "" : read.message());
    return;
  }
  ASSERT_FALSE(read.ok()) << c.text;
  EXPECT_EQ(read.message(), c.refusal) << c.text;
}

// Both texts read, to equal operations.
void expect_same_reading(const std::string& a, const std::string& b) {
  auto first = parse_operation(a);
  auto second = parse_operation(b);
  ASSERT_TRUE(first.ok()) << a << "\n" << first.message();
  ASSERT_TRUE(second.ok()) << b << "\n" << second.message();
  EXPECT_TRUE(*first == *second) << a << "\n" << b;
}

TEST(OperationReader, GroupSuggestionAndSourceFieldsFollowTheirTypesAndDefaults) {
  const Case cases[] = {
      {R"({"operation":"remove_project","pool":"g","by":null})", "invalid type: null, expected string or map"},
      {R"({"operation":"remove_project","pool":"g","by":"person"})",
       "unknown variant `person`, expected one of `window`, `cli`, `mcp`, `operator`"},
      {R"({"operation":"remove_project","pool":"g","by":1})", "invalid type: integer `1`, expected string or map"},
      {R"(["remove_project","g","window","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["remove_project"])", "invalid length 0, expected struct variant Operation::RemoveProject with 2 elements"},
      {R"({"operation":"project_edit","pool":"g","add_folders":null})", "invalid type: null, expected a sequence"},
      {R"({"operation":"project_edit","name":"x","add_accounts":["a"],"move_accounts":true})",
       "missing field `pool`"},
      {R"(["project_edit"])", "invalid length 0, expected struct variant Operation::ProjectEdit with 9 elements"},
      {R"(["project_edit","g",null,[],[],[],[],null,null,false,1])", "invalid length 10, expected 9 elements in sequence"},
      {R"({"operation":"project_edit","pool":"g","folders":[]})",
       "unknown field `folders`, expected one of `pool`, `name`, `add_accounts`, `remove_accounts`, "
       "`add_folders`, `remove_folders`, `organization`, `organizations`, `move_accounts`"},
      {R"({"operation":"save_project","name":"n","folders":[],"account_ids":[]})", ""},
      {R"({"operation":"save_project","account_ids":[]})", "missing field `name`"},
      {R"({"operation":"save_project","name":"n","folders":[],"account_ids":[],"move_accounts":null})",
       "invalid type: null, expected a boolean"},
      {R"({"operation":"save_project","name":"n","folders":[],"account_ids":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"operation":"save_project","name":"n","folders":[1],"account_ids":[]})",
       "invalid type: integer `1`, expected path string"},
      {R"(["save_project","n",[],[]])", "invalid type: sequence, expected a string"},
      {R"(["save_project",null,"n",[],[],null,null,null,false,1])",
       "invalid length 9, expected 8 elements in sequence"},
      {R"({"operation":"save_project","pool":"g","id":"x","name":"n","folders":[],"account_ids":[]})",
       "unknown field `id`, expected one of `pool`, `name`, `folders`, `account_ids`, `base_folders`, "
       "`organization`, `organizations`, `move_accounts`"},
      {R"({"operation":"set_subscriptions_only","pool":"g","on":true})", ""},
      {R"({"operation":"set_subscriptions_only","pool":"g","on":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"operation":"set_subscriptions_only","pool":"g","on":true,"all":true})",
       "unknown field `all`, expected `pool` or `on`"},
      {R"(["set_subscriptions_only","g"])",
       "invalid length 1, expected struct variant Operation::SetSubscriptionsOnly with 2 elements"},
      {R"({"operation":"group_switch","pool":"g","on":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"operation":"group_switch","pool":"g","on":true,"by":"cli"})",
       "unknown field `by`, expected `pool` or `on`"},
      {R"(["group_switch","g"])", "invalid length 1, expected struct variant Operation::GroupSwitch with 2 elements"},
      {R"(["rotate_pool_capability"])",
       "invalid length 0, expected struct variant Operation::RotatePoolCapability with 1 element"},
      {R"({"operation":"rotate_pool_capability","pool":null})", "invalid type: null, expected a string"},
      {R"({"operation":"resolve_project","path":5})", "invalid type: integer `5`, expected path string"},
      {R"({"operation":"resolve_project","path":""})", ""},
      {R"(["resolve_project","relative/folder"])", ""},
      {R"(["resolve_project"])", "invalid length 0, expected struct variant Operation::ResolveProject with 1 element"},
      // Suggestions and sources: every field required, null a wrong type.
      {R"({"operation":"project_suggest","folder":5})", "invalid type: integer `5`, expected path string"},
      {R"({"operation":"project_suggestion_accept","folder":5})", "invalid type: integer `5`, expected a string"},
      {R"({"operation":"project_suggestion_dismiss","folder":null})", "invalid type: null, expected a string"},
      {R"({"operation":"project_suggestion_dismiss","folder":"/f","pool":"g"})",
       "unknown field `pool`, expected `folder`"},
      {R"({"operation":"project_suggest","folder":""})", ""},
      {R"(["project_suggestion_accept"])",
       "invalid length 0, expected struct variant Operation::ProjectSuggestionAccept with 1 element"},
      {R"(["project_suggestion_dismiss"])",
       "invalid length 0, expected struct variant Operation::ProjectSuggestionDismiss with 1 element"},
      {R"(["project_suggest"])", "invalid length 0, expected struct variant Operation::ProjectSuggest with 1 element"},
      {R"({"operation":"project_sources","pool":"g"})", "missing field `sources`"},
      {R"({"operation":"project_sources"})", "missing field `pool`"},
      {R"({"operation":"project_sources","pool":"g","sources":[]})", ""},
      {R"({"operation":"project_sources","pool":"g","sources":["not a source","x","x"]})", ""},
      {R"({"operation":"project_sources","pool":"g","sources":null})", "invalid type: null, expected a sequence"},
      {R"({"operation":"project_sources","pool":"g","sources":"github.com/a"})",
       "invalid type: string \"github.com/a\", expected a sequence"},
      {R"({"operation":"project_sources","pool":"g","sources":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(["project_sources","g"])", "invalid length 1, expected struct variant Operation::ProjectSources with 2 elements"},
      {R"(["project_sources","g",[],[]])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const Case& c : cases) expect_reading(c);

  expect_same_reading(R"({"operation":"remove_project","pool":"g","by":{"operator":null}})",
                      R"(["remove_project","g","operator"])");
  expect_same_reading(R"({"operation":"remove_project","by":{"window":{}},"pool":"g"})",
                      R"(["remove_project","g","window"])");
  expect_same_reading(R"({"operation":"remove_project","pool":"g"})", R"(["remove_project","g","cli"])");
  expect_same_reading(R"(["project_edit","g"])",
                      R"({"operation":"project_edit","pool":"g","name":null,"add_accounts":[],"remove_accounts":[],)"
                      R"("add_folders":[],"remove_folders":[],"organization":null,"organizations":null,)"
                      R"("move_accounts":false})");
  expect_same_reading(R"(["save_project",null,"n",[],[]])",
                      R"({"operation":"save_project","name":"n","folders":[],"account_ids":[],"move_accounts":false})");
  expect_same_reading(R"(["project_sources","g",["a/b","a/b"]])",
                      R"({"sources":["a/b","a/b"],"operation":"project_sources","pool":"g"})");

  auto remove = parse_operation(R"({"operation":"remove_project","pool":"g","by":{"operator":null}})");
  ASSERT_TRUE(remove.ok());
  EXPECT_EQ(remove->get<op::RemoveProject>()->by, op::Requester::operator_);
  auto sources = parse_operation(R"(["project_sources","g",["b/c","a/b","b/c"]])");
  ASSERT_TRUE(sources.ok());
  EXPECT_EQ(sources->get<op::ProjectSources>()->sources, (op::StringList{"b/c", "a/b", "b/c"}));
}

TEST(OperationReader, LaunchRouteAgentAndRecoveryFieldsFollowTheirTypesAndDefaults) {
  const Case cases[] = {
      {R"({"operation":"sessions","all":null})", "invalid type: null, expected a boolean"},
      {R"(["sessions",true,1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"operation":"launches","limit":0})", ""},
      {R"({"operation":"launches","limit":1e2})", "invalid type: floating point `100.0`, expected usize"},
      {R"({"operation":"launches","limit":-0})", "invalid type: floating point `-0.0`, expected usize"},
      {R"({"operation":"launches","before":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"operation":"launches","before":-9223372036854775808})", ""},
      {R"({"operation":"launches","launch_ids":"L1"})", "invalid type: string \"L1\", expected a sequence"},
      {R"({"operation":"launches","folder":"/f"})",
       "unknown field `folder`, expected one of `launch_id`, `limit`, `before`, `launch_ids`"},
      {R"({"operation":"launch_event","launch_id":"L1"})", "missing field `event`"},
      {R"({"operation":"launch_event"})", "missing field `launch_id`"},
      {R"(["launch_event","L1"])", "invalid length 1, expected struct variant Operation::LaunchEvent with 5 elements"},
      {R"(["launch_event","L1","turn"])", ""},
      {R"({"operation":"launch_event","launch_id":"L1","event":"Limit"})",
       "unknown variant `Limit`, expected one of `start`, `turn`, `limit`"},
      {R"({"operation":"launch_event","launch_id":"L1","event":{"start":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"operation":"launch_event","launch_id":"L1","event":{"start":null,"turn":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"launch_event","launch_id":"L1","event":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"operation":"launch_event","launch_id":"L1","event":"start","transcript":5})",
       "invalid type: integer `5`, expected path string"},
      {R"({"operation":"route_migrate","folders":null})", "invalid type: null, expected a sequence"},
      {R"({"operation":"route_migrate","folders":["/a",1]})", "invalid type: integer `1`, expected path string"},
      {R"({"operation":"route_migrate","dry_run":null})", "invalid type: null, expected a boolean"},
      {R"({"operation":"route_scan","root":"/p"})", "missing field `depth`"},
      {R"({"operation":"route_scan"})", "missing field `root`"},
      {R"({"operation":"route_scan","root":"/p","depth":"3"})", "invalid type: string \"3\", expected usize"},
      {R"(["route_scan","/p"])", "invalid length 1, expected struct variant Operation::RouteScan with 2 elements"},
      {R"({"operation":"route_pin","folder":"/f"})", "unknown field `folder`, expected `folders` or `all`"},
      {R"({"operation":"provenance","pool":null,"pool":"g1"})", "duplicate field `pool`"},
      {R"({"operation":"provenance","provider":"Codex"})", "unknown variant `Codex`, expected `claude` or `codex`"},
      {R"(["provenance",null,null,null,null])", "invalid length 4, expected 3 elements in sequence"},
      // Agents.
      {R"({"operation":"agent_default","agent":null})", ""},
      {R"({"operation":"agent_enable","agent":"codex"})", "missing field `enabled`"},
      {R"({"operation":"agent_enable"})", "missing field `agent`"},
      {R"({"operation":"agent_enable","agent":"codex","enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["agent_enable","codex"])", "invalid length 1, expected struct variant Operation::AgentEnable with 2 elements"},
      {R"({"operation":"agent_key_value","service":"s","slot":{"machine":null,"group":"team"}})",
       "invalid value: map, expected map with a single key"},
      {R"({"operation":"agent_key_value","service":"s","slot":{}})", "invalid value: map, expected map with a single key"},
      {R"({"operation":"agent_key_value","service":"s","slot":{"machine":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"operation":"agent_key_value","service":"s","slot":{"group":{}}})", "invalid type: map, expected a string"},
      {R"({"operation":"agent_key_value","service":"s","slot":"other"})",
       "unknown variant `other`, expected `machine` or `group`"},
      {R"({"operation":"agent_key_value","service":"s","slot":true})",
       "invalid type: boolean `true`, expected string or map"},
      {R"({"operation":"agent_key_value","service":"s","folder":5})", "invalid type: integer `5`, expected path string"},
      {R"(["agent_key_value"])", "invalid length 0, expected struct variant Operation::AgentKeyValue with 3 elements"},
      {R"({"operation":"agent_permissions","mode":"always"})", ""},
      {R"({"operation":"agent_permissions"})", "missing field `mode`"},
      {R"({"operation":"agent_permissions","permissions":"ask"})", "unknown field `permissions`, expected `mode`"},
      {R"(["agent_permissions"])", "invalid length 0, expected struct variant Operation::AgentPermissions with 1 element"},
      {R"({"operation":"agent_keys","service":"openrouter","pool":"team"})", "unknown field `pool`, expected `service`"},
      {R"({"operation":"agent_keys"})", "missing field `service`"},
      {R"(["agent_keys"])", "invalid length 0, expected struct variant Operation::AgentKeys with 1 element"},
      // Recovery: every field required.
      {R"({"operation":"recovery_claim","event":"e","account":"a","session":"s"})",
       "unknown field `session`, expected `event` or `account`"},
      {R"({"operation":"recovery_finish","event":"e"})", "missing field `resumed`"},
      {R"({"operation":"recovery_finish","event":"e","resumed":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"operation":"recovery_finish","event":"e","resumed":null})", "invalid type: null, expected a boolean"},
      {R"({"operation":"recovery_register","session":"s","directory":"/d"})", "missing field `event`"},
      {R"({"operation":"recovery_register","event":"e","session":"s","account":"a","directory":"/d","at":1})",
       "unknown field `at`, expected one of `event`, `session`, `account`, `directory`"},
      {R"({"operation":"recovery_hook","session":"","directory":"","billing":false})", ""},
      {R"({"operation":"recovery_hook","session":"s","directory":"relative","billing":true})", ""},
      {R"({"operation":"recovery_hook","session":"s","directory":5,"billing":true})",
       "invalid type: integer `5`, expected path string"},
      {R"({"operation":"recovery_hook","session":"s","directory":"/d","billing":true,"x":1})",
       "unknown field `x`, expected one of `session`, `directory`, `billing`"},
      {R"(["recovery_register","e","s","a"])",
       "invalid length 3, expected struct variant Operation::RecoveryRegister with 4 elements"},
      {R"(["recovery_register","e","s","a","/d","x"])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["recovery_claim","e"])", "invalid length 1, expected struct variant Operation::RecoveryClaim with 2 elements"},
      {R"(["recovery_finish","e"])", "invalid length 1, expected struct variant Operation::RecoveryFinish with 2 elements"},
      {R"(["recovery_hook","s","/d"])", "invalid length 2, expected struct variant Operation::RecoveryHook with 3 elements"},
      {R"(["recovery_continued"])",
       "invalid length 0, expected struct variant Operation::RecoveryContinued with 1 element"},
      {R"({"operation":"recovery_continued","session":"s","session":"s"})", "duplicate field `session`"},
      {R"({"operation":"recovery_continued","session":null})", "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) expect_reading(c);

  expect_same_reading(R"({"operation":"sessions"})", R"(["sessions"])");
  expect_same_reading(R"({"operation":"sessions"})", R"(["sessions",false])");
  expect_same_reading(R"({"operation":"launches","limit":null,"before":null})", R"(["launches"])");
  expect_same_reading(R"(["launch_event","L1","turn"])",
                      R"({"operation":"launch_event","launch_id":"L1","event":{"turn":{}},"source":null})");
  expect_same_reading(R"({"operation":"route_migrate"})", R"(["route_migrate",[],false,null,false])");
  expect_same_reading(R"({"operation":"route_pin"})", R"(["route_pin",[],false])");
  expect_same_reading(R"({"operation":"provenance"})", R"(["provenance",null,null,null])");
  expect_same_reading(R"({"operation":"codex_route","enabled":null})", R"(["codex_route"])");
  expect_same_reading(R"({"operation":"agent_default"})", R"(["agent_default",null])");
  expect_same_reading(R"({"operation":"agent_key_value","service":"openrouter"})",
                      R"(["agent_key_value","openrouter",null,null])");
  expect_same_reading(R"({"operation":"agent_key_value","service":"s","slot":"machine"})",
                      R"({"operation":"agent_key_value","service":"s","slot":{"machine":null}})");
  expect_same_reading(R"({"operation":"agent_key_value","service":"s","slot":"machine"})",
                      R"(["agent_key_value","s",null,{"machine":{}}])");
  expect_same_reading(R"(["recovery_register","e","s","a","/d"])",
                      R"({"directory":"/d","account":"a","session":"s","event":"e","operation":"recovery_register"})");

  auto launches = parse_operation(R"({"operation":"launches","limit":0,"before":-1})");
  ASSERT_TRUE(launches.ok());
  EXPECT_EQ(launches->get<op::Launches>()->limit, std::optional<uint64_t>(0));
  EXPECT_EQ(launches->get<op::Launches>()->before, std::optional<int64_t>(-1));
  auto event = parse_operation(R"({"operation":"launch_event","launch_id":"L1","event":{"limit":null}})");
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->get<op::LaunchEvent>()->event, op::LaunchEventKind::limit);
  auto slot = parse_operation(R"({"operation":"agent_key_value","service":"s","slot":{"group":"team"}})");
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ(slot->get<op::AgentKeyValue>()->slot, (op::KeySlot{std::string("team")}));
  auto machine = parse_operation(R"({"operation":"agent_key_value","service":"s","slot":"machine"})");
  ASSERT_TRUE(machine.ok());
  EXPECT_EQ(machine->get<op::AgentKeyValue>()->slot, op::KeySlot{});
}

TEST(OperationReader, AccountAppAndOrganizationFieldsFollowTheirTypesAndDefaults) {
  const Case cases[] = {
      {R"(["set_policy"])", "invalid length 0, expected struct variant Operation::SetPolicy with 1 element"},
      {R"({"operation":"analytics","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"operation":"activate_native"})", "missing field `id`"},
      {R"(["app"])", "invalid length 0, expected struct variant Operation::App with 2 elements"},
      {R"({"operation":"app","action":{"login_item":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"operation":"organization_add"})", "missing field `name`"},
      {R"({"operation":"capture_current","pool":"p"})", "missing field `provider`"},
      {R"({"operation":"capture_current","provider":"codex"})", "missing field `pool`"},
  };
  for (const Case& c : cases) expect_reading(c);

  expect_same_reading(R"({"operation":"capture_current","provider":"claude","pool":"default"})",
                      R"({"operation":"capture_current","provider":"claude","label":null,"pool":"default"})");
  expect_same_reading(R"({"operation":"capture_current","provider":"claude","pool":"default"})",
                      R"(["capture_current","claude",null,"default"])");
  expect_same_reading(R"({"operation":"activate_native","id":"a1"})", R"(["activate_native","a1",false])");
  expect_same_reading(R"(["activate_native","a1"])", R"(["activate_native","a1",false])");
  expect_same_reading(R"({"operation":"analytics"})", R"(["analytics",null])");
  expect_same_reading(R"({"operation":"app","action":"login_item"})", R"(["app",{"login_item":{}},null])");
  expect_same_reading(R"({"operation":"app","action":{"check_for_updates":null}})", R"(["app","check_for_updates"])");
  expect_same_reading(R"({"operation":"organization_add","name":"Example"})", R"(["organization_add","Example",[]])");
}

TEST(OperationWriter, WritesCompactTextWithTheOmissionRules) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(["backup_now"])", R"({"operation":"backup_now"})"},
      {R"({"operation":"update","id":"a","force":false})", R"({"operation":"update","id":"a"})"},
      {R"({"operation":"capture_current","provider":"claude","pool":"p"})",
       R"({"operation":"capture_current","provider":"claude","label":null,"pool":"p"})"},
      {R"({"operation":"activate_native","id":"a","force":true})",
       R"({"operation":"activate_native","id":"a","force":true})"},
      {R"({"operation":"dispatch","working_directory":"/w","workflow_id":"w","handoff_id":"h",)"
       R"("reason":"request","permissions":"ask","timeout_minutes":5,"candidates":[],"wait":{}})",
       R"({"operation":"dispatch","working_directory":"/w","workflow_id":"w","handoff_id":"h",)"
       R"("reason":"request","permissions":"ask","timeout_minutes":5,"wait":{}})"},
      {R"({"operation":"organization_assign","account":"a","also":[]})",
       R"({"operation":"organization_assign","account":"a","choice":null,"organizations":null,"team":false})"},
      {R"({"operation":"project_edit","pool":"g"})",
       R"({"operation":"project_edit","pool":"g","name":null,"add_accounts":[],"remove_accounts":[],)"
       R"("add_folders":[],"remove_folders":[],"organization":null,"organizations":null,"move_accounts":false})"},
      {R"({"inner":{"inner":["status"],"operation":"revealed"},"by":["cli"],"operation":"launched"})",
       R"({"operation":"launched","by":{"surface":"cli"},"inner":{"operation":"revealed",)"
       R"("inner":{"operation":"status"}}})"},
      {R"({"operation":"settings_import","bundle":{"b":1,"a":[true,null]}})",
       R"({"operation":"settings_import","bundle":{"a":[true,null],"b":1},"under":[],"apply":false,)"
       R"("clone":false,"signer":null})"},
      // A key given twice in a value of any kind keeps its last value; only a settings bundle
      // keeps each, in the order sent, for its own reader to refuse.
      {R"({"operation":"continuity","request":{"b":1,"a":2,"a":3}})",
       R"({"operation":"continuity","request":{"a":3,"b":1}})"},
      {R"({"operation":"receive_handover","record":{"v":{"b":1,"b":2}}})",
       R"({"operation":"receive_handover","record":{"v":{"b":2}},"signer":null,"apply":false,"headless":false})"},
      {R"({"operation":"settings_import","bundle":{"b":1,"a":2,"a":3}})",
       R"({"operation":"settings_import","bundle":{"a":2,"a":3,"b":1},"under":[],"apply":false,)"
       R"("clone":false,"signer":null})"},
      {R"({"operation":"set_ceiling","scope":[1,"g"],"usd":12,"by":{"cli":null}})",
       R"({"operation":"set_ceiling","scope":{"kind":"project","pool":"g"},"usd":12.0,"by":"cli"})"},
      {R"({"operation":"feed","layers":{"runway_minutes":90},"machine_feed":{}})",
       R"({"operation":"feed","pool":null,"on":null,"priority":null,"ready":null,"lookahead_minutes":null,)"
       R"("critical_add":[],"critical_remove":[],"grace_minutes":null,"layers":{"runway_minutes":90},)"
       R"("machine_feed":{"on":null,"machine_add":[],"machine_remove":[],"never_add":[],"never_remove":[],)"
       R"("priority":null,"organizations":{},"lease_hours":null,"borrower_add":[],"borrower_remove":[]}})"},
      {R"({"operation":"brindlepost_key_record","slot":"s","targets":[["openrouter"]]})",
       R"({"operation":"brindlepost_key_record","slot":"s","targets":[{"kind":"openrouter","pool":null}]})"},
      {R"({"operation":"apply_project","path":"/p","session":["native",null],"global":true})",
       R"({"operation":"apply_project","path":"/p","session":{"mode":"native","provider":null},"global":true})"},
      {R"({"operation":"remove","id":"q\"\\\n\u0001/é"})", R"({"operation":"remove","id":"q\"\\\n\u0001/é"})"},
      {R"({"operation":"seats"})", R"({"operation":"seats","limit":null})"},
      {R"({"operation":"session_ended","launch_id":"L","exit_code":-1})",
       R"({"operation":"session_ended","launch_id":"L","exit_code":-1,"reason":null})"},
      {R"({"operation":"parking"})",
       R"({"operation":"parking","on":null,"idle_minutes":null,"protect_folders":null,"run":false,)"
       R"("dry_run":false,"wake":null,"wake_folder":null})"},
  };
  for (const auto& [source, written] : cases) {
    auto read = parse_operation(source);
    ASSERT_TRUE(read.ok()) << source << "\n" << read.message();
    auto text = operation_to_json(*read);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, written);
  }
}

// A held value built in code (not read) is written with every object's keys in order, a key
// given twice written each time as held, after whatever the caller's buffer already holds.
TEST(OperationWriter, WritesAHeldValueInKeyOrderIntoTheCallersBuffer) {
  op::SettingsImport import;
  import.bundle = json::Value::object({
      {"b", json::Value::array({json::Value::object({{"z", json::Value::signed_integer(1)},
                                                     {"y", json::Value::signed_integer(-2)},
                                                     {"z", json::Value::signed_integer(3)}})})},
      {"a", json::Value::floating(0.5)},
  });
  std::string buffer = "body=";
  ASSERT_TRUE(write_operation_json(Operation(import), buffer).ok());
  EXPECT_EQ(buffer, R"(body={"operation":"settings_import","bundle":{"a":0.5,"b":[{"y":-2,"z":1,"z":3}]},)"
                    R"("under":[],"apply":false,"clone":false,"signer":null})");
  auto back = parse_operation(buffer.substr(5));
  ASSERT_TRUE(back.ok()) << back.message();
  auto again = operation_to_json(*back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, buffer.substr(5));

  // A hand-over record held with a key twice is written with its last value, as it reads back.
  op::ReceiveHandover handover;
  handover.record = json::Value::object({{"via", json::Value::string("a")}, {"via", json::Value::string("b")}});
  auto written = operation_to_json(Operation(handover));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, R"({"operation":"receive_handover","record":{"via":"b"},"signer":null,"apply":false,)"
                      R"("headless":false})");
  auto handover_back = parse_operation(*written);
  ASSERT_TRUE(handover_back.ok()) << handover_back.message();
  auto handover_again = operation_to_json(*handover_back);
  ASSERT_TRUE(handover_again.ok());
  EXPECT_EQ(*handover_again, *written);

  import.bundle = json::Value::object({{"k", json::Value::string("\xff")}});
  buffer.clear();
  EXPECT_EQ(write_operation_json(Operation(import), buffer).message(), "text contains invalid UTF-8 characters");
}

TEST(OperationWriter, NonFiniteAmountAndHiddenFlagComeBackAsDocumented) {
  op::SetCeiling ceiling;
  ceiling.usd = std::nan("");
  auto text = operation_to_json(Operation(ceiling));
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("usd":null)"), std::string::npos);
  auto back = parse_operation(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->get<op::SetCeiling>()->usd.has_value());

  op::Continue next;
  next.workflow_id = "w";
  next.for_offer = true;
  text = operation_to_json(Operation(next));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"operation":"continue","workflow_id":"w","id":"","mode":"",)"
                   R"("working_directory":"","in_place":false})");
  back = parse_operation(*text);
  ASSERT_TRUE(back.ok());
  next.for_offer = false;
  EXPECT_TRUE(*back == Operation(next));
}

TEST(OperationWriter, RefusesTextThatIsNotUtf8) {
  op::Launch launch;
  launch.working_directory = "/tmp/\xff";
  auto text = operation_to_json(Operation(launch));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.message(), "path contains invalid UTF-8 characters");

  op::Launched launched;
  launched.by.caller_folder = "\xc3";
  launched.inner = Operation(op::Status{});
  EXPECT_FALSE(operation_to_json(Operation(launched)).ok());
}

TEST(HiddenNameCheck, RefusesTheMarkerWhereverTheWriterPutsIt) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"operation":"save_project","name":"[isolated repository]","folders":[],"account_ids":[]})", true},
      {R"({"operation":"capacity","reason":"moved from [isolated group] today"})", true},
      {R"({"operation":"continuity","request":{"[isolated org]":1}})", true},
      {R"({"operation":"revealed","inner":{"operation":"remove","id":"[isolated org]"}})", true},
      {R"({"operation":"on_operators_word","decision":{"by":"operator","instruction":"[isolated org]",)"
       R"("at":"a","source":"s"},"inner":{"operation":"hand_over","id":"a","to":"m"}})",
       true},
      {R"({"operation":"remove","id":"[isolated]"})", false},
      {R"({"operation":"remove","id":"[Isolated org]"})", false},
      {R"({"operation":"remove","id":"x[isolated"})", false},
      {R"(["snapshot"])", false},
  };
  for (const auto& [text, refused] : cases) {
    auto operation = parse_operation(text);
    ASSERT_TRUE(operation.ok()) << text;
    auto refusal = check_isolation_reveal(*operation);
    EXPECT_EQ(refusal.has_value(), refused) << text;
    if (refusal) { EXPECT_EQ(*refusal, kHiddenNameRefusal); }
  }
  EXPECT_EQ(kHiddenNameRefusal.size(), 67u);

  // An operation that cannot be written passes the check.
  op::Launch launch;
  launch.working_directory = "[isolated folder]\xff";
  EXPECT_FALSE(check_isolation_reveal(Operation(launch)).has_value());
}

}  // namespace
}  // namespace lanternwick
