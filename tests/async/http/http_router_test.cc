#include <gtest/gtest.h>

#include "async/http/http_server.h"

namespace lanternwick {
namespace {

HttpHandler answering(int status) {
  return [status](HttpRequest&) -> Task<HttpResponse> { co_return HttpResponse::empty(status); };
}

// The captures as "name=value;" in the order the list keeps them.
std::string shown(const RouteParams& params) {
  std::string text;
  for (const auto& [name, value] : params) text += name + "=" + value + ";";
  return text;
}

TEST(HttpRouter, FillsCapturesInNameOrderAndRefusesBySegmentOrder) {
  HttpRouter router;
  router.add("POST", "/{provider}/{pool}/account/{account}/v1/{*operation}", answering(200));
  router.add("POST", "/{zone}/{area}/v1/{*operation}", answering(200));
  router.add("GET", "/{b}/x/{a}/{b}", answering(200));
  struct Case {
    std::string method, path;
    int refusal;
    std::string captures;
  };
  const std::vector<Case> cases = {
      {"POST", "/claude/g/account/a1/v1/messages/count_tokens", 0,
       "account=a1;operation=messages/count_tokens;pool=g;provider=claude;"},
      {"POST", "/claude/g/v1/messages", 0, "area=g;operation=messages;zone=claude;"},
      // A name that comes twice holds the later segment.
      {"GET", "/one/x/two/three", 0, "a=two;b=three;"},
      {"GET", "/claude/g/v1/messages", 405, ""},
      // An undecodable segment before an empty one is a bad request; an empty one before it
      // rules the route out.
      {"POST", "/%ff//v1/messages", 400, ""},
      {"POST", "//%ff/v1/messages", 404, ""},
      {"POST", "/claude/g/v1/", 404, ""},
      // A capture is UTF-8 text whether its bytes come percent-encoded or as they are.
      {"POST", "/caf%C3%A9/g/v1/messages", 0, "area=g;operation=messages;zone=caf\xc3\xa9;"},
      {"POST", "/caf\xc3\xa9/g/v1/messages", 0, "area=g;operation=messages;zone=caf\xc3\xa9;"},
      {"POST", "/claude/g/v1/a\xff", 400, ""},
      {"POST", "/claude/\xc3/v1/messages", 400, ""},
  };
  RouteParams params{{"stale", "value"}};
  for (const Case& c : cases) {
    const HttpRouter::Match match = router.match(c.method, c.path, params);
    EXPECT_EQ(match.refusal, c.refusal) << c.path;
    EXPECT_EQ(match.handler != nullptr, c.refusal == 0) << c.path;
    EXPECT_EQ(shown(params), c.captures) << c.path;
  }
}

}  // namespace
}  // namespace lanternwick
