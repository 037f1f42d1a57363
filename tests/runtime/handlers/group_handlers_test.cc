#include "runtime/handlers/group_handlers.h"

#include <functional>
#include <sstream>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/accounts/seat_lease.h"
#include "core/balancing/balancing_settings.h"
#include "core/files/private_storage.h"
#include "core/rules/group_table.h"
#include "base/text.h"
#include "core/limits/ceiling_operations.h"
#include "runtime/handlers/group_leases.h"
#include "runtime/handlers/organization_handlers.h"
#include "runtime/handlers/rule_handlers.h"
#include "runtime/handlers/sign_in_handlers.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

std::string text_of(const json::Value& v) { return json::write_value(v); }

// Another transfer's lend of a seat, which runs no context check.
SeatTransfer other_lend(std::string account) {
  SeatTransfer t = build_balancing_entry(TransferKind::lend, "balancing", std::move(account), "default", "other");
  t.group_contexts.reset();
  return t;
}

class GroupHandlersTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    std::filesystem::create_directories(work_ / "app" / "src");
    std::filesystem::create_directories(work_ / "lib");
  }
  std::string folder(const std::string& name) const { return std::filesystem::canonical(work_.path()).string() + "/" + name; }
  TempDir work_;
};

TEST_F(GroupHandlersTest, FolderChecks) {
  std::filesystem::create_directories(dir_ / "inside");
  std::filesystem::create_symlink(work_ / "app", work_ / "link");
  const struct {
    std::string given;
    std::string expected;  // the canonical folder, or the message
  } cases[] = {
      {"", "Choose an absolute project folder."},
      {"work/app", "Choose an absolute project folder."},
      {folder("missing"), "Choose an existing project folder."},
      {work_.write("file", "x").string(), "Choose an existing project folder."},
      {(dir_ / "inside").string(), "Choose an existing project folder."},
      {(work_ / "link").string() + "/", folder("app")},
  };
  for (const auto& c : cases) {
    auto checked = check_project_folder(dir_.path(), c.given);
    EXPECT_EQ(checked.ok() ? *checked : checked.message(), c.expected) << c.given;
  }
  for (const char* removable : {"/Volumes/disk/repo", "/mnt/x", "/mnt", "/run/media/", "/media//usb"}) {
    EXPECT_TRUE(is_removable_volume(removable)) << removable;
  }
  for (const char* fixed : {"/Volumesx/repo", "/Users/x", "/run", "relative/mnt"}) EXPECT_FALSE(is_removable_volume(fixed)) << fixed;
}

TEST_F(GroupHandlersTest, OrganizationsResolveByIdOrNameWithoutCase) {
  const std::vector<Organization> stored = {{.id = "o-1", .name = "Acme"}, {.id = "o-2", .name = "O-1"}};
  EXPECT_EQ(resolve_organization(stored, " acme ").value(), "o-1");
  EXPECT_EQ(resolve_organization(stored, "o-1").value(), "o-1");
  EXPECT_EQ(resolve_organization(stored, "O-1").value(), "o-2") << "another case of an id matches only as a name";
  EXPECT_EQ(resolve_organization(stored, "nope").message(), "Organization not found.");
  auto personal = resolve_group_organizations(stored, "Personal", std::nullopt);
  EXPECT_EQ(personal->value(), std::vector<std::string>{});
  auto listed = resolve_group_organizations(stored, "ignored", std::vector<std::string>{" ", "PERSONAL", "ACME"});
  EXPECT_EQ(listed->value(), std::vector<std::string>{"o-1"});
  EXPECT_FALSE(resolve_group_organizations(stored, std::nullopt, std::nullopt)->has_value());
}

