// The packaged page: the generated table of the fixture page and how the window's requests for it
// are answered.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app/assets/asset_table.h"
#include "app/assets/page_serving.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

std::string hash_of(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[45];
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

const std::filesystem::path kFolder = testing::kFixturePageDir;

TEST(PackagedPage, EveryFileOfTheFolderIsKeptWholeUnderItsSlashKey) {
  const AssetTable& table = packaged_page();
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kFolder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + std::filesystem::relative(entry.path(), kFolder).generic_string();
    auto plain = table.get(key);
    ASSERT_TRUE(plain) << key;
    EXPECT_EQ(*plain, testing::TempDir::read(entry.path())) << key;
    EXPECT_LT(table.find(key)->compressed.size(), plain->size() + 16) << key;
  }
  EXPECT_EQ(table.entries.size(), files);
  for (const char* absent : {"index.html", "/assets/", "/favicon.ico", "/INDEX.HTML", "/index.html/"}) {
    EXPECT_FALSE(table.get(absent)) << absent;
  }
}

TEST(PackagedPage, ScriptHashesAreThoseOfEveryModuleAndEachPagesInlineScripts) {
  const AssetTable& table = packaged_page();
  std::vector<std::string> modules;
  for (const char* module : {"/assets/later.js", "/assets/main.js", "/assets/shared.js"}) {
    modules.push_back(hash_of(*table.get(module)));
  }
  auto index = table.hashes_for("/index.html");
  EXPECT_EQ(std::vector<std::string>(index.begin(), index.end()), modules);
  auto inline_page = table.hashes_for("/inline.html");
  modules.push_back(hash_of("window.inlineRan = true;"));
  EXPECT_EQ(std::vector<std::string>(inline_page.begin(), inline_page.end()), modules);
  for (const std::string& hash : modules) EXPECT_EQ(hash.size(), 53u);
}

std::string header(const PageResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "";
}

TEST(PageServing, ServesOnlyExactKeysOfTheAppOriginUnderThePolicy) {
  const AssetTable& table = packaged_page();
  struct Case {
    const char* uri;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"lanternwick://app/index.html", 200, "text/html; charset=utf-8"},
      {"lanternwick://app/assets/main.js?v=1#top", 200, "text/javascript; charset=utf-8"},
      {"lanternwick://app/assets/page.css", 200, "text/css; charset=utf-8"},
      {"lanternwick://app/assets/mark.svg", 200, "image/svg+xml"},
      {"lanternwick://app/", 404, "text/plain; charset=utf-8"},
      {"lanternwick://app/favicon.ico", 404, "text/plain; charset=utf-8"},
      {"lanternwick://app/assets/../index.html", 404, "text/plain; charset=utf-8"},
      {"lanternwick://app/%69ndex.html", 404, "text/plain; charset=utf-8"},
      {"lanternwick://other/index.html", 404, "text/plain; charset=utf-8"},
      {"http://127.0.0.1:1420/index.html", 404, "text/plain; charset=utf-8"},
      {"file:///etc/passwd", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    PageResponse response = serve_page_request(table, c.uri);
    EXPECT_EQ(response.status, c.status) << c.uri;
    EXPECT_EQ(response.content_type, c.type) << c.uri;
    const std::string policy = header(response, "Content-Security-Policy");
    EXPECT_NE(policy.find("; connect-src 'none'; object-src 'none'; frame-src 'none'"), std::string::npos) << policy;
  }
  EXPECT_EQ(serve_page_request(table, "lanternwick://app/index.html").body, *table.get("/index.html"));
}

TEST(PageServing, ThePolicyAllowsThePackagedOriginAndTheHashedScriptsOnly) {
  EXPECT_EQ(content_security_policy({"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "script-src 'self' 'sha256-a' 'sha256-b'; connect-src 'none'; object-src 'none'; frame-src 'none'");
}

}  // namespace
}  // namespace lanternwick
