// Writing a store's backup and restoring it: into a fresh store, into the same store after a
// removal, and the refusals that must leave the store as it was.
#include "core/backups/backup_restore.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "base/aead.h"
#include "base/base64.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/accounts/account_edits.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/agent_keys.h"
#include "core/accounts/delegated_seats.h"
#include "core/backups/backup_writer.h"
#include "core/files/private_storage.h"
#include "core/organizations/folder_rules.h"
#include "core/records/backup_payload.h"
#include "core/store/store_saving.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

constexpr int64_t kMadeAt = 1'700'000'100;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BackupTest : public StoreTest {
 protected:
  void SetUp() override { open(); }

  std::filesystem::path folder() const { return dir_ / "backups"; }
  std::string write() {
    auto written = write_backup(*store_, folder(), holder_, kMadeAt);
    EXPECT_TRUE(written.ok()) << written.message();
    if (!written.ok() || !*written) return "";
    return (*written)->file;
  }
  Envelope envelope_of(const std::string& name) { return parse_envelope(file_bytes(folder() / name)).value(); }
  // The payload of a backup this store wrote, opened with this computer's key.
  json::Value payload_of(const std::string& name) {
    const Envelope e = envelope_of(name);
    auto nonce = base64_decode_strict(e.nonce);
    auto data = base64_decode_strict(e.data);
    auto key = obtain_backup_key(holder_, /*may_create=*/false);
    EXPECT_TRUE(nonce && data && key.ok());
    if (!nonce || !data || !key.ok()) return json::Value::null();
    auto plaintext = open_backup_data(key->key, *nonce, backup_aad(e.created_at, e.store, e.accounts, e.missing), *data);
    EXPECT_TRUE(plaintext);
    if (!plaintext) return json::Value::null();
    auto payload = json::read_strict(*plaintext);
    EXPECT_TRUE(payload.ok());
    return payload.ok() ? *payload : json::Value::null();
  }
  // A copy of the backup with its envelope changed.
  std::string altered(const std::string& name, char tag, const std::function<void(Envelope&)>& change) {
    Envelope e = envelope_of(name);
    change(e);
    const std::string copy = "lanternwick-backup-" + std::to_string(e.created_at) + "-" + std::string(32, tag) + ".json";
    EXPECT_TRUE(write_private_file((folder() / copy).string(), write_envelope(e)).ok());
    return copy;
  }

  TempDir other_;
  FileBackupKey holder_{dir_ / "key" / "backup-key"};
};

