#include "tests/support/failing_system_calls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace lanternwick::testing {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

sock_filter fail_with(int error) {
  return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA));
}

// Runs `work` on a thread of its own under the filter `program`.
bool run_filtered(std::vector<sock_filter> program, const std::function<void()>& work) {
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  bool installed = false;
  // The filter and the no-new-privileges mark are the thread's own: the test process keeps neither.
  std::thread runner([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return;
    installed = true;
    work();
  });
  runner.join();
  return installed;
}

}  // namespace

bool run_with_failing_calls(std::initializer_list<long> calls, int error, const std::function<void()>& work) {
  std::vector<sock_filter> program;
  // Calls of another architecture's numbering pass untouched.
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, static_cast<uint8_t>(2 * calls.size() + 1)));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
    program.push_back(fail_with(error));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return run_filtered(std::move(program), work);
}

bool run_with_failing_call_unless(long call, unsigned argument, uint32_t passes, int error,
                                  const std::function<void()>& work) {
  // Both architectures are little-endian: an argument's low 32 bits come first.
  const uint32_t low_word = static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * argument);
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, passes, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      fail_with(error),
  };
  return run_filtered(std::move(program), work);
}

}  // namespace lanternwick::testing
