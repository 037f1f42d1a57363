// A sender proof holds for its key, group, command line and input, once, within five minutes;
// any other key, a changed line or input, a replay or an old proof is refused, a replay after
// the clock was set forward and back too. A nonce memory that cannot be read or is full refuses
// every proof (the damage said once), and two processes checking one proof at once accept it
// once.
#include "core/remote/serve_proof.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/ed25519.h"
#include "core/files/private_storage.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;
const std::string kSeed(32, 's');
const std::string kOtherSeed(32, 'o');
const std::string kLine = "'/opt/lw' '--json' 'accounts' 'lease' 'r1' '--hours' '24' '--sender-key' 'K'";

std::string key_of(const std::string& seed) { return base64_encode(*ed25519_public_key(seed)); }

// The check at the wall clock's `now`; the monotonic clock stands where it stands.
Status verify_at(ManualClock& clock, const testing::TempDir& dir, const std::string& key, const std::string& pool,
                 const std::string& proof, const std::string& line, const std::string& input, int64_t now) {
  clock.set_unix_secs(now);
  return verify_serve_proof(dir.path(), key, pool, proof, line, input, clock);
}

TEST(ServeProof, HoldsOnceForWhatItSigned) {
  TempDir dir;
  const std::string key = key_of(kSeed);
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  ASSERT_TRUE(proof.ok());
  auto other = make_serve_proof(kOtherSeed, key, "seats", kNow, kLine, "");  // signed by another key

  const struct {
    const char* name;
    std::string key, pool, proof, line, input;
    int64_t now;
  } refused[] = {
      {"another key's signature", key, "seats", *other, kLine, "", kNow},
      {"another sender key", key_of(kOtherSeed), "seats", *proof, kLine, "", kNow},
      {"another group", key, "default", *proof, kLine, "", kNow},
      {"another line", key, "seats", *proof, kLine + " 'x'", "", kNow},
      {"another input", key, "seats", *proof, kLine, "secret", kNow},
      {"too late", key, "seats", *proof, kLine, "", kNow + 301},
      {"too early", key, "seats", *proof, kLine, "", kNow - 301},
      {"no parts", key, "seats", "abc", kLine, "", kNow},
      {"not a key", "K", "seats", *proof, kLine, "", kNow},
  };
  ManualClock clock;
  for (const auto& c : refused) {
    EXPECT_FALSE(verify_at(clock, dir, c.key, c.pool, c.proof, c.line, c.input, c.now).ok()) << c.name;
  }
  EXPECT_TRUE(verify_at(clock, dir, key, "seats", *proof, kLine, "", kNow + 300).ok());
  const auto replay = verify_at(clock, dir, key, "seats", *proof, kLine, "", kNow + 1);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().message, kServeProofRefused);

  // Nonces older than ten minutes are let go; a fresh proof still holds.
  clock.advance(std::chrono::seconds(700));
  auto later = make_serve_proof(kSeed, key, "seats", kNow + 700, kLine, "");
  EXPECT_TRUE(verify_at(clock, dir, key, "seats", *later, kLine, "", kNow + 700).ok());
  EXPECT_EQ(TempDir::read(dir.path() / kServeNoncesFile).find(proof->substr(11, 32)), std::string::npos);
}

// A clock set far ahead and back again: the proof checked in between lets no nonce go whose
// recording is recent on the monotonic clock, so the first proof stays refused.
TEST(ServeProof, AReplayAfterTheClockWentForwardAndBackIsRefused) {
  TempDir dir;
  ManualClock clock(kNow);
  const std::string key = key_of(kSeed);
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  ASSERT_TRUE(proof.ok());
  ASSERT_TRUE(verify_at(clock, dir, key, "seats", *proof, kLine, "", kNow).ok());

  clock.advance(std::chrono::seconds(5));
  auto ahead = make_serve_proof(kSeed, key, "seats", kNow + 700, kLine, "");
  EXPECT_TRUE(verify_at(clock, dir, key, "seats", *ahead, kLine, "", kNow + 700).ok());
  EXPECT_NE(TempDir::read(dir.path() / kServeNoncesFile).find(proof->substr(11, 32)), std::string::npos);

  const auto replay = verify_at(clock, dir, key, "seats", *proof, kLine, "", kNow + 10);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().message, kServeProofRefused);

  // A memory an older version wrote (proof times alone) is read, and its nonces are refused.
  const std::string old_nonce(32, 'c');
  ASSERT_TRUE(write_private_file((dir.path() / kServeNoncesFile).string(), "{\"" + old_nonce + "\":" +
                                                                             std::to_string(kNow) + "}").ok());
  auto fresh = make_serve_proof(kSeed, key, "seats", kNow + 10, kLine, "");
  EXPECT_TRUE(verify_at(clock, dir, key, "seats", *fresh, kLine, "", kNow + 10).ok());
  EXPECT_NE(TempDir::read(dir.path() / kServeNoncesFile).find("\"" + old_nonce + "\":" + std::to_string(kNow)),
            std::string::npos);
}

