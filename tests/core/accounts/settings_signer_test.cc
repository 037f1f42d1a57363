// The settings signing key is made once and then loaded; its private half stays in the
// credential storage; a link that no longer leads to its key is never silently replaced.
#include "core/accounts/settings_signer.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/ed25519.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

class SettingsSignerTest : public StoreTest {
 protected:
  void SetUp() override { open(); }
  Result<SettingsSigner> load() { return load_settings_signer(dir_.path(), *store_, 1'700'000'000); }
  std::string link() { return TempDir::read(dir_.path() / kSettingsSigningFile); }
};

TEST_F(SettingsSignerTest, MakesTheKeyOnceAndSignsWithIt) {
  auto first = load();
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->public_key.size(), 44u);
  const std::string written = link();
  EXPECT_EQ(written.find(base64_encode(first->seed)), std::string::npos) << "no private half in the data folder";
  EXPECT_NE(written.find(R"("public_key":")" + first->public_key + R"(","created_at":1700000000})"),
            std::string::npos)
      << written;

  auto again = load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key, first->public_key);
  EXPECT_EQ(link(), written);

  auto signature = sign_settings_bytes(dir_.path(), *store_, "bundle", 1'700'000'000);
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(signature->key, first->public_key);
  EXPECT_TRUE(ed25519_verify(*base64_decode_strict(signature->key), "bundle", *base64_decode_strict(signature->sig)));
}

TEST_F(SettingsSignerTest, BrokenLinkIsNeverReplaced) {
  ASSERT_TRUE(load().ok());
  const std::string written = link();
  const struct {
    const char* name;
    std::string text;
  } broken[] = {
      {"another public key", std::string(written).replace(written.find("public_key") + 13, 4, "AAAA")},
      {"an unknown member", written.substr(0, written.size() - 1) + R"(,"x":1})"},
      {"not json", "{"},
      {"another item", R"({"item":"00000000-0000-4000-8000-000000000009","public_key":"x","created_at":1})"},
  };
  for (const auto& c : broken) {
    dir_.write(kSettingsSigningFile, c.text);
    auto loaded = load();
    EXPECT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(link(), c.text) << c.name;
  }
  // The storage refusing the new key's write leaves no link behind.
  std::filesystem::remove(dir_.path() / kSettingsSigningFile);
  vault_->fail_writes = true;
  EXPECT_FALSE(load().ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kSettingsSigningFile));
}

}  // namespace
}  // namespace lanternwick::testing
