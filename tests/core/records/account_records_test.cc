#include "core/records/account_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/record_test_support.h"

namespace lanternwick {
namespace {

using testing::read_text_with;
using testing::written;

constexpr const char* kFullAccount =
    R"({"id":"0b7c9a52-3f1e-4d2a-9c8b-1a2b3c4d5e6f","label":"Work","provider":"claude","kind":"oauth",)"
    R"("pool":"default","enabled":true,"created_at":1700000000,"identity":"acct-1",)"
    R"("usage":{"windows":[{"name":"five_hour","used_percent":32.0,"resets_at":1700003600},)"
    R"({"name":"seven_day","used_percent":12.5,"resets_at":null}],"used_percent":32.0,)"
    R"("observed_at":1700000100,"resets_at":1700003600,"source":"claude_oauth"},)"
    R"("external_identity":{"account_id":"acct-1","organization_id":null,"email":null},)"
    R"("usage_health":{"status":"failed","checked_at":1700000200,"next_check_at":1700000500}})";

constexpr const char* kBareAccount =
    R"({"id":"a","label":"L","provider":"codex","kind":"api_key","pool":"p","enabled":false,"created_at":5,)"
    R"("identity":null,"usage":null,"external_identity":null,"usage_health":null})";

std::string rewritten(const std::string& text) { return testing::rewritten_with(read_account, write_account, text); }

TEST(AccountRecords, WritesEveryKeyInDeclarationOrder) {
  EXPECT_EQ(rewritten(kFullAccount), kFullAccount);
  EXPECT_EQ(rewritten(kBareAccount), kBareAccount);
}

TEST(AccountRecords, ReadsAlternativeFormsAndWritesTheCanonicalOne) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      // Optional keys left out read as none and come back as null.
      {R"({"id":"a","label":"L","provider":"codex","kind":"api_key","pool":"p","enabled":false,"created_at":5})",
       kBareAccount},
      // Keys in another order; the provider and kind as one-key objects.
      {R"({"created_at":5,"enabled":false,"pool":"p","kind":{"api_key":null},"provider":{"codex":null},)"
       R"("label":"L","id":"a","usage_health":null})",
       kBareAccount},
      // The array form needs nine values.
      {R"(["a","L","codex","api_key","p",false,5,null,null])", kBareAccount},
      // A whole-number percentage comes back with ".0"; a usage without windows or reset time.
      {R"({"id":"a","label":"L","provider":"codex","kind":"api_key","pool":"p","enabled":false,"created_at":5,)"
       R"("usage":{"used_percent":32,"observed_at":9,"source":"x"}})",
       R"({"id":"a","label":"L","provider":"codex","kind":"api_key","pool":"p","enabled":false,"created_at":5,)"
       R"("identity":null,"usage":{"windows":[],"used_percent":32.0,"observed_at":9,"resets_at":null,"source":"x"},)"
       R"("external_identity":null,"usage_health":null})"},
      // Form only: a negative time and a setup token for Codex read (the store's checks refuse them).
      {R"(["a","L","codex","setup_token","p",true,-5,null,null])",
       R"({"id":"a","label":"L","provider":"codex","kind":"setup_token","pool":"p","enabled":true,"created_at":-5,)"
       R"("identity":null,"usage":null,"external_identity":null,"usage_health":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewritten(c.text), c.written) << c.text;
}

TEST(AccountRecords, RefusesMalformedAccounts) {
  const std::string base = R"("id":"a","label":"L","provider":"claude","kind":"oauth","pool":"p","enabled":true)";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{" + base + "}", "missing field `created_at`"},
      {R"({"id":"a","label":"L","provider":"claude","kind":"oauth","pool":"p","created_at":1})",
       "missing field `enabled`"},
      {R"({"id":"a","label":"L","provider":"claude","kind":"oauth","enabled":true,"created_at":1})",
       "missing field `pool`"},
      {"{" + base + R"(,"created_at":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {"{" + base + R"(,"created_at":1,"extra":1})",
       "unknown field `extra`, expected one of `id`, `label`, `provider`, `kind`, `pool`, `enabled`, `created_at`, "
       "`identity`, `usage`, `external_identity`, `usage_health`"},
      {"{" + base + R"(,"created_at":1,"created_at":1})", "duplicate field `created_at`"},
      {R"({"id":"a","label":"L","provider":"Claude","kind":"oauth","pool":"p","enabled":true,"created_at":1})",
       "unknown variant `Claude`, expected `claude` or `codex`"},
      {R"({"id":"a","label":"L","provider":{"claude":1},"kind":"oauth","pool":"p","enabled":true,"created_at":1})",
       "invalid type: map, expected enum Provider"},
      {"{" + base + R"(,"created_at":1,"usage":{"windows":[{"name":"w","used_percent":1,"resets_at":null,"x":1}],)"
       R"("used_percent":1,"observed_at":1,"source":"s"}})",
       "unknown field `x`, expected one of `name`, `used_percent`, `resets_at`"},
      {"{" + base + R"(,"created_at":1,"usage":{"used_percent":"1","observed_at":1,"source":"s"}})",
       "invalid type: string \"1\", expected f64"},
      {"{" + base + R"(,"created_at":1,"usage_health":{"status":"failed","checked_at":1}})",
       "missing field `next_check_at`"},
      {"{" + base + R"(,"created_at":1,"external_identity":"x"})",
       "invalid type: string \"x\", expected struct ExternalIdentity"},
      {"{" + base + R"(,"created_at":1,"enabled":null})", "duplicate field `enabled`"},
      {R"(["a","L","claude","oauth","p"])", "invalid length 5, expected struct Account with 11 elements"},
      {R"(["a","L","claude","oauth","p",true,1,null])", "invalid length 8, expected struct Account with 11 elements"},
  };
  for (const Case& c : cases) {
    auto r = read_text_with(read_account, c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error) << c.text;
  }
}

TEST(AccountRecords, NestedRecordsNeedAllTheirValuesInArrayForm) {
  auto usage = read_text_with(read_usage, R"([[["w",1,null]],1,2,null])");
  EXPECT_EQ(usage.message(), "invalid length 4, expected struct Usage with 5 elements");
  auto identity = read_text_with(read_external_identity, R"([null,null])");
  EXPECT_EQ(identity.message(), "invalid length 2, expected struct ExternalIdentity with 3 elements");
  auto full = read_text_with(read_usage, R"([[["w",1,null]],1,2,null,"s"])");
  ASSERT_TRUE(full.ok()) << full.message();
  ASSERT_TRUE(full->has_value());
  EXPECT_EQ((*full)->windows.at(0).name, "w");
}

TEST(AccountRecords, EventsKeepFileOrderAndWriteNullAccount) {
  const std::string text =
      R"([{"at":3,"action":"usage","account_id":"a","detail":"observed"},)"
      R"({"detail":"set","at":4,"action":"fallback_chain"},[5,"login","b","managed"]])";
  auto events = read_text_with(read_events, text);
  ASSERT_TRUE(events.ok()) << events.message();
  EXPECT_EQ(written([&](json::Writer& w) {
              w.begin_object();
              write_snapshot_events(w, *events);
              w.end_object();
            }),
            R"({"events":[{"at":3,"action":"usage","account_id":"a","detail":"observed"},)"
            R"({"at":4,"action":"fallback_chain","account_id":null,"detail":"set"},)"
            R"({"at":5,"action":"login","account_id":"b","detail":"managed"}]})");
  EXPECT_FALSE(read_text_with(read_events, R"([{"at":1,"action":"a"}])").ok());
  EXPECT_FALSE(read_text_with(read_events, "null").ok());
}

}  // namespace
}  // namespace lanternwick

