// A scriptable stand-in for a provider, sign-in or service endpoint, listening on 127.0.0.1 on a
// port of its own. Every path and method is answered from a script: queued answers in order,
// then a fallback. An answer has a status, header fields and a body sent in chosen frames with
// chosen delays (JSON, server-sent events, or bytes generated on the fly for large bodies).
// Every request is recorded with its raw fields and body for the test to inspect.
// Thread-safety: scripting and inspection may happen from the test thread while the runtime's
// workers serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/async_runtime.h"
#include "async/http/http_types.h"

namespace lanternwick::testing {

struct FakeFrame {
  std::string data;
  std::chrono::milliseconds delay{0};  // waited before this frame is sent
};

struct FakeAnswer {
  int status = 200;
  HttpHeaders headers;
  std::vector<FakeFrame> frames;  // sent with chunked framing unless `content_length` is set
  bool content_length = false;    // send the frames' total as content-length instead
  // Waited before the status line is sent (an endpoint that is slow to answer, or never does).
  std::chrono::milliseconds head_delay{0};
  // When valid, the status line also waits until it is ready: an answer held until the test says.
  std::shared_future<void> held_until;
  // When set, called for each further frame after `frames`; nothing ends the body.
  std::function<std::optional<std::string>()> generate;

  static FakeAnswer json(int status, std::string body);
  // "data: <event>\n\n" per event, `gap` apart, with content type text/event-stream.
  static FakeAnswer events(const std::vector<std::string>& events, std::chrono::milliseconds gap);
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;
};

class FakeProvider {
 public:
  explicit FakeProvider(AsyncRuntime& runtime);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  void enqueue(FakeAnswer answer);
  void set_fallback(FakeAnswer answer);  // 404 with an empty body until set
  // Scripts of one method and path (the target without its query): a request that matches one
  // takes its queued answers first, then its fallback, before the shared queue is asked.
  void enqueue(const std::string& method, const std::string& path, FakeAnswer answer);
  void set_fallback(const std::string& method, const std::string& path, FakeAnswer answer);

  std::vector<ReceivedRequest> requests() const;
  size_t connections_accepted() const;

  struct State;

 private:
  AsyncRuntime& runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace lanternwick::testing
