// Runs test work on a thread of its own on which some system calls fail: a seccomp filter that
// answers them with an error number and lasts only as long as that thread. It shows how code
// behaves on a kernel or under a sandbox that lacks a call.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace lanternwick::testing {

// Runs `work` on a new thread on which each call of `calls` (system call numbers) fails with
// `error`. False, with `work` not run, when the kernel refuses the filter.
bool run_with_failing_calls(std::initializer_list<long> calls, int error, const std::function<void()>& work);

// Runs `work` on a new thread on which the call `call` fails with `error` unless the low 32 bits
// of its argument `argument` (counted from 0) are `passes`. False, with `work` not run, when the
// kernel refuses the filter.
bool run_with_failing_call_unless(long call, unsigned argument, uint32_t passes, int error,
                                  const std::function<void()>& work);

}  // namespace lanternwick::testing
