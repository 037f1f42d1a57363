// The snapshot answer labels each machine row with the device that holds its group and the row's
// user number there.
#include "runtime/handlers/account_handlers.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/remote/device_labels.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

class SnapshotDevices : public testing::StoreTest {};

TEST_F(SnapshotDevices, EachMachineRowNamesItsDeviceAndUser) {
  open();
  auto empty = snapshot_answer(*store_, dir_.path());
  ASSERT_TRUE(empty.ok()) << empty.message();
  // A store without machines writes no collection of them, and the labelling adds none.
  EXPECT_EQ(empty->find("machines"), nullptr);

  dir_.write(kDevicesFile, R"({"schema":"devices/1","names":{"box-a":"Desk"}})");
  ASSERT_TRUE(change([](Snapshot& s) {
                s.machines = {Machine{.pool = "machine_b", .name = "box-b", .identity = "me@desk.example", .created_at = 5},
                              Machine{.pool = "machine_a", .name = "box-a", .created_at = 3},
                              Machine{.pool = "machine_c", .name = "box-c", .identity = "you@desk.example", .created_at = 4},
                              Machine{.pool = "machine_d", .name = "box-d", .identity = "me@lab.example", .created_at = 6}};
              }).ok());
  auto answer = snapshot_answer(*store_, dir_.path());
  ASSERT_TRUE(answer.ok()) << answer.message();
  std::map<std::string, std::string> labelled;
  for (const json::Value& row : answer->find("machines")->items()) {
    labelled[row.find("pool")->as_string()] =
        row.find("device")->as_string() + " " + json::write_value(*row.find("user"));
  }
  // Two groups on one device share its label and are numbered by age.
  EXPECT_EQ(labelled, (std::map<std::string, std::string>{{"machine_a", "Desk 1"},
                                                           {"machine_b", "desk.example 2"},
                                                           {"machine_c", "desk.example 1"},
                                                           {"machine_d", "lab.example 1"}}));
}

// A row whose pool no device record holds is "unknown" user 1, replacing the keys it had; what is
// not an object row, or not an array of rows, stays as it was.
TEST_F(SnapshotDevices, RowsWithoutADeviceAreUnknownAndOtherValuesStay) {
  const struct {
    const char* answer;
    const char* labelled;
  } cases[] = {
      {R"({"machines":[{"device":"old","name":"x","pool":"ghost","user":9},7]})",
       R"({"machines":[{"device":"unknown","name":"x","pool":"ghost","user":1},7]})"},
      {R"({"machines":{"pool":"ghost"}})", R"({"machines":{"pool":"ghost"}})"},
      {R"({"routes":{}})", R"({"routes":{}})"},
  };
  for (const auto& c : cases) {
    auto answer = json::read_strict(c.answer);
    ASSERT_TRUE(answer.ok());
    annotate_machine_devices(dir_.path(), {}, *answer);
    EXPECT_EQ(json::write_value(*answer), c.labelled) << c.answer;
  }
}

}  // namespace
}  // namespace lanternwick