// A second store in its own folder with its own memory storage.
struct OtherStore {
  explicit OtherStore(const std::filesystem::path& dir) : vault(std::make_shared<SwitchableStorage>()) {
    store = open_account_store(dir, vault, clock).value();
  }
  ManualClock clock{1'700'000'500};
  std::shared_ptr<SwitchableStorage> vault;
  std::shared_ptr<AccountStore> store;
};

TEST_F(BackupTest, AFreshStoreGetsBackEverythingAndASecondRestoreAddsNothing) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.organizations = {Organization{id(900), "Acme", {"acme.test"}, {}, 5, "linked-id"},
                                   Organization{id(901), "Beta", {}, {}, 5, {}}};
                Project work = group("work", "/srv/work");
                work.organizations = {id(900), id(901)};
                work.sources = {"github.com/acme"};
                s.projects = {work, group("team", "/srv/team")};
              }).ok());
  auto one = add("One", "token-one");
  auto two = add("Two", "token-two", "team");
  ASSERT_TRUE(one.ok() && two.ok()) << one.message() << two.message();
  ASSERT_TRUE(edit_account(*store_, two->id, std::nullopt, false).ok());
  ASSERT_TRUE(add_delegated_seat(*store_, SeatGrant{.label = "Seat", .pool = "team", .credential = sign_in("seat-token"),
                                                    .sender_key = std::string(42, 'A') + "E=", .from = {}, .lease_hours = 24})
                  .ok());
  ASSERT_TRUE(store_project_rule(*store_, "/srv/one", one->id, "managed", true, std::nullopt).ok());
  ASSERT_TRUE(store_project_rule(*store_, "/srv/old", one->id, "managed", true, clock_.unix_now_secs() + 10).ok());
  ASSERT_TRUE(select_account_for_transfer(*store_, Provider::claude, "default", one->id).ok());
  ASSERT_TRUE(save_agent_key(*store_, "openrouter", std::nullopt, "sk-or-v1-secret", std::nullopt).ok());
  RotationPolicy policy{Provider::claude, "default", "managed", true, 90, 10, 1800, 300, {}};
  ASSERT_TRUE(save_rotation_policy(*store_, policy).ok());
  dir_.write("login-item", "  on \n");
  dir_.write("agents-settings.json", "{\"a\":1}\n");
  dir_.write("spend.json", std::string(5000, ' ') + "{}");
  dir_.write("shell-hook", std::string(5000, 'x'));
  dir_.write("auto-update", " \n\t ");
  for (const char* name : {"login-item", "agents-settings.json", "spend.json", "shell-hook", "auto-update"}) {
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  const std::string name = write();
  ASSERT_FALSE(name.empty());
  const Envelope e = envelope_of(name);
  EXPECT_EQ(e.accounts, 2u);  // the delegated seat is left out
  EXPECT_EQ(e.missing, 0u);
  const std::string stored = file_bytes(folder() / name);
  for (const char* secret : {"token-one", "token-two", "seat-token", "sk-or-v1-secret", "Acme"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }

  // Ten seconds later the second rule has expired.
  OtherStore fresh(other_.path());
  fresh.clock.set_unix_secs(clock_.unix_now_secs() + 10);
  auto summary = restore_backup_file(*fresh.store, folder(), name, holder_);
  ASSERT_TRUE(summary.ok()) << summary.message();
  EXPECT_EQ(*summary, (RestoreSummary{.added = 2, .projects = 2, .rules = 1, .routes = 1, .agent_keys = 1,
                                      .settings = 3, .organizations = 2}));

  Snapshot s = snapshot_copy(*fresh.store).value();
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts[0].label, "One");
  EXPECT_EQ(read_account_credential(*fresh.store, s.accounts[0].id).value().access_token, "token-one");
  EXPECT_EQ(s.accounts[1].pool, "team");
  EXPECT_FALSE(s.accounts[1].enabled);
  EXPECT_EQ(s.routes.at("claude:default"), s.accounts[0].id);
  ASSERT_EQ(s.projects.size(), 2u);
  const Project& work = s.projects[1].pool == "work" ? s.projects[1] : s.projects[0];
  EXPECT_EQ(work.organizations, (std::vector<std::string>{id(900), id(901)}));
  EXPECT_EQ(work.sources, std::vector<std::string>{"github.com/acme"});
  EXPECT_EQ(s.organizations[0].kestrelmoor_id, std::nullopt);
  ASSERT_EQ(s.policies.size(), 1u);
  EXPECT_FALSE(s.policies[0].enabled);
  EXPECT_EQ(file_bytes(other_ / "login-item"), "on\n");
  EXPECT_EQ(file_bytes(other_ / "agents-settings.json"), "{\"a\":1}");
  EXPECT_EQ(file_bytes(other_ / "spend.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(other_ / "shell-hook"));
  EXPECT_FALSE(std::filesystem::exists(other_ / "auto-update"));  // white space only

  auto again = restore_backup_file(*fresh.store, folder(), name, holder_);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, RestoreSummary{.skipped = 2});
  EXPECT_EQ(json::write_value(restore_summary_json(*again)),
            R"({"added":0,"agent_keys":0,"failed":0,"organizations":0,"projects":0,"returned_to_default":0,)"
            R"("routes":0,"rules":0,"settings":0,"skipped":2})");
  EXPECT_EQ(snapshot_copy(*fresh.store).value().accounts.size(), 2u);
}

// In a backup the groups keep their sources, organizations and shared accounts in maps of their
// own, an account of a machine group goes back to the group it returns to (or the default one),
// and only settings files within their bounds are carried.
TEST_F(BackupTest, PayloadCarriesGroupsAndMachineSeatsInTheirBackupForm) {
  auto one = add("One", "token-one");
  auto two = add("Two", "token-two");
  auto three = add("Three", "token-three");
  ASSERT_TRUE(one.ok() && two.ok() && three.ok());
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.organizations = {Organization{id(900), "Acme", {}, {}, 5, {}},
                                   Organization{id(901), "Beta", {}, {}, 5, {}}};
                Project team = group("team", "/srv/team");
                team.organizations = {id(900)};
                team.sources = {"github.com/acme", "gitlab.com/team/sub"};
                Project work = group("work", "/srv/work");
                work.organizations = {id(900), id(901)};
                work.shared_accounts = {three->id};
                s.projects = {team, work};
                s.machines = {Machine{"machine_studio", "studio", {}, {}, 5}};
                for (Account& a : s.accounts) {
                  if (a.id == three->id) continue;
                  a.pool = "machine_studio";
                  s.elsewhere[a.id] = 5;
                }
                s.returns_to[two->id] = "team";
                s.routes.clear();
              }).ok());
  dir_.write("spend.json", "\"" + std::string(99'998, 'a') + "\"");
  dir_.write("login-item", std::string(5'000, 'x'));
  dir_.write("auto-update", " \n\t ");
  dir_.write("shell-hook", "zsh\n");

  const json::Value payload = payload_of(write());
  ASSERT_TRUE(payload.is_object());
  auto entry = [&](const char* key) -> std::string {
    const json::Value* value = payload.find(key);
    return value ? json::write_value(*value) : "absent";
  };
  std::map<std::string, std::string> pools;
  for (const json::Value& a : payload.find("accounts")->items()) {
    pools[a.find("label")->as_string()] = a.find("pool")->as_string();
  }
  EXPECT_EQ(pools, (std::map<std::string, std::string>{{"One", "default"}, {"Two", "team"}, {"Three", "default"}}));
  EXPECT_EQ(entry("machine_members"),
            R"({")" + std::min(one->id, two->id) + R"(":"machine_studio",")" + std::max(one->id, two->id) +
                R"(":"machine_studio"})");

  EXPECT_EQ(entry("projects"),
            R"([{"pool":"team","name":"Group team","folders":["/srv/team"],"created_at":1600000000},)"
            R"({"pool":"work","name":"Group work","folders":["/srv/work"],"created_at":1600000000}])");
  EXPECT_EQ(entry("project_sources"), R"({"team":["github.com/acme","gitlab.com/team/sub"]})");
  EXPECT_EQ(entry("project_organizations"), R"({"team":")" + id(900) + R"(","work":")" + id(900) + R"("})");
  EXPECT_EQ(entry("project_more_organizations"), R"({"work":[")" + id(901) + R"("]})");
  EXPECT_EQ(entry("project_shared_accounts"), R"({"work":[")" + three->id + R"("]})");

  const json::Value* settings = payload.find("settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->find("spend.json")->as_string().size(), 100'000u);
  EXPECT_EQ(settings->find("shell-hook")->as_string(), "zsh");
  EXPECT_FALSE(settings->find("login-item"));
  EXPECT_FALSE(settings->find("auto-update"));
  EXPECT_EQ(settings->members().size(), 2u);
}

// A seat another machine lent here leaves no trace in a backup: no table entry and no group's
// shared accounts name it, while the own account's entries stay.
TEST_F(BackupTest, ADelegatedSeatLeavesNoTraceInTheBackup) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.projects = {group("work", "/srv/work"), group("team", "/srv/team"), group("side", "/srv/side")};
              }).ok());
  auto one = add("One", "token-one");
  auto two = add("Two", "token-two", "side");
  ASSERT_TRUE(one.ok() && two.ok());
  std::vector<std::string> seats;
  for (const char* token : {"seat-token", "other-seat-token"}) {
    auto seat = add_delegated_seat(*store_, SeatGrant{.label = "Seat", .pool = "team", .credential = sign_in(token),
                                                     .sender_key = std::string(42, 'A') + "E=", .from = {},
                                                     .lease_hours = 24});
    ASSERT_TRUE(seat.ok()) << seat.message();
    seats.push_back(seat->id);
  }
  // A commit never lets an entry name a delegated seat, but a store file may hold such entries:
  // in use elsewhere and where, given to an agent, shared with groups. The own accounts keep theirs.
  Snapshot s = current();
  s.projects[0].shared_accounts = {seats[0], two->id, seats[1]};
  s.projects[2].shared_accounts = {seats[0]};
  for (const std::string& account : {one->id, seats[0]}) {
    s.elsewhere[account] = 5;
    s.locations[account] = "studio";
  }
  s.assigned_to[two->id] = "agent";
  s.assigned_to[seats[1]] = "agent";
  store_.reset();
  ASSERT_TRUE(save_store_file(dir_.path(), s).ok());
  open();

  const json::Value payload = payload_of(write());
  ASSERT_TRUE(payload.is_object());
  const std::string written = json::write_value(payload);
  for (const std::string& seat : seats) EXPECT_EQ(written.find(seat), std::string::npos) << written;
  auto entry = [&](const char* key) -> std::string {
    const json::Value* value = payload.find(key);
    return value ? json::write_value(*value) : "absent";
  };
  EXPECT_EQ(entry("project_shared_accounts"), R"({"work":[")" + two->id + R"("]})");
  EXPECT_EQ(entry("elsewhere"), R"({")" + one->id + R"(":5})");
  EXPECT_EQ(entry("locations"), R"({")" + one->id + R"(":"studio"})");
  EXPECT_EQ(entry("assigned_to"), R"({")" + two->id + R"(":"agent"})");
}

