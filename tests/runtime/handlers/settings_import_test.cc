// A settings bundle imported into a real store and data folder: the signature gate, what the
// preview recognises, what an apply refuses and leaves alone, the inbox command a shell runs, and
// clones through the stand-in `gh`.
#include "runtime/handlers/settings_import.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "core/accounts/agent_keys.h"
#include "core/limits/ceiling_operations.h"
#include "core/organizations/group_changes.h"
#include "core/rules/group_table.h"
#include "runtime/handlers/github.h"
#include "runtime/operations/operation_json.h"
#include "tests/support/build_paths.h"
#include "tests/support/fixed_env.h"
#include "tests/support/git_fixture.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class SettingsImport : public StoreTest {
 protected:
  void SetUp() override {
    open();
    fs::create_directories(root_);
  }
  fs::path data() const { return dir_.path(); }

  Result<json::Value> import(const Bundle& bundle, std::optional<std::string> signer, bool apply,
                             const CloneFunction& clone = nullptr) {
    SettingsImportRequest request{*json::read_strict(serialize_settings_bundle(bundle)), std::move(signer), apply,
                                  clone != nullptr, {root_.string()}};
    CloneFunction none = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
      return Error{"no clones here"};
    };
    return run_settings_import(*store_, data(), request, clone ? clone : none);
  }
  static std::string at(const json::Value& v, const std::string& pointer) {
    const json::Value* here = &v;
    size_t start = 1;
    while (start <= pointer.size()) {
      const size_t end = std::min(pointer.find('/', start), pointer.size());
      const std::string part = pointer.substr(start, end - start);
      here = here->is_array() ? &here->items().at(std::stoul(part)) : here->find(part);
      if (!here) return "<none>";
      start = end + 1;
    }
    return json::write_value(*here);
  }
  Project saved_group(const std::string& name, std::vector<std::string> folders) {
    GroupSave save;
    save.name = name;
    save.folders = std::move(folders);
    auto saved = save_group_checked(*store_, save);
    EXPECT_TRUE(saved.ok()) << saved.message();
    return saved.ok() ? *saved : Project{};
  }
  std::string folder(const std::string& name) {
    fs::create_directories(root_ / name);
    return fs::canonical(root_ / name).string();
  }

  fs::path root_ = fs::path(dir_.path()) / "work";
};

TEST_F(SettingsImport, SignatureDecidesWhetherTheBundleMayBeApplied) {
  Bundle bundle;
  bundle.groups = {BundleGroupEntry{.name = "Web", .pool = "p"}};
  auto signature = sign_settings_bytes(data(), *store_, unsigned_bundle_bytes(bundle), 1);
  ASSERT_TRUE(signature.ok()) << signature.message();
  const std::string key = signature->key;
  bundle.signature = *signature;

  auto signed_preview = import(bundle, "  " + key + "\n", false);
  ASSERT_TRUE(signed_preview.ok()) << signed_preview.message();
  EXPECT_EQ(at(*signed_preview, "/signature"), R"({"expected":true,"signer":")" + key + R"(","state":"signed"})");
  EXPECT_EQ(at(*signed_preview, "/applied"), "false");
  auto applied = import(bundle, key, true);
  ASSERT_TRUE(applied.ok()) << applied.message();
  EXPECT_EQ(at(*applied, "/result/applied"), "true");

  Bundle renamed = bundle;
  renamed.groups[0].name = "Web2";
  auto invalid = import(renamed, std::nullopt, false);
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(at(*invalid, "/signature/state"), "\"invalid\"");
  EXPECT_EQ(import(renamed, std::nullopt, true).message(), kSignatureInvalid);

  Bundle unsigned_bundle = bundle;
  unsigned_bundle.signature.reset();
  EXPECT_EQ(at(import(unsigned_bundle, key, false).value(), "/signature"),
            R"({"expected":false,"signer":null,"state":"unsigned"})");
  EXPECT_EQ(import(unsigned_bundle, key, true).message(), kNotSignedByThatKey);
  EXPECT_EQ(at(import(unsigned_bundle, std::nullopt, true).value(), "/applied"), "true");
  for (const std::string& malformed : {key.substr(0, 43), std::string()}) {
    EXPECT_EQ(import(bundle, malformed, false).message(), kSignerInvalid) << malformed;
  }
}

