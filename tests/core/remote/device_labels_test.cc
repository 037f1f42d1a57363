// Device labels: the person's names first, then the identity's host (this computer for a
// loopback host on port 22), users numbered by age; "devices.json" is the person's: read as it is (bounded), its mode left alone.
#include "core/remote/device_labels.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

Machine machine(std::string pool, std::optional<std::string> identity, int64_t created_at = 1,
                std::string name = "m") {
  return Machine{.pool = std::move(pool), .name = std::move(name), .identity = std::move(identity),
                 .created_at = created_at};
}

TEST(DeviceLabels, NamesHostsAndUsers) {
  TempDir dir;
  dir.write(kDevicesFile, R"({"schema":"devices/1","names":{" Studio ":"Studio Mac","mini:2222":"Mini",)"
                          R"("long":")" + std::string(41, 'x') + R"(","blank":"  ","n":7}})");
  const DeviceNames names = read_device_names(dir.path());
  EXPECT_EQ(names, (DeviceNames{{"mini:2222", "Mini"}, {"studio", "Studio Mac"}}));

  const std::vector<Machine> machines = {
      machine("machine_b", "bob@Host.example", 5),   machine("machine_a", "al@host.example:22", 5),
      machine("machine_c", "x@LOCALHOST:22"),         machine("machine_d", "x@localhost:2222"),
      machine("machine_e", "x@::1:22"),               machine("machine_f", "[::1]"),
      machine("machine_g", "x@mini:2222"),            machine("machine_h", "x@mini:ab"),
      machine("machine_i", std::nullopt),             machine("machine_j", std::nullopt, 1, "studio"),
  };
  const DeviceLabels labels = device_labels(names, machines);
  const std::map<std::string, std::pair<std::string, int64_t>> expected = {
      {"machine_a", {"host.example", 1}}, {"machine_b", {"host.example", 2}}, {"machine_c", {"this_computer", 1}},
      {"machine_d", {"localhost:2222", 1}}, {"machine_e", {"this_computer", 2}}, {"machine_f", {"this_computer", 3}},
      {"machine_g", {"Mini", 1}},         {"machine_h", {"mini:ab", 1}},      {"machine_i", {"unknown", 1}},
      {"machine_j", {"Studio Mac", 1}},
  };
  EXPECT_EQ(labels, expected);
}

TEST(DeviceLabels, FileOfAnotherSchemaOrTooLargeGivesNoNames) {
  for (const std::string& text : {std::string(R"({"schema":"devices/2","names":{"a":"A"}})"),
                                  std::string(R"({"schema":"devices/1","names":[]})"),
                                  R"({"schema":"devices/1","names":{"a":"A"},"pad":")" + std::string(65536, 'p') + "\"}"}) {
    TempDir dir;
    dir.write(kDevicesFile, text);
    EXPECT_TRUE(read_device_names(dir.path()).empty());
  }
}

// The person keeps this file, perhaps read-only or as a dotfiles link: it is read as it is and
// its mode stays what the person gave it.
TEST(DeviceLabels, PersonsReadOnlyOrLinkedFileIsReadAndLeftAlone) {
  constexpr auto kReadOnly = std::filesystem::perms::owner_read | std::filesystem::perms::group_read;
  for (const bool linked : {false, true}) {
    TempDir dir;
    const std::filesystem::path kept =
        dir.write(linked ? "dotfiles-devices.json" : kDevicesFile, R"({"schema":"devices/1","names":{"studio":"Studio Mac"}})");
    std::filesystem::permissions(kept, kReadOnly);
    if (linked) std::filesystem::create_symlink(kept, dir.path() / kDevicesFile);

    EXPECT_EQ(read_device_names(dir.path()), (DeviceNames{{"studio", "Studio Mac"}})) << linked;
    EXPECT_EQ(std::filesystem::status(kept).permissions(), kReadOnly) << linked;
  }
}

}  // namespace
}  // namespace lanternwick
