// Another machine read over ssh end to end: the other machine is this one again on a loopback
// sshd, with a data folder of its own and the real tool. It proves its key before anything is
// asked; its key pinned on first proof, a remade key refused until the person trusts it.
#include <filesystem>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/remote/machine_keys.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/sshd_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class RemoteMachines : public Tool {
 protected:
  void SetUp() override {
    if (!SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
    sshd_ = std::make_unique<SshdFixture>();
    extra_env_["PATH"] = sshd_->path_env();
    fs::create_directories(there());
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
    ASSERT_EQ(run_child({kToolPath, "--data-dir", there().string(), "vault", "use", "file"}, env()).exit_code, 0);
    // The tool there notes each command's words, then runs.
    const fs::path wrapper = sshd_->folder() / "lw-there";
    std::ofstream(wrapper) << "#!/bin/sh\necho \"$*\" >> '" << asked().string() << "'\nexport LANTERNWICK_LOG_DIR='"
                           << (dir_ / "there-log").string() << "'\nexec '" << kToolPath << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    program_ = wrapper.string();
  }
  fs::path there() const { return dir_ / "there"; }
  fs::path asked() const { return dir_ / "asked"; }
  std::string asked_lines() const { return TempDir::read(asked()); }
  std::string request(const std::string& operation) const {
    return R"({"operation":")" + operation + R"(","target":"peer","program":")" + program_ +
           R"(","remote_data_dir":")" + there().string() + R"("})";
  }
  std::string there_key() {
    ChildResult r = run_child({kToolPath, "--data-dir", there().string(), "--json", "settings", "signer"}, env());
    auto v = json::read_strict(r.out);
    return v.ok() && v->find("public_key") ? v->find("public_key")->as_string() : std::string();
  }

  std::unique_ptr<SshdFixture> sshd_;
  std::string program_;
};

TEST_F(RemoteMachines, StatusAfterTheMachineProvedItsKey) {
  json::Value status = op(request("remote_status"));
  ASSERT_TRUE(status.is_object()) << asked_lines();
  EXPECT_EQ(json::write_value(status),
            R"({"accounts":[],"groups":[],"kestrelmoor":{"connected":false},"organizations":[],"target":"peer"})");
  const std::string key = there_key();
  ASSERT_EQ(key.size(), 44u);
  const std::string keys = TempDir::read(fs::path(data()) / kMachineKeysFile);
  EXPECT_NE(keys.find("\"peer\": {\n      \"public_key\": \"" + key + "\""), std::string::npos) << keys;
  EXPECT_NE(keys.find("\"by\": \"first-proof\""), std::string::npos);

  // Its key made again: the proof fails, only the proof went out, and the pin stays.
  fs::remove(there() / "settings-signing.json");
  const std::string remade = there_key();
  ASSERT_NE(remade, key);
  fs::remove(asked());
  ChildResult refused = tool({"--json", "op", request("remote_status")});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.out.find("did not answer over ssh"), std::string::npos) << refused.out;
  const std::string sent = asked_lines();
  EXPECT_NE(sent.find("machines prove --nonce"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("accounts list"), std::string::npos) << sent;
  EXPECT_EQ(TempDir::read(fs::path(data()) / kMachineKeysFile), keys);

  // The person trusts the new key: the check runs again.
  json::Value trusted = answer(tool({"--json", "machines", "trust", "peer", remade}));
  EXPECT_EQ(json::write_value(*trusted.find("replaced")), "\"" + key + "\"");
  json::Value check = op(request("remote_check"));
  EXPECT_EQ(json::write_value(check), R"({"counts":{},"findings":[],"moved_there":0,"target":"peer"})");
}

TEST_F(RemoteMachines, LiveListAndAnUnsafeMachineName) {
  ASSERT_TRUE(op(R"({"operation":"snapshot"})").is_object());
  json::Value listed = op(R"({"operation":"machines","live":true})");
  EXPECT_EQ(json::write_value(listed), R"({"machines":[],"unplaced":[]})");
  // A machine name ssh would read as an option reaches no ssh.
  ChildResult refused = tool({"--json", "op",
                              R"({"operation":"remote_status","target":"-oProxyCommand=touch )" +
                                  (dir_ / "pwn").string() + R"("})"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.out.find("Name the other machine as ssh knows it"), std::string::npos) << refused.out;
  ChildResult place = tool({"--json", "op",
                            R"({"operation":"machine_place","id":"a","on":"-oProxyCommand=touch )" +
                                (dir_ / "pwn").string() + R"("})"});
  EXPECT_NE(place.out.find("Name the machine as ssh knows it"), std::string::npos) << place.out;
  EXPECT_FALSE(fs::exists(dir_ / "pwn"));
  EXPECT_NE(tool({"--json", "op", R"({"operation":"machine_forget","machine":"peer"})"}).out.find(
                "There is no machine group by that name."),
            std::string::npos);
}

// The sessions list of every machine the records know: this computer's rows, the machine that
// answers read through its own tool, one that ssh cannot reach named as such, and a machine name
// ssh would read as an option never handed to ssh.
TEST_F(RemoteMachines, SessionRowsOfEveryKnownMachine) {
  auto grant = [&](int at, const std::string& machine, const std::string& where) {
    return R"({"at":)" + std::to_string(at) + R"(,"event":"granted","account":"a)" + std::to_string(at) +
           R"(","machine":")" + machine + R"(","pool":"machine_x")" + where + R"(,"ordered_by":"person"})" + "\n";
  };
  const std::string pwn = (dir_ / "pwn").string();
  std::ofstream(fs::path(data()) / "seats.jsonl")
      << grant(1, "peer", R"(,"program":")" + program_ + R"(","data_dir":")" + there().string() + R"(")")
      << grant(2, "-oProxyCommand=touch " + pwn, "") << grant(3, "peer2", "");

  const json::Value rows = answer(tool({"--json", "sessions", "--rows", "--everywhere"}));
  ASSERT_TRUE(rows.is_object()) << json::write_value(rows);
  const json::Value* here = rows.find("here");
  ASSERT_TRUE(here && here->is_object() && here->find("rows")) << json::write_value(rows);
  const json::Value* machines = rows.find("machines");
  ASSERT_TRUE(machines && machines->is_array()) << json::write_value(rows);
  ASSERT_EQ(machines->items().size(), 2u) << json::write_value(rows);
  const json::Value& peer = machines->items()[0];
  EXPECT_EQ(json::write_value(*peer.find("machine")), R"("peer")");
  EXPECT_EQ(json::write_value(*peer.find("status")), R"("read")") << asked_lines();
  EXPECT_TRUE(peer.find("rows")->is_array());
  EXPECT_NE(asked_lines().find("--json sessions --rows"), std::string::npos) << asked_lines();
  const json::Value& peer2 = machines->items()[1];
  EXPECT_EQ(json::write_value(*peer2.find("machine")), R"("peer2")");
  EXPECT_EQ(json::write_value(*peer2.find("status")), R"("unreachable")");
  EXPECT_TRUE(peer2.find("read_at")->is_integer());
  EXPECT_FALSE(fs::exists(dir_ / "pwn"));

  // A bare sessions command lists this computer's sessions.
  EXPECT_EQ(tool({"--json", "sessions"}).exit_code, 0);
}

}  // namespace
}  // namespace lanternwick::testing
