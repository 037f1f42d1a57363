// The Codex route under `lanternwick serve`: with the switch on, the start points Codex's
// "config.toml" at the running proxy and SIGTERM takes the route out again; a model provider the
// person chose is left alone. Without the service the report names no config.toml.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "core/credentials/digest_names.h"
#include "core/credentials/proxy_capabilities.h"
#include "core/files/data_folder.h"
#include "tests/cli/tool_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class CodexRouteServe : public testing::Tool {
 protected:
  void SetUp() override {
    fs::create_directories(codex_home_);
    extra_env_["CODEX_HOME"] = codex_home_.string();
    ASSERT_TRUE(write_codex_route_marker(data(), true).ok());
  }

  // The provider block for the running proxy, read back from "proxy.json" and "pool-salts.json".
  std::string provider_block() const {
    std::ifstream in(fs::path(data()) / "proxy.json");
    auto record = json::read_strict(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_TRUE(record.ok() && record->is_object());
    if (!record.ok() || !record->is_object()) return {};
    uint64_t port = 0;
    EXPECT_TRUE(record->find("port")->get_u64(port));
    const std::string capability = auto_pool_digest_name(record->find("token")->as_string(), read_pool_salts(data()));
    return "# >>> Orvane Lanternwick: provider (LW-143) >>>\n"
           "[model_providers.lanternwick-auto]\n"
           "name = \"Orvane Lanternwick\"\n"
           "base_url = \"http://127.0.0.1:" + std::to_string(port) + "/codex/_auto/v1\"\n"
           "wire_api = \"responses\"\n"
           "requires_openai_auth = true\n"
           "supports_websockets = false\n"
           "http_headers = { \"X-Lanternwick-Capability\" = \"" + capability + "\" }\n"
           "# <<< Orvane Lanternwick <<<\n";
  }

  void stop(testing::ChildProcess& owner) {
    owner.signal(SIGTERM);
    owner.wait();
  }

  fs::path codex_home_ = dir_ / "home" / "codex-home";
  fs::path config_ = codex_home_ / "config.toml";
};

// Only the running service names Codex's config.toml: without it the report reads the marker
// alone and knows no file, even with CODEX_HOME set and a config.toml there.
TEST_F(CodexRouteServe, WithoutTheServiceTheReportNamesNoConfigFile) {
  dir_.write("home/codex-home/config.toml", "model = \"gpt-5\"\n");
  const json::Value report = op(R"({"operation":"codex_route"})");
  EXPECT_TRUE(report.find("config") != nullptr && report.find("config")->is_null()) << json::write_value(report);
  EXPECT_EQ(json::write_value(*report.find("applied")), "false") << json::write_value(report);
  EXPECT_EQ(json::write_value(*report.find("on")), "true") << json::write_value(report);
}

TEST_F(CodexRouteServe, ServePointsCodexAtItsProxyAndTheStopGivesTheFileBack) {
  const std::string mine = "# my own settings\nmodel = \"gpt-5\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n";
  dir_.write("home/codex-home/config.toml", mine);

  auto owner = serve();
  EXPECT_EQ(TempDir::read(config_),
            "# >>> Orvane Lanternwick: Codex in project folders (LW-143) >>>\n"
            "model_provider = \"lanternwick-auto\"\n"
            "# <<< Orvane Lanternwick <<<\n" +
                mine + provider_block());

  stop(*owner);
  EXPECT_EQ(TempDir::read(config_), mine);
  const std::string lines = log();
  const size_t applied = lines.find(R"("event":"codex_route","outcome":"applied")");
  const size_t removed = lines.find(R"("event":"codex_route","outcome":"removed")");
  ASSERT_NE(applied, std::string::npos) << lines;
  ASSERT_NE(removed, std::string::npos) << lines;
  EXPECT_LT(applied, removed);
}

TEST_F(CodexRouteServe, AProviderThePersonChoseStaysAsItWas) {
  const std::string mine = "model_provider = \"openai\"\nmodel = \"gpt-5\"\n";
  dir_.write("home/codex-home/config.toml", mine);

  auto owner = serve();
  EXPECT_EQ(TempDir::read(config_), mine);
  stop(*owner);
  EXPECT_EQ(TempDir::read(config_), mine);
  const std::string lines = log();
  EXPECT_NE(lines.find(R"("event":"codex_route","outcome":"refused")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("event":"codex_route","outcome":"unchanged")"), std::string::npos) << lines;
}

TEST_F(CodexRouteServe, WithTheSwitchOffCodexIsLeftAlone) {
  ASSERT_TRUE(write_codex_route_marker(data(), false).ok());
  const std::string mine = "model = \"gpt-5\"\n";
  dir_.write("home/codex-home/config.toml", mine);

  auto owner = serve();
  stop(*owner);
  EXPECT_EQ(TempDir::read(config_), mine);
  const std::string lines = log();
  EXPECT_NE(lines.find(R"("event":"owner_stopped")"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(R"("event":"codex_route")"), std::string::npos) << lines;
}

}  // namespace
}  // namespace lanternwick
