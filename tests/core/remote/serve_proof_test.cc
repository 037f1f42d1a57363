// A sender proof holds for its key, group, command line and input, once, within five minutes;
// any other key, a changed line or input, a replay or an old proof is refused, a replay after
// the clock was set forward and back, or back and forward, too. The memory lets a nonce go only
// once it is old on both clocks and on every clock it has seen since, whatever a file says. A
// nonce memory that cannot be read, written or locked (another process holding the lock past a
// bounded wait included), or is full, refuses every proof with its own words (each said once in
// the log); a damaged one is set aside for a fresh memory that refuses every proof for ten
// minutes, across a restart. Two processes checking one proof at once accept it once.
#include "core/remote/serve_proof.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/ed25519.h"
#include "core/files/private_storage.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "tests/support/lock_holder.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;
// The service's start: where a test's monotonic clock begins.
const std::chrono::steady_clock::time_point kStarted{};
const std::string kSeed(32, 's');
const std::string kOtherSeed(32, 'o');
const std::string kLine = "'/opt/lw' '--json' 'accounts' 'lease' 'r1' '--hours' '24' '--sender-key' 'K'";

std::string key_of(const std::string& seed) { return base64_encode(*ed25519_public_key(seed)); }

// The check at the wall clock's `now`; the monotonic clock stands where it stands.
Status verify_at(ManualClock& clock, const testing::TempDir& dir, const std::string& key, const std::string& pool,
                 const std::string& proof, const std::string& line, const std::string& input, int64_t now) {
  clock.set_unix_secs(now);
  return verify_serve_proof(dir.path(), key, pool, proof, line, input, clock, kStarted);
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

  // A memory an older version wrote (proof times alone): its nonces count as recorded at the
  // service's start, so the clock set ahead and back again lets none of them in twice either.
  TempDir old_dir;
  ManualClock restarted(kNow);
  auto taken = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  const std::string nonce = taken->substr(11, 32);
  ASSERT_TRUE(write_private_file((old_dir.path() / kServeNoncesFile).string(),
                                 "{\"" + nonce + "\":" + std::to_string(kNow) + "}").ok());
  restarted.advance(std::chrono::seconds(5));
  auto later = make_serve_proof(kSeed, key, "seats", kNow + 700, kLine, "");
  EXPECT_TRUE(verify_at(restarted, old_dir, key, "seats", *later, kLine, "", kNow + 700).ok());
  EXPECT_NE(TempDir::read(old_dir.path() / kServeNoncesFile).find("\"" + nonce + "\":[" + std::to_string(kNow) + ",0]"),
            std::string::npos);
  EXPECT_FALSE(verify_at(restarted, old_dir, key, "seats", *taken, kLine, "", kNow + 10).ok());
}

// A proof taken, then the wall clock set back an hour while the monotonic clock runs on: every
// clock the memory has seen while keeping the proof holds its nonce until that clock reads the
// proof's time more than ten minutes past, so no clock brought back within its reach takes it
// again, whether the set-back clock took a proof, refused one, or came before the clock was set
// right for a while.
TEST(ServeProof, AProofIsNotTakenTwiceUnderAClockSetBack) {
  const std::string key = key_of(kSeed);
  constexpr int64_t kBack = kNow - 3600;
  const struct {
    const char* name;
    int64_t back_after;   // monotonic seconds after the proof when the set-back clock is seen
    bool back_proof_ok;   // whether the check under the set-back clock takes a fresh proof
    int64_t right_after;  // then, that long after the proof, a proof under the clock set right (0: none)
    int64_t replay_after; // and that long after the proof, the replay under the set-back clock
  } cases[] = {
      {"a fresh proof taken under the set-back clock", 601, true, 0, 601},
      {"the set-back clock seen, then set right for a while", 5, true, 705, 3605},
      {"the set-back clock seen only by a proof it refused", 5, false, 705, 3605},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ManualClock clock(kNow);
    auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
    ASSERT_TRUE(verify_at(clock, dir, key, "seats", *proof, kLine, "", kNow).ok()) << c.name;
    const std::string nonce = proof->substr(11, 32);

    clock.advance(std::chrono::seconds(c.back_after));
    const int64_t back_now = kBack + c.back_after;
    auto during = make_serve_proof(kSeed, key, "seats", c.back_proof_ok ? back_now : kNow, kLine, "");
    EXPECT_EQ(verify_at(clock, dir, key, "seats", *during, kLine, "", back_now).ok(), c.back_proof_ok) << c.name;
    if (c.right_after > 0) {
      clock.advance(std::chrono::seconds(c.right_after - c.back_after));
      auto right = make_serve_proof(kSeed, key, "seats", kNow + c.right_after, kLine, "");
      EXPECT_TRUE(verify_at(clock, dir, key, "seats", *right, kLine, "", kNow + c.right_after).ok()) << c.name;
    }
    EXPECT_NE(TempDir::read(dir.path() / kServeNoncesFile).find(nonce), std::string::npos) << c.name;

    // The set-back clock brought back, now within the proof's reach.
    const int64_t elapsed = c.right_after > 0 ? c.right_after : c.back_after;
    clock.advance(std::chrono::seconds(c.replay_after - elapsed));
    const int64_t replay_now = c.replay_after == c.back_after ? kNow + 10 : kBack + c.replay_after;
    const Status replay = verify_at(clock, dir, key, "seats", *proof, kLine, "", replay_now);
    EXPECT_EQ(replay.ok() ? "taken twice" : replay.message(), kServeProofRefused) << c.name;
  }
}