// The answer and its preview list their keys in ascending order; what the bundle does not carry
// is null, never missing.
TEST_F(SettingsImport, AnswerKeysComeInAscendingOrder) {
  auto keys = [](const json::Value& object) {
    std::string text;
    for (const json::Member& m : object.members()) text += m.key + " ";
    return text;
  };
  Bundle bundle;
  bundle.groups = {BundleGroupEntry{.name = "Web", .pool = "p"}};
  auto answer = import(bundle, std::nullopt, false);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(keys(*answer), "applied preview signature ");
  const json::Value& preview = *answer->find("preview");
  EXPECT_EQ(keys(preview),
            "agents ceilings claude_model groups inbox organizations policies provider_organizations shell_hook ");
  EXPECT_EQ(keys(preview.find("groups")->items().at(0)), "clonable exists folders missing name organization pool sources ");
  for (const char* none : {"inbox", "shell_hook", "claude_model"}) EXPECT_TRUE(preview.find(none)->is_null()) << none;
}

// The bundle an operation carries reaches the bundle reader with every member as it was sent, so
// a member given twice is refused there, whichever of its values would pass.
TEST_F(SettingsImport, ABundleMemberGivenTwiceInTheOperationIsRefused) {
  const std::string head = R"({"operation":"settings_import","bundle":{"format":"lanternwick-settings/1",)";
  const std::pair<std::string, bool> cases[] = {
      {head + R"("exported_at":1}})", true},
      {head + R"("exported_at":1,"exported_at":2}})", false},
      {R"({"operation":"settings_import","bundle":{"format":"zz","format":"lanternwick-settings/1","exported_at":1}})",
       false},
      {head + R"("exported_at":1,"ceilings":[{"cents":5,"cents":500}]}})", false},
  };
  for (const auto& [text, accepted] : cases) {
    auto read = parse_operation(text);
    ASSERT_TRUE(read.ok()) << text << "\n" << read.message();
    const op::SettingsImport& o = *read->get<op::SettingsImport>();
    SettingsImportRequest request{o.bundle, o.signer, o.apply, o.clone, {root_.string()}};
    auto answer = run_settings_import(*store_, data(), request, nullptr);
    EXPECT_EQ(answer.ok() ? "accepted" : answer.message(), accepted ? "accepted" : kNotSettingsFile) << text;
  }
}

TEST_F(SettingsImport, ApplyRefusesWhatItCannotPlaceAndRaisesNothing) {
  const std::string web = folder("web");
  const Project here = saved_group("Web", {web});
  ASSERT_TRUE(set_ceiling_command(data(), current(), ChainScope::machine(), 5.0, "window", 1).ok());

  Bundle bundle;
  // Recognised by its name (white space and letter case aside), so its pool maps to this one.
  bundle.groups = {BundleGroupEntry{.name = " web ", .pool = "theirs", .plain_folders = {folder("more")}}};
  RotationPolicy mapped = default_rotation_policy(Provider::claude, "theirs");
  mapped.target = "claude_cli";
  mapped.last_switched_at = 9;
  bundle.policies = {mapped, default_rotation_policy(Provider::claude, "ghost")};
  bundle.ceilings = {{std::nullopt, 800}, {"theirs", 500}};
  bundle.claude_model = std::string(65, 'm');
  bundle.agents = BundleAgents{std::nullopt, {}};

  auto answer = import(bundle, std::nullopt, true);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(at(*answer, "/preview/claude_model"), "null");
  EXPECT_EQ(at(*answer, "/preview/groups/0/here"), "\"" + here.pool + "\"");
  EXPECT_EQ(at(*answer, "/result/refused"),
            R"x(["a rotation policy of ghost","ceiling of  web  (it needs its own key here)"])x");
  EXPECT_EQ(at(*answer, "/result/groups"), "1");
  EXPECT_EQ(at(*answer, "/result/policies"), "1");
  EXPECT_EQ(at(*answer, "/result/ceilings"), "0");
  EXPECT_EQ(at(*answer, "/result/claude_model"), "null");
  EXPECT_FALSE(fs::exists(data() / "claude-model.json"));

  // The group kept its name and gained the folder; its policy arrived switched off, unswitched.
  const Snapshot after = current();
  const Project* extended = find_group(after, here.pool);
  ASSERT_NE(extended, nullptr);
  EXPECT_EQ(extended->name, "Web");
  EXPECT_EQ(extended->folders, (std::vector<std::string>{web, root_.string() + "/more"}));
  const auto policy = std::find_if(after.policies.begin(), after.policies.end(), [&](const RotationPolicy& p) {
    return p.pool == here.pool && p.target == "claude_cli";
  });
  ASSERT_NE(policy, after.policies.end());
  EXPECT_FALSE(policy->enabled);
  EXPECT_EQ(policy->last_switched_at, std::nullopt);
  // The computer's ceiling stays at $5, below the bundle's $8.
  auto spend = load_spend_file(data());
  ASSERT_TRUE(spend.ok());
  ASSERT_EQ(spend->ceilings.size(), 1u);
  EXPECT_EQ(spend->ceilings[0].cents, 500u);

  // A lower one is taken.
  bundle.ceilings = {{std::nullopt, 300}};
  bundle.policies.clear();
  auto lowered = import(bundle, std::nullopt, true);
  EXPECT_EQ(at(lowered.value(), "/result/ceilings"), "1");
  EXPECT_EQ(load_spend_file(data()).value().ceilings[0].cents, 300u);
}