TEST_F(GroupHandlersTest, SavingKeepsFoldersOthersAddedAndReportsTheOnesThatAreGone) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1)};
                Project g = group("team", folder("app"));
                g.folders.push_back(folder("gone"));
                g.folders.push_back("/Volumes/unplugged/repo");
                g.folders.push_back(folder("lib"));  // added by another client after this one read
                s.projects = {g};
              }).ok());
  op::SaveProject request;
  request.pool = "team";
  request.name = "Team";
  request.folders = {folder("app/"), folder("gone"), "/Volumes/unplugged/repo", folder("removed-meanwhile")};
  request.base_folders = std::vector<std::string>{folder("app"), folder("gone"), "/Volumes/unplugged/repo",
                                                  folder("removed-meanwhile")};
  request.account_ids = {id(1)};
  auto answer = run_save_project(*store_, dir_.path(), request);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(text_of(*answer->find("folders")),
            text_of(json::Value::array({json::Value::string(folder("app")),
                                        json::Value::string("/Volumes/unplugged/repo"),
                                        json::Value::string(folder("lib"))})));
  EXPECT_EQ(text_of(*answer->find("dropped_missing")),
            text_of(json::Value::array({json::Value::string(folder("gone")),
                                        json::Value::string(folder("removed-meanwhile"))})));
  EXPECT_EQ(find_account(current(), id(1))->pool, "team");

  request.pool.reset();
  request.base_folders.reset();
  request.name = "New";
  request.folders = {folder("never-made")};
  EXPECT_EQ(run_save_project(*store_, dir_.path(), request).message(), "Choose an existing project folder.");
}

TEST_F(GroupHandlersTest, EditsBecomeWholeSaves) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1, "team"), account(2, "other"), account(3)};
                s.projects = {group("other", "/other"), group("team", "/work/a")};
                s.projects[1].folders.push_back("/work/b");
                s.projects[1].shared_accounts = {id(2)};
              }).ok());
  const Snapshot s = current();
  auto edit = [](auto fill) {
    op::ProjectEdit e;
    e.pool = "team";
    fill(e);
    return e;
  };
  const struct {
    const char* name;
    op::ProjectEdit edit;
    std::string message;
  } refusals[] = {
      {"unknown group", edit([](op::ProjectEdit& e) { e.pool = "nope"; }), "Project not found."},
      {"folder not held", edit([](op::ProjectEdit& e) { e.remove_folders = {"/work/c"}; }),
       "This project does not hold that folder. List the project's folders and name one of them."},
      {"account not in it", edit([](op::ProjectEdit& e) { e.remove_accounts = {id(3)}; }),
       "This account is not in the project. List the project's accounts and name one of them."},
      {"unknown account", edit([](op::ProjectEdit& e) { e.add_accounts = {id(9)}; }), "Account not found."},
  };
  for (const auto& c : refusals) EXPECT_EQ(check_project_edit(s, c.edit).message(), c.message) << c.name;

  // Nothing to change: the group as stored, with the accounts that serve it (a shared one too).
  auto same = check_project_edit(s, edit([](op::ProjectEdit&) {}));
  ASSERT_TRUE(same.ok()) << same.message();
  EXPECT_EQ(same->name, "Group team");
  EXPECT_EQ(same->folders, (std::vector<std::string>{"/work/a", "/work/b"}));
  EXPECT_EQ(same->account_ids, (std::vector<std::string>{id(1), id(2)}));

  auto save = check_project_edit(s, edit([&](op::ProjectEdit& e) {
    e.remove_folders = {"/work/a/"};
    e.add_folders = {"/work//b", "/work/a"};
    e.remove_accounts = {id(2)};
    e.add_accounts = {id(3), id(1)};
  }));
  ASSERT_TRUE(save.ok()) << save.message();
  EXPECT_EQ(save->name, "Group team");
  EXPECT_EQ(save->folders, (std::vector<std::string>{"/work/b", "/work/a"}));
  EXPECT_EQ(save->account_ids, (std::vector<std::string>{id(1), id(3)}));
  EXPECT_EQ(save->base_folders, (std::vector<std::string>{"/work/a", "/work/b"}));

  // A folder named through a symbolic link is the folder it leads to.
  std::filesystem::create_directories(folder("real"));
  std::filesystem::create_directory_symlink(folder("real"), folder("link"));
  Snapshot linked = s;
  linked.projects[1].folders = {folder("real"), "/work/b"};
  auto unlinked = check_project_edit(linked, edit([&](op::ProjectEdit& e) { e.remove_folders = {folder("link")}; }));
  ASSERT_TRUE(unlinked.ok()) << unlinked.message();
  EXPECT_EQ(unlinked->folders, (std::vector<std::string>{"/work/b"}));
}

