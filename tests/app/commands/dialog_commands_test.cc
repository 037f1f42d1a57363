// The commands that ask the person through a dialog: the folder pickers and opening a hand-over
// file, with the shell's scripted answers and real files.
#include <gtest/gtest.h>

#include <fstream>

#include "app/commands/backup_commands.h"
#include "app/commands/handover_commands.h"
#include "core/accounts/settings_signer.h"
#include "core/store/account_store.h"
#include "tests/app/app_fixture.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

using testing::AppFixture;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using Dialogs = AppFixture;

TEST_F(Dialogs, FolderPickersAnswerPathsNullOrAnEmptyListAndStartOnlyInAnExistingFolder) {
  write_file(dir_.path() / "file", "x");
  EXPECT_EQ(call("pick_folder", R"({"start":")" + (dir_.path() / "file").string() + R"("})").text(), "null");
  EXPECT_EQ(call("pick_folders").text(), "[]");
  ASSERT_EQ(shell_->folder_dialogs.size(), 2u);
  EXPECT_FALSE(shell_->folder_dialogs[0].start);
  EXPECT_FALSE(shell_->folder_dialogs[0].several);
  EXPECT_TRUE(shell_->folder_dialogs[1].several);

  shell_->picked = std::vector<std::filesystem::path>{"/a", "/b"};
  EXPECT_EQ(call("pick_folders", R"({"start":")" + dir_.path().string() + R"("})").text(), R"(["/a","/b"])");
  EXPECT_EQ(shell_->folder_dialogs.back().start, dir_.path());
  EXPECT_EQ(call("pick_folder", R"({"start":null})").text(), R"("/a")");
  EXPECT_EQ(call("pick_folder", R"({"start":1})").code(), kInvalidArgsCode);

  shell_->window_present = false;
  EXPECT_EQ(call("pick_folder").text(), kFolderPickerUnavailable);
  EXPECT_FALSE(service_running());
}

TEST_F(Dialogs, OpenHandoverReadsTheChosenFileUpToItsLimit) {
  const std::filesystem::path file = dir_.path() / "record.json";
  EXPECT_EQ(call("open_handover").text(), "null");  // cancelled
  ASSERT_EQ(shell_->file_dialogs.size(), 1u);
  EXPECT_EQ(shell_->file_dialogs[0].mode, FileDialog::Mode::open);
  EXPECT_EQ(shell_->file_dialogs[0].filter_name, "Lanternwick hand-over");
  EXPECT_EQ(shell_->file_dialogs[0].filter_extension, "json");

  shell_->picked_file = file;
  // A JSON string padded with trailing blanks to exactly the limit, then one byte more.
  const std::string at_limit = "\"a\"" + std::string(kHandoverFileLimit - 3, ' ');
  write_file(file, at_limit);
  EXPECT_EQ(call("open_handover").text(), R"("a")");
  write_file(file, at_limit + " ");
  EXPECT_EQ(call("open_handover").text(), kHandoverUnreadable);

  struct Case {
    const char* bytes;
    const char* answer;
  };
  const Case cases[] = {{"[1,2]\n", "[1,2]"}, {"7", "7"}, {"{} x", kHandoverUnreadable}, {"", kHandoverUnreadable}};
  for (const Case& c : cases) {
    write_file(file, c.bytes);
    EXPECT_EQ(call("open_handover").text(), c.answer) << c.bytes;
  }
  // A link is followed to its file; a folder is no file.
  write_file(file, R"({"record":1})");
  std::filesystem::create_symlink(file, dir_.path() / "link.json");
  shell_->picked_file = dir_.path() / "link.json";
  EXPECT_EQ(call("open_handover").text(), R"({"record":1})");
  shell_->picked_file = dir_.path();
  EXPECT_EQ(call("open_handover").text(), kHandoverUnreadable);

  shell_->window_present = false;
  EXPECT_EQ(call("open_handover").text(), kFilePickerUnavailable);
  EXPECT_FALSE(service_running());
}

TEST(HandoverFileName, KeepsFortyCharactersOfLettersAndDigits) {
  EXPECT_EQ(handover_file_name("Work account #2 (main)"), "Work-account--2--main-.lanternwick-handover.json");
  EXPECT_EQ(handover_file_name("\u00c4nne_dev"), "-nne-dev.lanternwick-handover.json");
  EXPECT_EQ(handover_file_name(""), ".lanternwick-handover.json");
  EXPECT_EQ(handover_file_name(std::string(50, 'a')), std::string(40, 'a') + ".lanternwick-handover.json");
}

