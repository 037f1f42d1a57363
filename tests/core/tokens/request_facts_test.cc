// The session id and working folder a request tells of itself.
#include "core/tokens/request_facts.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

TEST(RequestFacts, SessionIdFromHeaders) {
  using V = std::optional<std::string_view>;
  const std::string too_long(129, 'a');
  struct Case {
    V first, second;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {" abc-1 ", "other", "abc-1"},
      {"   ", "s_2.x", "s_2.x"},
      {std::nullopt, "s2", "s2"},
      {"a b", "s2", std::nullopt},  // present but invalid: the second is not tried
      {too_long, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_id_from_header_values(c.first, c.second), c.session);
  }
}

TEST(RequestFacts, WorkingFolderFromBody) {
  struct Case {
    std::string body;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"<cwd>/old</cwd> then <cwd>/a/b</cwd>", "/a/b"},
      {R"({"text":"<cwd>\/a\/b</cwd>"})", "/a/b"},
      {"intro working directory: /x/y\nmore", "/x/y"},
      {"Working directory: /first\" and working directory: /second\n", "/first"},
      {"a working directory: /second\nand Working directory: /first\n", "/second"},
      {"Working directory: relative/path\n", std::nullopt},
      {"Working directory: C:/Users\n", "C:/Users"},
      {std::string(1'048'576, ' ') + "Working directory: /late\n", std::nullopt},
      {"<cwd>/a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(working_folder_from_text(c.body), c.folder);
  }
}

}  // namespace
}  // namespace lanternwick