// Each step commits on its own: a restore whose sign-ins could not be stored keeps the group it
// added, and the same restore run again adds the accounts and nothing twice.
TEST_F(BackupTest, WhatARestoreAddedStaysAndRunningItAgainCompletesIt) {
  ASSERT_TRUE(change([](Snapshot& s) { s.projects = {group("team", "/srv/team")}; }).ok());
  ASSERT_TRUE(add("One", "token-one", "team").ok());
  const std::string name = write();

  OtherStore fresh(other_.path());
  fresh.vault->fail_writes = true;
  auto first = restore_backup_file(*fresh.store, folder(), name, holder_);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, (RestoreSummary{.failed = 1, .projects = 1}));
  EXPECT_EQ(snapshot_copy(*fresh.store).value().projects.size(), 1u);

  fresh.vault->fail_writes = false;
  auto second = restore_backup_file(*fresh.store, folder(), name, holder_);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(*second, RestoreSummary{.added = 1});
  Snapshot s = snapshot_copy(*fresh.store).value();
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].pool, "team");
  EXPECT_EQ(s.projects.size(), 1u);
}

// Two accounts of a backup that hold the same sign-in in one group restore into one account: the
// second updates the first instead of failing.
TEST_F(BackupTest, TheSameSignInTwiceInAGroupRestoresAsOneAccount) {
  auto one = add("One", "token-one");
  auto two = add("Two", "token-two");
  ASSERT_TRUE(one.ok() && two.ok());
  ASSERT_TRUE(vault_->MemoryCredentialStorage::write_secret(two->id, sign_in("token-one")).ok());
  const std::string name = write();

  OtherStore fresh(other_.path());
  auto summary = restore_backup_file(*fresh.store, folder(), name, holder_);
  ASSERT_TRUE(summary.ok()) << summary.message();
  EXPECT_EQ(*summary, RestoreSummary{.added = 2});
  Snapshot s = snapshot_copy(*fresh.store).value();
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].label, "Two");
}

