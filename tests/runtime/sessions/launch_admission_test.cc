#include "runtime/sessions/launch_admission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "core/organizations/launch_group_check.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
namespace msg = admission_message;
using testing::account;
using testing::group;

// Every path under `root` with its size and change time: a check that nothing was written.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> listing(const fs::path& root) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
  }
  return out;
}

class LaunchAdmission : public testing::StoreTest {
 protected:
  void SetUp() override {
    open();
    fs::create_directories(base_ / "work/sub");
    fs::create_directories(base_ / "paid");
    fs::create_directories(base_ / "off");
    fs::create_directories(base_ / "loose");
    fs::create_directory_symlink(base_ / "work", base_ / "link");
    std::ofstream(base_ / "file") << "x";
    fs::create_directories(dir_.path() / "inside");
    const Status changed = change([&](Snapshot& s) {
                  s.projects = {group("work", path("work")), group("paid", path("paid")), group("off", path("off"))};
                  s.projects[1].tokens = true;
                  s.projects[2].off = true;
                  Account disabled = account(2, "work");
                  disabled.enabled = false;
                  s.accounts = {account(1, "work"),
                                disabled,
                                account(3, "work"),
                                account(4, "work", Provider::codex, AccountKind::api_key),
                                account(5, "paid", Provider::claude, AccountKind::api_key),
                                account(6, "work"),
                                account(7, "off")};
                  s.assigned_to[id(3)] = "bot";
                  s.assigned_to[id(1)] = "keeper";
                  s.routes["claude:work"] = id(1);
                  s.delegated[id(6)] = Delegation{std::string(43, 'k') + "=", std::nullopt, "work", 1, 2, {}, {}};
                });
    ASSERT_TRUE(changed.ok()) << changed.message();
  }
  std::string path(const std::string& name) const { return (base_ / name).string(); }
  static std::string id(int n) { return testing::id(n); }
  Result<AdmittedLaunch> admit(int account, const std::string& mode, const std::string& folder) {
    return launch_admission(dir_.path(), *store_, id(account), mode, folder);
  }

  testing::TempDir work_dir_;
  fs::path base_ = fs::canonical(work_dir_.path());
};

TEST_F(LaunchAdmission, RefusalsGiveTheirTextAndWriteNothing) {
  struct Case {
    const char* what;
    std::string account;
    std::string mode;
    std::string folder;
    std::optional<std::string> holder;
    std::string expected;
  };
  const std::string data = fs::canonical(dir_.path()).string();
  const Case cases[] = {
      {"relative folder", id(1), "managed", ".", {}, msg::kChooseFolder},
      {"missing folder", id(1), "managed", path("missing"), {}, msg::kChooseFolder},
      {"a file", id(1), "managed", path("file"), {}, msg::kChooseFolder},
      {"the data folder", id(1), "managed", data, {}, msg::kChooseFolder},
      {"inside the data folder", id(1), "managed", data + "/inside", {}, msg::kChooseFolder},
      {"capitalised mode", id(1), "Managed", path("work"), {}, msg::kChooseMode},
      {"mode with a blank", id(1), "managed ", path("work"), {}, msg::kChooseMode},
      {"unknown account", id(99), "managed", path("work"), {}, msg::kAccountNotFound},
      {"disabled, though given away", id(2), "managed", path("work"), {}, msg::kDisabled},
      {"holder for an account given to none", id(6), "isolated", path("work"), "bot", msg::kNotGiven},
      {"another holder", id(3), "isolated", path("work"), "other", msg::kOtherHolder},
      {"blank holder", id(3), "isolated", path("work"), "   ", msg::kOtherHolder},
      {"given away, not the selected one", id(3), "managed", path("work"), {}, msg::kGivenAway},
      {"pay-per-token key isolated", id(5), "isolated", path("paid"), {}, msg::kKeyIsolated},
      {"delegated seat isolated", id(6), "isolated", path("work"), {}, msg::kSeatIsolated},
      {"group switched off", id(7), "managed", path("off"), {}, msg::kGroupOff},
      {"no ceiling for the pay-per-token group", id(5), "managed", path("paid"), {}, msg::kNoCeiling},
      {"folder outside the account's group", id(1), "managed", path("loose"), {}, launch_group_message::kAccountOutside},
  };
  const auto before = listing(dir_.path());
  for (const auto& c : cases) {
    if (c.holder) set_launch_holder(*c.holder);
    auto admitted = launch_admission(dir_.path(), *store_, c.account, c.mode, c.folder);
    clear_launch_holder();
    ASSERT_FALSE(admitted.ok()) << c.what;
    EXPECT_EQ(admitted.error().message, c.expected) << c.what;
    const bool folder_rule = std::string_view(c.expected) == launch_group_message::kAccountOutside;
    EXPECT_EQ(admitted.error().code, folder_rule ? kGroupFolderRule : "launch_refused") << c.what;
  }
  EXPECT_EQ(listing(dir_.path()), before);
}