// Which entry the memory lets go when it next takes a proof, whatever numbers its file holds: one
// whose hold (from its recording, or from the computer's start when it was recorded before) is
// old on the monotonic clock, and whose proof's time lies more than the keep behind the wall
// clock. An entry dated ahead stays as long as the clock that dated it could come back within its
// reach. The last check tells a hold of this boot from one of the boot before; a file without it
// counts a recording ahead of the clock as one before the start. An older version's entry counts
// as recorded at the service's start.
TEST(ServeProof, ANonceGoesOnceOldOnBothClocksWhateverItsFileSays) {
  constexpr int64_t kSteady = 10'000;  // the monotonic clock at the check
  const std::string min = std::to_string(std::numeric_limits<int64_t>::min());
  const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
  auto entry = [](int64_t at, int64_t seen) { return "[" + std::to_string(at) + "," + std::to_string(seen) + "]"; };
  const std::string checked_lately = ",\"checked\":" + entry(kNow - 5, kSteady - 5);
  const std::string checked_last_boot = ",\"checked\":" + entry(kNow - 5, kSteady + 4000);
  const struct {
    const char* name;
    std::string entry;
    bool kept;
    int64_t steady = kSteady;
    int64_t started = 0;
    std::string checked = "";
  } cases[] = {
      {"recent on both clocks", entry(kNow - 10, kSteady - 10), true},
      {"old on both clocks", entry(kNow - 601, kSteady - 601), false},
      {"old on the wall clock alone", entry(kNow - 601, kSteady - 10), true},
      {"old on the monotonic clock alone", entry(kNow - 10, kSteady - 601), true},
      {"a proof's time at the start of time", "[" + min + "," + std::to_string(kSteady - 601) + "]", false},
      {"a recording at the start of time", "[" + std::to_string(kNow - 601) + "," + min + "]", false},
      {"dated a day ahead of a clock set back, recorded long ago", entry(kNow + 86'400, kSteady - 601), true},
      {"dated as far ahead as can be", "[" + max + "," + std::to_string(kSteady - 601) + "]", true},
      {"dated a day ahead, recorded lately", entry(kNow + 86'400, kSteady - 10), true},
      {"dated ahead within a proof's reach", entry(kNow + 300, kSteady - 601), true},
      {"recorded before the computer started, long up", entry(kNow - 601, kSteady + 5), false},
      {"recorded before the computer started, lately up", entry(kNow - 601, 5'000), true, 100},
      {"held by a clock set back since, this boot", entry(kNow - 601, kSteady + 3000), true, kSteady, 0, checked_lately},
      {"held by a clock set back, the boot before", entry(kNow - 601, kSteady + 3000), false, kSteady, 0,
       checked_last_boot},
      {"an older version's, the service started lately", std::to_string(kNow - 601), true, kSteady, kSteady - 10},
      {"an older version's, the service started long ago", std::to_string(kNow - 601), false, kSteady, kSteady - 601},
  };
  const std::string key = key_of(kSeed);
  const std::string nonce(32, 'e');
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / kServeNoncesFile;
    ASSERT_TRUE(write_private_file(file.string(), "{\"" + nonce + "\":" + c.entry + c.checked + "}").ok());
    ManualClock clock;
    clock.advance(std::chrono::seconds(c.steady));
    clock.set_unix_secs(kNow);
    auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
    const std::chrono::steady_clock::time_point started{std::chrono::seconds(c.started)};
    ASSERT_TRUE(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, started).ok()) << c.name;
    EXPECT_EQ(TempDir::read(file).find(nonce) != std::string::npos, c.kept) << c.name << ": " << TempDir::read(file);
  }
}

// A nonce file of `count` entries, each `entry` (an older version's proof time alone).
std::string nonce_file(size_t count, const std::string& entry) {
  std::string text = "{";
  for (size_t i = 0; i < count; ++i) {
    char name[33];
    std::snprintf(name, sizeof name, "%032zx", i);
    text += std::string(i ? "," : "") + "\"" + name + "\":" + entry;
  }
  return text + "}";
}
std::string nonce_file(size_t count, int64_t at) { return nonce_file(count, std::to_string(at)); }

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
    ASSERT_TRUE(verify_serve_proof(fine.path(), key, "seats", *proof, kLine, "", clock, kStarted).ok());
  }
  const size_t logged = testing::logged_count({R"("serve_nonces_damaged")"});
  for (const auto& c : damaged) {
    TempDir dir;
    const auto file = dir.path() / kServeNoncesFile;
    ASSERT_TRUE(write_private_file(file.string(), c.bytes).ok());
    auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
    ASSERT_TRUE(proof.ok());
    EXPECT_EQ(serve_nonces_view(dir.path(), ManualClock(kNow), kStarted).state, ServeNoncesView::State::damaged)
        << c.name;
    ManualClock clock(kNow);
    const auto refused = verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message,
              "This computer could not check the sender's proof, as its memory of the other machines' proofs, " +
                  file.string() +
                  ", cannot be read. Nothing changed. Set it aside with the fix that lanternwick health shows on this "
                  "computer, then send the command again in ten minutes.")
        << c.name;
    EXPECT_EQ(TempDir::read(file), c.bytes) << c.name;  // kept for a look, never rewritten
  }
  EXPECT_EQ(testing::logged_count({R"("serve_nonces_damaged")"}), logged + 1) << "said once";
  TempDir fine;
  EXPECT_EQ(serve_nonces_view(fine.path(), ManualClock(kNow), kStarted).state, ServeNoncesView::State::usable)
      << "no memory yet";
}

TEST(ServeProof, AFullMemoryRefusesUntilItsNoncesAge) {
  TempDir dir;
  const std::string key = key_of(kSeed);
  const auto file = dir.path() / kServeNoncesFile;
  ASSERT_TRUE(write_private_file(file.string(), nonce_file(kServeNonceCapacity, kNow)).ok());
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  ManualClock clock(kNow);
  EXPECT_EQ(serve_nonces_view(dir.path(), clock, kStarted).state, ServeNoncesView::State::full);
  const size_t logged = testing::logged_count({R"("serve_nonces_full")"});
  for (int i = 0; i < 2; ++i) {
    const Status refused = verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted);
    EXPECT_EQ(refused.ok() ? "taken" : refused.message(),
              "This computer refuses every proof for now, as its memory of the other machines' proofs holds 16384 of "
              "the last ten minutes, as many as it keeps. Nothing changed. Send the command again in ten minutes.");
  }
  EXPECT_EQ(testing::logged_count({R"("serve_nonces_full")"}), logged + 1) << "said once";

  // One entry fewer leaves room; once the recorded nonces are old, they make room too.
  ASSERT_TRUE(write_private_file(file.string(), nonce_file(kServeNonceCapacity - 1, kNow)).ok());
  EXPECT_EQ(serve_nonces_view(dir.path(), clock, kStarted).state, ServeNoncesView::State::usable);
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted).ok());
  clock.advance(std::chrono::seconds(601));
  auto later = make_serve_proof(kSeed, key, "seats", kNow + 601, kLine, "");
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *later, kLine, "", clock, kStarted).ok());
  EXPECT_EQ(TempDir::read(file).find(nonce_file(1, kNow).substr(1, 34)), std::string::npos);

  // Filled while the clock read a day ahead, and the clock set back since: the proofs it holds
  // could be replayed once the clock is a day on, so the memory stays full until then.
  TempDir ahead;
  ASSERT_TRUE(write_private_file((ahead.path() / kServeNoncesFile).string(),
                                 nonce_file(kServeNonceCapacity, "[" + std::to_string(kNow + 86'400) + ",0]"))
                  .ok());
  ManualClock set_back(kNow);
  EXPECT_FALSE(verify_serve_proof(ahead.path(), key, "seats", *proof, kLine, "", set_back, kStarted).ok());
  set_back.advance(std::chrono::seconds(601));
  EXPECT_FALSE(verify_serve_proof(ahead.path(), key, "seats", *later, kLine, "", set_back, kStarted).ok());
  set_back.advance(std::chrono::seconds(86'400));
  auto next_day = make_serve_proof(kSeed, key, "seats", kNow + 87'001, kLine, "");
  EXPECT_TRUE(verify_serve_proof(ahead.path(), key, "seats", *next_day, kLine, "", set_back, kStarted).ok());
}

// A damaged memory set aside whole for a fresh one, which refuses every proof until ten minutes
// have passed on both clocks (a service started meanwhile included), then takes them; a clock
// set back after the reset holds it until that clock is ten minutes past the reset, since the
// proofs the old memory took could be replayed before. A memory that reads is never set aside,
// and a second reset in the same second keeps the first one's file.
TEST(ServeProof, ADamagedMemorySetAsideLeavesAFreshOneThatRefusesForTenMinutes) {
  const std::string key = key_of(kSeed);
  const std::string damaged = "{\"cut";
  TempDir dir;
  const auto file = dir.path() / kServeNoncesFile;
  ManualClock clock(kNow);
  for (const std::string& reads : {std::string(), nonce_file(1, kNow)}) {
    if (!reads.empty()) ASSERT_TRUE(write_private_file(file.string(), reads).ok());
    auto refused = reset_serve_nonces(dir.path(), clock);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "not_damaged");
    EXPECT_EQ(TempDir::read(file), reads);
  }

  ASSERT_TRUE(write_private_file(file.string(), damaged).ok());
  const size_t logged = testing::logged_count({R"("serve_nonces_set_aside")"});
  auto reset = reset_serve_nonces(dir.path(), clock);
  ASSERT_TRUE(reset.ok()) << reset.message();
  EXPECT_EQ(reset->aside, file.string() + ".damaged-" + std::to_string(kNow));
  EXPECT_EQ(reset->refused_until, kNow + 600);
  EXPECT_EQ(TempDir::read(reset->aside), damaged);
  EXPECT_EQ(testing::logged_count({R"("serve_nonces_set_aside")"}), logged + 1);
  // The fresh memory's start is kept as a nonce is, a form every reader of the file takes.
  const std::string fresh = TempDir::read(file);
  EXPECT_EQ(fresh, "{\"checked\":[" + std::to_string(kNow) + ",0],\"fresh_memory\":[" + std::to_string(kNow) + ",0]}");

  for (int64_t after : {0, 300, 600}) {
    clock.advance(std::chrono::seconds(after == 0 ? 0 : 300));
    const std::chrono::steady_clock::time_point restarted{std::chrono::seconds(after)};
    const ServeNoncesView view = serve_nonces_view(dir.path(), clock, restarted);
    EXPECT_EQ(view.state, ServeNoncesView::State::fresh) << after;
    EXPECT_EQ(view.seconds_left, 601 - after);
    auto proof = make_serve_proof(kSeed, key, "seats", kNow + after, kLine, "");
    const Status refused = verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, restarted);
    EXPECT_EQ(refused.ok() ? "taken" : refused.message(),
              "This computer refuses every proof for " + std::string(after == 600 ? "1 more minute" : after == 300 ? "5 more minutes" : "10 more minutes") +
                  ", as its memory of the other machines' proofs began afresh, so that none the memory set aside took "
                  "can be replayed. Nothing changed. Send the command again then.");
    EXPECT_EQ(TempDir::read(file), fresh) << "nothing recorded while it refuses";
  }
  clock.advance(std::chrono::seconds(1));
  auto proof = make_serve_proof(kSeed, key, "seats", kNow + 601, kLine, "");
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted).ok());
  EXPECT_EQ(TempDir::read(file).find("fresh_memory"), std::string::npos);
  EXPECT_EQ(serve_nonces_view(dir.path(), clock, kStarted).state, ServeNoncesView::State::usable);

  // Damaged again within the same second: the first file set aside stays as it was.
  ManualClock again(kNow);
  ASSERT_TRUE(write_private_file(file.string(), "[]").ok());
  auto second = reset_serve_nonces(dir.path(), again);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->aside, reset->aside + "-1");
  EXPECT_EQ(TempDir::read(reset->aside), damaged);
  EXPECT_EQ(TempDir::read(second->aside), "[]");

  // The clock set back a day after the reset: proofs are taken again once it is ten minutes
  // past the reset.
  again.set_unix_secs(kNow - 86'400);
  auto early = make_serve_proof(kSeed, key, "seats", kNow - 86'400, kLine, "");
  EXPECT_FALSE(verify_serve_proof(dir.path(), key, "seats", *early, kLine, "", again, kStarted).ok());
  again.advance(std::chrono::seconds(601));
  auto set_back = make_serve_proof(kSeed, key, "seats", kNow - 86'400 + 601, kLine, "");
  EXPECT_FALSE(verify_serve_proof(dir.path(), key, "seats", *set_back, kLine, "", again, kStarted).ok());
  again.advance(std::chrono::seconds(86'400));
  auto caught_up = make_serve_proof(kSeed, key, "seats", kNow + 601, kLine, "");
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *caught_up, kLine, "", again, kStarted).ok());
}

// A lock file that cannot be opened (a folder stands at its path) refuses every proof, said once
// in the log with the system's words; the view tells it before any damage of the file, and the
// reset names the lock file and what to do. Once the folder is gone, proofs are taken again.
TEST(ServeProof, ALockThatCannotBeTakenRefusesEveryProofAndSaysWhy) {
  TempDir dir;
  const std::string key = key_of(kSeed);
  const auto lock = dir.path() / kServeNoncesLock;
  std::filesystem::create_directory(lock);
  ASSERT_TRUE(write_private_file((dir.path() / kServeNoncesFile).string(), "{\"cut").ok());
  ManualClock clock(kNow);
  const ServeNoncesView view = serve_nonces_view(dir.path(), clock, kStarted);
  EXPECT_EQ(view.state, ServeNoncesView::State::unlockable);
  EXPECT_EQ(view.lock_error, std::system_category().message(EISDIR));
  const size_t logged = testing::logged_count({R"("serve_nonces_lock_failed")", "\"" + lock.string() + "\"",
                                               "\"" + view.lock_error + "\""});
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  for (int i = 0; i < 2; ++i) {
    const Status refused = verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "This computer could not check the sender's proof, as its memory of the other machines' proofs cannot "
              "be locked: " + lock.string() + " cannot be opened and locked (" + view.lock_error +
                  "). Nothing changed. Move aside what stands there (it must be a file this user may open, not a "
                  "folder), then send the command again.");
  }
  EXPECT_EQ(testing::logged_count({R"("serve_nonces_lock_failed")", "\"" + lock.string() + "\"",
                                   "\"" + view.lock_error + "\""}),
            logged + 1)
      << "said once";
  auto reset = reset_serve_nonces(dir.path(), clock);
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.message(), "The memory of the other machines' proofs could not be locked: " + lock.string() +
                                 " cannot be opened and locked (" + view.lock_error +
                                 "). Nothing changed. Move aside what stands there (it must be a file this user may "
                                 "open, not a folder), then run this again.");
  EXPECT_EQ(TempDir::read(dir.path() / kServeNoncesFile), "{\"cut");

  std::filesystem::remove(lock);
  std::filesystem::remove(dir.path() / kServeNoncesFile);
  EXPECT_EQ(serve_nonces_view(dir.path(), clock, kStarted).state, ServeNoncesView::State::usable);
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted).ok());
}

