// An answer as a handler of the HTTP server gives it: status, fields, and a body whole or streamed.
// Thread-safety: an answer belongs to the task that made it, then to the connection writing it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "async/http/http_types.h"

namespace lanternwick {

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body is streamed frame by frame (chunked) and `body` is ignored. A failing
  // source ends the connection without the last chunk, so the client sees a broken answer.
  std::shared_ptr<BodySource> stream;
  // With a stream: the head is held back and written with the first frame, for a body whose
  // first frame follows its head at once (a relayed answer), so a small answer leaves in one
  // write. Otherwise the head leaves on its own first.
  bool head_with_first_frame = false;
  // When set, nothing is written: the connection closes without an answer.
  bool close_without_answer = false;

  static HttpResponse empty(int status) {
    HttpResponse response;
    response.status = status;
    return response;
  }
  static HttpResponse none() {
    HttpResponse response;
    response.close_without_answer = true;
    return response;
  }
  static HttpResponse json(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.headers.add("content-type", "application/json");
    response.body = std::move(body);
    return response;
  }
};

}  // namespace lanternwick
