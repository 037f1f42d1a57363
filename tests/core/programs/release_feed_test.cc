#include "core/programs/release_feed.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(ReleaseFeed, VersionOrder) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"0.7.173", "0.7.174", true},
      {"0.7.174", "0.7.173", false},
      {"0.7.173", "0.7.173", false},
      {"0.7.173", "0.7.174-beta.1", true},
      {"0.7.173", "0.7.173-beta.1", false},  // a pre-release is lower than its release
      {"0.7.173-beta.1", "0.7.173", true},
      {"0.7.173-beta.2", "0.7.173-beta.10", true},  // numbers by value
      {"0.7.173-beta.9", "0.7.173-beta", false},
      {"0.7.173-1", "0.7.173-alpha", true},  // numbers before words
      {"0.9.0", "0.10.0", true},
      {"vv0.7.173", "v0.7.174", true},
      {"0.7.173", "0.7.173+build.1", true},  // build metadata counts
      {"0.7.173+build.2", "0.7.173+build.1", false},
      {"0.7.173", "0.7", false},
      {"0.7.173", "0.07.174", false},
      {"0.7.173", "18446744073709551615.0.0", true},  // numbers up to 64 bits
      {"0.7.173", "18446744073709551616.0.0", false},
      {"junk", "0.7.174", false},
      {"0.7.173", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_is_newer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
  }
}

TEST(ReleaseFeed, PointerVersionTakesOnlyPlainSemanticVersions) {
  EXPECT_EQ(pointer_version(R"({"version":"0.8.0"})"), "0.8.0");
  EXPECT_EQ(pointer_version(R"({"version":"0.8.0-rc.1","other":1})"), "0.8.0-rc.1");
  for (const char* body : {R"({"version":"v0.8.0"})", R"({"version":"0.8.0+build.1"})", R"({"version":"0.8"})",
                           R"({"version":8})", R"(["0.8.0"])", "{}", "not json"}) {
    EXPECT_EQ(pointer_version(body), std::nullopt) << body;
  }
}

TEST(ReleaseFeed, ManifestReadsThePlatformsDownload) {
  auto manifest = read_release_manifest(R"({"version":"v0.7.174","urgent":true,"needs_migration":"Run it once.",
      "platforms":{"linux-x64":{"url":"http://127.0.0.1:1/a.tar.gz","signature":"c2ln"},"other":{}}})");
  ASSERT_TRUE(manifest.ok()) << manifest.message();
  EXPECT_EQ(manifest->version, "0.7.174");
  EXPECT_TRUE(manifest->urgent);
  EXPECT_TRUE(manifest->needs_migration);
  EXPECT_EQ(manifest->url, "http://127.0.0.1:1/a.tar.gz");
  EXPECT_EQ(manifest->signature, "c2ln");

  auto plain = read_release_manifest(
      R"({"version":"0.7.174","needs_migration":"  ","platforms":{"linux-x64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->urgent);
  EXPECT_FALSE(plain->needs_migration);

  // "urgent" and "needs_migration" are each true, or a reason written as a text that is not blank.
  struct Flag {
    const char* value;
    bool yes;
  };
  for (const Flag& f : {Flag{"true", true}, Flag{R"("security fix")", true}, Flag{"false", false},
                        Flag{R"(" ")", false}, Flag{"1", false}, Flag{"null", false}, Flag{"{}", false}}) {
    for (const char* key : {"urgent", "needs_migration"}) {
      auto read = read_release_manifest(std::string(R"({"version":"0.7.174",")") + key + "\":" + f.value +
                                        R"(,"platforms":{"linux-x64":{"url":"u","signature":"s"}}})");
      ASSERT_TRUE(read.ok()) << key << " " << f.value;
      EXPECT_EQ(std::string(key) == "urgent" ? read->urgent : read->needs_migration, f.yes) << key << " " << f.value;
    }
  }

  for (const char* body : {
           "[]",
           R"({"platforms":{"linux-x64":{"url":"u","signature":"s"}}})",
           R"({"version":"0.7","platforms":{"linux-x64":{"url":"u","signature":"s"}}})",
           R"({"version":"0.7.174","platforms":{"darwin-arm64":{"url":"u","signature":"s"}}})",
           R"({"version":"0.7.174","platforms":{"linux-x64":{"url":"u"}}})",
           R"({"version":"0.7.174","platforms":{"linux-x64":{"url":1,"signature":"s"}}})",
       }) {
    auto refused = read_release_manifest(body);
    ASSERT_FALSE(refused.ok()) << body;
    EXPECT_EQ(refused.code(), "manifest_invalid");
  }
}