// The seat-transfer journal's lines, each as "account by kind outcome[ placement]".
std::vector<std::string> transfer_lines(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  std::istringstream in(TempDir::read(data_dir / kSeatTransfersJournal));
  for (std::string line; std::getline(in, line);) {
    auto v = json::read_strict(line);
    if (!v.ok()) continue;
    std::string entry = v->find("account")->as_string() + " " + v->find("by")->as_string() + " " +
                        v->find("kind")->as_string() + " " + v->find("outcome")->as_string();
    if (v->find("placement")) entry += " placement";
    out.push_back(entry);
  }
  return out;
}

TEST_F(GroupHandlersTest, ASaveLeasesEverySignInThatChangesGroup) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1), account(2, "default", Provider::claude, AccountKind::api_key),
                              account(3, "team"), account(4, "other")};
                s.projects = {group("team", folder("app")), group("other", folder("lib"))};
              }).ok());
  op::SaveProject save;
  save.pool = "team";
  save.name = "Team";
  save.folders = {folder("app")};
  save.account_ids = {id(1), id(2), id(3), id(4)};
  ASSERT_TRUE(run_save_project(*store_, dir_.path(), save, {}).ok());
  // The key and the account already in the group take none; the one from the default group moves.
  EXPECT_EQ(transfer_lines(dir_.path()),
            (std::vector<std::string>{id(1) + " person move done placement", id(4) + " person lend done"}));

  // Another transfer of a seat holds it: the save is refused and changes nothing.
  std::filesystem::remove(dir_ / kSeatTransfersJournal);
  ASSERT_TRUE(change([&](Snapshot& s) { s.accounts.push_back(account(5)); }).ok());
  const int64_t now = clock_.unix_now_secs();
  Result<SeatLease> held = acquire_seat_lease(dir_.path(), other_lend(id(5)), now - 1);
  ASSERT_TRUE(held.ok()) << held.message();
  save.account_ids.push_back(id(5));
  EXPECT_EQ(run_save_project(*store_, dir_.path(), save, {}).message(),
            "Seat transfer refused: another transfer of this seat is running; try again once it ends.");
  EXPECT_FALSE(list_contains_text(find_group(current(), "team")->shared_accounts, id(5)));
  EXPECT_EQ(transfer_lines(dir_.path()), (std::vector<std::string>{id(5) + " person move refused placement"}));
  held->close(true, now);

  // A save the group store refuses closes its leases as failed.
  std::filesystem::remove(dir_ / kSeatTransfersJournal);
  save.account_ids = {id(5)};
  save.name = std::string(81, 'n');
  const Result<json::Value> refused = run_save_project(*store_, dir_.path(), save, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(transfer_lines(dir_.path()), (std::vector<std::string>{id(5) + " person move failed placement"}));
}

// A holder that never ended its transfer (its process gone) blocks the seat for the lease's 900
// seconds; the next save after that takes the lease over.
TEST_F(GroupHandlersTest, ASaveTakesOverALeaseWhoseTimeRanOut) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1)};
                s.projects = {group("team", folder("app"))};
              }).ok());
  op::SaveProject save;
  save.pool = "team";
  save.name = "Team";
  save.folders = {folder("app")};
  save.account_ids = {id(1)};
  Result<SeatLease> left = acquire_seat_lease(
      dir_.path(), other_lend(id(1)),
      clock_.unix_now_secs());
  ASSERT_TRUE(left.ok()) << left.message();
  clock_.advance(std::chrono::seconds(899));
  EXPECT_FALSE(run_save_project(*store_, dir_.path(), save, {}).ok());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_save_project(*store_, dir_.path(), save, {}).ok());
  EXPECT_TRUE(list_contains_text(find_group(current(), "team")->shared_accounts, id(1)) ||
              find_account(current(), id(1))->pool == "team");
  EXPECT_EQ(transfer_lines(dir_.path()),
            (std::vector<std::string>{id(1) + " person move refused placement", id(1) + " person move done placement"}));
}