namespace lanternwick {
namespace {

Usage reading() { return Usage{{{"five_hour", 32, 200}, {"seven_day", 12.5, std::nullopt}}, 32, 100, 300, "claude_oauth"}; }

TEST(AccountRules, UsageReadingValidity) {
  struct Case {
    const char* what;
    void (*change)(Usage&);
    bool valid;
  };
  const Case cases[] = {
      {"as read", [](Usage&) {}, true},
      {"overall not the highest window", [](Usage& u) { u.used_percent = 30; }, false},
      {"no windows, any percentage", [](Usage& u) { u.windows.clear(), u.used_percent = 0; }, true},
      {"no windows, over 100", [](Usage& u) { u.windows.clear(), u.used_percent = 100.5; }, false},
      {"seventeen windows",
       [](Usage& u) {
         u.windows.clear();
         for (int i = 0; i < 17; ++i) u.windows.push_back({"w" + std::to_string(i), 32, std::nullopt});
       },
       false},
      {"sixteen windows",
       [](Usage& u) {
         u.windows.clear();
         for (int i = 0; i < 16; ++i) u.windows.push_back({"w" + std::to_string(i), 32, std::nullopt});
       },
       true},
      {"repeated window name", [](Usage& u) { u.windows[1].name = "five_hour"; }, false},
      {"capital in window name", [](Usage& u) { u.windows[1].name = "Seven_day"; }, false},
      {"window resets before the reading", [](Usage& u) { u.windows[0].resets_at = 99; }, false},
      {"reading resets before itself", [](Usage& u) { u.resets_at = 99; }, false},
      {"reading at time zero", [](Usage& u) { u.observed_at = 0, u.windows[0].resets_at = 1; }, false},
      {"window not finite", [](Usage& u) { u.windows[1].used_percent = std::nan(""); }, false},
      {"unknown source", [](Usage& u) { u.source = "guess"; }, false},
      {"headers source", [](Usage& u) { u.source = "response_headers"; }, true},
  };
  for (const Case& c : cases) {
    Usage u = reading();
    c.change(u);
    EXPECT_EQ(is_valid_usage(u), c.valid) << c.what;
  }
}

TEST(AccountRules, ExternalIdentityAndEventPairs) {
  EXPECT_TRUE(is_valid_external_identity({}));
  EXPECT_TRUE(is_valid_external_identity({"acct:1@x", "org_1", "me@example.com"}));
  EXPECT_FALSE(is_valid_external_identity({std::nullopt, std::nullopt, ""}));
  EXPECT_FALSE(is_valid_external_identity({"a b", std::nullopt, std::nullopt}));
  EXPECT_FALSE(is_valid_external_identity({std::nullopt, std::nullopt, "me\u0085@x"}));
  EXPECT_FALSE(is_valid_external_identity({std::nullopt, std::string(257, 'a'), std::nullopt}));

  EXPECT_TRUE(is_allowed_event("login", "managed"));
  EXPECT_TRUE(is_allowed_event("proxy", "5xx"));
  EXPECT_TRUE(is_allowed_event("account_selected", "success"));
  EXPECT_FALSE(is_allowed_event("account_selected", "failed"));
  EXPECT_FALSE(is_allowed_event("machine", "success"));
  EXPECT_FALSE(is_allowed_event("unknown", "success"));
}

}  // namespace
}  // namespace lanternwick
