#include <gtest/gtest.h>

#include "core/credentials/digest_names.h"

namespace lanternwick {
namespace {

TEST(RouteDigestNames, FolderAndAutomaticPool) {
  EXPECT_EQ(folder_digest_name("/work/app", pool_digest_name("tok", "default", std::nullopt)),
            "1c0306709cf0bbef44675a370a3979d725d32e3e37cc088d76cc5f6700452610");
  EXPECT_EQ(auto_pool_digest_name("tok", {}), "f4564ee6395778d987de2fcc4c092790555dd1ab2e20697c764df854d817c795");
  EXPECT_EQ(auto_pool_digest_name("tok", {{"default", "s1"}}), "f4564ee6395778d987de2fcc4c092790555dd1ab2e20697c764df854d817c795") << "only the salt of _auto counts";
  EXPECT_EQ(auto_pool_digest_name("tok", {{"_auto", "s1"}}), pool_digest_name("tok", "_auto", std::string("s1")));
  EXPECT_NE(auto_pool_digest_name("other", {}), auto_pool_digest_name("tok", {}));
}

}  // namespace
}  // namespace lanternwick
