#include "proxy/proxy_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProxyRecord, WritesCompactPrivateRecordAndReadsItBack) {
  testing::TempDir dir;
  const ProxyRecord record{43127, std::string(64, 'a')};
  ASSERT_TRUE(write_proxy_record(dir.path(), record).ok());
  const auto path = dir.path() / "proxy.json";
  EXPECT_EQ(read_all(path), R"({"protocol":1,"port":43127,"token":")" + std::string(64, 'a') + "\"}");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_proxy_record(dir.path()), record);
}

TEST(ProxyRecord, ReadsNothingFromAMissingExposedOrMalformedFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "proxy.json";
  EXPECT_EQ(read_proxy_record(dir.path()), std::nullopt);  // missing

  const std::string token(64, 'a');
  auto record_text = [](const std::string& fields) { return "{" + fields + "}"; };
  for (const std::string& text : {
           record_text(R"("protocol":2,"port":1,"token":")" + token + "\""),
           record_text(R"("protocol":1,"port":65536,"token":")" + token + "\""),
           record_text(R"("protocol":1,"port":-1,"token":")" + token + "\""),
           record_text(R"("protocol":1,"port":0,"token":")" + token + "\""),
           record_text(R"("protocol":1,"port":1,"token":5)"),
           record_text(R"("protocol":1,"port":1,"token":")" + std::string(63, 'a') + "\""),
           record_text(R"("protocol":1,"port":1,"token":")" + std::string(65, 'a') + "\""),
           record_text(R"("protocol":1,"port":1,"token":")" + std::string(63, 'a') + "g\""),
           record_text(R"("protocol":1,"token":")" + token + "\""),
           record_text(R"("protocol":1,"port":1,"token":")" + token + R"(","pid":7)"),
           record_text(R"("protocol":1,"port":1,"port":1,"token":")" + token + "\""),
           std::string(R"([1,2])"),
           std::string("{\"protocol\":1,\"port\":1,\"token\":\"") + std::string(5000, 'a') + "\"}",
       }) {
    ASSERT_TRUE(write_proxy_record(dir.path(), {1, token}).ok());
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(read_proxy_record(dir.path()), std::nullopt) << text;
  }

  const std::string upper(64, 'F');
  std::ofstream(path, std::ios::trunc) << "[1,65535,\"" << upper << "\"]";
  EXPECT_EQ(read_proxy_record(dir.path()), (ProxyRecord{65535, upper}));
  std::ofstream(path, std::ios::trunc) << record_text(R"("token":")" + token + R"(","port":1,"protocol":1)");
  EXPECT_EQ(read_proxy_record(dir.path()), (ProxyRecord{1, token}));
  chmod(path.c_str(), 0640);  // the group could have read the token: spent
  EXPECT_EQ(read_proxy_record(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace lanternwick