TEST_F(LaunchAdmission, AdmitsWithTheResolvedFolderAndTheAccount) {
  auto through_link = admit(1, "managed", path("link") + "/sub/..");
  ASSERT_TRUE(through_link.ok()) << through_link.message();
  EXPECT_EQ(through_link->working_folder, path("work"));
  EXPECT_EQ(through_link->account.id, id(1));

  // Given away but still the selected account of its group; a delegated seat running managed.
  EXPECT_TRUE(admit(1, "isolated", path("work")).ok());
  EXPECT_TRUE(admit(6, "managed", path("work/sub")).ok());
  // The holder's name is kept without the blanks around it.
  set_launch_holder("\tbot ");
  EXPECT_EQ(launch_holder(), "bot");
  EXPECT_TRUE(admit(3, "isolated", path("work")).ok());
  clear_launch_holder();
  EXPECT_FALSE(launch_holder().has_value());

  // Any ceiling of the group will do; an unreadable spend file holds none.
  std::ofstream(dir_.path() / "spend.json")
      << R"({"ceilings":[{"scope":{"kind":"project","pool":"paid"},"cents":100,"set_at":7}]})";
  EXPECT_TRUE(admit(5, "managed", path("paid")).ok());
  std::ofstream(dir_.path() / "spend.json") << "{";
  EXPECT_EQ(admit(5, "managed", path("paid")).error().message, msg::kNoCeiling);
}

TEST(LaunchGroupRules, PayPerTokenKeyOutsideTheFirstPaidGroup) {
  Snapshot s;
  s.projects = {group("first", "/a"), group("second", "/b")};
  s.projects[0].tokens = true;
  s.projects[1].tokens = true;
  testing::TempDir data;
  const Account key = account(1, "second", Provider::claude, AccountKind::api_key);
  EXPECT_EQ(check_launch_group_rules(data.path(), s, key, "managed").error().message, msg::kKeyOutsideGroup);
  const Account codex_key = account(2, "second", Provider::codex, AccountKind::api_key);
  EXPECT_EQ(check_launch_group_rules(data.path(), s, codex_key, "isolated").error().message, msg::kNoCeiling);
  s.projects[1].off = true;
  EXPECT_EQ(check_launch_group_rules(data.path(), s, codex_key, "isolated").error().message, msg::kGroupOff);
}

// A launch that unwinds past its arm still gives up its holder's name, so the next launch on the
// thread is judged as nobody's; a launch without a holder leaves the slot alone.
TEST(LaunchHolderName, LeavesTheSlotEmptyWhenTheLaunchUnwinds) {
  try {
    const LaunchHolderName holder(std::string(" bot "));
    EXPECT_EQ(launch_holder(), "bot");
    throw std::runtime_error("abandoned");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(launch_holder().has_value());
  {
    const LaunchHolderName nobody(std::nullopt);
    EXPECT_FALSE(launch_holder().has_value());
  }
}

}  // namespace
}  // namespace lanternwick
