// An environment of fixed variables for the folder lookups, so tests never read or change the
// real process environment. The lookup owns its copy of the variables; any thread may call it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/user_folders.h"

namespace lanternwick::testing {

inline platform::EnvLookup env_with(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace lanternwick::testing
