// Other machines behind an ssh runner, scripted: the tool's standard output for each "MACHINE
// WORDS" (the machine, then the tool's words after its program, as the command line names them),
// every call noted the same way. A call with no scripted answer fails as an unreachable machine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/programs/remote_command.h"

namespace lanternwick::testing {

struct ScriptedMachines {
  std::map<std::string, std::string> answers;
  std::vector<std::string> calls;

  SshRunner runner() {
    return [this](const std::vector<std::string>& args, const std::optional<std::string>&) -> Result<std::string> {
      std::string call = args.empty() ? std::string() : args[0];
      const std::optional<std::vector<std::string>> line =
          args.size() > 2 ? split_remote_command_line(args[2]) : std::nullopt;
      for (size_t i = 1; line && i < line->size(); ++i) call += " " + (*line)[i];
      calls.push_back(call);
      auto it = answers.find(call);
      if (it == answers.end()) return Error{"ssh failed", std::string(kSshFailed)};
      return it->second;
    };
  }
};

}  // namespace lanternwick::testing