TEST(ReleaseFeed, PartialFileNameIsCleanedVersionAndAddressHash) {
  EXPECT_EQ(update_partial_file_name("1.2.3-rc.1+7", ""), "1.2.3_rc.1_7-cbf29ce484222325.part");
  EXPECT_EQ(update_partial_file_name("0.7.174", "a"), "0.7.174-af63dc4c8601ec8c.part");
  // One underscore for each character, a multi-byte one included.
  EXPECT_EQ(update_partial_file_name("1/\xc3\xa9", "a"), "1__-af63dc4c8601ec8c.part");
  EXPECT_EQ(update_partial_file_name("1\xe2\x82\xac\xf0\x9f\x99\x82.2", "a"), "1__.2-af63dc4c8601ec8c.part");
  EXPECT_NE(update_partial_file_name("0.7.174", "http://x/a"), update_partial_file_name("0.7.174", "http://x/b"));
}

TEST(ReleaseFeed, PackageAnswerByTheManifestsVersion) {
  const PackageRelease release{"https://releases.example/lanternwick/", "", "FPR"};
  struct Case {
    const char* manifest;
    const char* action;
    const char* latest;
  };
  const Case cases[] = {
      {R"({"version":"v0.8.0"})", "available", "0.8.0"},
      {R"({"version":"0.7.173"})", "up_to_date", "0.7.173"},
      {R"({"version":"0.7.174-beta.1"})", "available", "0.7.174-beta.1"},
      {R"({"version":"0.7.173-beta.1"})", "up_to_date", "0.7.173-beta.1"},
      {R"(["0.8.0"])", "failed", nullptr},
      {R"({"name":"0.8.0"})", "failed", nullptr},
      {R"({"version":"eight"})", "failed", nullptr},
      {"not json", "failed", nullptr},
  };
  for (const Case& c : cases) {
    const json::Value answer = deb_package_answer("0.7.173", c.manifest, "https://files.example/", release);
    EXPECT_EQ(answer.find("action")->as_string(), c.action) << c.manifest;
    EXPECT_EQ(answer.find("package")->as_string(), "deb") << c.manifest;
    if (c.latest) {
      EXPECT_EQ(answer.find("latest")->as_string(), c.latest) << c.manifest;
      EXPECT_EQ(answer.find("release")->as_string(), release.page) << c.manifest;
    } else {
      EXPECT_EQ(answer.find("error")->as_string(), kUpdateCheckFailed) << c.manifest;
    }
    EXPECT_EQ(answer.find("commands") != nullptr, std::string_view(c.action) == "available") << c.manifest;
  }

  // A blank "needs_migration" is left out; a sentence is copied as it is.
  EXPECT_EQ(deb_package_answer("0.7.173", R"({"version":"0.8.0","needs_migration":"  "})", "x/", release)
                .find("needs_migration"),
            nullptr);
  const json::Value migrating =
      deb_package_answer("0.7.173", R"({"version":"0.8.0","needs_migration":"Run the converter."})", "x/", release);
  EXPECT_EQ(migrating.find("needs_migration")->as_string(), "Run the converter.");
  const auto commands = deb_install_commands("0.8.0", "x/", release);
  ASSERT_EQ(commands.size(), 8u);
  std::string joined = commands[0];
  for (size_t i = 1; i < commands.size(); ++i) joined += " && \\\n" + commands[i];
  EXPECT_EQ(migrating.find("command")->as_string(), joined);
  EXPECT_EQ(commands[2], "curl -fLO x/v0.8.0/SHA256SUMS");
  EXPECT_EQ(commands[5],
            "gpgv --status-fd 1 --keyring ./release.gpg SHA256SUMS.asc SHA256SUMS | grep -Eq "
            "'^\\[GNUPG:\\] VALIDSIG .* FPR$'");
}

TEST(ReleaseFeed, ArmoredKeyBodyIsTheBase64BetweenHeadersAndChecksum) {
  EXPECT_EQ(armored_key_body("-----BEGIN PGP PUBLIC KEY BLOCK-----\nComment: x\n\n  AAAA \nBBBB\n=CCCC\n"
                             "-----END PGP PUBLIC KEY BLOCK-----\n"),
            "AAAABBBB");
  EXPECT_EQ(armored_key_body("-----BEGIN-----\n\nAAAA\n\nDDDD\n"), "AAAA");
  EXPECT_EQ(armored_key_body(""), "");
}

}  // namespace
}  // namespace lanternwick
