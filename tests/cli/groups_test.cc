// Organizations, groups, folder rules, policies, given accounts and delegated seats end to end:
// `lanternwick serve` owns the store and every change arrives through `lanternwick op`.
#include <fstream>

#include <ctime>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/programs/remote_command.h"
#include "core/credentials/credential_storage.h"
#include "core/files/data_folder.h"
#include "core/remote/serve_proof.h"
#include "core/rules/group_table.h"
#include "core/store/account_store.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

std::string sign_in_with(const std::string& token) {
  return R"({"claudeAiOauth":{"accessToken":")" + token +
         R"(","refreshToken":"sk-ant-ort01-r","expiresAt":4102444800000}})";
}

class Groups : public Tool {
 protected:
  // The file vault, and as many groups as a store keeps.
  void fill_groups() {
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
    auto store = open_account_store(data(), std::make_shared<MemoryCredentialStorage>());
    ASSERT_TRUE(store.ok()) << store.message();
    auto guard = lock_store_writes(**store);
    ASSERT_TRUE(guard.ok());
    Snapshot full = clone_snapshot(guard->committed());
    for (size_t i = 0; i < kGroupLimit; ++i) full.projects.push_back(group("g" + std::to_string(i), "/w/g" + std::to_string(i)));
    ASSERT_TRUE(commit_snapshot(*guard, std::move(full)).ok());
  }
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
  ChildResult served(const std::string& line, const std::string& key, const std::string& pool) {
    extra_env_["SSH_ORIGINAL_COMMAND"] = line;
    ChildResult r = tool({"ssh-serve", "--sender-key", key, "--pool", pool}, "");
    extra_env_.erase("SSH_ORIGINAL_COMMAND");
    return r;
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

  // Organizations: add, refuse the same name in other letters, edit by id, assign by name, isolate.
  const std::string org = field(*op(R"({"operation":"organization_add","name":"Acme","domains":["acme.com"]})").find("organization"), "id");
  ASSERT_FALSE(org.empty());
  const std::string before = saved_organizations();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(refusal(R"({"operation":"organization_add","name":"ACME"})"), "Another organization already has this name.\n");
  EXPECT_EQ(saved_organizations(), before);
  EXPECT_EQ(field(*op(R"({"operation":"organization_edit","id":")" + org + R"(","name":"Acme Inc"})").find("organization"),
                  "name"),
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

  // A seat another machine delegates: only through the restricted entry, with its sender's
  // proof, only into the entry's own group. A request that says "served" itself is refused.
  std::filesystem::create_directories(work / "seats");
  op(R"({"operation":"save_project","name":"Seats","folders":[")" + std::filesystem::canonical(work / "seats").string() +
     R"("],"account_ids":[]})");
  const std::string seed(32, 'q');
  const std::string key = base64_encode(*ed25519_public_key(seed));
  const std::string document = sign_in_with("sk-ant-oat01-seat");
  const std::string restricted =
      "Only the machine that delegated a seat does this, through this computer's restricted entry (lanternwick "
      "ssh-serve).\n";
  EXPECT_EQ(refusal("", R"({"operation":"add_delegated","label":"Lent","provider":"claude","pool":"seats","secret":)" +
                            json::write_value(json::Value::string(document)) + R"(,"sender_key":")" + key +
                            R"(","lease_hours":24,"served":true})"),
            restricted);
  // What the sending machine runs: its tool line, and the serve line that carries the proof.
  const RemoteTool there{"/opt/lw", std::nullopt};
  auto serve_line = [&](const std::vector<std::string>& words, const std::string& input, const std::string& pool,
                        const std::string& signing_seed) {
    const std::string inner = remote_command_line(there, words);
    auto proof = make_serve_proof(signing_seed, key, pool, static_cast<int64_t>(std::time(nullptr)), inner, input);
    return build_ssh_serve_line(inner, there, key, pool, *proof);
  };
  auto ssh_serve = [&](const std::string& line, const std::string& input, const std::string& pool = "seats") {
    extra_env_["SSH_ORIGINAL_COMMAND"] = line;
    ChildResult r = tool({"ssh-serve", "--sender-key", key, "--pool", pool}, input);
    extra_env_.erase("SSH_ORIGINAL_COMMAND");
    return r;
  };
  const std::vector<std::string> add_words{"--json", "accounts", "add", "--provider", "claude", "--kind", "oauth",
                                           "--label", "Lent", "--pool", "seats", "--secret-stdin", "--delegated",
                                           "--sender-key", key, "--lease-hours", "24"};
  // Without a proof the sender is told to use its serve line.
  EXPECT_EQ(ssh_serve(remote_command_line(there, add_words), document).out,
            "{\"ok\":false,\"error\":\"Invalid arguments. Run lanternwick --help.\"}\n");
  EXPECT_EQ(contains(ssh_serve(serve_line(add_words, document, "seats", std::string(32, 'x')), document).out,
                     "proof does not hold"),
            "");
  EXPECT_EQ(contains(ssh_serve(serve_line({"--json", "agents", "list"}, "", "seats", seed), "").out,
                     "only for delegated seats"),
            "");
  const std::string added_line = serve_line(add_words, document, "seats", seed);
  const ChildResult added = ssh_serve(added_line, document);
  const std::string seat_id = field(answer(added), "id");
  ASSERT_FALSE(seat_id.empty()) << added.out << added.err;
  EXPECT_EQ(contains(ssh_serve(added_line, document).out, "proof does not hold"), "") << "a replay changes nothing";
  EXPECT_EQ(refusal(R"({"operation":"remove_project","pool":"seats"})"),
            "This group holds a seat another machine delegated to this computer. Ask that machine to call the seat back "
            "before deleting the group.\n");
  auto lease_words = [&](const std::string& hours) {
    return std::vector<std::string>{"--json", "accounts", "lease", seat_id, "--hours", hours, "--sender-key", key};
  };
  EXPECT_EQ(refusal(R"({"operation":"lease_delegated","id":")" + seat_id + R"(","sender_key":")" + key +
                    R"(","served":true,"hours":720})"),
            restricted);
  EXPECT_EQ(contains(ssh_serve(serve_line(lease_words("721"), "", "seats", seed), "").out,
                     "Give the lease in whole hours, from 1 to 720."),
            "");
  // Another data folder or another group in the line is refused before anything runs.
  std::vector<std::string> elsewhere = lease_words("720");
  elsewhere.insert(elsewhere.begin(), {"--data-dir", "/elsewhere"});
  EXPECT_EQ(contains(ssh_serve(serve_line(elsewhere, "", "seats", seed), "").out, "its own data folder"), "");
  const int64_t asked = static_cast<int64_t>(std::time(nullptr));
  int64_t until = 0;
  const ChildResult leased = ssh_serve(serve_line(lease_words("720"), "", "seats", seed), "");
  ASSERT_TRUE(answer(leased).find("lease_until")->get_i64(until)) << leased.out;
  const int64_t answered = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(until, asked + 2'592'000);
  EXPECT_LE(until, answered + 2'592'000);
  EXPECT_EQ(log().find("sk-ant-oat01-seat"), std::string::npos) << "no secret in the log";
  EXPECT_EQ(contains(log(), "seat_operation"), "");
}