// The groups the seat-transfer journal's lines name as their targets, in order.
std::vector<std::string> transfer_targets(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  std::istringstream in(TempDir::read(data_dir / kSeatTransfersJournal));
  for (std::string line; std::getline(in, line);) {
    auto v = json::read_strict(line);
    if (v.ok()) out.push_back(v->find("to")->find("pool")->as_string());
  }
  return out;
}

// A new group whose name makes the id of a group already stored gets a numbered id; the
// transfers of its seats name that id, refused or done, and so does a lease whose group the save
// settled only as it was made.
TEST_F(GroupHandlersTest, TransfersIntoANewGroupNameTheIdTheSaveGivesIt) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1), account(2)};
                s.projects = {group("team", folder("app"))};
              }).ok());
  op::SaveProject save;
  save.name = "Team";
  save.folders = {folder("lib")};
  save.account_ids = {id(1)};
  const int64_t now = clock_.unix_now_secs();
  Result<SeatLease> held = acquire_seat_lease(
      dir_.path(), other_lend(id(1)), now - 1);
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_FALSE(run_save_project(*store_, dir_.path(), save, {}).ok());
  EXPECT_EQ(transfer_targets(dir_.path()), (std::vector<std::string>{"team-2"}));
  held->close(true, now);

  std::filesystem::remove(dir_ / kSeatTransfersJournal);
  Result<json::Value> saved = run_save_project(*store_, dir_.path(), save, {});
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(find_account(current(), id(1))->pool, "team-2");
  EXPECT_EQ(transfer_targets(dir_.path()), (std::vector<std::string>{"team-2"}));

  std::filesystem::remove(dir_ / kSeatTransfersJournal);
  GroupAccountsPlan plan;
  plan.group_id = "guess";
  plan.account_ids = {id(2)};
  plan.organizations = GroupContext{{"personal"}, false};
  Result<std::vector<SeatLease>> leases = plan_group_accounts(current(), dir_.path(), plan, now);
  ASSERT_TRUE(leases.ok()) << leases.message();
  const std::string settled = "team-3";
  close_seat_leases(*leases, true, now, &settled);
  EXPECT_EQ(transfer_targets(dir_.path()), (std::vector<std::string>{"team-3"}));
}

// An edit that moves accounts into a group that shares others leases them itself: each transfer
// is recorded once, and the nested save takes no second lease of the same seat.
TEST_F(GroupHandlersTest, AMovingEditRecordsEachTransferOnce) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.accounts = {account(1, "team"), account(2, "other"), account(3, "other")};
                s.projects = {group("team", folder("app")), group("other", folder("lib"))};
                s.projects[0].shared_accounts = {id(2)};
              }).ok());
  op::ProjectEdit edit;
  edit.pool = "team";
  edit.add_accounts = {id(3)};
  edit.move_accounts = true;
  Result<json::Value> moved = run_project_edit(*store_, dir_.path(), edit, {});
  ASSERT_TRUE(moved.ok()) << moved.message();
  EXPECT_EQ(transfer_lines(dir_.path()), (std::vector<std::string>{id(3) + " person move done"}));
  const Snapshot after = current();
  EXPECT_EQ(std::find_if(after.accounts.begin(), after.accounts.end(), [](const Account& a) { return a.id == id(3); })->pool,
            "team");
}

TEST_F(GroupHandlersTest, TheProjectViewMarksSharedAccounts) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1, "team"), account(2, "other")};
                s.projects = {group("other", "/other"), group("team", "/team")};
                s.projects[1].shared_accounts = {id(2)};
                s.projects[1].organizations = {id(80)};
                s.organizations = {Organization{.id = id(80), .name = "Acme", .created_at = 1}};
              }).ok());
  const Snapshot s = current();
  json::Value view = project_view(s, *find_group(s, "team"));
  EXPECT_EQ(view.find("accounts")->items()[0].count("shared"), 0u);
  EXPECT_TRUE(view.find("accounts")->items()[1].find("shared")->as_bool());
  EXPECT_EQ(view.find("organization_name")->as_string(), "Acme");
  const json::Value plain = project_view(s, *find_group(s, "other"));
  EXPECT_TRUE(plain.find("organization")->is_null());
  EXPECT_TRUE(plain.find("organization_name")->is_null());
  EXPECT_EQ(text_of(*plain.find("organization_names")), "[]");
}