// Handing an account over into a file the person picks: the file is theirs (0600, the folder's
// mode kept) and the account counts as used elsewhere; a file that cannot be written keeps it here.
TEST_F(Dialogs, HandOverAccountWritesThePersonsFileAndMarksTheAccountElsewhere) {
  std::string id;
  {
    auto store = open_account_store(data_, std::make_shared<MemoryCredentialStorage>());
    ASSERT_TRUE(store.ok()) << store.message();
    auto guard = lock_store_writes(**store);
    ASSERT_TRUE(guard.ok());
    Snapshot s = clone_snapshot(guard->committed());
    Account a = testing::account(1, "default");
    a.external_identity = ExternalIdentity{"acct-1", std::nullopt, "me@example.com"};
    id = a.id;
    s.accounts.push_back(a);
    ASSERT_TRUE(commit_snapshot(*guard, std::move(s)).ok());
  }
  const std::string args = R"({"id":")" + id + R"(","to":"studio","name":"Work #1"})";
  // Cancelled: nothing runs.
  EXPECT_EQ(call("hand_over_account", args).text(), R"({"saved":null})");
  EXPECT_EQ(shell_->file_dialogs.back().mode, FileDialog::Mode::save);
  EXPECT_EQ(shell_->file_dialogs.back().proposed_name, "Work--1.lanternwick-handover.json");
  EXPECT_EQ(boots_.load(), 0);

  // A folder reached through a link: the account stays here, so the next hand-over is not refused.
  std::filesystem::create_directories(dir_.path() / "real");
  std::filesystem::create_directory_symlink(dir_.path() / "real", dir_.path() / "linked");
  shell_->picked_file = dir_.path() / "linked" / "record.json";
  EXPECT_EQ(call("hand_over_account", args).text(), kHandoverNotSaved);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "real" / "record.json"));

  const std::filesystem::path shared = dir_.path() / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms(0755));
  shell_->picked_file = shared / "record.json";
  auto answer = call("hand_over_account", args);
  ASSERT_TRUE(answer.answer.ok()) << answer.text();
  EXPECT_EQ(answer.answer->find("saved")->as_string(), (shared / "record.json").string());
  EXPECT_EQ(answer.answer->find("location")->as_string(), "studio");
  EXPECT_TRUE(answer.answer->find("public_key")->is_string());
  EXPECT_EQ(std::filesystem::status(shared / "record.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(shared).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
  const std::string record = testing::TempDir::read(shared / "record.json");
  EXPECT_EQ(record.rfind("{\n  \"", 0), 0u) << record;
  EXPECT_NE(record.back(), '\n');
  const std::string received = call("receive_handover", R"({"apply":false,"record":)" + record + "}").text();
  EXPECT_NE(received.find("signed"), std::string::npos) << received;
  EXPECT_NE(call("snapshot").text().find(id), std::string::npos);
}

// Once the file is written the hand-over stands: a signing key that no longer loads (here the
// record was written over its link record) fails the call with the signer's own text, and the
// file and the mark elsewhere stay.
TEST_F(Dialogs, HandOverAccountFailsWithTheSignersTextWhenTheKeyNoLongerLoads) {
  std::string id;
  {
    auto store = open_account_store(data_, std::make_shared<MemoryCredentialStorage>());
    ASSERT_TRUE(store.ok()) << store.message();
    auto guard = lock_store_writes(**store);
    ASSERT_TRUE(guard.ok());
    Snapshot s = clone_snapshot(guard->committed());
    Account a = testing::account(1, "default");
    id = a.id;
    s.accounts.push_back(a);
    ASSERT_TRUE(commit_snapshot(*guard, std::move(s)).ok());
  }
  const std::filesystem::path link = data_ / "settings-signing.json";
  shell_->picked_file = link;
  auto answer = call("hand_over_account", R"({"id":")" + id + R"(","to":"studio","name":"w"})");
  EXPECT_EQ(answer.text(), kSigningKeyUnreadable);
  EXPECT_NE(testing::TempDir::read(link).find("lanternwick-handover/1"), std::string::npos);
  EXPECT_NE(call("snapshot").text().find(R"("elsewhere":{")" + id + "\""), std::string::npos);
}

}  // namespace
}  // namespace lanternwick