// Without a pay-per-token group a Claude API key is not looked for by its key: one the store
// already holds in its group is updated by the restore, mapped and given the backup's entries.
TEST_F(BackupTest, AClaudeKeyTheStoreHoldsIsMappedWithoutAPayPerTokenGroup) {
  // Both stores hold the key in their default group, neither has a pay-per-token group.
  auto save_key = [](AccountStore& store, const char* label) {
    SaveAccountRequest request;
    request.label = label;
    request.provider = Provider::claude;
    request.kind = AccountKind::api_key;
    request.pool = "default";
    request.credential = sign_in("sk-ant-api03-restored");
    request.placement = false;
    return save_account(store, request);
  };
  auto key = save_key(*store_, "Key");
  ASSERT_TRUE(key.ok()) << key.message();
  ASSERT_TRUE(assign_account_to_agent(*store_, key->id, "agent").ok());
  const std::string name = write();

  OtherStore fresh(other_.path());
  auto held = save_key(*fresh.store, "Held");
  ASSERT_TRUE(held.ok()) << held.message();
  ASSERT_NE(held->id, key->id);
  ASSERT_TRUE(snapshot_copy(*fresh.store).value().projects.empty());

  auto summary = restore_backup_file(*fresh.store, folder(), name, holder_);
  ASSERT_TRUE(summary.ok()) << summary.message();
  EXPECT_EQ(*summary, RestoreSummary{.added = 1});
  Snapshot s = snapshot_copy(*fresh.store).value();
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].id, held->id);
  EXPECT_EQ(s.accounts[0].label, "Key");
  EXPECT_EQ(s.assigned_to, (std::map<std::string, std::string>{{held->id, "agent"}}));
}