TEST_F(GroupHandlersTest, TheOrganizationListingWithItsSeats) {
  auto empty = organizations_answer(*store_);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(text_of(*empty), R"({"accounts":[],"organizations":[],"schema":1,"seats":{"organizations":[],"schema":"org-seats/1"}})");

  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1), account(2, "default", Provider::codex, AccountKind::api_key)};
                s.organizations = {Organization{.id = id(80), .name = "Acme", .created_at = 3}};
                s.memberships[id(1)] = id(80);
                s.also_organizations[id(2)] = {id(80)};
                s.elsewhere[id(2)] = 1;
                s.accounts[1].enabled = false;
              }).ok());
  auto listing = organizations_answer(*store_);
  ASSERT_TRUE(listing.ok());
  const json::Value& org = listing->find("organizations")->items()[0];
  EXPECT_EQ(text_of(org), R"({"accounts":2,"created_at":3,"domains":[],"id":")" + id(80) +
                              R"(","isolated":false,"kestrelmoor":false,"name":"Acme","provider_organizations":0})");
  const json::Value& seats = listing->find("seats")->find("organizations")->items()[0];
  const auto digest = sha256(id(80) + ":" + id(1));
  const std::string seat = hex_lower(std::span<const uint8_t>(digest.data(), 8));
  EXPECT_EQ(text_of(seats.find("seats")->items()[0]),
            R"({"class":"subscription","context":"first","enabled":true,"placed_by":"person","provider":"claude",)"
            R"("seat":")" + seat + R"(","where":"here"})");
  EXPECT_EQ(text_of(seats.find("seats")->items()[1]).find(R"("class":"api_key","context":"also")"), 1u);
  EXPECT_NE(text_of(seats.find("seats")->items()[1]).find(R"("where":"elsewhere")"), std::string::npos);
}

TEST_F(GroupHandlersTest, TheGroupOfferFollowsTheAccountsOrganizationElseItsDomain) {
  Snapshot s;
  s.organizations = {Organization{.id = id(80), .name = "Acme", .domains = {"acme.com"}},
                     Organization{.id = id(81), .name = "Beta"}};
  s.accounts = {account(1), account(2), account(3), account(4), account(5, "acme")};
  for (Account& a : s.accounts) a.label = "a@acme.com";
  s.memberships[id(2)] = "personal";
  s.also_organizations[id(3)] = {id(80)};
  s.memberships[id(4)] = id(81);
  Project acme = group("acme", "/work/acme");
  acme.organizations = {id(80)};
  s.projects = {acme};
  // Undecided, personal by choice, or working for it besides: the domain's group is offered.
  for (int n : {1, 2, 3}) {
    const Project* offer = organization_group_offer(s, s.accounts[n - 1]);
    ASSERT_NE(offer, nullptr) << n;
    EXPECT_EQ(offer->pool, "acme");
  }
  EXPECT_EQ(organization_group_offer(s, s.accounts[3]), nullptr) << "its own organization has no group";
  EXPECT_EQ(organization_group_offer(s, s.accounts[4]), nullptr) << "already in the group";
  Project second = group("acme2", "/work/acme2");
  second.organizations = {id(80)};
  s.projects.push_back(second);
  EXPECT_EQ(organization_group_offer(s, s.accounts[0]), nullptr) << "two groups work for the organization";
}