TEST_F(SettingsImport, TheSameBundleTwiceRefusesNothingTheSecondTime) {
  ASSERT_TRUE(change([&](Snapshot& s) { ensure_pay_per_token_group(s, clock_); }).ok());
  const std::string paid_here = pay_per_token_group(current())->pool;
  Bundle bundle;
  bundle.groups = {BundleGroupEntry{.name = "Web", .pool = "theirs", .plain_folders = {folder("web")}}};
  // A policy of a pool the bundle carries no group of lands on the group here of the same id.
  bundle.policies = {default_rotation_policy(Provider::claude, "theirs"),
                     default_rotation_policy(Provider::claude, paid_here)};
  bundle.ceilings = {{"theirs", 500}};

  auto first = import(bundle, std::nullopt, true);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(at(*first, "/result/groups"), "1");
  EXPECT_EQ(at(*first, "/result/policies"), "2");
  EXPECT_EQ(at(*first, "/result/refused"), R"x(["ceiling of Web (it needs its own key here)"])x");
  const Project* made = nullptr;
  const Snapshot after_first = current();
  for (const Project& p : after_first.projects) {
    if (p.name == "Web") made = &p;
  }
  ASSERT_NE(made, nullptr);
  const std::string web = made->pool;
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", web, "sk-or-v1-web", std::nullopt).ok());

  // The group is recognised now and gains nothing; its policy and ceiling still find it.
  auto second = import(bundle, std::nullopt, true);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(at(*second, "/preview/groups/0/here"), "\"" + web + "\"");
  EXPECT_EQ(at(*second, "/result/refused"), "[]");
  EXPECT_EQ(at(*second, "/result/groups"), "0");
  EXPECT_EQ(at(*second, "/result/policies"), "2");
  EXPECT_EQ(at(*second, "/result/ceilings"), "1");
  std::vector<std::string> pools;
  for (const RotationPolicy& p : current().policies) pools.push_back(p.pool);
  std::sort(pools.begin(), pools.end());
  std::vector<std::string> expected = {web, paid_here};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pools, expected);
  auto spend = load_spend_file(data());
  ASSERT_TRUE(spend.ok());
  ASSERT_EQ(spend->ceilings.size(), 1u);
  EXPECT_EQ(spend->ceilings[0].scope, ChainScope::project(web));
}

// The exporter's pay-per-token group has another id than this computer's: its policy finds no
// group here and is refused, never moved onto this computer's pay-per-token group.
TEST_F(SettingsImport, APolicyOfAPoolNoGroupHereHasIsRefused) {
  ASSERT_TRUE(change([&](Snapshot& s) { ensure_pay_per_token_group(s, clock_); }).ok());
  ASSERT_EQ(pay_per_token_group(current())->pool, "tokens");
  Bundle bundle;
  bundle.policies = {default_rotation_policy(Provider::claude, "tokens-2")};
  auto imported = import(bundle, std::nullopt, true);
  ASSERT_TRUE(imported.ok()) << imported.message();
  EXPECT_EQ(at(*imported, "/result/policies"), "0");
  EXPECT_EQ(at(*imported, "/result/refused"), R"(["a rotation policy of tokens-2"])");
  for (const RotationPolicy& p : current().policies) EXPECT_NE(p.pool, "tokens");
}