// A seat lease another process of the data folder left holds a save that moves that seat until
// its "until" has passed; the save then takes the lease over and lets it go when it ends.
TEST_F(Groups, ASeatLeaseLeftByAnotherProcessHoldsUntilItsTimeIsOut) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string id = add_account("Work", "sk-ant-oat01-work");
  ASSERT_FALSE(id.empty());
  testing::TempDir work;
  const std::string save = R"({"operation":"save_project","name":"Seats","folders":[")" +
                           std::filesystem::canonical(work.path()).string() + R"("],"account_ids":[")" + id + R"("]})";
  const std::filesystem::path lease = std::filesystem::path(data()) / "seat-leases" / (id + ".json");
  std::filesystem::create_directories(lease.parent_path());
  auto leave = [&](int64_t until) {
    std::ofstream(lease) << R"({"id":"4a7f1a0e-5d0b-4c4e-9a43-0d6f0c1e2b3a","kind":"lend","until":)" << until << "}";
  };
  leave(static_cast<int64_t>(std::time(nullptr)) + 600);
  EXPECT_EQ(refusal(save), "Seat transfer refused: another transfer of this seat is running; try again once it ends.\n");
  EXPECT_EQ(pool_of(id), "default");
  leave(1);
  ASSERT_EQ(tool({"op", save}).exit_code, 0);
  EXPECT_EQ(pool_of(id), "seats");
  EXPECT_FALSE(std::filesystem::exists(lease));
}