TEST_F(GroupHandlersTest, IsolatingAndAssigning) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1, "acme"), account(2, "other")};
                s.organizations = {Organization{.id = id(80), .name = "Acme", .created_at = 1}};
                s.projects = {group("acme", "/acme"), group("other", "/other")};
                s.projects[0].organizations = {id(80)};
                s.projects[0].shared_accounts = {id(2)};
                s.memberships[id(1)] = id(80);
              }).ok());
  EXPECT_EQ(isolate_organization(*store_, dir_.path(), nullptr, id(99), true).message(), "Organization not found.");
  EXPECT_EQ(isolate_organization(*store_, dir_.path(), nullptr, id(80), true).message(),
            "This organization's accounts serve other groups, or other accounts serve its groups. Take them apart "
            "first, then isolate it.");
  auto unchanged = isolate_organization(*store_, dir_.path(), nullptr, id(80), false);
  EXPECT_EQ(text_of(*unchanged), R"({"changed":false,"isolated":false,"organization":")" + id(80) + R"("})");

  op::OrganizationAssign both;
  both.account = id(2);
  both.also = {"Acme"};
  both.choice = "personal";
  EXPECT_EQ(run_organization_assign(*store_, both).message(),
            "Name organizations to add with also, or every context with organization or organizations, not both.");

  op::OrganizationAssign personal;
  personal.account = id(2);
  personal.choice = " Personal ";
  auto answer = run_organization_assign(*store_, personal);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->find("by")->as_string(), "person");
  EXPECT_TRUE(answer->find("organization")->is_null());
  EXPECT_EQ(text_of(*answer->find("outside")), R"([{"name":"Group acme","pool":"acme"}])");
  EXPECT_FALSE(answer->find("note")->is_null());

  // A blank choice names no organization: it is refused and the person's choice stays.
  for (const char* blank : {"  ", ""}) {
    personal.choice = blank;
    auto refused = run_organization_assign(*store_, personal);
    ASSERT_FALSE(refused.ok()) << '"' << blank << '"';
    EXPECT_EQ(refused.message(), "Organization not found.");
    EXPECT_EQ(current().memberships.at(id(2)), "personal");
  }

  op::OrganizationAssign also;
  also.account = id(2);
  also.also = {"ACME", id(80)};
  auto added = run_organization_assign(*store_, also);
  ASSERT_TRUE(added.ok()) << added.message();
  EXPECT_EQ(text_of(*added->find("also")), "[\"" + id(80) + "\"]");
  EXPECT_TRUE(added->find("note")->is_null());
  EXPECT_EQ(added->count("team"), 0u);
}

// An organization is not isolated while the balancing has one of its groups take accounts from
// the default group, nor while the balancing settings cannot be read; taking an isolation off
// never reads them.
TEST_F(GroupHandlersTest, IsolatingWaitsForTheBalancingToLetItsGroupsGo) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1, "acme")};
                s.organizations = {Organization{.id = id(80), .name = "Acme", .created_at = 1}};
                s.projects = {group("acme", "/acme"), group("other", "/other")};
                s.projects[0].organizations = {id(80)};
                s.memberships[id(1)] = id(80);
              }).ok());
  const auto balancing = [&](const std::function<void(BalancingSettings&)>& set) {
    BalancingSettings settings;
    set(settings);
    ASSERT_TRUE(write_private_file((dir_ / kBalancingFile).string(), balancing_settings_text(settings)).ok());
  };
  const auto isolating = [&] {
    auto answer = isolate_organization(*store_, dir_.path(), nullptr, id(80), true);
    return answer.ok() ? text_of(*answer) : answer.message();
  };
  const std::string refused =
      "This organization's groups take accounts from the default group: fed, critical or balanced. Turn that off "
      "for them first, then isolate it.";
  balancing([](BalancingSettings& b) { b.groups = {"acme"}; });
  EXPECT_EQ(isolating(), refused);
  balancing([](BalancingSettings& b) { b.fed = {Fed{"acme", 1}}; });
  EXPECT_EQ(isolating(), refused);
  balancing([](BalancingSettings& b) { b.critical = {"acme"}; });
  EXPECT_EQ(isolating(), refused);
  balancing([](BalancingSettings& b) { b.tracks = {"acme"}; });
  EXPECT_EQ(isolating(), refused);
  ASSERT_TRUE(write_private_file((dir_ / kBalancingFile).string(), "not json").ok());
  EXPECT_EQ(isolating(), kBalancingUnreadable);
  EXPECT_TRUE(snapshot_copy(*store_)->isolated_organizations.empty());

  balancing([](BalancingSettings& b) { b.groups = {"other"}; });
  EXPECT_EQ(isolating(), R"({"changed":true,"isolated":true,"organization":")" + id(80) + R"("})");
  ASSERT_TRUE(write_private_file((dir_ / kBalancingFile).string(), "not json").ok());
  auto lifted = isolate_organization(*store_, dir_.path(), nullptr, id(80), false);
  ASSERT_TRUE(lifted.ok()) << lifted.message();
  EXPECT_EQ(text_of(*lifted), R"({"changed":true,"isolated":false,"organization":")" + id(80) + R"("})");
}

