#include "base/identifiers.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "base/digest.h"
#include "tests/support/failing_system_calls.h"

namespace lanternwick {
namespace {

TEST(Identifiers, NewUuidIsVersionFourLowerCaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> uuid = new_uuid_v4();
    ASSERT_TRUE(uuid.ok());
    ASSERT_EQ(uuid->size(), 36u);
    EXPECT_EQ((*uuid)[14], '4');
    EXPECT_NE(std::string("89ab").find((*uuid)[19]), std::string::npos) << *uuid;
    EXPECT_EQ(uuid->find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(bool works) : works_(works) {}
  bool fill(std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), 0xFF);
    return works_;
  }

 private:
  bool works_;
};

TEST(Identifiers, NewUuidSetsVersionAndVariantBits) {
  FixedRandom ones(true);
  EXPECT_EQ(*new_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(Identifiers, NoUuidWithoutEntropy) {
  FixedRandom broken(false);
  EXPECT_FALSE(new_uuid_v4(broken).ok());
}

// The bytes come from the system's entropy call at each ask, never from a generator seeded
// earlier: while that call, and the random devices it falls back to, fail, no identifier is made.
TEST(Identifiers, SystemRandomAsksTheSystemEveryTime) {
  std::vector<uint8_t> long_read(1000);  // more than one ask of the call may take
  ASSERT_TRUE(system_random().fill(long_read));
  EXPECT_NE(std::count(long_read.begin(), long_read.end(), 0), 1000);

  std::optional<Result<std::string>> made;
  const bool filtered = testing::run_with_failing_calls({SYS_getrandom, SYS_openat}, EPERM, [&] { made = new_uuid_v4(); });
  if (!filtered) GTEST_SKIP() << "this kernel refuses a seccomp filter";
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->ok());
  EXPECT_TRUE(new_uuid_v4().ok());
}

TEST(Identifiers, AccountReferenceKeepsUuidFormsAndDerivesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"},
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff", "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff8b86d011b42d00c04fc964ff"},
      {"abc", "lw-ba7816bf8f01"},
      {"", "lw-e3b0c44298fc"},
  };
  for (const Case& c : cases) EXPECT_EQ(account_reference(c.in), c.out) << c.in;

  // One hyphen a place off, a non-hex digit, a bad prefix or brace: derived, not kept.
  for (std::string near : {"6f9619ff8-b86-d011-b42d-00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964fg",
                           "urn:uuie:6f9619ff-8b86-d011-b42d-00c04fc964ff", "{6f9619ff-8b86-d011-b42d-00c04fc964ff)"}) {
    std::string ref = account_reference(near);
    EXPECT_EQ(ref.size(), 15u) << near;
    EXPECT_TRUE(ref.starts_with("lw-")) << near;
  }
}

TEST(Identifiers, UuidFromTextKeepsUuidsAndDerivesAStableUuid) {
  EXPECT_EQ(uuid_from_text("0f8b7c2e-4a1d-4b6e-9c3f-2d5e8a1b7c40"), "0f8b7c2e-4a1d-4b6e-9c3f-2d5e8a1b7c40");
  // SHA-256("abc") = ba7816bf 8f01cfea 414140de ...: version nibble 8, variant bits 10.
  EXPECT_EQ(uuid_from_text("abc"), "ba7816bf-8f01-8fea-8141-40de5dae2223");
  EXPECT_TRUE(is_canonical_uuid(uuid_from_text("acct-1")));
  EXPECT_NE(uuid_from_text("acct-1"), uuid_from_text("acct-2"));
}

TEST(Identifiers, ValidShortId) {
  EXPECT_TRUE(valid_short_id(std::string(64, '-')));
  EXPECT_TRUE(valid_short_id("Launch-01"));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a_b"), std::string("a.b"),
                          std::string("caf\xC3\xA9"), std::string("a b")}) {
    EXPECT_FALSE(valid_short_id(bad)) << bad;
  }
}

TEST(Digest, Sha256OfKnownMessagesInLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256(std::string(1, '\0'))[0], 0x6e);
}

}  // namespace
}  // namespace lanternwick
