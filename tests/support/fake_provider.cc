#include "tests/support/fake_provider.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <map>

#include "async/http/http_server.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lanternwick::testing {

namespace asio = boost::asio;

FakeAnswer FakeAnswer::json(int status, std::string body) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers.add("content-type", "application/json");
  answer.frames.push_back({std::move(body), {}});
  answer.content_length = true;
  return answer;
}

FakeAnswer FakeAnswer::events(const std::vector<std::string>& events, std::chrono::milliseconds gap) {
  FakeAnswer answer;
  answer.headers.add("content-type", "text/event-stream");
  for (size_t i = 0; i < events.size(); ++i) {
    answer.frames.push_back({"data: " + events[i] + "\n\n", i == 0 ? std::chrono::milliseconds(0) : gap});
  }
  return answer;
}

struct FakeProvider::State {
  mutable Mutex mutex;
  std::deque<FakeAnswer> queue GUARDED_BY(mutex);
  FakeAnswer fallback GUARDED_BY(mutex);
  struct Route {
    std::deque<FakeAnswer> queue;
    std::optional<FakeAnswer> fallback;
  };
  std::map<std::pair<std::string, std::string>, Route> routes GUARDED_BY(mutex);
  std::vector<ReceivedRequest> received GUARDED_BY(mutex);
  std::atomic<size_t> connections{0};
  std::unique_ptr<HttpServer> server;

  FakeAnswer next_answer(ReceivedRequest request) {
    MutexLock lock(mutex);
    const std::string path = request.target.substr(0, request.target.find('?'));
    auto route = routes.find({request.method, path});
    received.push_back(std::move(request));
    if (route != routes.end()) {
      if (!route->second.queue.empty()) {
        FakeAnswer answer = std::move(route->second.queue.front());
        route->second.queue.pop_front();
        return answer;
      }
      if (route->second.fallback) return *route->second.fallback;
    }
    if (queue.empty()) return fallback;
    FakeAnswer answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }
};

namespace {

class ScriptedBody : public BodySource {
 public:
  explicit ScriptedBody(FakeAnswer answer) : answer_(std::move(answer)) {}
  Task<Result<BodyFrame>> next() override {
    while (index_ < answer_.frames.size()) {  // a frame without data is a pause alone
      FakeFrame& frame = answer_.frames[index_++];
      if (frame.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, frame.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (!frame.data.empty()) co_return held_.lend(std::move(frame.data));
    }
    if (answer_.generate) {
      if (std::optional<std::string> made = answer_.generate(); made && !made->empty()) {
        co_return held_.lend(std::move(*made));
      }
    }
    co_return BodyFrame();
  }

 private:
  FakeAnswer answer_;
  HeldFrame held_;
  size_t index_ = 0;
};

}  // namespace

FakeProvider::FakeProvider(AsyncRuntime& runtime) : runtime_(runtime), state_(std::make_shared<State>()) {
  state_->fallback.status = 404;
  HttpRouter router;
  std::weak_ptr<State> weak = state_;
  auto handle = [weak](HttpRequest& request) -> Task<HttpResponse> {
    auto state = weak.lock();
    if (!state) co_return HttpResponse::empty(503);
    auto read = co_await request.read_body(size_t{64} << 20, std::chrono::seconds(30));
    if (read.outcome != BodyOutcome::complete) co_return HttpResponse::empty(400);
    FakeAnswer answer =
        state->next_answer({request.method, request.target, request.headers, std::move(read.body)});
    if (answer.head_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, answer.head_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (answer.held_until.valid()) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (answer.held_until.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    HttpResponse response;
    response.status = answer.status;
    response.headers = answer.headers;
    if (answer.content_length && !answer.generate) {
      for (auto& frame : answer.frames) response.body += frame.data;
    } else {
      response.stream = std::make_shared<ScriptedBody>(std::move(answer));
    }
    co_return response;
  };
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}) {
    router.add(method, "/{*path}", handle);
  }
  HttpServerOptions options;
  options.admit = [weak](const ConnectionInfo&) -> Task<bool> {
    if (auto state = weak.lock()) state->connections++;
    co_return true;
  };
  state_->server = HttpServer::bind(runtime.executor(), "127.0.0.1", 0, std::move(router), options);
  if (state_->server) state_->server->start();
}

FakeProvider::~FakeProvider() {
  if (state_->server) runtime_.block_on(state_->server->stop(std::chrono::seconds(5)));
}

uint16_t FakeProvider::port() const { return state_->server ? state_->server->port() : 0; }
std::string FakeProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeProvider::enqueue(FakeAnswer answer) {
  MutexLock lock(state_->mutex);
  state_->queue.push_back(std::move(answer));
}

void FakeProvider::enqueue(const std::string& method, const std::string& path, FakeAnswer answer) {
  MutexLock lock(state_->mutex);
  state_->routes[{method, path}].queue.push_back(std::move(answer));
}

void FakeProvider::set_fallback(const std::string& method, const std::string& path, FakeAnswer answer) {
  MutexLock lock(state_->mutex);
  state_->routes[{method, path}].fallback = std::move(answer);
}

void FakeProvider::set_fallback(FakeAnswer answer) {
  MutexLock lock(state_->mutex);
  state_->fallback = std::move(answer);
}

std::vector<ReceivedRequest> FakeProvider::requests() const {
  MutexLock lock(state_->mutex);
  return state_->received;
}

size_t FakeProvider::connections_accepted() const { return state_->connections; }

}  // namespace lanternwick::testing
