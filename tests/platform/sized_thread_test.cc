// A sized thread runs its body on the stack it was asked for, or on the system's default stack
// for a new thread when asked for that, under the name it was given.
#include "platform/sized_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <string>
#include <thread>

#include "tests/support/thread_stack.h"

namespace lanternwick {
namespace {

using testing::own_stack_size;

size_t stack_of(size_t stack_bytes, std::string* name = nullptr) {
  size_t seen = 0;
  auto started = SizedThread::start(stack_bytes, [&] {
    seen = own_stack_size();
    if (name != nullptr) {
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      *name = buffer;
    }
  }, name != nullptr ? "lanternwick-dispatch" : "");
  EXPECT_TRUE(started.ok()) << started.message();
  if (!started.ok()) return 0;
  started->join();
  return seen;
}

TEST(SizedThread, RunsOnTheStackItWasAskedFor) {
  size_t system_default = 0;
  std::thread([&] { system_default = own_stack_size(); }).join();
  ASSERT_GT(system_default, 0u);

  std::string name;
  EXPECT_EQ(stack_of(kSystemStackSize, &name), system_default);
  EXPECT_EQ(name, "lanternwick-dis");  // cut to the system's 15 bytes

  constexpr size_t kSixteenMiB = size_t{16} << 20;
  EXPECT_GE(stack_of(kSixteenMiB), kSixteenMiB);
}

}  // namespace
}  // namespace lanternwick
