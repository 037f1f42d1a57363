// The keys of other machines this computer trusts, and the proof a machine gives over ssh: the
// other machine here is a second store of its own, answering the challenge with its real
// settings signing key.
#include "core/remote/machine_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json/json_writer.h"
#include "core/accounts/settings_signer.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {
namespace {

const std::string kKey = base64_encode(std::string(32, '\x07'));

// The refusal of a result, or "ok" when there is none.
template <class T>
std::string refusal(const Result<T>& r) {
  return r.ok() ? std::string("ok") : r.message();
}
const std::string kOtherKey = base64_encode(std::string(32, '\x09'));

class MachineKeysTest : public StoreTest {
 protected:
  void SetUp() override { open(); }
  std::filesystem::path here() const { return here_.path(); }
  std::string keys_file() const { return TempDir::read(here() / kMachineKeysFile); }

  // The other machine: its tool answers "machines prove" with its own key; every other command
  // is counted and answered with an empty list.
  SshRunner there() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
      auto words = split_remote_command_line(args.at(2));
      if (!words || words->size() < 5 || (*words)[2] != "machines" || (*words)[3] != "prove") {
        ++commands_;
        return std::string("[]");
      }
      ++proofs_;
      if (!answering_) return Error{"ssh failed."};
      auto answer = run_machine_prove(dir_.path(), *store_, words->back(), 1'700'000'000);
      if (!answer.ok()) return Error{answer.message()};
      return json::write_value(*answer) + "\n";
    };
  }

  TempDir here_;
  int proofs_ = 0;
  int commands_ = 0;
  bool answering_ = true;
};

TEST_F(MachineKeysTest, TrustPinsByLowerCaseNameAndRefusesBadInput) {
  EXPECT_EQ(json::write_value(run_machine_keys(here())), "[]");
  EXPECT_FALSE(machine_key_pinned(here(), "mini.local"));

  auto trusted = run_machine_trust(here(), "Mini.Local", " " + kKey + "\n", 5);
  ASSERT_TRUE(trusted.ok()) << trusted.message();
  EXPECT_EQ(json::write_value(*trusted),
            R"({"machine":"mini.local","public_key":")" + kKey + R"(","replaced":null})");
  EXPECT_EQ(keys_file(), "{\n  \"machines\": {\n    \"mini.local\": {\n      \"public_key\": \"" + kKey +
                             "\",\n      \"pinned_at\": 5,\n      \"by\": \"person\"\n    }\n  }\n}");
  EXPECT_TRUE(machine_key_pinned(here(), "MINI.local"));
  auto again = run_machine_trust(here(), "mini.local", kKey, 6);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(json::write_value(*again->find("replaced")), "\"" + kKey + "\"");

  const std::string kept = keys_file();
  const struct {
    std::string machine, key, message;
  } refused[] = {
      {"mini", base64_encode(std::string(31, 'a')), kNotMachineKey},
      {"mini", base64_encode(std::string(33, 'a')), kNotMachineKey},
      {"mini", kKey.substr(0, kKey.size() - 1), kNotMachineKey},
      {"-oProxyCommand=touch", kKey, "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only."},
      {"a b", kKey, "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only."},
  };
  for (const auto& c : refused) {
    auto answer = run_machine_trust(here(), c.machine, c.key, 7);
    ASSERT_FALSE(answer.ok()) << c.machine;
    EXPECT_EQ(answer.message(), c.message);
  }
  EXPECT_EQ(keys_file(), kept);

  // A file the format does not allow is refused whole, and nothing is written over it.
  for (const std::string& bad : {std::string("{}"), std::string(R"({"machines":{"m":{"public_key":"k","pinned_at":1,"by":"person","x":1}}})")}) {
    here_.write(kMachineKeysFile, bad);
    EXPECT_EQ(json::write_value(run_machine_keys(here())), std::string(R"({"error":")") + kMachineKeysUnusable + "\"}");
    EXPECT_FALSE(run_machine_trust(here(), "m", kKey, 8).ok());
    EXPECT_EQ(keys_file(), bad);
  }
}

TEST_F(MachineKeysTest, ChallengeMustBe64HexCharacters) {
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto answer = run_machine_prove(dir_.path(), *store_, bad, 1);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.message(), kBadChallenge);
  }
  auto lower = run_machine_prove(dir_.path(), *store_, std::string(64, 'a'), 1);
  auto upper = run_machine_prove(dir_.path(), *store_, std::string(64, 'A'), 1);
  ASSERT_TRUE(lower.ok() && upper.ok());
  EXPECT_EQ(json::write_value(*lower), json::write_value(*upper));
}