// The nonce lock as a proof tries it, with the test's clock a second on at each try and the lock
// reported busy for the first `busy_tries`; a child entry in `TwoProcessesAtOnce...` says on
// `busy_said` when it first finds the lock held.
ManualClock* tries_clock = nullptr;
std::atomic<int> busy_tries{0};
int busy_said = -1;

platform::LockOutcome try_flock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return platform::LockOutcome::taken;
    if (errno != EINTR) return errno == EWOULDBLOCK ? platform::LockOutcome::would_block : platform::LockOutcome::failed;
  }
}

platform::LockOutcome try_on_test_clock(int fd) {
  if (tries_clock != nullptr) tries_clock->advance(std::chrono::seconds(1));
  if (busy_tries.fetch_sub(1) > 0) return platform::LockOutcome::would_block;
  const platform::LockOutcome outcome = try_flock(fd);
  if (outcome == platform::LockOutcome::would_block && busy_said >= 0) {
    (void)::write(busy_said, "b", 1);
    ::close(busy_said);
    busy_said = -1;
  }
  return outcome;
}

class TriesOnTestClock {
 public:
  explicit TriesOnTestClock(ManualClock* clock, int busy = 0) {
    tries_clock = clock;
    busy_tries = busy;
    previous_ = platform::set_lock_hook_for_testing(&try_on_test_clock);
  }
  ~TriesOnTestClock() {
    platform::set_lock_hook_for_testing(previous_);
    tries_clock = nullptr;
    busy_tries = 0;
  }

