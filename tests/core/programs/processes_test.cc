#include "core/programs/processes.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/process_facts.h"
#include "tests/support/failing_system_calls.h"
#include "tests/support/never_alive.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// A child process that runs `/bin/sh -c script` with extra environment entries (and extra
// arguments after the script, the first of them its $0); killed and reaped when the test ends.
class Child {
 public:
  Child(const std::string& script, std::vector<std::string> env = {}, bool block_term = false,
        const std::vector<std::string>& args = {}) {
    std::vector<const char*> argv = {"sh", "-c", script.c_str()};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (block_term) {  // kept across exec: a SIGTERM sent stays pending where /proc shows it
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
      }
      for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
      ::execv("/bin/sh", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
  }
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  // Blocks until the child has ended but leaves it unreaped, so a probe sees the zombie.
  void wait_for_end() const {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  void reap() {
    if (!reaped_ && ::waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
  }
  // Reaps the child when it has ended already; false while it still runs.
  bool reap_if_ended() {
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// Waits (without a deadline of its own) until the child has set up its signal handling.
void wait_for_file(const std::filesystem::path& file) {
  while (!std::filesystem::exists(file)) std::this_thread::sleep_for(1ms);
}

std::optional<uint64_t> started(pid_t pid) { return platform::process_start_ticks(static_cast<uint32_t>(pid)); }

// The process's start as the kernel counts it, in clock ticks after the computer's start: field 22
// of /proc/PID/stat, read here without the program's own reader.
uint64_t stat_start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(line.substr(line.rfind(')') + 2));  // field 3 onwards
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
  }
  return std::stoull(field);
}

TEST(Processes, ProcessAlive) {
  EXPECT_TRUE(process_alive(std::nullopt));
  EXPECT_TRUE(process_alive(0u));
  EXPECT_TRUE(process_alive(4294967295u));
  EXPECT_TRUE(process_alive(2147483648u));
  EXPECT_TRUE(process_alive(static_cast<uint32_t>(::getpid())));

  EXPECT_FALSE(process_alive(static_cast<uint32_t>(testing::kPidNeverAlive)));
}

TEST(Processes, StopProcessEndsOnTerminate) {
  Child child("exec sleep 60");
  std::vector<std::chrono::milliseconds> pauses;
  // The child may end before the first probe or during the first pause; either way the probe
  // after it sees the ended child and no SIGKILL follows.
  bool stopped = stop_process(child.pid(), started(child.pid()), [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    child.wait_for_end();
  });
  ASSERT_TRUE(stopped);
  EXPECT_LE(pauses.size(), 1u);
  child.reap();
  ASSERT_TRUE(WIFSIGNALED(child.status()));
  EXPECT_EQ(WTERMSIG(child.status()), SIGTERM);
}

TEST(Processes, StopProcessKillsAfterTwentyProbes) {
  TempDir dir;
  auto ready = dir / "ready";
  Child child("trap '' TERM; touch '" + ready.string() + "'; while :; do sleep 1; done");
  wait_for_file(ready);
  std::vector<std::chrono::milliseconds> pauses;
  bool stopped = stop_process(child.pid(), started(child.pid()), [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    if (pauses.size() == 21) child.reap();  // the pause after SIGKILL
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(pauses.size(), 21u);
  for (auto d : pauses) EXPECT_EQ(d, 500ms);
  ASSERT_TRUE(WIFSIGNALED(child.status()));
  EXPECT_EQ(WTERMSIG(child.status()), SIGKILL);
}

// Where the system gives no process handle (a kernel before pidfds, a sandbox that denies the
// call), the signals go by id: the process is still stopped, not reported gone while it runs.
TEST(Processes, StopProcessStopsByIdWithoutAProcessHandle) {
  Child child("exec sleep 60");
  bool stopped = false;
  std::vector<std::chrono::milliseconds> pauses;
  const bool filtered = testing::run_with_failing_calls({SYS_pidfd_open}, ENOSYS, [&] {
    stopped = stop_process(child.pid(), started(child.pid()), [&](std::chrono::milliseconds d) {
      pauses.push_back(d);
      child.wait_for_end();
    });
  });
  if (!filtered) GTEST_SKIP() << "this kernel refuses a seccomp filter";
  EXPECT_TRUE(stopped);
  EXPECT_LE(pauses.size(), 1u);
  ASSERT_TRUE(child.reap_if_ended()) << "reported stopped while it runs";
  ASSERT_TRUE(WIFSIGNALED(child.status()));
  EXPECT_EQ(WTERMSIG(child.status()), SIGTERM);
}

// Whether SIGTERM waits, blocked, for the process (its /proc status' pending masks).
bool term_pending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  uint64_t pending = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) pending |= std::stoull(line.substr(7), nullptr, 16);
  }
  return (pending & (uint64_t{1} << (SIGTERM - 1))) != 0;
}

// The id now names another process than the one seen (another start time): it gets no signal.
TEST(Processes, StopProcessLeavesAProcessThatReusedTheId) {
  TempDir dir;
  auto ready = dir / "ready";
  Child child("touch '" + ready.string() + "'; exec sleep 60", {}, true);
  wait_for_file(ready);
  int pauses = 0;
  EXPECT_TRUE(stop_process(child.pid(), *started(child.pid()) + 1, [&](std::chrono::milliseconds) { ++pauses; }));
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(term_pending(child.pid()));
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid(), &status, WNOHANG), 0);
}