TEST_F(MachineKeysTest, FirstProofPinsThenOnlyThatKeyPasses) {
  const RemoteTool tool{"/opt/lw", std::nullopt};
  auto first = prove_machine_over_ssh(here(), "Peer", tool, there(), 10);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, "pinned");
  const std::string signer = load_settings_signer(dir_.path(), *store_, 1).value().public_key;
  EXPECT_NE(keys_file().find("\"peer\": {\n      \"public_key\": \"" + signer + "\",\n      \"pinned_at\": 10,\n      \"by\": \"first-proof\""),
            std::string::npos)
      << keys_file();
  EXPECT_EQ(prove_machine_over_ssh(here(), "peer", tool, there(), 11).value(), "matched");

  // The other machine's key made again: refused, and the pin stays until the person trusts it.
  std::filesystem::remove(dir_.path() / kSettingsSigningFile);
  const std::string pinned = keys_file();
  auto other = prove_machine_over_ssh(here(), "peer", tool, there(), 12);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message(), kMachineOtherKey);
  EXPECT_EQ(keys_file(), pinned);
  const std::string remade = load_settings_signer(dir_.path(), *store_, 1).value().public_key;
  ASSERT_TRUE(run_machine_trust(here(), "peer", remade, 13).ok());
  EXPECT_EQ(prove_machine_over_ssh(here(), "peer", tool, there(), 14).value(), "matched");

  // No answer: a pinned machine is refused, an unpinned one let through unpinned.
  answering_ = false;
  EXPECT_EQ(refusal(prove_machine_over_ssh(here(), "peer", tool, there(), 15)), kMachineNotProved);
  EXPECT_EQ(prove_machine_over_ssh(here(), "fresh", tool, there(), 15).value(), "unproven");
  EXPECT_FALSE(machine_key_pinned(here(), "fresh"));
}

TEST_F(MachineKeysTest, SignatureOverTheChallengeTextProvesNothing) {
  SshRunner hex_signer = [this](const std::vector<std::string>& args,
                                const std::optional<std::string>&) -> Result<std::string> {
    auto words = split_remote_command_line(args.at(2));
    auto signature = sign_settings_bytes(dir_.path(), *store_, "lanternwick-machine-proof/1\n" + words->back(), 1);
    return R"({"public_key":")" + signature->key + R"(","signature":")" + signature->sig + R"("})";
  };
  EXPECT_EQ(prove_machine_over_ssh(here(), "peer", {"/opt/lw", std::nullopt}, hex_signer, 1).value(), "unproven");
  EXPECT_FALSE(machine_key_pinned(here(), "peer"));
}

TEST_F(MachineKeysTest, OneProofPerRunnerAndARefusalSendsNothing) {
  const RemoteTool tool{"/opt/lw", std::nullopt};
  SshRunner runner = proved_ssh_runner(here(), "peer", tool, there(), [] { return int64_t{20}; });
  const auto args = ssh_args("peer", remote_command_line(tool, {"--json", "accounts", "list"}));
  EXPECT_TRUE(runner(args, std::nullopt).ok());
  EXPECT_TRUE(runner(args, std::nullopt).ok());
  EXPECT_EQ(proofs_, 1);
  EXPECT_EQ(commands_, 2);

  ASSERT_TRUE(run_machine_trust(here(), "peer", kOtherKey, 21).ok());
  SshRunner refused = proved_ssh_runner(here(), "peer", tool, there(), [] { return int64_t{22}; });
  EXPECT_EQ(refusal(refused(args, std::nullopt)), kMachineOtherKey);
  EXPECT_EQ(refusal(refused(args, std::nullopt)), kMachineOtherKey);
  EXPECT_EQ(proofs_, 2);
  EXPECT_EQ(commands_, 2);
}

// Pins set at the same moment, by the person and by first proofs, all stay.
TEST_F(MachineKeysTest, ConcurrentPinsAreAllKept) {
  const RemoteTool tool{"/opt/lw", std::nullopt};
  ASSERT_TRUE(load_settings_signer(dir_.path(), *store_, 1).ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([this, i, &tool] {
      const std::string name = "m" + std::to_string(i);
      if (i % 2 == 0) {
        EXPECT_TRUE(run_machine_trust(here(), name, kKey, i).ok());
      } else {
        SshRunner runner = [this](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
          auto words = split_remote_command_line(args.at(2));
          return json::write_value(run_machine_prove(dir_.path(), *store_, words->back(), 1).value());
        };
        EXPECT_EQ(prove_machine_over_ssh(here(), name, tool, runner, i).value(), "pinned");
      }
    });
  }
  for (auto& t : threads) t.join();
  auto pins = read_machine_keys(here());
  ASSERT_TRUE(pins.ok());
  EXPECT_EQ(pins->size(), 12u);
}

}  // namespace
}  // namespace lanternwick::testing