TEST_F(BackupTest, AccountsWithoutAReadableValidSignInAreLeftOutAndCounted) {
  auto one = add("One", "token-one");
  auto two = add("Two", "token-two");
  ASSERT_TRUE(one.ok() && two.ok());
  ASSERT_TRUE(vault_->MemoryCredentialStorage::write_secret(two->id, sign_in("")).ok());
  const std::string name = write();
  EXPECT_EQ(envelope_of(name).accounts, 1u);
  EXPECT_EQ(envelope_of(name).missing, 1u);

  // With no sign-in readable at all nothing is written: no file, no identity, no key.
  TempDir empty;
  folder_ = empty.path();
  open();
  ASSERT_TRUE(add("Three", "token-three").ok());
  vault_->fail_reads = true;
  FileBackupKey holder(empty / "key" / "backup-key");
  auto written = write_backup(*store_, empty / "backups", holder, kMadeAt);
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_FALSE(*written);
  EXPECT_FALSE(std::filesystem::exists(empty / "backups"));
  EXPECT_FALSE(std::filesystem::exists(empty / "backup-id"));
  EXPECT_FALSE(std::filesystem::exists(empty / "key"));
}

// The file vault: a removed account comes back with its sign-in; what the store holds stays.
TEST_F(BackupTest, ARestoreBringsBackARemovedAccountAndReplacesNothing) {
  folder_ = other_.path();
  store_.reset();
  auto vault = std::make_shared<VaultFileStorage>(other_ / "vault-files");
  store_ = open_account_store(other_.path(), vault, clock_).value();
  auto kept = add("Kept", "token-kept");
  auto removed = add("Removed", "token-removed");
  ASSERT_TRUE(kept.ok() && removed.ok());
  const std::string name = write();
  ASSERT_TRUE(remove_account_record(*store_, removed->id).ok());
  ASSERT_TRUE(edit_account(*store_, kept->id, "Renamed", std::nullopt).ok());

  auto summary = restore_backup_file(*store_, folder(), name, holder_);
  ASSERT_TRUE(summary.ok()) << summary.message();
  EXPECT_EQ(summary->added, 1u);
  EXPECT_EQ(summary->skipped, 1u);
  Snapshot s = current();
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts[0].label, "Renamed");
  EXPECT_EQ(s.accounts[1].label, "Removed");
  EXPECT_EQ(read_account_credential(*store_, s.accounts[1].id).value().access_token, "token-removed");
  EXPECT_EQ(read_account_credential(*store_, kept->id).value().access_token, "token-kept");
}