// The start the caller read is the kernel's count of ticks after the computer's start, which no
// step of the wall clock moves: a process whose start reads the same is the one seen, and is
// stopped, however the clock was set between the two reads.
TEST(Processes, StopProcessKnowsTheProcessByItsStartAfterBoot) {
  Child child("exec sleep 60");
  std::vector<std::chrono::milliseconds> pauses;
  const bool stopped = stop_process(child.pid(), stat_start_ticks(child.pid()), [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    child.wait_for_end();
  });
  ASSERT_TRUE(stopped);
  EXPECT_LE(pauses.size(), 1u);
  ASSERT_TRUE(child.reap_if_ended()) << "reported gone while it runs";
  ASSERT_TRUE(WIFSIGNALED(child.status()));
  EXPECT_EQ(WTERMSIG(child.status()), SIGTERM);
}

// Without the start seen with the id, the process cannot be told from one that took the id since:
// nothing is sent, and it is not reported gone.
TEST(Processes, StopProcessSendsNothingWithoutAStart) {
  TempDir dir;
  auto ready = dir / "ready";
  Child child("touch '" + ready.string() + "'; exec sleep 60", {}, true);
  wait_for_file(ready);
  int pauses = 0;
  EXPECT_FALSE(stop_process(child.pid(), std::nullopt, [&](std::chrono::milliseconds) { ++pauses; }));
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(term_pending(child.pid()));
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid(), &status, WNOHANG), 0);
}

TEST(Processes, StopProcessRefusesGroupIds) {
  for (int32_t pid : {0, -1, 1, -1234}) {
    int pauses = 0;
    EXPECT_FALSE(stop_process(pid, 1, [&](std::chrono::milliseconds) { ++pauses; })) << pid;
    EXPECT_EQ(pauses, 0) << pid;
  }
}

// The marker counts as a whole word of the command line or of the environment, wherever it
// stands: an entry of its own, an argument, or a word of another variable's value.
TEST(Processes, ProtectionMarker) {
  const struct {
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool marked;
  } cases[] = {
      {{"ORVANE_SESSION_PROTECTED=1"}, {}, true},
      {{}, {"ORVANE_SESSION_PROTECTED=1"}, true},
      {{}, {"sh", "--note", "ORVANE_SESSION_PROTECTED=1"}, true},
      {{"NOTE=a ORVANE_SESSION_PROTECTED=1"}, {}, true},
      {{"NOTE=a\tORVANE_SESSION_PROTECTED=1\nb"}, {}, true},
      {{"NOTE=a\u00a0ORVANE_SESSION_PROTECTED=1\u3000b"}, {}, true},
      {{"NOTE=\xff ORVANE_SESSION_PROTECTED=1"}, {}, true},
      {{"ORVANE_SESSION_PROTECTED=yes"}, {}, false},
      {{"ORVANE_SESSION_PROTECTED=0"}, {}, false},
      {{"NOTE=xORVANE_SESSION_PROTECTED=1"}, {}, false},
      {{"ORVANE_SESSION_PROTECTED=10"}, {}, false},
      {{}, {"ORVANE_SESSION_PROTECTED=1x"}, false},
  };
  TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    const auto ready = dir / ("ready" + std::to_string(index++));
    // The shell stays itself after the ready file: while a process replaces itself with another
    // program its environment briefly reads as empty.
    Child child("touch '" + ready.string() + "'; while :; do sleep 1; done", c.env, false, c.args);
    wait_for_file(ready);
    EXPECT_EQ(has_protection_marker(static_cast<uint32_t>(child.pid())), c.marked)
        << (c.env.empty() ? "" : c.env.front()) << (c.args.empty() ? "" : c.args.back());
  }
  EXPECT_FALSE(has_protection_marker(static_cast<uint32_t>(testing::kPidNeverAlive)));
}

