#include "base/unix_time.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(UnixTime, FormatsRfc3339Utc) {
  struct Case {
    int64_t secs;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'049'600, "2023-11-15T12:00:00Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62'167'219'200, "0000-01-01T00:00:00Z"},
      {-62'167'219'201, std::nullopt},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(format_unix_time(c.secs), c.text) << c.secs;
}

}  // namespace
}  // namespace lanternwick
