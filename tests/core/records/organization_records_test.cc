#include "core/records/organization_records.h"

#include <gtest/gtest.h>

#include <string>

#include "core/records/record_reader.h"
#include "tests/support/record_test_support.h"

namespace lanternwick {
namespace {

using testing::read_text_with;
using testing::written_entry;

// Stands in for the legacy key in tests: the step works on whichever hash it is given.
constexpr const char* kLegacyKey = "hub_id";
const uint64_t kLegacyHash = records::fnv1a_64(kLegacyKey);

std::string organizations_text(const std::string& text, uint64_t legacy_hash = kLegacyHash) {
  auto tree = json::read_strict(text);
  if (!tree.ok()) return "not JSON";
  std::vector<Organization> orgs;
  for (const json::Value& item : tree->items()) {
    auto org = organization_from_value(item, legacy_hash);
    if (!org.ok()) return "error: " + org.message();
    orgs.push_back(*org);
  }
  return written_entry([&](json::Writer& w) { write_snapshot_organizations(w, orgs); });
}

TEST(OrganizationRecords, StoreFormMovesTheLegacyKeyAndTakesTheLaterValue) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {R"([{"id":"o","name":"N","created_at":3}])", R"({"organizations":[{"id":"o","name":"N","created_at":3}]})"},
      {R"([{"id":"o","name":"N","created_at":3,"hub_id":"h1"}])",
       R"({"organizations":[{"id":"o","name":"N","created_at":3,"kestrelmoor_id":"h1"}]})"},
      {R"([{"hub_id":"old","kestrelmoor_id":"new","id":"o","name":"N","created_at":3}])",
       R"({"organizations":[{"id":"o","name":"N","created_at":3,"kestrelmoor_id":"new"}]})"},
      {R"([{"id":"o","name":"first","name":"second","created_at":3}])",
       R"({"organizations":[{"id":"o","name":"second","created_at":3}]})"},
      {R"([["o","N",["a.com"],["claude:x"],-1,null]])",
       R"({"organizations":[{"id":"o","name":"N","domains":["a.com"],"provider_organizations":["claude:x"],)"
       R"("created_at":-1}]})"},
      {R"([{"id":"o","name":"N","created_at":3,"extra":1}])",
       "error: unknown field `extra`, expected one of `id`, `name`, `domains`, `provider_organizations`, "
       "`created_at`, `kestrelmoor_id`"},
      {R"([{"id":"o","name":"N","domains":null,"created_at":3}])",
       "error: invalid type: null, expected a sequence"},
      {R"([{"id":"o","name":"N","created_at":1.5}])", "error: invalid type: floating point `1.5`, expected i64"},
      {R"(["o"])", "error: invalid type: string \"o\", expected struct Organization"},
  };
  for (const Case& c : cases) EXPECT_EQ(organizations_text(c.text), c.written) << c.text;
  // Under the real hash, this stand-in key is just an unknown key.
  EXPECT_EQ(organizations_text(R"([{"id":"o","name":"N","created_at":3,"hub_id":"h"}])", kLegacyOrganizationKeyHash)
                .substr(0, 29),
            "error: unknown field `hub_id`");
}

TEST(OrganizationRecords, BackupFormIsStrict) {
  EXPECT_EQ(read_text_with(read_organization_records, R"([{"id":"o","name":"a","name":"b","created_at":3}])")
                .message(),
            "duplicate field `name`");
  EXPECT_TRUE(read_text_with(read_organization_records, R"([{"id":"o","name":"a","created_at":3}])").ok());
  EXPECT_FALSE(read_text_with(read_organizations, "null").ok());
}

TEST(OrganizationRecords, MachinesReadInBothFormsAndLeaveOutEmptyFields) {
  auto machines = read_text_with(
      read_machine_list, R"([["machine_a","u@a",null,[],5],{"pool":"machine_b","name":"b","identity":"i",)"
                         R"("aliases":["b1"],"created_at":-1}])");
  ASSERT_TRUE(machines.ok()) << machines.message();
  EXPECT_EQ(written_entry([&](json::Writer& w) { write_snapshot_machines(w, *machines); }),
            R"({"machines":[{"pool":"machine_a","name":"u@a","created_at":5},)"
            R"({"pool":"machine_b","name":"b","identity":"i","aliases":["b1"],"created_at":-1}]})");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"([["machine_a","u@a"]])", "invalid length 2, expected struct Machine with 5 elements"},
      {R"([{"pool":"p","name":"n","created_at":1,"label":"x"}])",
       "unknown field `label`, expected one of `pool`, `name`, `identity`, `aliases`, `created_at`"},
      {R"([{"pool":"p","name":"n","name":"n","created_at":1}])", "duplicate field `name`"},
      {R"([{"pool":"p","name":"n","aliases":null,"created_at":1}])", "invalid type: null, expected a sequence"},
      {R"([{"pool":"p","name":"n","created_at":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text_with(read_machine_list, c.text).message(), c.error) << c.text;
}

TEST(OrganizationRecords, SeatMapsKeepTheLaterEntryAndLeaveOutAbsentFields) {
  auto delegated = read_text_with(
      read_delegated_map,
      R"({"b":{"sender_key":"k","pool":"p","granted_at":1,"lease_until":2,"ended_at":3,"purged_at":4,"from":"x"},)"
      R"("a":{"sender_key":"old","pool":"p","granted_at":1,"lease_until":2},)"
      R"("a":{"sender_key":"k","from":null,"pool":"p","granted_at":1,"lease_until":2}})");
  ASSERT_TRUE(delegated.ok()) << delegated.message();
  EXPECT_EQ(written_entry([&](json::Writer& w) { write_snapshot_delegated(w, *delegated); }),
            R"({"delegated":{"a":{"sender_key":"k","pool":"p","granted_at":1,"lease_until":2},)"
            R"("b":{"sender_key":"k","from":"x","pool":"p","granted_at":1,"lease_until":2,"ended_at":3,"purged_at":4}}})");
  EXPECT_EQ(read_text_with(read_delegated_map, R"({"a":{"sender_key":"k","pool":"p","pool":"p","granted_at":1,)"
                                               R"("lease_until":2}})")
                .message(),
            "duplicate field `pool`");

  auto out = read_text_with(read_delegated_out_map,
                            R"({"a":{"remote_id":"r","lease_hours":4294967295,"sender_key":"k","sent":null},)"
                            R"("b":["r","1","k"]})");
  EXPECT_EQ(out.message(), "invalid type: string \"1\", expected u32");
  out = read_text_with(read_delegated_out_map,
                       R"({"b":["r",1,"k","0011"],"a":{"remote_id":"r","lease_hours":4294967295,"sender_key":"k"}})");
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(written_entry([&](json::Writer& w) { write_snapshot_delegated_out(w, *out); }),
            R"({"delegated_out":{"a":{"remote_id":"r","lease_hours":4294967295,"sender_key":"k"},)"
            R"("b":{"remote_id":"r","lease_hours":1,"sender_key":"k","sent":"0011"}}})");
  for (const char* hours : {"-1", "4294967296", "1.0"}) {
    EXPECT_FALSE(read_text_with(read_delegated_out_map, std::string(R"({"a":{"remote_id":"r","lease_hours":)") +
                                                            hours + R"(,"sender_key":"k"}})")
                     .ok())
        << hours;
  }
}

}  // namespace
}  // namespace lanternwick
