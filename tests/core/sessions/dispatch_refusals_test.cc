#include "core/sessions/dispatch_refusals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::TempDir;

TEST(DispatchRefusals, ReadsTheRecordAndAnythingElseIsTheEmptyOne) {
  TempDir dir;
  EXPECT_EQ(load_dispatch_refusals(dir.path()), DispatchRefusals{});
  DispatchRefusals record;
  record.refused = {-5, 100};
  record.newest_request = "r-1";
  record.waiting = 18446744073709551615u;
  record.waiting_since = 90;
  record.newest_group = "g_1";
  save_dispatch_refusals(dir.path(), record);
  EXPECT_EQ(TempDir::read(dir.path() / kDispatchRefusalsFile),
            R"({"refused":[-5,100],"newest_request":"r-1","freed_at":null,"waiting":18446744073709551615,)"
            R"("waiting_since":90,"newest_group":"g_1"})");
  EXPECT_EQ(load_dispatch_refusals(dir.path()), record);

  dir.write(kDispatchRefusalsFile, R"( {"waiting":2,"other":[1],"freed_at":null} )");
  DispatchRefusals sparse;
  sparse.waiting = 2;
  EXPECT_EQ(load_dispatch_refusals(dir.path()), sparse);

  for (const char* broken : {R"({"waiting":-1})", R"({"waiting":1.5})", R"({"refused":null})", R"({"refused":[1.5]})",
                             R"({"waiting":1,"waiting":2})", R"({"newest_group":3})", R"({} x)", "[]"}) {
    dir.write(kDispatchRefusalsFile, broken);
    EXPECT_EQ(load_dispatch_refusals(dir.path()), DispatchRefusals{}) << broken;
  }
  dir.write(kDispatchRefusalsFile, R"({"refused":[],"pad":")" + std::string(65536, 'x') + R"("})");
  EXPECT_EQ(load_dispatch_refusals(dir.path()), DispatchRefusals{});
}

}  // namespace
}  // namespace lanternwick
