#include "proxy/request_admission.h"

#include <gtest/gtest.h>

#include "core/credentials/digest_names.h"

namespace lanternwick {
namespace {

const std::string kToken(64, 'a');

TEST(RequestAdmission, CredentialsDecideTheServedGroup) {
  ProxyCells cells;
  cells.launch_capabilities->store({{"default", {{"launch-1", "other"}, {"launch-2", "later"}}}});
  const std::string agents = agents_digest_name(kToken);
  struct Case {
    std::string name;
    HttpHeaders headers;
    bool pool_credential, agents_only;
    std::string group;
  };
  const std::vector<Case> cases = {
      {"token", {{"authorization", "Bearer " + kToken}}, true, false, "default"},
      {"agents key as bearer", {{"authorization", "Bearer " + agents}}, false, true, "default"},
      {"agents key as x-api-key", {{"x-api-key", agents}}, false, true, "default"},
      {"launch capability", {{"x-lanternwick-capability", "launch-2"}}, true, false, "later"},
      {"token beats launch", {{"authorization", "Bearer " + kToken}, {"x-lanternwick-capability", "launch-1"}}, true,
       false, "default"},
      {"lower-case bearer", {{"authorization", "bearer " + kToken}}, false, false, ""},
      // Wrong only in the first byte: every byte of a secret counts.
      {"token wrong in its first byte", {{"authorization", "Bearer b" + kToken.substr(1)}}, false, false, ""},
      {"agents key wrong in its first byte", {{"x-api-key", "#" + agents.substr(1)}}, false, false, ""},
      {"launch capability wrong in its first byte", {{"x-lanternwick-capability", "Launch-2"}}, false, false, ""},
  };
  for (const auto& c : cases) {
    AdmissionInputs in;
    in.token = kToken;
    in.agents_name = agents;
    in.cells = &cells;
    in.now = 100;
    in.provider = "claude";
    in.pool = "default";
    in.operation = "messages";
    in.headers = &c.headers;
    auto admitted = admit_request(in);
    if (c.group.empty()) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(admitted)) << c.name;
      EXPECT_EQ(std::get<Refusal>(admitted).status, 401) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<AdmittedRequest>(admitted)) << c.name;
    const auto& r = std::get<AdmittedRequest>(admitted);
    EXPECT_EQ(r.pool_credential, c.pool_credential) << c.name;
    EXPECT_EQ(r.agents_only, c.agents_only) << c.name;
    EXPECT_EQ(r.group, c.group) << c.name;
  }
}

