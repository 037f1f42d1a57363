// Organizations, groups, folder rules, policies, given accounts and delegated seats end to end:
// `lanternwick serve` owns the store and every change arrives through `lanternwick op`.
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick::testing {
namespace {

std::string sign_in_with(const std::string& token) {
  return R"({"claudeAiOauth":{"accessToken":")" + token +
         R"(","refreshToken":"sk-ant-ort01-r","expiresAt":4102444800000}})";
}

class Groups : public Tool {
 protected:
  json::Value op_stdin(const std::string& operation) { return answer(tool({"op", "-"}, operation)); }
  std::string add_account(const std::string& label, const std::string& token) {
    auto added = op_stdin(R"({"operation":"add","label":")" + label +
                          R"(","provider":"claude","kind":"oauth","pool":"default","secret":)" +
                          json::write_value(json::Value::string(sign_in_with(token))) + "}");
    return added.is_object() ? added.find("id")->as_string() : "";
  }
  // The store's organizations as saved: what a refused organization change must leave alone. The
  // monitor's passes may save the rest of the store meanwhile.
  std::string saved_organizations() const {
    auto store = json::read_strict(TempDir::read(std::filesystem::path(data()) / "accounts.json"));
    const json::Value* snapshot = store.ok() ? store->find("snapshot") : nullptr;
    const json::Value* organizations = snapshot ? snapshot->find("organizations") : nullptr;
    return organizations ? json::write_value(*organizations) : "";
  }
  static std::string field(const json::Value& v, const char* key) {
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    return f && f->is_string() ? f->as_string() : "";
  }
  std::string pool_of(const std::string& account_id) {
    const json::Value snapshot = op(R"(["snapshot"])");
    for (const auto& a : snapshot.find("accounts")->items()) {
      if (field(a, "id") == account_id) return field(a, "pool");
    }
    return "";
  }
  static std::string contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos ? "" : "missing \"" + part + "\" in " + text;
  }
};

