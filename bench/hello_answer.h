// The HTTP bench's answer: GET "/hello" with a 13-byte text. bench_http_server serves it to wrk;
// the control bench serves it beside the control channel as the peer of a kept-alive exchange.
#pragma once

#include "async/http/http_server.h"

namespace lanternwick::bench {

inline HttpRouter hello_router() {
  HttpRouter router;
  router.add("GET", "/hello", [](HttpRequest&) -> Task<HttpResponse> {
    HttpResponse response;
    response.headers.add("content-type", "text/plain");
    response.body = "hello, world\n";
    co_return response;
  });
  return router;
}

}  // namespace lanternwick::bench
