#include "async/http/request_helpers.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(RequestHelpers, HeaderTextAcceptsVisibleAsciiAndTabOnly) {
  EXPECT_EQ(header_text("a\tb ~"), "a\tb ~");
  EXPECT_FALSE(header_text(std::string_view("a\x7f", 2)));
  EXPECT_FALSE(header_text("caf\xc3\xa9"));
  EXPECT_FALSE(header_text(std::string_view("a\nb")));
  EXPECT_FALSE(header_text(std::nullopt));
}

TEST(RequestHelpers, BearerTokenNeedsTheExactPrefix) {
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("Bearer "), "");
  EXPECT_FALSE(bearer_token("Bearer"));
  EXPECT_FALSE(bearer_token("bearer abc"));
  EXPECT_FALSE(bearer_token(std::nullopt));
}

TEST(RequestHelpers, DifferentTextSkipsEmptyAndEqualValues) {
  EXPECT_EQ(different_text("b", "a"), "b");
  EXPECT_FALSE(different_text("a", "a"));
  EXPECT_FALSE(different_text("", "a"));
  EXPECT_FALSE(different_text(std::nullopt, "a"));
}

TEST(RequestHelpers, SecretEqualityNeedsSameLengthAndEveryByte) {
  const std::string expected = "Bearer " + std::string(64, 'a');
  EXPECT_TRUE(secret_equals(expected, expected));
  std::string last_differs = expected;
  last_differs.back() = 'b';
  EXPECT_FALSE(secret_equals(last_differs, expected));
  EXPECT_FALSE(secret_equals(expected.substr(1), expected));
  EXPECT_FALSE(secret_equals(std::nullopt, expected));
}

TEST(RequestHelpers, GroupTablesGiveCopiesOrNothing) {
  RwLocked<GroupSalts> salts;
  salts.write([](GroupSalts& map) { map["a"] = "salt-a"; });
  EXPECT_EQ(group_salt(salts, "a"), "salt-a");
  EXPECT_FALSE(group_salt(salts, "b"));
  RwLocked<GroupCapabilityPairs> pairs;
  pairs.write([](GroupCapabilityPairs& map) { map["a"] = {{"cap", "launch"}}; });
  EXPECT_EQ(group_capability_pairs(pairs, "a")->at(0).second, "launch");
  // The read lock was released: a writer gets in.
  salts.write([](GroupSalts& map) { map.clear(); });
}

class RequestFolder : public ::testing::Test {
 protected:
  RequestFolder() {
    bindings_.write([](FolderBindings& b) {
      b.folders = {"/w", "/w/app", "/v"};
      b.token_folders = {{"cap-1", "/bound/by/capability"}, {"tok-1", "/bound/by/bearer"}};
      b.folder_groups = {{"/w/app", {"a", "b"}}, {"/v", {}}};
    });
  }
  RwLocked<FolderBindings> bindings_;
};

TEST_F(RequestFolder, PrefersCapabilityThenBearerThenClosestFolder) {
  EXPECT_EQ(request_folder(bindings_, "cap-1", "tok-1", "/w"), "/bound/by/capability");
  EXPECT_EQ(request_folder(bindings_, "unbound", "tok-1", "/w"), "/bound/by/bearer");
  EXPECT_EQ(request_folder(bindings_, std::nullopt, std::nullopt, "/w/app/src"), "/w/app");
  EXPECT_EQ(request_folder(bindings_, std::nullopt, std::nullopt, "/w/apple"), "/w");
  EXPECT_EQ(request_folder(bindings_, std::nullopt, std::nullopt, "/x"), "/x");
  EXPECT_FALSE(request_folder(bindings_, std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(RequestFolder, MismatchWhenTheFoldersGroupsLackTheRouteGroup) {
  EXPECT_TRUE(folder_group_mismatch(bindings_, "/w/app/src", "c"));
  EXPECT_FALSE(folder_group_mismatch(bindings_, "/w/app/src", "b"));
  EXPECT_TRUE(folder_group_mismatch(bindings_, "/v", "a"));      // empty set
  EXPECT_FALSE(folder_group_mismatch(bindings_, "/w/x", "c"));   // folder without an entry
  EXPECT_FALSE(folder_group_mismatch(bindings_, "/x", "c"));     // no known folder
  EXPECT_FALSE(folder_group_mismatch(bindings_, std::nullopt, "c"));
}

TEST(RequestHelpers, DesktopCeoDirectory) {
  EXPECT_TRUE(is_desktop_ceo_directory("/Users/me/@orvane/desktop/ceo"));
  EXPECT_TRUE(is_desktop_ceo_directory("/Users/me/@orvane/desktop/ceo//"));
  EXPECT_TRUE(is_desktop_ceo_directory("/Users/me/@orvane/desktop/ceo/task"));
  EXPECT_FALSE(is_desktop_ceo_directory("/Users/me/@orvane/desktop/ceo-2"));
  EXPECT_FALSE(is_desktop_ceo_directory("@orvane/desktop/ceo"));
  EXPECT_FALSE(is_desktop_ceo_directory(std::nullopt));
}

}  // namespace
}  // namespace lanternwick