 private:
  platform::LockHook previous_ = nullptr;
};

// A lock another process keeps: a proof, the health view and the reset wait for it a bounded
// time, then say that it is held and by whom (said once in the log); the file stays as it was,
// and once the holder lets go the proof is taken.
TEST(ServeProof, ALockHeldElsewhereIsWaitedForABoundedTimeAndItsHolderNamed) {
  TempDir dir;
  const std::string key = key_of(kSeed);
  const std::string lock = (dir.path() / kServeNoncesLock).string();
  ASSERT_TRUE(write_private_file((dir.path() / kServeNoncesFile).string(), "{}").ok());
  testing::LockHolder holder(dir.path() / kServeNoncesLock);
  ASSERT_TRUE(holder.held());
  ManualClock clock(kNow);
  TriesOnTestClock tries(&clock);
  const std::string named = "process " + std::to_string(holder.pid()) + " (lock-holder)";

  const ServeNoncesView view = serve_nonces_view(dir.path(), clock, kStarted);
  EXPECT_EQ(view.state, ServeNoncesView::State::held);
  ASSERT_EQ(view.holders.size(), 1u);
  EXPECT_EQ(view.holders[0].pid, static_cast<uint32_t>(holder.pid()));
  EXPECT_EQ(view.holders[0].program, "lock-holder");
  const std::string cause = lock + " has been locked by " + named + " for more than 5 seconds";
  EXPECT_EQ(serve_nonces_lock_trouble(view, lock).cause, cause);

  const size_t logged = testing::logged_count({R"("serve_nonces_lock_held")", "\"" + lock + "\"", "\"" + named + "\""});
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  for (int i = 0; i < 2; ++i) {
    const Status refused = verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted);
    EXPECT_EQ(refused.ok() ? "taken" : refused.message(),
              "This computer could not check the sender's proof, as its memory of the other machines' proofs cannot "
              "be locked: " + cause + ". Nothing changed. End that process, then send the command again.");
  }
  EXPECT_EQ(testing::logged_count({R"("serve_nonces_lock_held")", "\"" + lock + "\"", "\"" + named + "\""}), logged + 1)
      << "said once";
  auto reset = reset_serve_nonces(dir.path(), clock);
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.code(), "not_set_aside");
  EXPECT_EQ(reset.message(), "The memory of the other machines' proofs could not be locked: " + cause +
                                 ". Nothing changed. End that process, then run this again.");
  EXPECT_EQ(TempDir::read(dir.path() / kServeNoncesFile), "{}");

  holder.let_go();
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted).ok());
}