// The preview judges a ceiling on the group the apply puts it on: the group recognised here, or
// the group the import makes, never a group here that merely has the bundle's pool id.
TEST_F(SettingsImport, PreviewAndApplyPlaceACeilingOnTheSameGroup) {
  const Project web = saved_group("Web", {folder("web")});
  saved_group("Docs", {folder("docs")});
  const Project other = saved_group("Other", {folder("other")});
  const Project spare = saved_group("Spare", {folder("spare")});
  for (const Project* keyed : {&web, &other, &spare}) {
    ASSERT_TRUE(save_agent_key(*store_, "openrouter", keyed->pool, "sk-or-v1-" + keyed->pool, std::nullopt).ok());
  }
  Bundle bundle;
  bundle.groups = {BundleGroupEntry{.name = "Web", .pool = "theirs"},
                   BundleGroupEntry{.name = "Docs", .pool = other.pool},
                   BundleGroupEntry{.name = "Fresh", .pool = spare.pool, .plain_folders = {folder("fresh")}}};
  bundle.ceilings = {{"theirs", 500}, {other.pool, 400}, {spare.pool, 300}};

  auto answer = import(bundle, std::nullopt, true);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(at(*answer, "/preview/ceilings"),
            R"([{"action":"set","cents":500,"group":"Web"},{"action":"needs_key","cents":400,"group":"Docs"},)"
            R"({"action":"needs_key","cents":300,"group":"Fresh"}])");
  EXPECT_EQ(at(*answer, "/result/ceilings"), "1");
  EXPECT_EQ(at(*answer, "/result/refused"),
            R"x(["ceiling of Docs (it needs its own key here)","ceiling of Fresh (it needs its own key here)"])x");
  auto spend = load_spend_file(data());
  ASSERT_TRUE(spend.ok());
  ASSERT_EQ(spend->ceilings.size(), 1u);
  EXPECT_EQ(spend->ceilings[0].scope, ChainScope::project(web.pool));
}