// A nonce file of `count` entries recorded at `at`.
std::string nonce_file(size_t count, int64_t at) {
  std::string text = "{";
  for (size_t i = 0; i < count; ++i) {
    char name[33];
    std::snprintf(name, sizeof name, "%032zx", i);
    text += std::string(i ? "," : "") + "\"" + name + "\":" + std::to_string(at);
  }
  return text + "}";
}

TEST(ServeProof, RefusesEveryProofWhileTheNonceFileCannotBeRead) {
  const std::string key = key_of(kSeed);
  const std::string whole = nonce_file(3, kNow);
  const struct {
    const char* name;
    std::string bytes;
  } damaged[] = {
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"past the read limit", nonce_file(24'000, kNow)},
      {"not an object", "[]"},
      {"a time that is not a number", "{\"" + std::string(32, 'a') + "\":\"soon\"}"},
      {"a recording without its proof's time", "{\"" + std::string(32, 'a') + "\":[5]}"},
  };
  {  // a memory read well first, so that the damage below is said anew
    TempDir fine;
    ManualClock clock(kNow);
    auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
    ASSERT_TRUE(verify_serve_proof(fine.path(), key, "seats", *proof, kLine, "", clock).ok());
  }
  const size_t logged = testing::logged_count({R"("serve_nonces_damaged")"});
  for (const auto& c : damaged) {
    TempDir dir;
    const auto file = dir.path() / kServeNoncesFile;
    ASSERT_TRUE(write_private_file(file.string(), c.bytes).ok());
    auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
    ASSERT_TRUE(proof.ok());
    EXPECT_TRUE(serve_nonces_damaged(dir.path())) << c.name;
    ManualClock clock(kNow);
    const auto refused = verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message, kServeProofRefused) << c.name;
    EXPECT_EQ(TempDir::read(file), c.bytes) << c.name;  // kept for a look, never rewritten
  }
  EXPECT_EQ(testing::logged_count({R"("serve_nonces_damaged")"}), logged + 1) << "said once";
  TempDir fine;
  EXPECT_FALSE(serve_nonces_damaged(fine.path())) << "no memory yet";
}

TEST(ServeProof, AFullMemoryRefusesUntilItsNoncesAge) {
  TempDir dir;
  const std::string key = key_of(kSeed);
  const auto file = dir.path() / kServeNoncesFile;
  ASSERT_TRUE(write_private_file(file.string(), nonce_file(kServeNonceCapacity, kNow)).ok());
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  ManualClock clock(kNow);
  EXPECT_FALSE(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock).ok());

  // One entry fewer leaves room; once the recorded nonces are old, they make room too.
  ASSERT_TRUE(write_private_file(file.string(), nonce_file(kServeNonceCapacity - 1, kNow)).ok());
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock).ok());
  clock.advance(std::chrono::seconds(601));
  auto later = make_serve_proof(kSeed, key, "seats", kNow + 601, kLine, "");
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *later, kLine, "", clock).ok());
  EXPECT_EQ(TempDir::read(file).find(nonce_file(1, kNow).substr(1, 34)), std::string::npos);
}

// True once /proc/locks shows `pid` waiting for a whole-file lock.
bool waiting_for_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string word;
    bool blocked = false;
    while (words >> word) {
      if (word == "->") blocked = true;
      if (blocked && word == std::to_string(pid)) return true;
    }
  }
  return false;
}

TEST(ServeProof, TwoProcessesAtOnceAcceptOneProofOnce) {
  TempDir dir;
  const std::string key = key_of(kSeed);
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  ASSERT_TRUE(proof.ok());

  // The test holds the nonce lock while two entries start on the same proof, so both are inside
  // their check at once; then it lets them go.
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.mode = 0600;
  auto gate = platform::open_file((dir.path() / "serve-nonces.lock").string(), options);
  ASSERT_TRUE(gate.ok());
  ASSERT_EQ(platform::lock_exclusive(gate->get()), platform::LockOutcome::taken);

  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gate->reset();  // the test's hold stays with the test: the copy a child inherits lets go
      ManualClock clock(kNow);
      _exit(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock).ok() ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    while (!waiting_for_lock(child)) {
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "an entry checked the proof without the nonce lock";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  gate->reset();

  int accepted = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++accepted;
  }
  EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace lanternwick
