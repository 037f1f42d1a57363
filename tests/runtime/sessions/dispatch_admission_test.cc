// A dispatched start's admission against a real data folder: the wait settings read into a queue
// request, the admission command's answer, and the disk floor before capacity.
#include "runtime/sessions/dispatch_admission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json/json_writer.h"
#include "core/sessions/session_limit.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DispatchQueueRequest, ChecksTheWaitSettings) {
  const struct {
    DispatchWait wait;
    std::optional<std::string> id;
    std::string error;  // empty: accepted
  } cases[] = {
      {{true, 12, std::nullopt, std::nullopt}, "r1", dispatch_message::kBadPriority},
      {{true, -1, std::nullopt, std::nullopt}, "r1", dispatch_message::kBadPriority},
      {{true, 9, 0, std::nullopt}, "r1", dispatch_message::kBadMinutes},
      {{true, 9, 1441, std::nullopt}, "r1", dispatch_message::kBadMinutes},
      {{true, std::nullopt, std::nullopt, std::nullopt}, "a b", kRequestIdMessage},
      {{true, 3, 1440, std::nullopt}, "r1", ""},
      {{true, std::nullopt, std::nullopt, std::nullopt}, std::nullopt, ""},
      {{false, 12, std::nullopt, "t-1"}, std::nullopt, ""},  // a ticket: the rest unread
      {{false, std::nullopt, std::nullopt, "t/1"}, std::nullopt, kRequestIdMessage},
      {{true, std::nullopt, std::nullopt, std::string(129, 't')}, "r1", kRequestIdMessage},
  };
  for (const auto& c : cases) {
    auto got = check_queue_request(c.wait, c.id);
    EXPECT_EQ(got.ok() ? std::string() : got.message(), c.error) << c.id.value_or("-");
  }
  auto queued = check_queue_request({true, 3, std::nullopt, std::nullopt}, "r1");
  const auto& wait = std::get<WaitRequest>(**queued);
  EXPECT_TRUE(wait.queue);
  EXPECT_FALSE(wait.deferred);
  EXPECT_EQ(wait.request.priority, 3);
  EXPECT_EQ(wait.request.minutes, 360);
  EXPECT_EQ(wait.request.request_id, "r1");
  EXPECT_EQ(std::get<TicketClaim>(**check_queue_request({false, std::nullopt, std::nullopt, "t-1"}, std::nullopt)).ticket,
            "t-1");
  EXPECT_FALSE(*check_queue_request({}, "r1"));
}

class DispatchAdmission : public ::testing::Test {
 protected:
  DispatchAdmission() {
    fs::create_directories(data());
    fs::create_directories(dir_ / "w");
  }
  fs::path data() const { return dir_ / "data"; }
  std::string folder() const { return (dir_ / "w").string(); }
  // An admission command that records its words and answers `decision`.
  void hook(const std::string& decision) {
    const fs::path script = dir_.write("hook.sh", "#!/bin/sh\necho \"$@\" > '" + (dir_ / "args").string() +
                                                      "'\necho '{\"decision\":\"" + decision + "\"}'\n");
    fs::permissions(script, fs::perms::owner_all);
    const fs::path config = dir_.write("data/admission.json", R"({"command":[")" + script.string() + R"("]})");
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  }
  TempDir dir_;
  const ManualClock clock_;
};

TEST_F(DispatchAdmission, ADeferredQueueRequestAsksAsANewDispatchAndIsHeldBack) {
  ASSERT_TRUE(save_capacity(data(), 3u, std::nullopt, {}, std::nullopt, false).ok());
  dir_.write("data/disk.json", R"({"floor_gb":0})");  // however full the test machine's disk is
  hook("defer");
  WaitRequest wait;
  wait.queue = true;
  DiskFloorDecision held = admit_dispatched_start(data(), "Research", folder(), StartRequest(wait), clock_);
  ASSERT_TRUE(std::holds_alternative<Refused>(held)) << held.index() << " " << TempDir::read(dir_ / "args");
  EXPECT_EQ(json::write_value(*std::get<Refused>(held).refusal.find("reason")), R"("load_deferred")");
  EXPECT_EQ(TempDir::read(dir_ / "args"), "--lane orvane --session new --kind dispatch --json\n");

  hook("start");
  const DiskFloorDecision started = admit_dispatched_start(data(), "research", folder(), StartRequest(wait), clock_);
  EXPECT_TRUE(std::holds_alternative<Admitted>(started));
  EXPECT_EQ(TempDir::read(dir_ / "args"), "--lane research --session new --kind dispatch --json\n");
}

TEST_F(DispatchAdmission, TheDiskFloorRefusesAQueueRequestButNotATicket) {
  dir_.write("data/disk.json", R"({"floor_gb":1000000})");
  WaitRequest wait;
  wait.queue = true;
  DiskFloorDecision low = admit_dispatched_start(data(), std::nullopt, folder(), StartRequest(wait), clock_);
  ASSERT_TRUE(std::holds_alternative<DiskRefused>(low));
  EXPECT_EQ(json::write_value(*std::get<DiskRefused>(low).detail.find("reason")), R"("disk_low")");
  EXPECT_TRUE(std::holds_alternative<DiskRefused>(
      dispatched_start_admission_step(data(), std::nullopt, std::nullopt, folder(), clock_)));

  // No limit is set, so a ticket that is not in the queue is the queue's own answer, never the floor's.
  DiskFloorDecision ticket =
      admit_dispatched_start(data(), std::nullopt, folder(), StartRequest(TicketClaim{"t-1"}), clock_);
  EXPECT_FALSE(std::holds_alternative<DiskRefused>(ticket));
}

}  // namespace
}  // namespace lanternwick
