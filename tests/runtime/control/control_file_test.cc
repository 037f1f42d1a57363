#include "runtime/control/control_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files/private_storage.h"
#include "runtime/operations/reply.h"
#include "tests/support/never_alive.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ControlProof, KeysWithTokenTextAndKeepsChallengeCase) {
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  // HMAC-SHA256 computed independently (openssl dgst -hmac) over the label and the challenge.
  EXPECT_EQ(control_proof(kToken, upper),
            "ae0c6942d0f20801dad6abeb64772beedcd21b8eb94166ecc6dbf7af40999d17");
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_NE(control_proof(kToken, lower), control_proof(kToken, upper));
}

TEST(ControlToken, IsTwoUuidsOfLowerHex) {
  auto token = new_control_token();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->size(), 64u);
  EXPECT_TRUE(is_hex64(*token));
  EXPECT_EQ(token->find_first_of("ABCDEF-"), std::string::npos);
  EXPECT_EQ((*token)[12], '4');  // version nibble of the first UUID
  EXPECT_EQ((*token)[44], '4');  // and of the second
  EXPECT_NE(*token, *new_control_token());
}

TEST(ControlDescriptor, WritesCompactKeysInOrderAndReadsBack) {
  Descriptor d{1, "127.0.0.1:4242", kToken, 77};
  EXPECT_EQ(descriptor_text(d), std::string(R"({"protocol":1,"address":"127.0.0.1:4242","token":")") +
                                    kToken + R"(","pid":77})");
  auto back = read_descriptor(descriptor_text(d));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
}

// The owner lookup refuses every descriptor the reader refuses, with the lookup's own sentence;
// a descriptor that reads but names no private loopback owner is refused as unsafe.
TEST(ControlDescriptor, ReadRefusals) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string t = kToken;
  const std::string invalid = control_message::kInvalidMetadata;
  const std::string unsafe = control_message::kUnsafeMetadata;
  const struct {
    std::string text;
    std::string failure;  // empty: the owner is found
  } cases[] = {
      {R"({"protocol":1,"address":"127.0.0.1:1","token":")" + t + R"("})", ""},
      {R"({"protocol":1,"address":"127.0.0.1:1","token":")" + t + R"(","pid":null})", ""},
      {R"({"protocol":1,"address":"127.0.0.1:1"})", invalid},
      {R"({"protocol":1,"address":"127.0.0.1:1","token":")" + t + R"(","extra":1})", invalid},
      {R"({"protocol":1,"protocol":1,"address":"127.0.0.1:1","token":")" + t + R"("})", invalid},
      {R"({"protocol":"1","address":"127.0.0.1:1","token":")" + t + R"("})", invalid},
      {R"([1,"127.0.0.1:1"])", invalid},
      // The same fields in an array are the same descriptor.
      {R"([1,"127.0.0.1:1",")" + t + R"(",null])", ""},
      // The protocol is a byte, and only 1 is this channel's.
      {R"({"protocol":2,"address":"127.0.0.1:1","token":")" + t + R"("})", unsafe},
      {R"({"protocol":256,"address":"127.0.0.1:1","token":")" + t + R"("})", invalid},
      {R"({"protocol":-1,"address":"127.0.0.1:1","token":")" + t + R"("})", invalid},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_private_file((dir / kControlFileName).string(), c.text).ok());
    auto read = find_control_owner(folder);
    EXPECT_EQ(read.kind == OwnerLookup::Kind::found, c.failure.empty()) << c.text;
    if (read.kind != OwnerLookup::Kind::found) {
      EXPECT_EQ(read.failure, c.failure) << c.text;
    }
  }
}

TEST(ControlDescriptor, AcceptsOnlyPrivateLoopbackCapability) {
  std::string upper = kToken;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    uint8_t protocol;
    std::string address;
    std::string token;
    bool ok;
  } cases[] = {
      {1, "127.0.0.1:4242", kToken, true},
      {1, "127.0.0.1:4242", upper, true},
      {2, "127.0.0.1:4242", kToken, false},
      {1, "127.0.0.2:4242", kToken, false},
      {1, "[::1]:4242", kToken, false},
      {1, "127.0.0.1:04242", kToken, true},
      {1, "127.0.0.1:0004242", kToken, true},
      {1, "127.0.0.1:0", kToken, false},
      {1, "127.0.0.1:00", kToken, false},
      {1, "127.0.0.1:65536", kToken, false},
      {1, "127.0.0.1:", kToken, false},
      {1, "127.0.0.1:4242", std::string(kToken).substr(1), false},
      {1, "127.0.0.1:4242", std::string(kToken).substr(1) + "g", false},
  };
  for (const auto& c : cases) {
    auto port = accept_descriptor({c.protocol, c.address, c.token, std::nullopt});
    EXPECT_EQ(port.ok(), c.ok) << c.address << " " << c.token;
    if (port.ok()) {
      EXPECT_EQ(*port, 4242);
    } else {
      EXPECT_EQ(port.message(), control_message::kUnsafeMetadata);
    }
  }
}

TEST(ControlOwnerLookup, TellsNoOwnerStaleFoundAndFailures) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  EXPECT_EQ(find_control_owner(folder).kind, OwnerLookup::Kind::no_owner);

  Descriptor live{1, "127.0.0.1:4242", kToken, static_cast<int64_t>(::getpid())};
  ASSERT_TRUE(write_control_descriptor(folder, live).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / kControlFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto found = find_control_owner(folder);
  ASSERT_EQ(found.kind, OwnerLookup::Kind::found);
  EXPECT_EQ(found.port, 4242);

  // A pid that no process has.
  Descriptor stale = live;
  stale.pid = testing::kPidNeverAlive;
  ASSERT_TRUE(write_control_descriptor(folder, stale).ok());
  EXPECT_EQ(find_control_owner(folder).kind, OwnerLookup::Kind::no_owner);

  ASSERT_TRUE(write_control_descriptor(folder, live).ok());
  ASSERT_EQ(::chmod((dir / kControlFileName).c_str(), 0644), 0);
  auto exposed = find_control_owner(folder);
  EXPECT_EQ(exposed.kind, OwnerLookup::Kind::failed);
  EXPECT_EQ(exposed.failure,
            "Private file permissions are unsafe; rotate its capability before reuse");

  Descriptor wide = live;
  wide.address = "127.0.0.2:4242";
  ASSERT_TRUE(write_control_descriptor(folder, wide).ok());
  EXPECT_EQ(find_control_owner(folder).failure, control_message::kUnsafeMetadata);
}

}  // namespace
}  // namespace lanternwick