// What a sender reads before it delegates a seat, without a proof: the challenge answer, and its
// own group with that group's organizations, nothing of the other groups.
TEST_F(Groups, RestrictedEntryReadsShowItsOwnGroupAlone) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();
  auto org_id = [&](const std::string& name) {
    return field(*op(R"({"operation":"organization_add","name":")" + name + R"("})").find("organization"), "id");
  };
  const std::string acme = org_id("Acme");
  const std::string other_org = org_id("Other");
  testing::TempDir work;
  for (const std::string name : {"Seats", "Private"}) {
    std::filesystem::create_directories(work / name);
    op(R"({"operation":"save_project","name":")" + name + R"(","folders":[")" +
       std::filesystem::canonical(work / name).string() + R"("],"account_ids":[],"organizations":[")" +
       (name == "Seats" ? acme : other_org) + R"("]})");
  }
  const std::string key = base64_encode(*ed25519_public_key(std::string(32, 'q')));
  const RemoteTool there{"/opt/lw", std::nullopt};
  auto read = [&](const std::vector<std::string>& words) {
    return served(remote_command_line(there, words), key, "seats");
  };

  const json::Value projects = answer(read({"--json", "project", "list"}));
  ASSERT_TRUE(projects.is_object() && projects.find("projects")) << json::write_value(projects);
  ASSERT_EQ(projects.find("projects")->items().size(), 1u) << json::write_value(projects);
  EXPECT_EQ(field(projects.find("projects")->items()[0], "pool"), "seats");
  EXPECT_EQ(projects.find("accounts"), nullptr);

  const json::Value organizations = answer(read({"--json", "org", "list"}));
  ASSERT_TRUE(organizations.is_object() && organizations.find("organizations")) << json::write_value(organizations);
  ASSERT_EQ(organizations.find("organizations")->items().size(), 1u)
      << json::write_value(organizations) << json::write_value(projects);
  EXPECT_EQ(field(organizations.find("organizations")->items()[0], "id"), acme);

  const std::string nonce(64, 'a');
  EXPECT_EQ(json::write_value(answer(read({"--json", "machines", "prove", "--nonce", nonce}))),
            json::write_value(op(R"({"operation":"machine_prove","nonce":")" + nonce + R"("})")));

  EXPECT_EQ(read({"--json", "project", "list", "--all"}).out,
            "{\"ok\":false,\"error\":\"Invalid arguments. Run lanternwick --help.\"}\n");
  // The accounts there: the seat group's alone, so an account of the default group stays out.
  ASSERT_EQ(tool({"op", "-"}, add_operation("own", kClaudeSignIn)).exit_code, 0);
  const json::Value accounts = answer(read({"--json", "accounts", "list"}));
  ASSERT_TRUE(accounts.is_object() && accounts.find("accounts")) << json::write_value(accounts);
  EXPECT_TRUE(accounts.find("accounts")->items().empty()) << json::write_value(accounts);
  EXPECT_EQ(contains(read({"--json", "agents", "list"}).out, "only for delegated seats"), "");
}

// A group past the most a store keeps is refused with the store's text, and the person reads in a
// sentence what to do; the store keeps its groups as they were.
TEST_F(Groups, AGroupPastTheMostAStoreKeepsSaysWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(fill_groups());
  std::filesystem::create_directories(dir_ / "one-more");
  const std::vector<std::string> save = {"project", "save", "--name", "One more", "--folder", (dir_ / "one-more").string()};
  const ChildResult refused = tool(save);
  EXPECT_EQ(refused.exit_code, 1);
  const std::string words = tool_command_words(std::filesystem::canonical(kToolPath).string(), data());
  EXPECT_EQ(refused.err, "Invalid metadata bounds\nThis computer holds 64 groups, the most it keeps: remove one first with " +
                             words + " project remove G (G a group's id, as " + words +
                             " projects lists them), then save this group again.\n");
  std::vector<std::string> as_json = save;
  as_json.insert(as_json.begin(), "--json");
  EXPECT_EQ(tool(as_json).out, "{\"ok\":false,\"error\":\"Invalid metadata bounds\"}\n");
  EXPECT_EQ(op(R"({"operation":"snapshot"})").find("projects")->items().size(), kGroupLimit);
}