TEST(Processes, ProtectedFolder) {
  for (std::string yes : {"/Users/a/@orvane/desktop/ceo", "/Users/a/@orvane/desktop/ceo//",
                          "/Users/a/@orvane/desktop/ceo/notes"}) {
    EXPECT_TRUE(is_protected_folder(yes)) << yes;
  }
  for (std::string no : {"/Users/a/@orvane/desktop/ceo2", "/Users/a/@Orvane/desktop/ceo", "@orvane/desktop/ceo", ""}) {
    EXPECT_FALSE(is_protected_folder(no)) << no;
  }
}

TEST(Processes, ReadFileTail) {
  TempDir dir;
  auto file = dir.write("log", "0123456789");
  EXPECT_EQ(read_file_tail(file.string(), 100), "0123456789");
  EXPECT_EQ(read_file_tail(file.string(), 4), "6789");
  EXPECT_EQ(read_file_tail(file.string(), 0), "");
  EXPECT_EQ(read_file_tail((dir / "missing").string(), 10), "");
  auto accented = dir.write("utf8", "ab\xC3\xA9");
  EXPECT_EQ(read_file_tail(accented.string(), 1), "\xEF\xBF\xBD");  // cut inside a character
  // A named pipe nobody writes: neither the open nor a read may wait on it.
  const std::filesystem::path fifo = dir / "transcript.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file_tail(fifo.string(), 16384), "");
}

// In a forked child whose read(2) of exactly `failing_count` bytes fails with EIO (a seccomp
// filter: the disk error a test cannot otherwise cause part way through a file), the tail of
// `path`; the child exits 0 when it got `expected`.
int tail_with_failing_read(const std::string& path, uint64_t count, uint32_t failing_count,
                           const std::string& expected) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  const pid_t pid = ::fork();
  if (pid == 0) {
    constexpr uint32_t kCountLow = offsetof(struct seccomp_data, args[2]);
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kCountLow),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, failing_count, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kCountLow + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = static_cast<unsigned short>(std::size(rules)), .filter = rules};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(2);
    }
    ::_exit(read_file_tail(path, count) == expected ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) != pid && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Processes, ReadFileTailKeepsWhatCameBeforeAFailingRead) {
  TempDir dir;
  const std::string content(3001, 'x');
  auto file = dir.write("log", content);
  // The first read asks for all 4321 bytes and gets the file's 3001; the next one, for the
  // remaining 1320, fails.
  EXPECT_EQ(tail_with_failing_read(file.string(), 4321, 4321 - 3001, content), 0);
}

TEST(Processes, DiskSpace) {
  TempDir dir;
  auto space = disk_space(dir.path().string());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);
  EXPECT_EQ(disk_space((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(disk_space(std::string("/tm\0p", 5)), std::nullopt);
}

TEST(Processes, ClaudeCredentialsService) {
  EXPECT_EQ(claude_credentials_service("abc"), "Claude Code-credentials-ba7816bf");
  // e + combining acute accent and the composed letter name one folder.
  EXPECT_EQ(claude_credentials_service("/Users/Rene\xCC\x81/.claude"),
            claude_credentials_service("/Users/Ren\xC3\xA9/.claude"));
  EXPECT_NE(claude_credentials_service("/a/"), claude_credentials_service("/a"));
}

}  // namespace
}  // namespace lanternwick