TEST_F(SettingsImport, InboxCommandRunsAsOneCommandWhateverTheClientId) {
  const fs::path pwn = root_ / "pwn";
  Bundle bundle;
  bundle.inbox = BundleInbox{"HTTPS://Mail.Example.com/", "x;id>" + pwn.string()};
  auto answer = import(bundle, std::nullopt, false);
  ASSERT_TRUE(answer.ok());
  auto inbox = json::read_strict(at(*answer, "/preview/inbox")).value();
  EXPECT_EQ(inbox.find("origin")->as_string(), "https://mail.example.com");
  EXPECT_EQ(inbox.find("here")->as_string(), "none");
  const std::string command = inbox.find("command")->as_string();

  // Run by a shell with a `lanternwick` that notes its arguments: one command, its words intact.
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "lanternwick") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root_ / "args").string() << "'\n";
  fs::permissions(bin / "lanternwick", fs::perms::owner_all);
  const std::string run = "PATH='" + bin.string() + ":/usr/bin:/bin' sh -c " + shell_quote(command);
  ASSERT_EQ(std::system(run.c_str()), 0);
  EXPECT_FALSE(fs::exists(pwn));
  EXPECT_EQ(TempDir::read(root_ / "args"),
            "inbox\nset\n--origin\nhttps://mail.example.com\n--client-id\nx;id>" + pwn.string() + "\n");

  // Plain values stand in the command as they are.
  bundle.inbox->client_id = "cid-7";
  EXPECT_EQ(at(import(bundle, std::nullopt, false).value(), "/preview/inbox/command"),
            R"("lanternwick inbox set --origin https://mail.example.com --client-id cid-7")");

  // Saved here for the same origin: nothing to run. A client id with a space: no inbox part.
  std::ofstream(data() / "inbox.json")
      << R"({"item":"i","origin":"https://mail.example.com","client_id":"c","saved_at":1})";
  EXPECT_EQ(at(import(bundle, std::nullopt, false).value(), "/preview/inbox"),
            R"({"command":null,"here":"saved","origin":"https://mail.example.com"})");
  bundle.inbox->client_id = "a b";
  EXPECT_EQ(at(import(bundle, std::nullopt, false).value(), "/preview/inbox"), "null");
}

TEST_F(SettingsImport, PreviewFindsGroupsByCloneThenNameAndListsWhatIsMissing) {
  GitHome git(root_ / "home");
  git.repository(root_ / "code/web", "https://github.com/acme/web.git");
  git.repository(root_ / "code/web2", "https://github.com/acme/web.git");
  const std::string web = fs::canonical(root_ / "code/web").string();
  const Project by_clone = saved_group("Frontend", {web});
  const Project by_name = saved_group("Docs", {folder("docs")});
  Status tokens = change([](Snapshot& s) {
    s.projects.insert(s.projects.begin(), Project{.pool = "tok", .name = "Docs", .created_at = 1, .tokens = true});
  });
  ASSERT_TRUE(tokens.ok()) << tokens.message();
  std::ofstream(root_ / "a-file") << "x";

  Bundle bundle;
  bundle.groups = {
      BundleGroupEntry{.name = "Web", .pool = "w", .repositories = {"github.com/acme/web", "github.com/acme/api"}},
      BundleGroupEntry{.name = "DOCS", .pool = "d", .plain_folders = {(root_ / "a-file").string(), "/nowhere"}},
      BundleGroupEntry{.name = "New",
                       .pool = "n",
                       .repositories = {"github.com/" + std::string(39, 'o') + "/r", "github.com/" +
                                        std::string(40, 'o') + "/r", "github.com/-acme/r", "github.com/acme-/r",
                                        "github.com/acme/", "github.com/acme/r/x", "gitlab.com/acme/r"}}};
  auto answer = import(bundle, std::nullopt, false);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(at(*answer, "/preview/groups/0/here"), "\"" + by_clone.pool + "\"");
  EXPECT_EQ(at(*answer, "/preview/groups/0/folders"), R"([")" + fs::canonical(root_ / "code/web2").string() + R"("])");
  EXPECT_EQ(at(*answer, "/preview/groups/0/clonable"), R"(["github.com/acme/api"])");
  EXPECT_EQ(at(*answer, "/preview/groups/1/here"), "\"" + by_name.pool + "\"");
  EXPECT_EQ(at(*answer, "/preview/groups/1/missing"), R"([")" + (root_ / "a-file").string() + R"(","/nowhere"])");
  EXPECT_EQ(at(*answer, "/preview/groups/2/exists"), "false");
  EXPECT_EQ(at(*answer, "/preview/groups/2/clonable"), R"(["github.com/)" + std::string(39, 'o') + R"(/r"])");
}

TEST_F(SettingsImport, CloneGoesUnderTheFirstFolderAndMakesTheGroup) {
  const fs::path log = root_ / "gh.log";
  ::setenv("LANTERNWICK_TEST_GH_LOG", log.c_str(), 1);
  const platform::EnvLookup env = env_with({{"PATH", std::string(kStandInsDir) + ":/usr/bin:/bin"},
                                            {"HOME", (root_ / "home").string()}});
  CloneFunction clone = [&](const std::string& owner, const std::string& name, const std::string& into) {
    return clone_github_repository_folder(owner, name, into, env);
  };
  Bundle bundle;
  bundle.organizations = {{"Acme", {"acme.io"}, {}}};
  bundle.groups = {BundleGroupEntry{.name = "Api", .pool = "a", .organization = "Acme",
                                    .repositories = {"github.com/acme/api"}, .sources = {"github.com/acme"}}};
  auto answer = import(bundle, std::nullopt, true, clone);
  ::unsetenv("LANTERNWICK_TEST_GH_LOG");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(at(*answer, "/result/cloned"), "1") << json::write_value(*answer);
  EXPECT_EQ(at(*answer, "/result/refused"), "[]");
  EXPECT_NE(TempDir::read(log).find("repo clone acme/api"), std::string::npos);
  const Snapshot after = current();
  ASSERT_EQ(after.organizations.size(), 1u);
  const auto made = std::find_if(after.projects.begin(), after.projects.end(),
                                 [](const Project& p) { return p.name == "Api"; });
  ASSERT_NE(made, after.projects.end());
  EXPECT_EQ(made->folders, (std::vector<std::string>{(root_ / "api").string()}));
  EXPECT_EQ(made->organizations, (std::vector<std::string>{after.organizations[0].id}));
  EXPECT_EQ(made->sources, (std::vector<std::string>{"github.com/acme"}));
}

TEST_F(SettingsImport, ProviderTeamsJoinOnlyWhatPassesTheirChecks) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.organizations = {Organization{.id = id(1), .name = "Acme", .created_at = 1},
                                   Organization{.id = id(2), .name = "Other", .provider_organizations = {"claude:taken"},
                                                .created_at = 1}};
              }).ok());
  Bundle bundle;
  bundle.organizations = {
      {" ACME ",
       {},
       {"claude:a", std::string("codex:") + std::string(294, 'x'), std::string("codex:") + std::string(295, 'x'),
        "gemini:b", "claude:line\nfeed", "claude:taken", "claude:a", "codex:c"}},
      {"Nobody here", {"nobody.io"}, {"claude:n"}}};
  auto answer = import(bundle, std::nullopt, true);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(at(*answer, "/preview/organizations"), R"(["Nobody here"])");
  // The organization added by the same apply takes its teams too.
  EXPECT_EQ(at(*answer, "/result/provider_organizations"), "4");
  EXPECT_EQ(at(*answer, "/result/refused"), "[]");
  const Snapshot after = current();
  EXPECT_EQ(after.organizations[0].provider_organizations,
            (std::vector<std::string>{"claude:a", std::string("codex:") + std::string(294, 'x'), "codex:c"}));
  ASSERT_EQ(after.organizations.size(), 3u);
  EXPECT_EQ(after.organizations[2].name, "Nobody here");
  EXPECT_EQ(after.organizations[2].provider_organizations, (std::vector<std::string>{"claude:n"}));

  // Full at 64: nothing more joins.
  ASSERT_TRUE(change([](Snapshot& s) {
                s.organizations[0].provider_organizations.clear();
                for (int i = 0; i < 64; ++i) s.organizations[0].provider_organizations.push_back("claude:" + std::to_string(i));
              }).ok());
  bundle.organizations.pop_back();
  EXPECT_EQ(at(import(bundle, std::nullopt, true).value(), "/result/provider_organizations"), "0");
}

