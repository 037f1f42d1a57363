// Targets: one row per machine ssh resolves alike, probed over a real sshd when asked; a machine
// text that ssh would read as an option is never run.
#include "core/remote/targets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json_writer.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

std::string seat(const std::string& machine, int64_t at, const std::string& extra = "") {
  return R"({"at":)" + std::to_string(at) + R"(,"event":"granted","account":"a","machine":")" + machine +
         R"(","pool":"p")" + extra + R"(,"ordered_by":"agent"})" + "\n";
}

TEST(Targets, MergesNamesThatReachOneMachine) {
  TempDir dir;
  dir.write("seats.jsonl", seat("mac", 1) + seat("mac.local", 2, R"(,"program":"/opt/lw")") + seat("other", 3));
  size_t runs = 0;
  SshRunner never = [&](const std::vector<std::string>&, const std::optional<std::string>&) -> Result<std::string> {
    ++runs;
    return Error{"ssh failed."};
  };
  TargetResolver resolve = [](const std::string& m) -> std::optional<std::string> {
    if (m == "other") return std::nullopt;
    return "me@mac:22";
  };
  const json::Value answer = collect_targets(dir.path(), false, never, resolve);
  EXPECT_EQ(json::write_value(answer),
            R"({"targets":[{"aliases":["mac.local"],"known_by":["moves"],"last_at":1,"machine":"mac",)"
            R"("program":"/opt/lw"},{"aliases":[],"known_by":["moves"],"last_at":3,"machine":"other"}]})");
  EXPECT_EQ(runs, 0u);
  // Probed, a row without a program asks the tool at its standard install place.
  std::vector<std::string> asked;
  SshRunner failing = [&](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
    asked.push_back(args.back());
    return Error{"ssh failed."};
  };
  const json::Value probed = collect_targets(dir.path(), true, failing, resolve);
  EXPECT_EQ(json::write_value(probed.find("targets")->items()[1]),
            R"({"aliases":[],"known_by":["moves"],"last_at":3,"machine":"other","probe":{"answered":false}})");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], remote_command_line({"/opt/lw", std::nullopt}, {"--json", "status"}));
  EXPECT_EQ(asked[1], remote_command_line(locate_machine_tool(std::nullopt, std::nullopt), {"--json", "status"}));
  TempDir empty;
  EXPECT_EQ(json::write_value(collect_targets(empty.path(), true, never, resolve)), R"({"targets":[]})");
}

// The probe asks the local ssh for its configuration with the options ended before the name, and
// takes the user, the host in lower case and the port as printed.
TEST(Targets, IdentityFromTheConfigurationSshPrints) {
  TempDir dir;
  const auto args = dir.path() / "args";
  const auto ssh = dir.write("ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() +
                                        "'\nprintf 'user ann\\nhostname Mini.Example\\nport 2222\\n'\n");
  ::chmod(ssh.c_str(), 0700);
  const std::string path = dir.path().string();
  const platform::EnvLookup env = [path](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "PATH") return path;
    return std::nullopt;
  };
  EXPECT_EQ(target_identity("mini", env), "ann@mini.example:2222");
  EXPECT_EQ(TempDir::read(args), "-G\n--\nmini\n");
}

// The host is lowered by the full Unicode case mapping; the user and the port are the rest of
// their lines exactly as printed.
TEST(Targets, IdentityKeepsTheValuesAsPrinted) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"user ann\nhostname \u00c9T\u00c9.Example\nport 22\n", "ann@\u00e9t\u00e9.example:22"},
      {"user ann \nhostname h\nport 22\nport 23\n", "ann @h:22"},
      {"user ann\nhostname h\n", std::nullopt},
  };
  for (const auto& [output, identity] : cases) EXPECT_EQ(ssh_config_identity(output), identity) << output;
}

TEST(Targets, ProbesOverSsh) {
  if (!testing::SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
  testing::SshdFixture sshd;
  TempDir dir;
  const auto tool = dir.write("tool", "#!/bin/sh\nprintf '%s\\n' '{\"online\":true,\"owner_version\":\"1.2\",\"x\":1}'\n");
  const auto refusing = dir.write("refusing", "#!/bin/sh\necho '{\"ok\":false,\"error\":\"No.\"}'; exit 1\n");
  const auto silent = dir.write("silent", "#!/bin/sh\nprintf '%s\\n' '{\"owner_version\":\"0.9\"}'\n");
  ::chmod(tool.c_str(), 0700);
  ::chmod(refusing.c_str(), 0700);
  ::chmod(silent.c_str(), 0700);
  const std::string path = sshd.path_env();
  const platform::EnvLookup env = [path](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "PATH") return path;
    return std::nullopt;
  };
  SshRunner runner = [env](const std::vector<std::string>& args, const std::optional<std::string>& input) {
    return run_ssh(args, input, std::chrono::seconds(120), env);
  };
  EXPECT_EQ(json::write_value(targets_command("peer", {tool.string(), std::nullopt}, runner)),
            R"({"answered":true,"online":true,"owner_version":"1.2"})");
  EXPECT_EQ(json::write_value(targets_command("peer", {refusing.string(), std::nullopt}, runner)), R"({"answered":false})");
  // An answer without "online" still answered; the missing value is null.
  EXPECT_EQ(json::write_value(targets_command("peer", {silent.string(), std::nullopt}, runner)),
            R"({"answered":true,"online":null,"owner_version":"0.9"})");
  ASSERT_TRUE(target_identity("peer", env));
  EXPECT_NE(target_identity("peer", env)->find("@127.0.0.1:"), std::string::npos) << *target_identity("peer", env);

  const std::filesystem::path marker = dir.path() / "pwn";
  const std::string hostile = "-oProxyCommand=touch " + marker.string();
  EXPECT_FALSE(target_identity(hostile, env));
  EXPECT_EQ(json::write_value(targets_command(hostile, {tool.string(), std::nullopt}, runner)), R"({"answered":false})");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace lanternwick
