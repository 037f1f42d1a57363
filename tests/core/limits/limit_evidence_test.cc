#include "core/limits/limit_evidence.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kEmptyFile[] = R"({"version":1,"limited":{},"sessions":{}})";

Limit limit_until(int64_t until, std::string source = "managed") {
  Limit l;
  l.event_id = "managed:a:" + std::to_string(until);
  l.source = std::move(source);
  l.observed_at = until - 100;
  l.until = until;
  return l;
}

// A file with one limit whose members are `members` (compact JSON without braces).
std::string file_with_limit(const std::string& members) {
  return R"({"version":1,"limited":{"a":{)" + members + R"(}},"sessions":{}})";
}

constexpr char kMinimalLimit[] =
    R"("event_id":"managed:a:1","source":"managed","observed_at":1,"kind":"unknown","until":2,"confidence":"attributed")";

TEST(LimitEvidenceFile, StrictReading) {
  EXPECT_EQ(std::string(kEmptyFile).size(), 40u);
  ASSERT_TRUE(parse_limit_evidence(kEmptyFile));
  EXPECT_TRUE(parse_limit_evidence(std::string(kEmptyFile) + " \n"));

  auto minimal = parse_limit_evidence(file_with_limit(kMinimalLimit));
  ASSERT_TRUE(minimal);
  const Limit& l = minimal->limited.at("a");
  EXPECT_FALSE(l.session || l.limit_type || l.resets_at || l.reason);
  EXPECT_FALSE(l.hidden);
  auto nulls = parse_limit_evidence(file_with_limit(std::string(kMinimalLimit) +
                                                    R"(,"session":null,"limit_type":null,"resets_at":null,"reason":null)"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->limited.at("a"), l);

  const std::string bad[] = {
      R"({"version":2,"limited":{},"sessions":{}})",
      R"({"version":1.0,"limited":{},"sessions":{}})",
      R"({"version":1,"limited":{},"sessions":{},"extra":1})",
      R"({"version":1,"limited":{}})",
      R"({"version":1,"version":1,"limited":{},"sessions":{}})",
      file_with_limit(std::string(kMinimalLimit) + R"(,"extra":1)"),
      file_with_limit(std::string(kMinimalLimit) + R"(,"hidden":null)"),
      file_with_limit(std::string(kMinimalLimit) + R"(,"until":3)"),
      file_with_limit(R"("event_id":"e","source":"managed","observed_at":1,"kind":"unknown","confidence":"attributed")"),
      file_with_limit(R"("event_id":"e","source":"managed","observed_at":1,"kind":"Quota","until":2,"confidence":"attributed")"),
      file_with_limit(R"("event_id":"e","source":"managed","observed_at":1.5,"kind":"quota","until":2,"confidence":"attributed")"),
      file_with_limit(R"("event_id":"e","source":"managed","observed_at":1,"kind":"quota","until":2,"confidence":"guessed")"),
      R"({"version":1,"limited":{},"sessions":{"s":{"accounts":["a",1],"seen":1}}})",
      std::string(kEmptyFile) + "x",
  };
  for (const std::string& text : bad) EXPECT_FALSE(parse_limit_evidence(text)) << text;
}

TEST(LimitEvidenceFile, LoadHonoursTheSizeLimit) {
  TempDir dir;
  const std::string body = file_with_limit(R"("event_id":"e","source":"managed","observed_at":1000,"kind":"unknown",)"
                                           R"("until":2000,"confidence":"attributed")");
  for (uint64_t size : {kLimitEvidenceReadLimit, kLimitEvidenceReadLimit + 1}) {
    dir.write(kLimitEvidenceFile, body + std::string(size - body.size(), ' '));
    fs::permissions(dir / kLimitEvidenceFile, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_limit_evidence(dir.path(), 1500).limited.size(), size == kLimitEvidenceReadLimit ? 1u : 0u) << size;
  }
}

TEST(LimitEvidenceFile, LoadKeepsOnlyPlausibleRecords) {
  constexpr int64_t now = 1'000'000;
  struct Case {
    const char* why;
    Limit limit;
    bool kept;
  };
  // Limits observed a little before now.
  auto ending = [](int64_t until) {
    Limit l = limit_until(until);
    l.observed_at = now - 100;
    return l;
  };
  auto with = [&](auto change) {
    Limit l = ending(1'000'100);
    change(l);
    return l;
  };
  const Case cases[] = {
      {"ended 300 s ago", ending(999'700), true},
      {"ended 301 s ago", ending(999'699), false},
      {"ends in seven days", ending(1'604'800), true},
      {"ends after seven days", ending(1'604'801), false},
      {"observed 60 s ahead", with([](Limit& l) { l.observed_at = 1'000'060; }), true},
      {"observed 61 s ahead", with([](Limit& l) { l.observed_at = 1'000'061; }), false},
      {"reset at until", with([](Limit& l) { l.resets_at = l.until; }), true},
      {"reset before until", with([](Limit& l) { l.resets_at = l.until - 1; }), false},
      {"limit type word", with([](Limit& l) { l.limit_type = "five_hour"; }), true},
      {"limit type capital", with([](Limit& l) { l.limit_type = "Five_hour"; }), false},
      {"limit type hyphen", with([](Limit& l) { l.limit_type = "five-hour"; }), false},
      {"limit type empty", with([](Limit& l) { l.limit_type = ""; }), false},
      {"limit type 33 bytes", with([](Limit& l) { l.limit_type = std::string(33, 'a'); }), false},
      {"reason capital", with([](Limit& l) { l.reason = "Off"; }), false},
      {"source codex", with([](Limit& l) { l.source = "codex"; }), false},
      {"event id 160 bytes", with([](Limit& l) { l.event_id = std::string(160, 'e'); }), true},
      {"event id 161 bytes", with([](Limit& l) { l.event_id = std::string(161, 'e'); }), false},
      {"session 65 bytes", with([](Limit& l) { l.session = std::string(65, 's'); }), false},
  };
  for (const Case& c : cases) {
    EvidenceMaps maps;
    maps.limited["a"] = c.limit;
    EXPECT_EQ(plausible_evidence(maps, now).limited.size(), c.kept ? 1u : 0u) << c.why;
  }

  EvidenceMaps bindings;
  for (int64_t seen : {913'600, 913'601, 1'000'060, 1'000'061}) bindings.sessions[std::to_string(seen)] = {{"a"}, seen};
  const auto kept = plausible_evidence(bindings, now).sessions;
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept.count("913601") && kept.count("1000060"));

  EvidenceMaps many;
  for (int i = 0; i < 300; ++i) many.limited["a" + std::to_string(i)] = ending(now + i);
  const auto cut = plausible_evidence(many, now).limited;
  ASSERT_EQ(cut.size(), 256u);
  for (const auto& [id, l] : cut) EXPECT_GE(l.until, now + 44) << id;
}

TEST(LimitEvidenceFile, SaveWritesTheCompactFormEveryTime) {
  TempDir dir;
  LimitEvidence evidence;
  save_limit_evidence(evidence);  // no path recorded yet
  EXPECT_FALSE(fs::exists(dir / kLimitEvidenceFile));

  install_limit_evidence(evidence, dir.path(), 1000);
  save_limit_evidence(evidence);
  EXPECT_EQ(TempDir::read(dir / kLimitEvidenceFile), kEmptyFile);

  ASSERT_TRUE(record_limit(evidence, "a", limit_until(2000)));
  evidence.sessions.with([](BindingMap& s) { s["s1"] = {{"a", "b"}, 990}; });
  save_limit_evidence(evidence);
  const std::string saved = TempDir::read(dir / kLimitEvidenceFile);
  EXPECT_EQ(saved,
            R"({"version":1,"limited":{"a":{"event_id":"managed:a:2000","source":"managed","session":null,)"
            R"("observed_at":1900,"kind":"unknown","limit_type":null,"resets_at":null,"until":2000,)"
            R"("confidence":"attributed","reason":null,"hidden":false}},"sessions":{"s1":{"accounts":["a","b"],"seen":990}}})");

  // Every save writes the memory back, also when nothing changed since the last one.
  fs::remove(dir / kLimitEvidenceFile);
  save_limit_evidence(evidence);
  EXPECT_EQ(TempDir::read(dir / kLimitEvidenceFile), saved);

  // A restart loads what was saved.
  dir.write(kLimitEvidenceFile, saved);
  fs::permissions(dir / kLimitEvidenceFile, fs::perms::owner_read | fs::perms::owner_write);
  LimitEvidence restarted;
  install_limit_evidence(restarted, dir.path(), 1950);
  EXPECT_EQ(restarted.limited.copy(), evidence.limited.copy());
  EXPECT_EQ(restarted.sessions.copy(), evidence.sessions.copy());
}

TEST(LimitEvidenceFile, SnapshotListsLimitsInForceByAccount) {
  LimitEvidence evidence;
  Limit b = limit_until(1000);
  b.session = "s";
  ASSERT_TRUE(record_limit(evidence, "b", b));
  ASSERT_TRUE(record_limit(evidence, "a", limit_until(1001)));
  ASSERT_TRUE(record_limit(evidence, "c", limit_until(999)));

  auto listed = snapshot_limit_evidence(evidence, 999);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(json::write_value(listed[0]),
            R"({"account_id":"a","until":1001,"source":"managed","kind":"unknown","limit_type":null,"resets_at":null,)"
            R"("confidence":"attributed","reason":null,"hidden":false,"scope":"unknown","observed_at":901,)"
            R"("event_id":"managed:a:1001"})");
  EXPECT_EQ(listed[1].find("account_id")->as_string(), "b");
  EXPECT_EQ(listed[1].find("session"), nullptr);
  EXPECT_EQ(snapshot_limit_evidence(evidence, 1000).size(), 1u) << "a limit ending now is not in force";
}

TEST(LimitRecording, KeepsTheLaterLimitAndAtMost256) {
  LimitEvidence evidence;
  ASSERT_TRUE(record_limit(evidence, "a", limit_until(100)));
  Limit same = limit_until(100);
  same.event_id = "other";
  EXPECT_FALSE(record_limit(evidence, "a", same));
  EXPECT_EQ(evidence.limited.copy().at("a").event_id, "managed:a:100");
  EXPECT_TRUE(record_limit(evidence, "a", limit_until(101)));

  for (int i = 1; i < 256; ++i) ASSERT_TRUE(record_limit(evidence, "k" + std::to_string(i), limit_until(1000 + i)));
  ASSERT_EQ(evidence.limited.copy().size(), 256u);
  EXPECT_TRUE(record_limit(evidence, "k1", limit_until(5000)));
  EXPECT_EQ(evidence.limited.copy().size(), 256u);
  EXPECT_TRUE(evidence.limited.copy().count("a")) << "a newer limit of a recorded account removes nothing";
  EXPECT_TRUE(record_limit(evidence, "new", limit_until(5000)));
  auto after = evidence.limited.copy();
  EXPECT_EQ(after.size(), 256u);
  EXPECT_FALSE(after.count("a")) << "the limit ending first makes room";
}

Account with_usage(std::vector<UsageWindow> windows, double overall, int64_t observed_at) {
  Account a;
  a.id = "a";
  a.usage = Usage{std::move(windows), overall, observed_at, std::nullopt, "provider"};
  return a;
}

TEST(LimitRecording, HoldTimesAndFreshUsage) {
  const std::vector<Account> room = {with_usage({{"five_hour", 50, {}}, {"seven_day", 10, {}}}, 50, 1000)};
  const std::vector<Account> stale = {with_usage({{"five_hour", 50, {}}}, 50, 2000 - 601)};
  const std::vector<Account> full = {with_usage({{"five_hour", 100, {}}}, 100, 1900)};

  LimitEvidence none;
  EXPECT_EQ(managed_limit_hold_seconds(none, stale, "a", 2000, 2000), 900);
  EXPECT_EQ(managed_limit_hold_seconds(none, full, "a", 1950, 1950), 900);
  EXPECT_EQ(managed_limit_hold_seconds(none, room, "a", 1000, 1000), 120);

  struct Case {
    LimitKind kind;
    int64_t lasted;  // the previous limit ran from 1000 to 1000 + lasted
    int64_t at;
    int64_t hold;
  } cases[] = {
      {LimitKind::unknown, 100, 1500, 900},  {LimitKind::unknown, 100, 2001, 120},
      {LimitKind::unknown, 100, 1050, 120},  {LimitKind::quota, 100, 1500, 120},
      {LimitKind::unknown, 121, 1500, 120},
  };
  for (const Case& c : cases) {
    LimitEvidence evidence;
    Limit previous = limit_until(1000 + c.lasted);
    previous.observed_at = 1000;
    previous.kind = c.kind;
    ASSERT_TRUE(record_limit(evidence, "a", previous));
    std::vector<Account> fresh = {with_usage({{"five_hour", 50, {}}}, 50, c.at)};
    EXPECT_EQ(managed_limit_hold_seconds(evidence, fresh, "a", c.at, c.at), c.hold) << c.at << " " << c.lasted;
  }

  const std::vector<Account> features = {with_usage({{"feature_x", 100, {}}}, 40, 1000)};
  EXPECT_TRUE(fresh_usage_has_room(features, "a", std::nullopt, 1000)) << "feature windows aside, the overall figure";
  EXPECT_TRUE(fresh_usage_has_room(full, "a", std::string("seven_day"), 1900)) << "a missing window has room";
  EXPECT_FALSE(fresh_usage_has_room(full, "a", std::string("five_hour"), 1900));
  EXPECT_FALSE(fresh_usage_has_room(full, "b", std::nullopt, 1900));

  Event switched{10, "rotation", std::nullopt, "switched"};
  EXPECT_FALSE(is_switch_or_activation_event({"a"}, switched));
  switched.account_id = "a";
  EXPECT_TRUE(is_switch_or_activation_event({"a"}, switched));
  EXPECT_TRUE(is_switch_or_activation_event({"a"}, Event{10, "activation", "a", "completed"}));
  EXPECT_FALSE(is_switch_or_activation_event({"b"}, switched));
}

}  // namespace
}  // namespace lanternwick