// The proof's time is judged once the lock is held: a wait that carries the clock past the proof's
// reach refuses it, a shorter one takes it.
TEST(ServeProof, AProofIsJudgedFreshOnceTheLockIsHeld) {
  const std::string key = key_of(kSeed);
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  for (const auto& [arrives, taken] : {std::pair{kNow + 297, false}, std::pair{kNow + 290, true}}) {
    TempDir dir;
    ManualClock clock(arrives);
    TriesOnTestClock tries(&clock, 3);  // the lock is had at the fourth try, four seconds on
    EXPECT_EQ(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted).ok(), taken)
        << arrives - kNow;
  }
}

// The lock file cannot be made where the data folder does not let this user make files: what the
// memory, a proof and the reset say names the folder, not something standing in the way. Run as
// root, the checks happen in a child that has become the "nobody" user.
TEST(ServeProof, AFolderThatForbidsTheLockFileIsNamedAsTheCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  constexpr uid_t kNobody = 65534;
  constexpr int kFolderHidden = 99;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string key = key_of(kSeed);
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kFolderHidden);
    struct stat st {};
    if (::stat(dir.path().c_str(), &st) != 0) ::_exit(kFolderHidden);  // a temporary folder inside a private one
    ManualClock clock(kNow);
    const ServeNoncesView view = serve_nonces_view(dir.path(), clock, kStarted);
    const Status proved = verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted);
    const auto reset = reset_serve_nonces(dir.path(), clock);
    const std::string text = std::to_string(static_cast<int>(view.state)) + (view.folder_closed ? " closed" : " open") +
                             "\n" + (proved.ok() ? "taken" : proved.message()) + "\n" +
                             (reset.ok() ? "reset" : reset.message()) + "\n";
    (void)::write(said[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kFolderHidden) GTEST_SKIP() << "the temporary folder is not reachable for nobody";

  const std::string lock = (dir.path() / kServeNoncesLock).string();
  const std::string cause = lock + " cannot be made, as this user may not make files in " + dir.path().string() +
                            " (" + std::system_category().message(EACCES) + ")";
  const std::string remedy = "Let this user make files in " + dir.path().string();
  EXPECT_EQ(text, std::to_string(static_cast<int>(ServeNoncesView::State::unlockable)) + " closed\n" +
                      "This computer could not check the sender's proof, as its memory of the other machines' proofs "
                      "cannot be locked: " + cause + ". Nothing changed. " + remedy +
                      ", then send the command again.\n" +
                      "The memory of the other machines' proofs could not be locked: " + cause +
                      ". Nothing changed. " + remedy + ", then run this again.\n");
  EXPECT_FALSE(std::filesystem::exists(lock));
}

