// The `lanternwick` tool as a test sees it: a fresh data folder, the real binary run as a child
// process with its own home and log folder, and `serve` started until it wrote its descriptor.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "runtime/control/control_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

constexpr char kClaudeSignIn[] =
    R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-test","refreshToken":"sk-ant-ort01-test","expiresAt":4102444800000}})";

// A Claude sign-in document whose tokens end in `name`.
inline std::string claude_sign_in(const std::string& name) {
  return R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-)" + name + R"(","refreshToken":"sk-ant-ort01-)" + name +
         R"(","expiresAt":4102444800000}})";
}

// The add operation of a Claude OAuth account in "default", its sign-in given as the secret.
inline std::string add_operation(const std::string& label, const std::string& sign_in) {
  return R"({"operation":"add","label":")" + label + R"(","provider":"claude","kind":"oauth","pool":"default",)" +
         R"("secret":)" + json::write_value(json::Value::string(sign_in)) + "}";
}

// Every file under `folder`, as one text.
// Every regular file below `folder` joined, leaving out the folders named `left_out` (the file
// vault's "vault-files", where secrets belong).
inline std::string all_files(const std::filesystem::path& folder, std::string_view left_out = {}) {
  std::string text;
  for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto& entry = *it;
    if (!left_out.empty() && entry.is_directory() && entry.path().filename() == left_out) {
      it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    text += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

// The command line in `text` that begins with `tool` and `words`, up to the end of `last`: a
// line the person copies out of the tool's answer. Empty when there is none.
inline std::string command_in(const std::string& text, const std::string& tool, const std::string& words,
                              const std::string& last) {
  const size_t at = text.find(tool + " " + words);
  const size_t end = at == std::string::npos ? at : text.find(last, at);
  return end == std::string::npos ? "" : text.substr(at, end + last.size() - at);
}

class Tool : public ::testing::Test {
 protected:
  std::string data() const { return (dir_ / "data").string(); }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars = extra_env_;
    vars.emplace("LANTERNWICK_SESSION_SOCKET_BASE", sockets_.path().string());
    vars["HOME"] = (dir_ / "home").string();
    vars["LANTERNWICK_LOG_DIR"] = (dir_ / "log").string();
    return vars;
  }
  std::vector<std::string> args(std::vector<std::string> rest) const {
    std::vector<std::string> out = {testing::kToolPath, "--data-dir", data()};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  ChildResult tool(std::vector<std::string> rest, const std::string& input = "") {
    return run_child(args(std::move(rest)), env(), input);
  }
  std::string log() const {
    std::ifstream in(dir_ / "log" / "lanternwick.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Starts `serve` and waits until it wrote its descriptor.
  std::unique_ptr<ChildProcess> serve() {
    auto child = std::make_unique<ChildProcess>(args({"serve"}), env());
    while (find_control_owner(data()).kind != OwnerLookup::Kind::found) {
      if (child->wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "serve did not start: " << child->err_so_far();
        return child;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
  }

  // Polls the log until a line holds `text`; false when the owner ended first.
  bool logged(const std::string& text, ChildProcess& owner) {
    while (log().find(text) == std::string::npos) {
      if (owner.wait(std::chrono::milliseconds(0))) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  json::Value answer(const ChildResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto v = json::read_strict(r.out);
    return v.ok() ? *v : json::Value();
  }
  // The answer of an operation given as the argument of `op`.
  json::Value op(const std::string& operation) { return answer(tool({"op", operation})); }
  // What the tool says when it refuses an operation given as the argument, or on standard input
  // when `input` is set.
  std::string refusal(const std::string& operation, const std::string& input = "") {
    auto r = input.empty() ? tool({"op", operation}) : tool({"op", "-"}, input);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    return r.err;
  }

  // PATH becomes a program folder of the test's own ("programs") holding copies of these
  // stand-ins only, so nothing else the stand-in folder holds is found.
  void use_only_stand_ins(std::initializer_list<const char*> names) {
    const std::filesystem::path programs = dir_ / "programs";
    std::filesystem::create_directories(programs);
    for (const char* name : names) std::filesystem::copy(std::filesystem::path(kStandInsDir) / name, programs / name);
    extra_env_["PATH"] = programs.string();
  }

  TempDir dir_;
  // The base of the test's own folder of session sockets, which a build with the test hooks takes
  // from the environment: a session the test's program hosts never uses the computer's own.
  TempDir sockets_{kSocketScratchBase};
  std::map<std::string, std::string> extra_env_;  // set before the first child starts
};

// Whether the program was built with the test hooks (the build tells the tool's tests, cli_tests,
// with the hooks' definition). Only such a build takes the folder of session sockets from the
// environment: a test whose program hosts a session (a launch, a viewer) is skipped without them,
// as the program would use the computer's own folder in /tmp.
#ifdef LANTERNWICK_TEST_HOOKS
inline constexpr bool kProgramHasTestHooks = true;
#else
inline constexpr bool kProgramHasTestHooks = false;
#endif
inline constexpr char kHostsSessions[] =
    "needs the test hooks: its program hosts a session, whose sockets only such a build keeps in the test's own "
    "folder";

// The tool without --data-dir, so the default data folder of the temporary home applies.
class DefaultFolderTool : public Tool {
 protected:
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path data_folder() const { return home() / ".local/share/ai.kestrelmoor.orvane-lanternwick"; }
  ChildResult run(std::vector<std::string> rest, const std::string& input = "") {
    rest.insert(rest.begin(), kToolPath);
    return run_child(rest, env(), input);
  }
  std::unique_ptr<ChildProcess> start() {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{kToolPath, "serve"}, env());
    while (find_control_owner(data_folder().string()).kind != OwnerLookup::Kind::found) {
      if (child->wait(std::chrono::milliseconds(0))) {
        ADD_FAILURE() << "serve did not start: " << child->err_so_far();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
  }
  void stop(std::unique_ptr<ChildProcess> owner) {
    owner->signal(SIGTERM);
    owner->wait();
  }
};

}  // namespace lanternwick::testing