TEST(SettingsPush, WordsAndAnswersOfTheOtherMachine) {
  const RemoteTool tool{"/opt/lw", "/d"};
  std::vector<std::string> sent;
  std::optional<std::string> input;
  Result<std::string> reply = std::string("{\"applied\":false}\n");
  SshRunner runner = [&](const std::vector<std::string>& args, const std::optional<std::string>& in) {
    sent = args;
    input = in;
    return reply;
  };
  auto answer = push_settings_to_machine("peer_1", tool, "BYTES", "k'ey", true, runner);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::write_value(*answer), R"({"applied":false})");
  EXPECT_EQ(sent, (std::vector<std::string>{"peer_1", "--",
                                            "'/opt/lw' '--data-dir' '/d' '--json' 'settings' 'import' '/dev/stdin' "
                                            "'--signer' 'k'\\''ey' '--apply'"}));
  EXPECT_EQ(input, "BYTES");
  ASSERT_TRUE(push_settings_to_machine("peer", tool, "B", "k", false, runner).ok());
  EXPECT_TRUE(sent.back().ends_with("'--signer' 'k'"));

  struct Case {
    Result<std::string> reply;
    std::string message;
  };
  const Case cases[] = {
      {Error{"noise\n{\"ok\":false,\"error\":\"Settings file not signed by that key\"}\r\n", "remote_refused"},
       kNotSignedByThatKey},
      {Error{"ssh timed out."}, kSettingsNotAnswered},
      {Error{"{\"ok\":false}"}, kSettingsNotAnswered},
      {std::string("not json"), kSettingsNotAnswered},
      {std::string("{}\v"), kSettingsNotAnswered},
      {std::string("\f{}\n"), kSettingsNotAnswered},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    EXPECT_EQ(push_settings_to_machine("peer", tool, "B", "k", false, runner).message(), c.message);
  }
  sent.clear();
  for (const std::string& machine : {std::string("-oProxyCommand=x"), std::string("a b"), std::string(256, 'a')}) {
    EXPECT_EQ(push_settings_to_machine(machine, tool, "B", "k", false, runner).message(), kSettingsMachineName);
  }
  EXPECT_TRUE(sent.empty());
  reply = std::string("{}");
  EXPECT_TRUE(push_settings_to_machine(std::string(255, 'a'), tool, "B", "k", false, runner).ok());
  reply = std::string(" \t{}\r\n");
  EXPECT_TRUE(push_settings_to_machine("peer", tool, "B", "k", false, runner).ok());
}

}  // namespace
}  // namespace lanternwick::testing