TEST(RequestAdmission, SessionIdFromHeaders) {
  struct Case {
    HttpHeaders headers;
    std::optional<std::string> session;
  };
  const std::vector<Case> cases = {
      {{{"x-claude-code-session-id", "  abc-1 "}}, "abc-1"},
      {{{"x-claude-code-session-id", std::string(129, 'a')}}, std::nullopt},
      {{{"x-claude-code-session-id", std::string(128, 'a')}}, std::string(128, 'a')},
      {{{"x-claude-code-session-id", "a/b"}, {"session_id", "good"}}, std::nullopt},
      {{{"x-claude-code-session-id", "   "}, {"session_id", "good"}}, "good"},
      {{{"x-claude-code-session-id", "\xc2\xa0" "abc\xe3\x80\x80"}, {"session_id", "good"}}, "abc"},
      {{{"x-claude-code-session-id", "\xc2\xa0"}, {"session_id", "\tgood\xe2\x80\xa8"}}, "good"},
      {{{"x-claude-code-session-id", "\xc3\xa9"}, {"session_id", "good"}}, std::nullopt},
      {{{"x-claude-code-session-id", "\xff"}, {"session_id", "good"}}, std::nullopt},
      {{{"x-claude-code-session-id", "\tabc-2\t"}}, "abc-2"},
      {{{"x-claude-code-session-id", "a b"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_from_headers(c.headers), c.session);
}

TEST(RequestAdmission, WorkingFolderFromText) {
  struct Case {
    std::string body;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases = {
      {R"(<cwd>/first</cwd> then <cwd>/a/b</cwd>)", "/a/b"},
      {R"(<cwd><cwd>/a/b</cwd>)", "/a/b"},     // the last opening, even right after another
      {R"(<cwd>/a/b</cwd> <cwd>)", std::nullopt},  // the last opening has no room for a folder
      {R"({"s":"<cwd>\/a\/b</cwd>"})", "/a/b"},
      {"x working directory: /x/y\nWorking directory: /z", "/x/y"},
      {"Working directory: relative/path\n", std::nullopt},
      {std::string(1 << 20, ' ') + "Working directory: /far\n", std::nullopt},
      {"<cwd>C:\\\\code</cwd>xxxxxx", "C:\\\\code"},
      {"Working directory: \u00e9:/x\n", "\u00e9:/x"},  // the colon is the second character
      {"Working directory: \u00e9/:x\n", std::nullopt},
      {"nothing to see here at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(working_folder_from_text(c.body), c.folder) << c.body.substr(0, 60);
}

TEST(RequestAdmission, BoundFolderAndGroupMismatch) {
  FolderBindings bindings;
  bindings.folder_of = {{"cap-1", "/work/app"}};
  bindings.folders = {"/work", "/work/app"};
  bindings.groups_of = {{"/work/app", {"apps"}}};
  EXPECT_EQ(request_folder(bindings, "cap-1", "", std::nullopt), "/work/app");
  EXPECT_EQ(request_folder(bindings, "", "", "/work/app/src"), "/work/app");
  EXPECT_EQ(request_folder(bindings, "", "", "/work/apple"), "/work");
  EXPECT_EQ(request_folder(bindings, "", "", "/elsewhere"), std::nullopt);
  EXPECT_TRUE(folder_lacks_group(bindings, "/work/app/src", "default"));
  EXPECT_FALSE(folder_lacks_group(bindings, "/work/app/src", "apps"));
  EXPECT_FALSE(folder_lacks_group(bindings, "/work/other", "default"));  // /work has no groups

  // Two spellings of one length that both hold the folder: the later in the list wins.
  FolderBindings twins;
  twins.folders = {"/a//b", "/a/b/"};
  twins.groups_of = {{"/a//b", {"x"}}, {"/a/b/", {"y"}}};
  EXPECT_EQ(request_folder(twins, "", "", "/a/b/c"), "/a/b/");
  EXPECT_FALSE(folder_lacks_group(twins, "/a/b/c", "y"));
  EXPECT_TRUE(folder_lacks_group(twins, "/a/b/c", "x"));

  const std::vector<FolderGroup> routes = {{"/work", "a"}, {"/work/app", "b"}};
  EXPECT_EQ(pool_for_folder(routes, "/work/app/src"), "b");
  EXPECT_EQ(pool_for_folder(routes, "/work/apple"), "a");
  EXPECT_EQ(pool_for_folder(routes, "/other"), std::nullopt);
}

TEST(RequestAdmission, HeaderTextKeepsOnlyVisibleAsciiAndTabs) {
  // A long value is checked many bytes at a time: a byte outside the range counts wherever it
  // stands, the first, one inside, the last, and one of the bytes after the last whole block.
  const std::string visible(71, '~');
  EXPECT_EQ(header_text(HttpHeaders{{"user-agent", visible}}, "user-agent"), visible);
  EXPECT_EQ(header_text(HttpHeaders{{"user-agent", " a\tb "}}, "User-Agent"), " a\tb ");
  EXPECT_EQ(header_text(HttpHeaders{}, "user-agent"), std::nullopt);
  for (size_t at : {0, 17, 64, 66, 70}) {
    for (char bad : {'\x7f', '\x1f', '\x80', '\xff', '\0', '\n'}) {
      std::string value = visible;
      value[at] = bad;
      EXPECT_EQ(header_text(HttpHeaders{{"user-agent", value}}, "user-agent"), std::nullopt)
          << at << " " << static_cast<int>(static_cast<unsigned char>(bad));
    }
  }
}

TEST(RequestAdmission, SecretsCompareWholeTexts) {
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  EXPECT_FALSE(secrets_equal("xbc", "abc"));
  EXPECT_FALSE(secrets_equal("axc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abcd"));
  // A token-sized text differs in one byte: in the first word, at a word's edge, in the last
  // whole word and in the bytes past the last whole word.
  const std::string token(69, 'a');
  EXPECT_TRUE(secrets_equal(token, std::string(69, 'a')));
  for (size_t at : {0, 7, 8, 63, 64, 68}) {
    std::string other = token;
    other[at] = 'b';
    EXPECT_FALSE(secrets_equal(token, other)) << at;
  }
}

}  // namespace
}  // namespace lanternwick
