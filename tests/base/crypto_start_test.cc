#include "base/crypto_start.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace lanternwick {
namespace {

// A thread that used OpenSSL and ends only once the process has begun to exit, as a blocking
// pool's thread may: its per-thread state must still be freed, so the leak check at exit finds
// nothing.
std::atomic<bool> exit_began{false};
std::thread* late_thread = nullptr;

void end_late_thread() {
  exit_began = true;
  late_thread->join();
}

void exit_while_a_thread_ends() {
  // Registered before the library starts, so it runs after any exit handler the library adds.
  std::atexit(end_late_thread);
  start_crypto_library();
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::_Exit(3);
  late_thread = new std::thread([] {
    unsigned char own[16];
    if (RAND_bytes(own, sizeof own) != 1) std::_Exit(3);
    while (!exit_began) std::this_thread::yield();
  });
  std::exit(0);
}

TEST(CryptoStart, AThreadEndingAfterTheExitBeganLeavesNoStateBehind) {
  // A fresh process, so the library starts inside the test and nowhere before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_a_thread_ends(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lanternwick
