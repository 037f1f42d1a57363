// What the programs `serve` starts inherit from it, seen through the login shell whose PATH it
// captures at start: the shell holds its standard streams and nothing else, so a part of it that
// outlives a killed service holds none of the service's sockets, and the next start keeps its
// proxy port.
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "proxy/proxy_record.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/never_alive.h"
#include "tests/support/process_view.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChildDescriptors : public Tool {
 protected:
  void SetUp() override {
    // A stand-in login shell whose profile leaves a helper behind in a session of its own, as a
    // slow start-up step would: the helper records its id and lingers, holding whatever the
    // shell inherited; the shell prints its PATH line and ends.
    const fs::path script = dir_.write("login-shell", "#!/bin/sh\n"
                                                      "setsid sh -c 'echo $$ >> \"" + helpers_file().string() +
                                                          "\"; exec sleep 600' &\n"
                                                          "echo '__LW_PATH__=/usr/bin:/bin'\n");
    fs::permissions(script, fs::perms::owner_all);
    extra_env_["SHELL"] = script.string();
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  }
  void TearDown() override {
    for (int helper : helpers()) ::kill(helper, SIGKILL);
  }

  fs::path helpers_file() const { return dir_ / "helpers"; }
  std::vector<int> helpers() const {
    std::vector<int> ids;
    std::ifstream in(helpers_file());
    for (int id = 0; in >> id;) ids.push_back(id);
    return ids;
  }
  // The id of the helper the `index`th start left behind, once it runs `sleep`.
  int lingering_helper(size_t index) {
    for (;;) {
      const std::vector<int> ids = helpers();
      if (ids.size() > index && process_command(ids[index]).rfind("sleep", 0) == 0) return ids[index];
      std::this_thread::sleep_for(10ms);
    }
  }
  uint16_t proxy_port() const {
    const std::optional<ProxyRecord> record = read_proxy_record(data());
    return record ? record->port : 0;
  }
};

std::string listing(const std::map<int, std::string>& held) {
  std::string out;
  for (const auto& [fd, target] : held) out += std::to_string(fd) + " -> " + target + "\n";
  return out;
}

TEST_F(ChildDescriptors, LoginShellOutlivingAKilledServiceHoldsNoneOfItsSockets) {
  auto first = serve();
  const uint16_t port = proxy_port();
  ASSERT_NE(port, 0);
  const int helper = lingering_helper(0);

  // 0 and 2 the null device, 1 the pipe the PATH line is read from.
  const std::map<int, std::string> held = open_descriptors(helper);
  std::vector<int> numbers;
  for (const auto& [fd, target] : held) numbers.push_back(fd);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << listing(held);
  for (const auto& [fd, target] : held) EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << fd;

  first->signal(SIGKILL);
  first->wait();
  ASSERT_EQ(process_command(helper).rfind("sleep", 0), 0u) << "the helper still lingers";
  for (const auto& [fd, target] : open_descriptors(helper)) EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << fd;
  // The next service takes the proxy's port again, unless another process took it meanwhile:
  // the helper holds no socket, so it is not the one.
  auto second = serve();
  if (proxy_port() != port) {
    EXPECT_TRUE(port_taken(port)) << "the proxy's port was free";
  }
  EXPECT_EQ(log().find("proxy_rotated"), std::string::npos) << log();
}

}  // namespace
}  // namespace lanternwick::testing