TEST_F(GroupHandlersTest, ResolvingAFolder) {
  ASSERT_TRUE(change([&](Snapshot& s) {
                Account native = account(1);
                native.external_identity = ExternalIdentity{.account_id = "x"};
                s.accounts = {native, account(2, "team")};
                s.projects = {group("team", folder("app"))};
                s.routes["claude:team"] = id(2);
                s.rules = {ProjectRule{.path = folder("app"), .account_id = id(2), .target = "managed",
                                       .enabled = true, .created_at = 1},
                           ProjectRule{.path = folder("app/src"), .account_id = id(1), .target = "claude_cli",
                                       .enabled = true, .created_at = 1}};
              }).ok());
  const int64_t now = clock_.unix_now_secs();
  auto resolved = run_resolve_project(*store_, folder("app/src"), now);
  ASSERT_TRUE(resolved.ok()) << resolved.message();
  const json::Value& claude = resolved->find("rules")->items()[0];
  EXPECT_EQ(claude.find("effective")->find("path")->as_string(), folder("app/src"));
  EXPECT_FALSE(claude.find("managed_route_in_effect")->as_bool()) << "a native rule is never the managed route";
  EXPECT_TRUE(resolved->find("rules")->items()[1].find("managed_route_in_effect")->is_null());
  EXPECT_EQ(resolved->find("project")->find("pool")->as_string(), "team");

  auto app = run_resolve_project(*store_, folder("app"), now);
  EXPECT_TRUE(app->find("rules")->items()[0].find("managed_route_in_effect")->as_bool());
  auto outside = run_resolve_project(*store_, folder("lib"), now);
  EXPECT_TRUE(outside->find("project")->is_null());
  EXPECT_TRUE(outside->find("rules")->items()[0].find("nearest")->is_null());
}

TEST_F(GroupHandlersTest, SubscriptionsOnlyDropsWhatSpendsTokens) {
  ASSERT_TRUE(change([](Snapshot& s) {
                s.accounts = {account(1, "team"), account(2, "team", Provider::codex, AccountKind::api_key)};
                Project tokens = group("tokens", "/keys");
                tokens.tokens = true;
                s.projects = {group("team", "/team"), tokens};
                s.routes = {{"claude:team", id(1)}, {"codex:team", id(2)}};
                s.chains = {Chain{.scope = ChainScope::project("team"),
                                  .executors = {Executor{.agent = "hermes"}, Executor{.agent = "codex"}},
                                  .updated_at = 1}};
              }).ok());
  EXPECT_EQ(run_set_subscriptions_only(*store_, "tokens", true).message(),
            "The pay-per-token group spends tokens by design and cannot run on subscriptions only.");
  EXPECT_EQ(run_set_subscriptions_only(*store_, "nope", true).message(), "Project not found.");
  auto on = run_set_subscriptions_only(*store_, "team", true);
  ASSERT_TRUE(on.ok()) << on.message();
  EXPECT_EQ(text_of(*on), R"({"chain_cleared":false,"on":true,"pool":"team","removed":["hermes"],"routes_dropped":1})");
  EXPECT_EQ(current().routes.count("claude:team"), 1u);
  EXPECT_EQ(current().subscriptions_only, std::vector<std::string>{"team"});
  const uint64_t commits = store_->commit_count();
  ASSERT_TRUE(run_set_subscriptions_only(*store_, "team", true).ok());
  EXPECT_EQ(store_->commit_count(), commits) << "nothing changed, nothing written";
}

