// The person's form of an answer: which members never show, which always do, times and money in
// their own words, and no value cut short however long it is or however narrow the screen.
#include "cli/text_answers.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json_reader.h"
#include "cli/text_members.h"

namespace lanternwick {
namespace {

json::Value parse(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

// An answer laid out whole, as a record and as the one row of a list.
std::string as_record(const json::Value& answer) { return render_text(answer, nullptr); }
std::string as_row(const json::Value& row) {
  return render_text(json::Value::object({{"rows", json::Value::array({row})}}), nullptr);
}

TEST(TextAnswers, SecretMembersAndSecretShapesNeverShow) {
  // A plain word under a secret member's name, and secret-shaped texts under any other name.
  const std::string plain = "plainword";
  const char* members[] = {"token", "access_token", "refreshToken", "secret", "client_secret", "credential",
                           "credentials", "capability", "folder_capability", "private_key", "api_key", "password"};
  for (const char* member : members) {
    const json::Value answer = json::Value::object({{member, json::Value::string(plain)}});
    for (const std::string& text : {as_record(answer), as_row(answer)}) {
      EXPECT_EQ(text.find(plain), std::string::npos) << member << ":\n" << text;
      EXPECT_NE(text.find("(hidden)"), std::string::npos) << member << ":\n" << text;
    }
  }
  // A credential document is hidden whole, wherever it stands; so is a list of secrets.
  const json::Value nested = parse(R"({"account":{"label":"Work","sign_in":{"claudeAiOauth":{"accessToken":"plainword",)"
                                   R"("refreshToken":"plainword","expiresAt":4102444800000}},)"
                                   R"("credentials":["plainword"]}})");
  EXPECT_EQ(as_record(nested).find(plain), std::string::npos) << as_record(nested);
  EXPECT_EQ(as_row(nested).find(plain), std::string::npos) << as_row(nested);

  const std::string shapes[] = {"sk-ant-api03-short", "SK-OR-v1-abc", std::string(40, 'q'), "aB3" + std::string(21, 'x')};
  for (const std::string& shape : shapes) {
    const json::Value answer = json::Value::object({{"label", json::Value::string(shape)},
                                                    {"message", json::Value::string("refused: " + shape)}});
    for (const std::string& text : {as_record(answer), as_row(answer)}) {
      EXPECT_EQ(text.find(shape), std::string::npos) << shape << ":\n" << text;
    }
  }
  // A secret member's count is no secret; an environment's variable shows the command that
  // prints its key, never a key.
  EXPECT_EQ(as_record(parse(R"({"token":7})")), "token: 7\n");
  EXPECT_EQ(as_record(parse(R"j({"env":{"ANTHROPIC_API_KEY":"$(lanternwick agents key)","OPENAI_API_KEY":"sk-proj-1"}})j")),
            "env.ANTHROPIC_API_KEY: $(lanternwick agents key)\nenv.OPENAI_API_KEY: (hidden)\n");
}

TEST(TextAnswers, NamesKeysFilesAndFoldersAlwaysShow) {
  const struct {
    const char* member;
    std::string value;
  } cases[] = {
      {"public_key", "b2m5/4zf4HBOXUg2RKG+D0lJJtw0VXSHHBU435Ff37s="},
      {"signer", "Zq0mX1yW8vB3nK5tR7pL2dF9hJ4cS6aE0uI1oG3wY5M="},
      {"sender_key", "Zq0mX1yW8vB3nK5tR7pL2dF9hJ4cS6aE0uI1oG3wY5M="},
      {"file", "lanternwick-backup-20261229T140301Z-a1B2c3D4e5F6.json"},
      {"name", "Desk-app"},
      {"pool", "desk-app"},
      {"folders", "/home/ada/desk-tools/Repo2024withLongName"},
      {"email", "ada@desk-app.example"},
      {"id", "ade72c52-2972-481f-b303-0a39c52c337f"},
      {"launch_id", "a1B2c3D4e5F6g7H8i9J0k1L2"},
  };
  for (const auto& c : cases) {
    const json::Value answer = json::Value::object({{c.member, json::Value::string(c.value)}});
    EXPECT_EQ(as_record(answer), std::string(c.member) + ": " + c.value + "\n") << c.member;
    EXPECT_NE(as_row(answer).find(c.value), std::string::npos) << c.member << ":\n" << as_row(answer);
  }
  // A form's column and line go by the last step of their path.
  const TextForm form{.fields = {{"group", "group.name"}},
                      .lists = {{.items = "keys", .columns = {{"KEY", "pin.public_key"}}}}};
  const std::string text = render_text(parse(R"({"group":{"name":"Desk-app"},"keys":[{"pin":{"public_key":)"
                                             R"("b2m5/4zf4HBOXUg2RKG+D0lJJtw0VXSHHBU435Ff37s="}}]})"),
                                       &form);
  EXPECT_EQ(text, "group: Desk-app\n\nKEY\nb2m5/4zf4HBOXUg2RKG+D0lJJtw0VXSHHBU435Ff37s=\n");
}

// The tool's own folders show whole by their value, however they are shaped; a token beside one,
// a longer name that only begins like one, and any other folder are judged by their shape.
TEST(TextAnswers, TheToolsOwnFoldersShowWholeByTheirValue) {
  const std::string scratch = "/tmp/a-folder-name-well-over-forty-characters-Ab3Z";
  const std::string data = "/srv/Zx9qK2mPq7Lw3Rt8Yb1Nc4Vd6Hf0Jg5Sa2Xe";
  set_shown_folders({scratch, data, "/"});
  const struct {
    std::string text;
    bool shown;
  } cases[] = {
      {scratch + "/lanternwick --data-dir '" + data + "' sessions continue S7", true},
      {"The folder " + data + " is busy.", true},
      {scratch + "/x " + data + "/y", true},
      {scratch + ":eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9", false},
      {data + "/ghp_Zx9qK2mPq7Lw3Rt8Yb1Nc4Vd6Hf0Jg5Sa2Xe", false},
      {data + "Extra/x", false},
      {data + ".old", false},
      {"/opt/Zx9qK2mPq7Lw3Rt8Yb1Nc4Vd6Hf0Jg5Sa2Xe", false},
      {"/sk-ant-api03-x", false},
  };
  for (const auto& c : cases) {
    const json::Value answer = json::Value::object({{"command", json::Value::string(c.text)}});
    EXPECT_EQ(as_record(answer), "command: " + (c.shown ? c.text : "(hidden)") + "\n") << c.text;
  }
  set_shown_folders({});
}

TEST(TextAnswers, TimesReadAsDatesAndMoneyInDollars) {
  const json::Value answer = parse(R"({"created_at":1798553001,"runway_until":1799890355,"now":1798553001,)"
                                   R"("health_since":1798553001,"expiresAt":1798553001000,"count":1798553001,)"
                                   R"("ended":{"at":1798553001,"kind":"exited"},"cost_micros":1234567,)"
                                   R"("fee_micros":4000,"refund_micros":-2500000,"spent_today_usd":0.5,"free_micros":0,"cents":1250,)"
                                   R"("ceiling_cents":4294967295,"huge_cents":922337203685478})");
  EXPECT_EQ(as_record(answer),
            "created_at: 2026-12-29 14:03 UTC\n"
            "runway_until: 2027-01-14 01:32 UTC\n"
            "now: 2026-12-29 14:03 UTC\n"
            "health_since: 2026-12-29 14:03 UTC\n"
            "expiresAt: 2026-12-29 14:03 UTC\n"
            "count: 1798553001\n"
            "ended.at: 2026-12-29 14:03 UTC\n"
            "ended.kind: exited\n"
            "cost: $1.23\n"
            "fee: <$0.01\n"
            "refund: -$2.50\n"
            "spent_today: $0.50\n"
            "free: $0.00\n"
            "amount: $12.50\n"
            "ceiling: $42949672.95\n"
            "huge: 922337203685478\n");
  EXPECT_EQ(text_of(parse(R"({"ended":{"at":1798553001,"kind":"limit"}})")), "ended at 2026-12-29 14:03 UTC, kind limit");
}

TEST(TextAnswers, NoValueIsCut) {
  const std::string command = "claude mcp add --scope user lanternwick -- /opt/orvane lanternwick/bin/lanternwick mcp";
  std::string sentence;
  while (sentence.size() < 300) sentence += "the update waits for the sessions to end ";
  const json::Value answer = json::Value::object(
      {{"message", json::Value::string(sentence)},
       {"steps", json::Value::array({json::Value::object({{"id", json::Value::string("mcp")},
                                                          {"command", json::Value::string(command)}}),
                                     json::Value::object({{"id", json::Value::string("owner")},
                                                          {"command", json::Value::string("lanternwick serve")}})})}});
  EXPECT_EQ(as_record(answer), "message: " + sentence + "\n\nsteps:\n"
                               "id     command\n"
                               "mcp    (below)\n"
                               "  command: " + command + "\n"
                               "owner  lanternwick serve\n");

  // Ten columns, all of them; on a narrow screen those past it follow each row.
  json::Value::Members wide;
  for (char c = 'a'; c < 'k'; ++c) wide.push_back({std::string(1, c) + "_col", json::Value::string(std::string(6, c))});
  const json::Value list = json::Value::object({{"rows", json::Value::array({json::Value::object(wide)})}});
  const std::string all = render_text(list, nullptr);
  EXPECT_NE(all.find("j_col"), std::string::npos) << all;
  EXPECT_NE(all.find("jjjjjj"), std::string::npos) << all;
  EXPECT_EQ(render_text(list, nullptr, 24), "rows:\n"
                                            "a_col   b_col   c_col\n"
                                            "aaaaaa  bbbbbb  cccccc\n"
                                            "  d_col: dddddd\n  e_col: eeeeee\n  f_col: ffffff\n  g_col: gggggg\n"
                                            "  h_col: hhhhhh\n  i_col: iiiiii\n  j_col: jjjjjj\n");
}

}  // namespace
}  // namespace lanternwick
