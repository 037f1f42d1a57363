// INTERIM: stand-ins for the store's rotation policy, chain scope and executor records until the
// store's own record types land; replaced by core's headers before this branch lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/operation_records.h"

namespace lanternwick::op {

struct RotationPolicy {
  Provider provider{};
  std::string pool;
  std::string target;
  bool enabled = false;
  double threshold_percent = 0;
  double hysteresis_percent = 0;
  int64_t cooldown_seconds = 0;
  int64_t max_age_seconds = 0;
  std::optional<int64_t> last_switched_at;
  friend bool operator==(const RotationPolicy&, const RotationPolicy&) = default;
};

struct ChainScope {
  struct Machine {
    friend bool operator==(const Machine&, const Machine&) = default;
  };
  struct Project {
    std::string pool;
    friend bool operator==(const Project&, const Project&) = default;
  };
  struct Workflow {
    std::string id;
    friend bool operator==(const Workflow&, const Workflow&) = default;
  };
  std::variant<Machine, Project, Workflow> value;
  friend bool operator==(const ChainScope&, const ChainScope&) = default;
};

struct Executor {
  std::string agent;
  std::optional<std::string> account_id;
  std::optional<std::string> key;
  friend bool operator==(const Executor&, const Executor&) = default;
};

}  // namespace lanternwick::op
