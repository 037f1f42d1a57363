// The commands that ask the person through a dialog: the folder pickers and opening a hand-over
// file, with the shell's scripted answers and real files.
#include <gtest/gtest.h>

#include <fstream>

#include "app/commands/backup_commands.h"
#include "app/commands/handover_commands.h"
#include "tests/app/app_fixture.h"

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

}  // namespace
}  // namespace lanternwick
