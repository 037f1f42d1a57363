// The hand-over record: its signed bytes and record value, the strict reader, and the signature
// check it is read with.
#include "core/accounts/handover_record.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace lanternwick {
namespace {

using json::Value;

Handover full_record() {
  Handover r;
  r.provider = Provider::codex;
  r.label = "Work";
  r.email = "me@example.com";
  r.account_id = "acct-1";
  r.groups = {GroupRef{"web", "Web"}, GroupRef{"default", "Default"}};
  r.organizations = {"Acme"};
  r.to = "studio";
  r.at = -5;
  return r;
}

Signature sign_with(char seed_byte, const std::string& bytes) {
  const std::string seed(32, seed_byte);
  return Signature{base64_encode(*ed25519_public_key(seed)), base64_encode(*ed25519_sign(seed, bytes))};
}

Value parse(const std::string& text) { return json::read_strict(text).value(); }

TEST(HandoverRecord, SignedBytesFollowDeclarationOrderAndLeaveOutWhatIsAbsent) {
  Handover r = full_record();
  EXPECT_EQ(handover_signed_bytes(r),
            R"({"format":"lanternwick-handover/1","provider":"codex","label":"Work","email":"me@example.com",)"
            R"("account_id":"acct-1","groups":[{"pool":"web","name":"Web"},{"pool":"default","name":"Default"}],)"
            R"("organizations":["Acme"],"to":"studio","at":-5})");
  Handover bare;
  bare.label = "L";
  bare.to = "x";
  EXPECT_EQ(handover_signed_bytes(bare), R"({"format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x","at":0})");
  EXPECT_EQ(json::write_value(handover_to_json(bare)),
            R"({"at":0,"format":"lanternwick-handover/1","label":"L","provider":"claude","to":"x"})");
}

TEST(HandoverRecord, ReadsBackTheRecordValueOrAWholeAnswerAndItsSignatureStillHolds) {
  Handover r = full_record();
  r.signature = sign_with(7, handover_signed_bytes(r));
  const Value value = handover_to_json(r);
  for (const Value& given : {value, Value::object({{"record", value}, {"location", Value::string("studio")}})}) {
    Result<Handover> read = read_handover_document(given);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(handover_signed_bytes(*read), handover_signed_bytes(r));
    EXPECT_EQ(check_signature(handover_signed_bytes(*read), read->signature, r.signature->key).state, "signed");
  }
  // "email": null reads as absent, and leaves the signed bytes as they were without it.
  Value with_null = parse(R"({"format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x","at":1,"email":null})");
  EXPECT_EQ(handover_signed_bytes(read_handover_document(with_null).value()),
            R"({"format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x","at":1})");
}

TEST(HandoverRecord, RefusesEverythingButTheRecordWithOneMessage) {
  const std::string base = R"("format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x")";
  const char* cases[] = {
      R"([])",
      R"({"format":"lanternwick-handover/1","provider":"claude","label":"L","at":1})",  // no "to"
      R"({"format":"lanternwick-handover/2","provider":"claude","label":"L","to":"x","at":1})",
      R"({"format":"lanternwick-handover/1","provider":"kimi","label":"L","to":"x","at":1})",
      "{" R"("format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x")" R"(,"at":1.7e9})",
      "{" R"("format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x")" R"(,"at":"1"})",
      "{" R"("format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x")" R"(,"at":1,"id":"a"})",
      "{" R"("format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x")" R"(,"at":1,"groups":null})",
      "{" R"("format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x")"
      R"(,"at":1,"groups":[{"pool":"a","name":"A","x":1}]})",
      "{" R"("format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x")" R"(,"at":1,"groups":[{"pool":"a"}]})",
      "{" R"("format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x")" R"(,"at":1,"organizations":[1]})",
      "{" R"("format":"lanternwick-handover/1","provider":"claude","label":"L","to":"x")"
      R"(,"at":1,"signature":{"key":"k"}})",
  };
  EXPECT_TRUE(read_handover_document(parse("{" + base + R"(,"at":1})")).ok());
  // A "record" member named twice: the later one is read.
  const std::string good = "{" + base + R"(,"at":1})";
  EXPECT_TRUE(read_handover_document(parse(R"({"record":{"at":"x"},"record":)" + good + "}")).ok());
  EXPECT_FALSE(read_handover_document(parse(R"({"record":)" + good + R"(,"record":{"at":"x"}})")).ok());
  for (const char* text : cases) {
    Result<Handover> read = read_handover_document(parse(text));
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.message(), kNotAHandover) << text;
  }
}

TEST(SignatureCheck, StatesAndTheNamedKey) {
  const std::string bytes = "record";
  const Signature by_a = sign_with(1, bytes);
  const Signature by_b = sign_with(2, bytes);
  const std::string key_a = by_a.key;
  struct Case {
    const char* name;
    std::optional<Signature> signature;
    std::optional<std::string> expected_key;
    std::string state;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"unsigned, no key", std::nullopt, std::nullopt, "unsigned", std::nullopt},
      {"unsigned, a key", std::nullopt, key_a, "unsigned", false},
      {"signed by A, A named with blanks", by_a, "  " + key_a + "\n", "signed", true},
      {"signed by A, B named", by_a, by_b.key, "signed", false},
      {"signed by A, no key", by_a, std::nullopt, "signed", std::nullopt},
      {"A's key, B's signature", Signature{by_a.key, by_b.sig}, key_a, "invalid", false},
      {"a key that does not decode", Signature{"not base64", by_a.sig}, std::nullopt, "invalid", std::nullopt},
  };
  for (const Case& c : cases) {
    const SignatureCheck check = check_signature(bytes, c.signature, c.expected_key);
    EXPECT_EQ(check.state, c.state) << c.name;
    EXPECT_EQ(check.expected, c.expected) << c.name;
  }
  EXPECT_EQ(check_signature("changed", by_a, std::nullopt).state, "invalid");
}

}  // namespace
}  // namespace lanternwick
