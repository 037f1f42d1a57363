// What a started program inherits: the child starter hands it its three standard streams and
// nothing else, and a descriptor marked close-on-exec stays out even of a program started by a
// plain fork and exec.
#include "platform/child_processes.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/close_on_exec.h"
#include "tests/support/child_process.h"
#include "tests/support/process_view.h"

namespace lanternwick::platform {
namespace {

using namespace std::chrono_literals;

std::vector<int> numbers(const std::map<int, std::string>& held) {
  std::vector<int> out;
  for (const auto& [fd, target] : held) out.push_back(fd);
  return out;
}

std::string listing(const std::map<int, std::string>& held) {
  std::string out;
  for (const auto& [fd, target] : held) out += std::to_string(fd) + " -> " + target + "\n";
  return out;
}

// What descriptor `fd` of this process names, as /proc writes it ("socket:[…]").
std::string own_target(int fd) { return testing::open_descriptors(::getpid()).at(fd); }

// Both ends of a socket pair, opened without close-on-exec as Asio opens its sockets.
struct UnmarkedPair {
  UnmarkedPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
  ~UnmarkedPair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int ends[2] = {-1, -1};
};

TEST(ChildProcesses, SpawnedProgramHoldsOnlyItsStandardStreams) {
  UnmarkedPair unmarked;
  ChildSpawn spawn;
  spawn.argv = {"/bin/sleep", "600"};
  // In the C locale `sleep` opens no locale file of its own while it starts.
  spawn.env = std::vector<std::string>{"LC_ALL=C"};
  spawn.stdout_pipe = true;
  auto child = spawn_child(spawn);
  ASSERT_TRUE(child.ok());
  // posix_spawn returns once the program runs, so /proc shows what `sleep` itself holds.
  const std::map<int, std::string> held = testing::open_descriptors(child->pid);
  EXPECT_TRUE(signal_process(child->pid, ProcessSignal::kill));
  (void)reap_child(child->pid, true);

  EXPECT_EQ(numbers(held), (std::vector<int>{0, 1, 2})) << listing(held);
  if (held.size() == 3) {
    EXPECT_EQ(held.at(0), "/dev/null");
    EXPECT_EQ(held.at(1).rfind("pipe:", 0), 0u) << held.at(1);
    EXPECT_EQ(held.at(2), "/dev/null");
  }
}

TEST(ChildProcesses, MarkedDescriptorStaysOutOfAProgramThatInheritsEverythingElse) {
  UnmarkedPair pair;
  set_close_on_exec(pair.ends[0]);
  const std::string marked = own_target(pair.ends[0]);
  const std::string unmarked = own_target(pair.ends[1]);

  // The test helper forks and execs without closing anything, as a library's own starter might.
  testing::ChildProcess child({"/bin/sleep", "600"}, {});
  while (testing::process_command(child.pid()).rfind("/bin/sleep", 0) != 0) std::this_thread::sleep_for(5ms);
  std::set<std::string> targets;
  for (const auto& [fd, target] : testing::open_descriptors(child.pid())) targets.insert(target);
  child.signal(SIGKILL);

  EXPECT_FALSE(targets.contains(marked)) << marked;
  EXPECT_TRUE(targets.contains(unmarked)) << "the unmarked end shows the program inherits what is not marked";
}

}  // namespace
}  // namespace lanternwick::platform