// A Claude API key goes into the pay-per-token group, made with the first key: when that group would
// be one past the most a store keeps, the store's text is followed by what to do, and nothing is
// kept.
TEST_F(Groups, AnApiKeyWhoseGroupWouldBeOnePastTheMostSaysWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(fill_groups());
  const std::vector<std::string> add = {"accounts", "add",   "--provider", "claude",  "--kind",        "api-key",
                                        "--label",  "Paid",  "--pool",     "default", "--secret-stdin"};
  const std::string key = "sk-ant-api03-Xq7bT2mK9vLp4Rw8Zs1Nc6Hd3Jf5Gy0A\n";
  const ChildResult refused = tool(add, key);
  EXPECT_EQ(refused.exit_code, 1);
  const std::string words = tool_command_words(std::filesystem::canonical(kToolPath).string(), data());
  EXPECT_EQ(refused.err, "Account metadata could not be saved\nThis computer holds 64 groups, the most it keeps, and a "
                         "Claude API key goes into a group of its own, Pay-per-token keys, which would be one more: "
                         "remove one first with " +
                             words + " project remove G (G a group's id, as " + words +
                             " projects lists them), then add the key again.\n");
  std::vector<std::string> as_json = add;
  as_json.insert(as_json.begin(), "--json");
  EXPECT_EQ(tool(as_json, key).out, "{\"ok\":false,\"error\":\"Account metadata could not be saved\"}\n");
  const json::Value snapshot = op(R"({"operation":"snapshot"})");
  EXPECT_EQ(snapshot.find("projects")->items().size(), kGroupLimit);
  EXPECT_TRUE(snapshot.find("accounts")->items().empty());

  // With the pay-per-token group among them the key needs no group more, and a save that fails
  // for want of room on the disk (a file size limit that the store file fills to the byte) keeps
  // the store's text alone.
  const std::filesystem::path store_file = std::filesystem::path(data()) / "accounts.json";
  {
    auto store = open_account_store(data(), std::make_shared<MemoryCredentialStorage>());
    ASSERT_TRUE(store.ok()) << store.message();
    auto guard = lock_store_writes(**store);
    ASSERT_TRUE(guard.ok());
    Snapshot tokens = clone_snapshot(guard->committed());
    tokens.projects[0].tokens = true;
    ASSERT_TRUE(commit_snapshot(*guard, clone_snapshot(tokens)).ok());
    tokens.projects[1].folders[0] += std::string((512 - std::filesystem::file_size(store_file) % 512) % 512, 'x');
    ASSERT_TRUE(commit_snapshot(*guard, std::move(tokens)).ok());
  }
  ASSERT_EQ(std::filesystem::file_size(store_file) % 512, 0u);
  std::vector<std::string> limited = {"/bin/sh", "-c",
                                      "trap '' XFSZ; ulimit -f " + std::to_string(std::filesystem::file_size(store_file) / 512) +
                                          "; exec \"$0\" \"$@\"",
                                      kToolPath, "--data-dir", data()};
  limited.insert(limited.end(), add.begin(), add.end());
  const ChildResult full = run_child(limited, env(), key);
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, "Account metadata could not be saved\n");
  EXPECT_TRUE(op(R"({"operation":"snapshot"})").find("accounts")->items().empty());
}

// The group of `project edit` is its first word or --pool, one of the two, and the help says so:
// neither form is shown as required by itself.
TEST_F(Groups, ProjectEditTakesTheGroupAsAWordOrAsPool) {
  const std::string help = tool({"project", "edit", "--help"}).out;
  EXPECT_EQ(help.find("REQUIRED"), std::string::npos) << help;
  ASSERT_EQ(tool({"project", "save", "--name", "G", "--folder", dir_.path().string()}).exit_code, 0);
  EXPECT_EQ(answer(tool({"--json", "project", "edit", "g", "--name", "Word"})).find("name")->as_string(), "Word");
  EXPECT_EQ(answer(tool({"--json", "project", "edit", "--pool", "g", "--name", "Flag"})).find("name")->as_string(),
            "Flag");
  const auto neither = tool({"project", "edit", "--name", "None"});
  EXPECT_EQ(neither.exit_code, 2);
  EXPECT_NE(neither.err.find("Give the group's id: project edit POOL, or --pool POOL."), std::string::npos) << neither.err;
  EXPECT_EQ(tool({"project", "edit", "g", "--pool", "g", "--name", "Both"}).exit_code, 2);
}

