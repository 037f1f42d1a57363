// A data folder and a program search that finds only the programs a test installs: PATH is one
// folder of the test's own and HOME an empty folder, so nothing of the machine is found.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "core/agents/agent_settings.h"
#include "tests/support/fixed_env.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

class AgentPrograms {
 public:
  AgentPrograms() {
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "home");
  }

  std::string data() const { return (dir_ / "data").string(); }
  platform::EnvLookup env() const {
    return env_with({{"PATH", (dir_ / "bin").string()}, {"HOME", (dir_ / "home").string()}});
  }

  // Executable files of these names in the searched folder.
  void install(std::initializer_list<const char*> programs) const {
    for (const char* name : programs) {
      const std::filesystem::path file = dir_.write("bin/" + std::string(name), "#!/bin/sh\n");
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
  }
  void write_settings(const std::string& text) const { dir_.write("data/" + std::string(kAgentSettingsFileName), text); }
  std::string settings_text() const { return TempDir::read(dir_ / "data" / kAgentSettingsFileName); }
  bool settings_exist() const { return std::filesystem::exists(dir_ / "data" / kAgentSettingsFileName); }

 private:
  TempDir dir_;
};

}  // namespace lanternwick::testing
