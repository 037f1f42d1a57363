// A client of the local proxy run as another user of this computer, from a forked child.
// Needs root to change user.
#pragma once

#include <cstdint>
#include <string>

namespace lanternwick::testing {

inline constexpr uint32_t kNobodyUser = 65534;

enum class ForeignOutcome {
  orderly_end,   // the connection ended without a byte
  answered,      // a byte came back, or the connection was reset
  not_tried,     // the child could not change user or connect
};

// Connects to 127.0.0.1:`port` as `user`, sends `request` and reads once.
ForeignOutcome exchange_as_user(uint16_t port, uint32_t user, const std::string& request);

}  // namespace lanternwick::testing