int refuse_rename(const char*, const char*) { return -1; }

// A nonce that cannot be written down refuses its proof with the memory's own words, not as a
// proof that does not hold; nothing is recorded, so the same proof is taken once writing works.
TEST(ServeProof, AMemoryThatCannotBeWrittenRefusesTheProofAndSaysSo) {
  TempDir dir;
  const std::string key = key_of(kSeed);
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  ManualClock clock(kNow);
  const RenameHook previous = set_rename_hook_for_testing(&refuse_rename);
  const Status refused = verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted);
  set_rename_hook_for_testing(previous);
  EXPECT_EQ(refused.ok() ? "taken" : refused.message(),
            "This computer could not check the sender's proof, as its memory of the other machines' proofs, " +
                (dir.path() / kServeNoncesFile).string() + ", cannot be written (" + storage_message::kUnavailable +
                "). Nothing changed. Make room on its disk and let this user write in " + dir.path().string() +
                ", then send the command again.");
  EXPECT_TRUE(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted).ok());
}

TEST(ServeProof, TwoProcessesAtOnceAcceptOneProofOnce) {
  TempDir dir;
  const std::string key = key_of(kSeed);
  auto proof = make_serve_proof(kSeed, key, "seats", kNow, kLine, "");
  ASSERT_TRUE(proof.ok());

  // The test holds the nonce lock while two entries start on the same proof, so both are inside
  // their check at once (each says so when it first finds the lock held); then it lets them go.
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.mode = 0600;
  auto gate = platform::open_file((dir.path() / "serve-nonces.lock").string(), options);
  ASSERT_TRUE(gate.ok());
  ASSERT_EQ(platform::lock_exclusive(gate->get()), platform::LockOutcome::taken);

  pid_t children[2];
  int waiting[2];
  for (size_t i = 0; i < 2; ++i) {
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      gate->reset();  // the test's hold stays with the test: the copy a child inherits lets go
      ::close(said[0]);
      busy_said = said[1];
      TriesOnTestClock tries(nullptr);  // the clock stands: the entry waits as long as the test holds
      ManualClock clock(kNow);
      _exit(verify_serve_proof(dir.path(), key, "seats", *proof, kLine, "", clock, kStarted).ok() ? 0 : 1);
    }
    ::close(said[1]);
    waiting[i] = said[0];
  }
  for (int said : waiting) {
    char byte = 0;
    EXPECT_EQ(::read(said, &byte, 1), 1) << "an entry checked the proof without the nonce lock";
    ::close(said);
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
