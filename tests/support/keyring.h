// Helpers of the tests that run against a real Secret Service (inside scripts/with-keyring).
#pragma once

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace lanternwick::testing {

// Locks the default collection of the session's Secret Service, as a screen lock does.
inline void lock_keyring() {
  auto locked = run_child({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                           "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                           "array:objpath:/org/freedesktop/secrets/aliases/default"},
                          {});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
}

}  // namespace lanternwick::testing