// Only the group's own chain is pruned; a chain left empty goes. Off, and on again with nothing
// left to prune, write nothing.
TEST_F(GroupHandlersTest, SubscriptionsOnlyPrunesTheGroupsChainAlone) {
  const std::vector<Executor> paid = {Executor{.agent = "hermes"}, Executor{.agent = "opencode"}};
  ASSERT_TRUE(change([&](Snapshot& s) {
                s.projects = {group("team", "/team")};
                s.chains = {Chain{.scope = ChainScope::machine(), .executors = paid, .updated_at = 1},
                            Chain{.scope = ChainScope::project("team"), .executors = paid, .updated_at = 1},
                            Chain{.scope = ChainScope::workflow("wf_0123456789abcdef"), .executors = paid,
                                  .updated_at = 1}};
              }).ok());
  auto on = run_set_subscriptions_only(*store_, "team", true);
  ASSERT_TRUE(on.ok()) << on.message();
  EXPECT_EQ(text_of(*on),
            R"({"chain_cleared":true,"on":true,"pool":"team","removed":["hermes","opencode"],"routes_dropped":0})");
  ASSERT_EQ(current().chains.size(), 2u);
  EXPECT_EQ(current().chains[0].executors, paid);
  EXPECT_EQ(current().chains[1].scope, ChainScope::workflow("wf_0123456789abcdef"));
  EXPECT_EQ(current().chains[1].executors, paid);

  const uint64_t commits = store_->commit_count();
  EXPECT_EQ(text_of(*run_set_subscriptions_only(*store_, "team", true)),
            R"({"chain_cleared":false,"on":true,"pool":"team","removed":[],"routes_dropped":0})");
  EXPECT_EQ(store_->commit_count(), commits);
  ASSERT_TRUE(run_set_subscriptions_only(*store_, "team", false).ok());
  EXPECT_TRUE(current().subscriptions_only.empty());
  EXPECT_EQ(text_of(*run_set_subscriptions_only(*store_, "team", false)),
            R"({"chain_cleared":false,"on":false,"pool":"team","removed":[],"routes_dropped":0})");
  EXPECT_EQ(store_->commit_count(), commits + 1) << "only the switch itself was written";
}

// The pay-per-token group goes on only under a ceiling of its own that "spend.json" holds; off, and
// on for any other group, is never refused.
TEST_F(GroupHandlersTest, ThePayPerTokenGroupSwitchesOnUnderItsOwnCeiling) {
  ASSERT_TRUE(change([](Snapshot& s) {
                Project tokens = group("tokens", "/keys");
                tokens.tokens = true;
                tokens.off = true;
                Project team = group("team", "/team");
                team.off = true;
                s.projects = {team, tokens};
              }).ok());
  const auto switched = [&](const std::string& pool, bool on) {
    Result<json::Value> answer = run_group_switch(*store_, dir_.path(), op::GroupSwitch{pool, on});
    return answer.ok() ? text_of(*answer) : "error: " + answer.message();
  };
  const std::string refused = std::string("error: ") + project_message::kTokensNeedCeiling;
  EXPECT_EQ(switched("nope", true), "error: Project not found.");
  EXPECT_EQ(switched("tokens", true), refused) << "no ceiling at all";
  EXPECT_EQ(switched("team", true),
            R"({"created_at":1600000000,"folders":["/team"],"name":"Group team","pool":"team"})");

  // The computer's ceiling does not count; the group's own does.
  ASSERT_TRUE(set_ceiling_command(dir_.path(), current(), ChainScope::machine(), 5.0, "window", 1).ok());
  EXPECT_EQ(switched("tokens", true), refused);
  ASSERT_TRUE(set_ceiling_command(dir_.path(), current(), ChainScope::project("tokens"), 5.0, "cli", 1).ok());
  EXPECT_EQ(switched("tokens", true),
            R"({"created_at":1600000000,"folders":["/keys"],"name":"Group tokens","pool":"tokens","tokens":true})");
  EXPECT_FALSE(current().projects[1].off);
  EXPECT_EQ(switched("tokens", false),
            R"({"created_at":1600000000,"folders":["/keys"],"name":"Group tokens","off":true,"pool":"tokens",)"
            R"("tokens":true})");

  // A spend file that cannot be read holds no ceiling: off still goes, on is refused.
  std::filesystem::permissions(dir_.write("spend.json", "{not json"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  EXPECT_EQ(switched("tokens", true), refused);
  EXPECT_TRUE(current().projects[1].off);
  EXPECT_EQ(TempDir::read(dir_ / "spend.json"), "{not json") << "the damaged file is kept";
}

}  // namespace
}  // namespace lanternwick::testing