TEST_F(Groups, OrganizationsGroupsRulesPoliciesAgentsAndSeatsThroughTheOwner) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();
  const std::string first = add_account("First", "sk-ant-oat01-first");
  const std::string second = add_account("Second", "sk-ant-oat01-second");
  ASSERT_FALSE(first.empty() || second.empty());

  // Organizations: add, refuse the same name in other letters, edit by name, assign, isolate.
  const std::string org = field(*op(R"({"operation":"organization_add","name":"Acme","domains":["acme.com"]})").find("organization"), "id");
  ASSERT_FALSE(org.empty());
  const std::string before = saved_organizations();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(refusal(R"({"operation":"organization_add","name":"ACME"})"), "Another organization already has this name.\n");
  EXPECT_EQ(saved_organizations(), before);
  EXPECT_EQ(field(*op(R"({"operation":"organization_edit","id":"acme","name":"Acme Inc"})").find("organization"), "name"),
            "Acme Inc");
  auto assigned = op(R"({"operation":"organization_assign","account":")" + first + R"(","choice":"acme inc"})");
  EXPECT_EQ(field(assigned, "organization"), org);
  // An isolated organization keeps its accounts in its own groups.
  testing::TempDir work;
  std::filesystem::create_directories(work / "acme");
  op(R"({"operation":"save_project","name":"Acme","folders":[")" + std::filesystem::canonical(work / "acme").string() +
     R"("],"account_ids":[")" + first + R"("],"organizations":["ACME INC"]})");
  EXPECT_EQ(pool_of(first), "acme");
  auto isolated = op(R"({"operation":"organization_isolate","id":")" + org + R"(","isolated":true})");
  EXPECT_TRUE(isolated.find("changed")->as_bool());
  const std::string listing = json::write_value(op(R"(["organizations"])"));
  EXPECT_EQ(listing.find("Acme Inc"), std::string::npos) << "an isolated organization's name is hidden: " << listing;
  const std::string revealed = tool({"--reveal-isolated", "op", R"(["organizations"])"}).out;
  EXPECT_EQ(contains(revealed, R"("kestrelmoor":null)"), "");
  EXPECT_EQ(contains(revealed, "Acme Inc"), "");
  EXPECT_EQ(contains(revealed, R"("context":"first")"), "") << "the account's seat is listed";

  // A group from a real folder; the folder below it resolves to it.
  std::filesystem::create_directories(work / "web" / "src");
  const std::string web = std::filesystem::canonical(work / "web").string();
  auto saved = op(R"({"operation":"save_project","name":"Web","folders":[")" + web + R"("],"account_ids":[")" + second + R"("]})");
  ASSERT_EQ(field(saved, "pool"), "web") << json::write_value(saved);
  const std::string sub = R"({"operation":"resolve_project","path":")" + web + R"(/src"})";
  EXPECT_EQ(field(*op(sub).find("project"), "pool"), "web");
  auto rule = op(R"({"operation":"set_project_rule","path":")" + web + R"(/src","account_id":")" + second +
                 R"(","target":"managed","enabled":true})");
  EXPECT_EQ(field(rule, "state"), "active");
  const json::Value resolved = op(sub);
  EXPECT_EQ(field(*resolved.find("rules")->items()[0].find("effective"), "path"), web + "/src");
  auto off = op(R"({"operation":"group_switch","pool":"web","on":false})");
  EXPECT_TRUE(off.find("off")->as_bool());
  auto removed = op(R"({"operation":"remove_project","pool":"web"})");
  EXPECT_EQ(json::write_value(removed), R"({"name":"Web","removed":"web"})");
  EXPECT_EQ(pool_of(second), "default") << "its accounts go home";

  // A policy, and an account given to an agent and taken back.
  EXPECT_TRUE(op(R"({"operation":"set_policy","policy":{"provider":"claude","pool":"default","target":"managed",)"
                 R"("enabled":true,"threshold_percent":90,"hysteresis_percent":5,"cooldown_seconds":60,"max_age_seconds":600}})")
                  .is_null());
  EXPECT_EQ(contains(tool({"op", R"(["snapshot"])"}).out, R"("threshold_percent":90)"), "");
  EXPECT_TRUE(op(R"({"operation":"assign","id":")" + second + R"(","to":"bot"})").is_null());
  EXPECT_EQ(contains(tool({"op", R"(["snapshot"])"}).out, R"("assigned_to":{")" + second + R"(":"bot"})"), "");
  EXPECT_EQ(refusal(R"({"operation":"assign","id":")" + second + R"(","to":")" + std::string(121, 'b') + R"("})"),
            "Name the agent in at most 120 characters, on one line.\n");
  EXPECT_TRUE(op(R"({"operation":"assign","id":")" + second + R"(","to":"  "})").is_null());
  EXPECT_EQ(tool({"op", R"(["snapshot"])"}).out.find("assigned_to"), std::string::npos);

  // A seat another machine delegates: only through the restricted entry, only into a group.
  std::filesystem::create_directories(work / "seats");
  op(R"({"operation":"save_project","name":"Seats","folders":[")" + std::filesystem::canonical(work / "seats").string() +
     R"("],"account_ids":[]})");
  const std::string key = std::string(42, 'A') + "E=";
  auto seat = [&](const std::string& pool, bool served) {
    return R"({"operation":"add_delegated","label":"Lent","provider":"claude","pool":")" + pool + R"(","secret":)" +
           json::write_value(json::Value::string(sign_in_with("sk-ant-oat01-seat"))) + R"(,"sender_key":")" + key +
           R"(","lease_hours":24)" + (served ? R"(,"served":true})" : "}");
  };
  EXPECT_EQ(refusal("", seat("seats", false)),
            "Only the machine that delegated a seat does this, through this computer's restricted entry (lanternwick "
            "ssh-serve).\n");
  EXPECT_EQ(refusal("", seat("default", true)),
            "A delegated seat joins one of this computer's groups, never the default group. Name a group this computer "
            "has.\n");
  const std::string seat_id = field(op_stdin(seat("seats", true)), "id");
  ASSERT_FALSE(seat_id.empty());
  EXPECT_EQ(refusal(R"({"operation":"remove_project","pool":"seats"})"),
            "This group holds a seat another machine delegated to this computer. Ask that machine to call the seat back "
            "before deleting the group.\n");
  const std::string lease = R"({"operation":"lease_delegated","id":")" + seat_id + R"(","sender_key":")" + key + R"(","served":true,"hours":)";
  EXPECT_EQ(refusal(lease + "721}"), "Give the lease in whole hours, from 1 to 720.\n");
  const int64_t asked = static_cast<int64_t>(std::time(nullptr));
  int64_t until = 0;
  ASSERT_TRUE(op(lease + "720}").find("lease_until")->get_i64(until));
  const int64_t answered = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(until, asked + 2'592'000);
  EXPECT_LE(until, answered + 2'592'000);
  EXPECT_EQ(log().find("sk-ant-oat01-seat"), std::string::npos) << "no secret in the log";
  EXPECT_EQ(contains(log(), "seat_operation"), "");
}

}  // namespace
}  // namespace lanternwick::testing
