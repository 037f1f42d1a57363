// Sign-ins against the stand-in provider programs of tests/support/programs: a store in a
// temporary data folder, a sign-in context whose PATH finds the stand-ins first, and no stand-in
// left running after its test. `mode` tells the stand-ins how to behave. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/logins/headless_programs.h"
#include "core/logins/sign_ins.h"
#include "platform/child_processes.h"
#include "tests/support/build_paths.h"
#include "tests/support/fixed_env.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {

class SignInTest : public StoreTest {
 protected:
  void SetUp() override {
    platform::ignore_broken_pipes();
    open();
    context_.store = store_.get();
    context_.data_dir = dir_.path();
    context_.tables = &tables_;
    context_.env = env_with({{"PATH", std::string(testing::kStandInsDir) + ":/usr/bin:/bin"},
                             {"HOME", (dir_.path() / "home").string()},
                             {"USER", "tester"}});
  }
  void TearDown() override {
    for (const auto& [id, sign_in] : tables_.pending.copy()) {
      stop_headless_program(sign_in.folder, std::chrono::milliseconds(0));
    }
  }
  void mode(const std::string& word) { dir_.write("stand-in-mode", word + "\n"); }

  SignInTables tables_;
  SignInContext context_;
};

}  // namespace lanternwick::testing
