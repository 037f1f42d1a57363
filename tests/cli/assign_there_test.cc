// An account granted to another machine gets its new organizations there too, after the
// service's assignment here: the answer tells how under "there", a failure there never fails the
// assignment, and no store change waits for the other machine. The other machine is this one
// again on a loopback sshd, with a data folder of its own and the real tool.
#include <filesystem>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/sshd_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class AssignThere : public Tool {
 protected:
  void SetUp() override { ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0); }

  std::string add_account() {
    const std::string sign_in =
        R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-a","refreshToken":"sk-ant-ort01-r","expiresAt":4102444800000}})";
    json::Value added = answer(tool({"op", "-"}, R"({"operation":"add","label":"A","provider":"claude","kind":"oauth",)"
                                                 R"("pool":"default","secret":)" +
                                                     json::write_value(json::Value::string(sign_in)) + "}"));
    return added.is_object() ? added.find("id")->as_string() : "";
  }
  void record_seat(const std::string& line) {
    std::ofstream(fs::path(data()) / "seats.jsonl", std::ios::app) << line << "\n";
  }
  static std::string grant(const std::string& account, const std::string& more) {
    return R"({"at":1,"event":"granted","account":")" + account + R"(","machine":"peer","pool":"default")" + more +
           R"(,"ordered_by":"operator"})";
  }
  std::string assign(const std::string& account) const {
    return R"({"operation":"organization_assign","account":")" + account + R"(","choice":"acme"})";
  }
  static std::string there(const json::Value& answer) {
    const json::Value* there = answer.is_object() ? answer.find("there") : nullptr;
    return there ? json::write_value(*there) : "absent";
  }
};

// The service carries the assignment from the account's newest grant.
TEST_F(AssignThere, TheNewestGrantDecidesWhatThereSays) {
  auto owner = serve();
  const std::string id = add_account();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(op(R"({"operation":"organization_add","name":"Acme"})").is_object());

  EXPECT_EQ(there(op(assign(id))), "absent") << "no grant: nothing to carry";

  record_seat(grant(id, ""));
  EXPECT_EQ(there(op(assign(id))),
            R"({"machine":"peer","organizations":null,"reason":"Name the account's id on the other machine; no )"
            R"(recorded move names it."})");

  // A failure there is told under "there"; the assignment here stands.
  record_seat(grant(id, R"(,"remote_account":"r1","program":"bin/lanternwick")"));
  json::Value relative = op(assign(id));
  EXPECT_EQ(there(relative),
            R"({"machine":"peer","organizations":null,"reason":"Give the other machine's lanternwick as an absolute )"
            R"(path without quotes."})");
  ASSERT_NE(relative.find("organization"), nullptr) << json::write_value(relative);

  record_seat(R"({"at":2,"event":"recalled","account":")" + id + R"(","machine":"peer","pool":"default",)"
              R"("ordered_by":"operator"})");
  EXPECT_EQ(there(op(assign(id))), "absent") << "called back: nothing to carry";
}

// Without a running service the tool assigns the organizations here alone: nothing is carried to
// the machine the account was granted to, and the answer has no "there".
TEST_F(AssignThere, ARunWithoutTheServiceAssignsHereAlone) {
  const std::string id = add_account();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(op(R"({"operation":"organization_add","name":"Acme"})").is_object());
  record_seat(grant(id, R"(,"remote_account":"r1","program":"bin/lanternwick")"));
  const json::Value assigned = op(assign(id));
  EXPECT_EQ(there(assigned), "absent");
  EXPECT_NE(assigned.find("organization"), nullptr) << json::write_value(assigned);
}

TEST_F(AssignThere, TheServiceCarriesItThereWithoutHoldingBackStoreChanges) {
  if (!SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
  SshdFixture sshd;
  extra_env_["PATH"] = sshd.path_env();
  const fs::path there_data = dir_ / "there";
  fs::create_directories(there_data);
  ASSERT_EQ(run_child({kToolPath, "--data-dir", there_data.string(), "vault", "use", "file"}, env()).exit_code, 0);
  // The tool there waits for "go" before each command while "hold" exists, and says it started.
  const fs::path hold = dir_ / "hold", started = dir_ / "started", go = dir_ / "go";
  const fs::path wrapper = sshd.folder() / "lw-there";
  std::ofstream(wrapper) << "#!/bin/sh\nif [ -e '" << hold.string() << "' ]; then touch '" << started.string()
                         << "'; while [ ! -e '" << go.string() << "' ]; do sleep 0.05; done; fi\nexport "
                         << "LANTERNWICK_LOG_DIR='" << (dir_ / "there-log").string() << "'\nexec '" << kToolPath
                         << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);

  auto owner = serve();
  const std::string id = add_account();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(op(R"({"operation":"organization_add","name":"Acme"})").is_object());
  record_seat(grant(id, R"(,"remote_account":"r1","program":")" + wrapper.string() + R"(","data_dir":")" +
                            there_data.string() + R"(")"));

  std::ofstream(hold).close();
  ChildProcess assigning(args({"op", assign(id)}), env());
  while (!fs::exists(started)) {
    ASSERT_FALSE(assigning.wait(std::chrono::milliseconds(10))) << "ended before it reached the other machine: "
                                                                 << assigning.out_so_far();
  }
  // The other machine holds the assignment's ssh work; a store change goes through meanwhile.
  json::Value added = op(R"({"operation":"organization_add","name":"Beta"})");
  EXPECT_TRUE(added.is_object() && added.find("organization")) << json::write_value(added);
  EXPECT_FALSE(fs::exists(go));

  std::ofstream(go).close();
  const ChildResult done = assigning.wait();
  json::Value assigned = answer(done);
  // The other machine knows no account "r1": it answers, and the placement says it did not carry.
  const json::Value* there = assigned.find("there");
  ASSERT_NE(there, nullptr) << done.out;
  EXPECT_EQ(json::write_value(*there->find("machine")), R"("peer")");
  const json::Value* placed = there->find("organizations");
  ASSERT_TRUE(placed != nullptr && placed->is_object()) << done.out;
  EXPECT_EQ(json::write_value(*placed->find("carried")), "false") << done.out;
}

}  // namespace
}  // namespace lanternwick::testing