TEST_F(BackupTest, RefusalsLeaveTheStoreFileByteForByte) {
  ASSERT_TRUE(add("One", "token-one").ok());
  const std::string name = write();
  ASSERT_FALSE(name.empty());
  // The same store sealed under another key.
  FileBackupKey foreign(dir_ / "foreign" / "backup-key");
  auto foreign_written = write_backup(*store_, dir_ / "elsewhere", foreign, kMadeAt + 1);
  ASSERT_TRUE(foreign_written.ok() && *foreign_written);
  std::filesystem::copy_file(dir_ / "elsewhere" / (*foreign_written)->file, folder() / (*foreign_written)->file);
  const std::string sixteen_byte_nonce = altered(name, 'a', [](Envelope& e) { e.nonce = base64_encode(std::string(16, 'n')); });
  const std::string flipped = altered(name, 'b', [](Envelope& e) {
    std::string data = *base64_decode_strict(e.data);
    data[3] ^= 1;
    e.data = base64_encode(data);
  });
  const std::string edited_missing = altered(name, 'c', [](Envelope& e) { e.missing = 1; });
  // Sealed with this computer's key around data that is no backup payload.
  const std::string not_payload = altered(name, 'd', [&](Envelope& e) {
    const BackupKey key = obtain_backup_key(holder_, /*may_create=*/false).value();
    const std::string nonce = *base64_decode_strict(e.nonce);
    e.data = base64_encode(*aead_seal(key.key, nonce, backup_aad(e.created_at, e.store, e.accounts, e.missing),
                                      R"({"accounts":"none"})"));
  });
  ASSERT_TRUE(write_private_file((folder() / "lanternwick-backup-5.json").string(), R"({"not":"a backup"})").ok());
  FileBackupKey keyless(dir_ / "none" / "backup-key");

  struct Case {
    std::string file;
    BackupKeyStore* holder;
    std::string message;
  };
  const Case cases[] = {
      {"../" + name, &holder_, backup_message::kChooseBackup},
      {(folder() / name).string(), &holder_, backup_message::kChooseBackup},
      {"backup.json", &holder_, backup_message::kChooseBackup},
      {"lanternwick-backup-9.json", &holder_, backup_message::kNotFound},
      {"lanternwick-backup-5.json", &holder_, backup_message::kNotBackup},
      {sixteen_byte_nonce, &holder_, backup_message::kNotBackup},
      {flipped, &holder_, backup_message::kOtherKey},
      {edited_missing, &holder_, backup_message::kOtherKey},
      {not_payload, &holder_, std::string(kBackupDamagedMessage)},
      {(*foreign_written)->file, &holder_, backup_message::kOtherKey},
      {name, &keyless, backup_message::kOtherKey},
  };
  const std::string before = file_bytes(dir_ / "accounts.json");
  for (const Case& c : cases) {
    auto restored = restore_backup_file(*store_, folder(), c.file, *c.holder);
    EXPECT_EQ(restored.ok() ? "restored" : restored.message(), c.message) << c.file;
    EXPECT_EQ(file_bytes(dir_ / "accounts.json"), before) << c.file;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none"));  // opening never makes a key
}

}  // namespace
}  // namespace lanternwick::testing
