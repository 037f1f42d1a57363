#include "tests/support/detached_stand_in.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"

namespace lanternwick::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string claude_project_name(const fs::path& folder) {
  std::string name = folder.string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return name;
}

DetachedStandIn start_detached_stand_in(const fs::path& bin, const std::string& id, const fs::path& home,
                                        const fs::path& folder, const std::string& extra_env) {
  const fs::path claude = bin / "claude";
  if (!fs::exists(claude)) {
    fs::create_directories(bin);
    fs::copy_file(kAgentStandInPath, claude);
  }
  fs::create_directories(home);
  fs::create_directories(folder);
  std::ofstream(home / "stand-in-session") << id << "\n";
  ChildProcess shell({"/bin/sh", "-c",
                      "cd " + shell_quote(folder.string()) + " && CLAUDE_CONFIG_DIR=" + shell_quote(home.string()) +
                          " " + extra_env + " " + shell_quote(claude.string()) + " </dev/null >/dev/null 2>&1 &"},
                     {});
  shell.wait();
  DetachedStandIn started;
  while (started.status.empty()) {
    std::error_code ec;
    for (fs::directory_iterator it(home / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") started.status = it->path();
    }
    if (started.status.empty()) std::this_thread::sleep_for(10ms);
  }
  if (started.status.empty()) {
    ADD_FAILURE() << "stand-in " << id << " wrote no status file";
    return started;
  }
  started.pid = static_cast<uint32_t>(std::stoul(started.status.stem().string()));
  started.transcript = home / "projects" / claude_project_name(folder) / (id + ".jsonl");
  while (!fs::exists(started.transcript)) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(started.transcript)) << id;
  return started;
}

void write_stand_in_status(const DetachedStandIn& stand_in, const std::string& id, const fs::path& folder,
                           const std::string& status, int64_t since) {
  std::ofstream(stand_in.status, std::ios::trunc)
      << R"({"pid":)" << stand_in.pid << R"(,"sessionId":")" << id << R"(","cwd":")" << folder.string()
      << R"(","kind":"interactive","status":")" << status << R"(","statusUpdatedAt":)" << since * 1000 << "}";
}

}  // namespace lanternwick::testing
