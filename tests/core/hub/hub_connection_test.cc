// The connection record of the online account service: its strict reader, its writer, the status
// answer, the released list and the synchronous half of a disconnect.
#include "core/hub/hub_connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json_writer.h"
#include "core/accounts/account_credentials.h"
#include "core/organizations/organization_changes.h"
#include "tests/support/store_fixture.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;
constexpr char kBase[] = "http://127.0.0.1:9";

class HubConnectionTest : public testing::StoreTest {
 protected:
  fs::path file() const { return dir_.path() / "kestrelmoor.json"; }
  void put(const std::string& text) {
    std::ofstream(file(), std::ios::binary) << text;
    fs::permissions(file(), fs::perms(0600));
  }
  std::string read(const Result<std::optional<HubLink>>& r) { return r.ok() ? "read" : r.message(); }
};

TEST_F(HubConnectionTest, WithoutARecordTheStatusNamesOnlyTheBase) {
  auto status = hub_connection_status(dir_.path(), kBase);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::write_value(*status), R"({"base":"http://127.0.0.1:9","connected":false})");
}

TEST_F(HubConnectionTest, AFreshRecordIsWrittenPrivatelyAndReadsBack) {
  HubLink link{"00000000-0000-4000-8000-000000000001", kBase, 100};
  ASSERT_TRUE(write_hub_connection(dir_.path(), link).ok());
  EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms(0600));
  EXPECT_EQ(testing::TempDir::read(file()),
            R"({"item":"00000000-0000-4000-8000-000000000001","base":"http://127.0.0.1:9","connected_at":100,)"
            R"("read_at":null,"checked_at":null,"state":"ok","organizations":0})");
  auto status = hub_connection_status(dir_.path(), "unused");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::write_value(*status),
            R"({"applied":null,"base":"http://127.0.0.1:9","checked_at":null,"connected":true,"connected_at":100,)"
            R"("organizations":0,"read_at":null,"released":[],"state":"ok"})");

  link.state = HubState::unreachable;
  link.checked_at = 7;
  link.released = {{"o2", 5}, {"o1", 6}};
  ASSERT_TRUE(write_hub_connection(dir_.path(), link).ok());
  auto again = read_hub_connection(dir_.path());
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(**again, link);
}

TEST_F(HubConnectionTest, TheReaderIsStrict) {
  const std::string head = R"({"item":"i","base":"b","connected_at":1,)";
  const std::pair<std::string, std::string> cases[] = {
      {head + R"("state":"ok"})", "read"},
      {head + R"("state":"ok","read_at":null,"checked_at":3,"organizations":2,"released":[]})", "read"},
      {head + R"("state":"ok","extra":1})", hub_message::kUnreadable},
      {head + R"("state":"later"})", hub_message::kUnreadable},
      {head + R"("state":"ok","base":"c"})", hub_message::kUnreadable},
      {head + R"("state":"ok","organizations":-1})", hub_message::kUnreadable},
      {head + R"("state":"ok","released":[{"organization":"o","at":1,"x":2}]})", hub_message::kUnreadable},
      {R"({"item":"i","base":"b","state":"ok"})", hub_message::kUnreadable},
      {head + R"("state":"ok"} {})", hub_message::kUnreadable},
  };
  for (const auto& [text, expected] : cases) {
    put(text);
    EXPECT_EQ(read(read_hub_connection(dir_.path())), expected) << text;
  }
}

TEST_F(HubConnectionTest, SizeLimitAndLinks) {
  std::string text = R"({"item":"i","base":"b","connected_at":1,"state":"ok"})";
  text += std::string(16384 - text.size(), ' ');
  put(text);
  EXPECT_EQ(read(read_hub_connection(dir_.path())), "read");
  put(text + " ");
  EXPECT_EQ(read(read_hub_connection(dir_.path())), hub_message::kUnreadable);

  fs::remove(file());
  std::ofstream(dir_.path() / "elsewhere") << R"({"item":"i","base":"b","connected_at":1,"state":"ok"})";
  fs::create_symlink(dir_.path() / "elsewhere", file());
  EXPECT_EQ(read(read_hub_connection(dir_.path())), hub_message::kUnreadable);
}

TEST(ReleasedOrganizations, AnEntryComesWhenTheLinkGoesAndLeavesWhenItIsLinkedAgain) {
  auto org = [](std::string id, bool linked) {
    Organization o;
    o.id = std::move(id);
    if (linked) o.kestrelmoor_id = "h-" + o.id;
    return o;
  };
  std::vector<ReleasedOrganization> released = {{"gone", 1}};
  EXPECT_EQ(record_released_organizations(released, {"a", "b"}, {org("a", true), org("b", false)}, 50), 1);
  EXPECT_EQ(released, (std::vector<ReleasedOrganization>{{"b", 50}}));
  EXPECT_EQ(record_released_organizations(released, {}, {org("a", true), org("b", false)}, 60), 0);
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(record_released_organizations(released, {}, {org("a", true), org("b", true)}, 70), 0);
  EXPECT_TRUE(released.empty());
}

TEST_F(HubConnectionTest, DisconnectDeletesTheItemClearsServiceIdsAndRemovesTheRecord) {
  open();
  const std::string item = write_service_credential(*store_, std::nullopt, "refresh-1").value();
  const std::string other = write_service_credential(*store_, std::nullopt, "other").value();
  ASSERT_TRUE(write_hub_connection(dir_.path(), HubLink{item, kBase, 1}).ok());
  Organization added = add_organization(*store_, "Acme", {}).value();
  ASSERT_TRUE(change([&](Snapshot& s) { s.organizations[0].kestrelmoor_id = "h1"; }).ok());

  auto first = disconnect_hub_connection(*store_, dir_.path(), kBase);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(json::write_value(*first), R"({"base":"http://127.0.0.1:9","connected":false,"disconnected":true})");
  EXPECT_FALSE(credential_exists(store_->credentials(), item).value());
  EXPECT_TRUE(credential_exists(store_->credentials(), other).value());
  EXPECT_FALSE(current().organizations[0].kestrelmoor_id.has_value());
  EXPECT_FALSE(fs::exists(file()));

  auto second = disconnect_hub_connection(*store_, dir_.path(), kBase);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(json::write_value(*second), R"({"base":"http://127.0.0.1:9","connected":false,"disconnected":false})");
}

TEST_F(HubConnectionTest, AnItemThatCannotBeDeletedStopsTheDisconnectBeforeAnythingElse) {
  open();
  const std::string item = write_service_credential(*store_, std::nullopt, "refresh-1").value();
  ASSERT_TRUE(write_hub_connection(dir_.path(), HubLink{item, kBase, 1}).ok());
  vault_->fail_deletes = true;
  auto refused = disconnect_hub_connection(*store_, dir_.path(), kBase);
  EXPECT_EQ(refused.message(), kCredentialStorageUnavailable);
  EXPECT_TRUE(fs::exists(file()));
}

}  // namespace
}  // namespace lanternwick