// A group switched off through the tool serves no request: `agents connect` says so and names
// the switch in place of lines that could not serve, and that line, pasted, turns the group on
// again. The tool deletes a group only while no spending ceiling guards it; its accounts go back
// to the default group.
TEST_F(Groups, ProjectSwitchAndRemoveThroughTheTool) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::string id = add_account("Work", "sk-ant-oat01-work");
  std::filesystem::create_directories(dir_ / "work");
  op(R"({"operation":"save_project","name":"Team","folders":[")" +
     std::filesystem::canonical(dir_ / "work").string() + R"("],"account_ids":[")" + id + R"("]})");
  auto owner = serve();
  const std::string words = std::string(kToolPath) + " --data-dir " + data();

  const auto off = tool({"project", "switch", "team", "off"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "The group Team (id team) is switched off: it serves no request until " + words +
                         " project switch team on.\n");
  const auto refused = tool({"agents", "connect", "claude-code", "--pool", "team"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "The group team is switched off, so it serves no request: turn it on with " + words +
                             " project switch team on and connect again.\n");
  const ChildResult on = run_child({"/bin/bash", "-c", command_in(refused.err, words, "project switch", "team on")}, env());
  ASSERT_EQ(on.exit_code, 0) << refused.err << on.err;
  EXPECT_EQ(on.out, "The group Team (id team) is on: it serves requests.\n");
  EXPECT_EQ(tool({"agents", "connect", "claude-code", "--pool", "team"}).exit_code, 0);

  const struct {
    std::vector<std::string> words;
    int exit_code;
    std::string err;
  } refusals[] = {
      {{"project", "switch", "nope", "on"}, 1, "Project not found.\n"},
      {{"project", "remove", "nope"}, 1, "Project not found.\n"},
      {{"project", "switch", "Team", "on"}, 1, "Project not found.\nTeam is a group's name; its id is team: give team.\n"},
      {{"project", "switch", "team", "maybe"}, 2, "maybe"},
      {{"project", "remove"}, 2, "pool"},
  };
  for (const auto& r : refusals) {
    const auto answered = tool(r.words);
    EXPECT_EQ(answered.exit_code, r.exit_code) << r.words.back();
    if (r.exit_code == 1) EXPECT_EQ(answered.err, r.err);
    if (r.exit_code == 2) EXPECT_EQ(contains(answered.err, r.err), "");
  }
  // A group's ceiling counts the spend of its own key.
  ASSERT_EQ(tool({"agents", "openrouter", "set", "--key-stdin", "--pool", "team"}, "sk-or-v1-team").exit_code, 0);
  ASSERT_EQ(tool({"continue", "--ceiling", "5", "--pool", "team"}).exit_code, 0);
  const auto guarded = tool({"project", "remove", "team"});
  EXPECT_EQ(guarded.exit_code, 1);
  EXPECT_EQ(guarded.err, "This group has a spending ceiling. Delete the group in the Lanternwick window, where its "
                         "ceiling goes with it.\n");
  EXPECT_EQ(pool_of(id), "team");
  // The help of the ceilings' command names what only the window does, and how to open it.
  const std::string help = tool({"continue", "--help"}).out;
  for (const char* named : {"--clear-ceiling is refused while one is set", "window raises or\nclears a ceiling",
                            "deletes a group\na ceiling guards", "start orvane-lanternwick",
                            "if lanternwick serve runs there, stop it"}) {
    EXPECT_NE(help.find(named), std::string::npos) << named << " in\n" << help;
  }

  const std::string spare_id = add_account("Spare", "sk-ant-oat01-spare");
  std::filesystem::create_directories(dir_ / "spare");
  op(R"({"operation":"save_project","name":"Spare","folders":[")" +
     std::filesystem::canonical(dir_ / "spare").string() + R"("],"account_ids":[")" + spare_id + R"("]})");
  const auto removed = tool({"project", "remove", "spare"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed the group Spare (id spare); its accounts are in the default group now.\n");
  EXPECT_EQ(pool_of(spare_id), "default");
  owner->signal(SIGTERM);
  owner->wait();
}

}  // namespace
}  // namespace lanternwick::testing
