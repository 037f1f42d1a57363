// The control server and client against each other and against raw HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <future>
#include <poll.h>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/log/event_log.h"
#include "runtime/control/control_client.h"
#include "runtime/control/control_file.h"
#include "runtime/control/control_server.h"
#include "runtime/control/owner_version.h"
#include "runtime/control/refusal_log.h"
#include "runtime/operations/reply.h"
#include "tests/support/never_alive.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Bodies are {"operation": name}: "echo" answers the body, "fail" answers an error, "scope" is
// refused by the scope check, "wait" runs until the test opens `release`, "measured" reports lock
// waits, credential reads and steps into its measurements, a name starting with "read" is a read.
// Anything else is not an operation.
class ControlChannel : public ::testing::Test {
 protected:
  void TearDown() override {
    release_waiters();
    if (server_) stop_server();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void start(ControlServerOptions options) {
    ControlReader reader = [this](std::string_view body) -> std::optional<ControlRequest> {
      auto read = json::read_strict(body);
      if (!read.ok() || !read->is_object() || !read->find("operation") || !read->find("operation")->is_string()) {
        return std::nullopt;
      }
      std::string name = read->find("operation")->as_string();
      if (name != "echo" && name != "fail" && name != "scope" && name != "wait" && name != "read_wait" &&
          name != "measured") {
        return std::nullopt;
      }
      read_bodies_.fetch_add(1);
      ControlRequest request;
      request.name = name;
      request.is_read = name.rfind("read", 0) == 0;
      if (name == "scope") request.scope_refusal = "Not from here.";
      json::Value value = *read;
      request.run = [this, name, value](std::shared_ptr<RequestMeasurements> measured)
          -> asio::awaitable<Result<json::Value>> {
        if (name == "fail") co_return Error{"The owner refused it."};
        if (name == "measured") {
          measured->note_lock_wait(std::chrono::microseconds(2'500));
          measured->note_lock_wait(std::chrono::microseconds(700));
          measured->note_vault_read(std::chrono::microseconds(1'999));
          measured->add_step_ms("alpha_ms", 7);
          measured->add_step_ms("beta_ms", 3);
          measured->add_step_ms("alpha_ms", 1);
          // Steps add up to the largest value and stop there; the log writes it as the largest
          // signed value.
          measured->add_step_ms("huge_ms", UINT64_MAX - 1);
          measured->add_step_ms("huge_ms", 5);
        }
        if (name == "wait" || name == "read_wait") {
          running_.fetch_add(1);
          asio::steady_timer timer(co_await asio::this_coro::executor);
          while (!released_.load()) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
          }
        }
        co_return value;
      };
      return request;
    };
    auto server = start_control_server(io_.get_executor(), dir_.path().string(), reader, options);
    ASSERT_TRUE(server.ok()) << server.message();
    server_ = *server;
    auto descriptor = read_descriptor(testing::TempDir::read(dir_ / kControlFileName));
    ASSERT_TRUE(descriptor.ok());
    token_ = descriptor->token;
  }

  // Stops the server and expects it drained. The budget only ends a broken run: a stop that waits
  // for what it should answer at once is abandoned at it and fails here.
  void stop_server() {
    auto done = asio::co_spawn(io_, server_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                               asio::use_future);
    EXPECT_TRUE(done.get());
    server_.reset();
  }

  void release_waiters() { released_.store(true); }

  ControlOutcome send(std::string body, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                      ControlClientLimits limits = {}) {
    return asio::co_spawn(io_, send_to_owner(dir_.path().string(), std::move(body), deadline, limits),
                          asio::use_future)
        .get();
  }

  tcp::socket connect() {
    tcp::socket socket(raw_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_->port()));
    return socket;
  }

  // Sends `text` on a fresh connection and reads one answer.
  http::response<http::string_body> exchange(const std::string& text) {
    auto socket = connect();
    return exchange_on(socket, text);
  }

  std::string host() const { return server_->address(); }
  std::string host_line(const std::string& line) const {
    return "GET /v1/hello HTTP/1.1\r\n" + line + "\r\nx-lanternwick-challenge: " + std::string(64, 'a') + "\r\n\r\n";
  }
  // Sends `text` and reads one answer on a connection the caller keeps.
  http::response<http::string_body> exchange_on(tcp::socket& socket, const std::string& text) {
    asio::write(socket, asio::buffer(text));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(socket, buffer, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }
  // True when the server closes the connection within a few seconds (well inside its idle limit).
  static bool closed_by_server(tcp::socket& socket) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 5'000) != 1) return false;
    char byte;
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // Waits, with no time limit, until the server closes the connection; true when it did.
  static bool server_closes(tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  std::string control(const std::string& body, const std::string& extra = "") {
    return "POST /v1/control HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token_ +
           "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string hello(const std::string& challenge, const std::string& target = "/v1/hello",
                    const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nx-lanternwick-challenge: " + challenge +
           "\r\n" + extra + "\r\n";
  }

  testing::TempDir dir_;
  asio::io_context io_;
  asio::io_context raw_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_ = [this] {
    std::vector<std::thread> t;
    for (int i = 0; i < 2; ++i) t.emplace_back([this] { io_.run(); });
    return t;
  }();
  std::shared_ptr<ControlServer> server_;
  std::string token_;
  ManualClock clock_;
  std::atomic<bool> released_{false};
  std::atomic<int> running_{0};
  std::atomic<int> read_bodies_{0};  // bodies the reader took as operations
};

const std::string kChallenge(64, 'A');

TEST_F(ControlChannel, ClientRunsOperationInOwnerAndPassesErrorsWordForWord) {
  start({});
  auto answered = send(R"({"operation":"echo","n":7})");
  ASSERT_EQ(answered.kind, ControlOutcome::Kind::answered) << answered.failure;
  EXPECT_EQ(json::write_value(answered.value), R"({"operation":"echo","n":7})");

  auto failed = send(R"({"operation":"fail"})");
  EXPECT_EQ(failed.kind, ControlOutcome::Kind::failed);
  EXPECT_EQ(failed.failure, "The owner refused it.");

  EXPECT_EQ(send(R"({"operation":"scope"})").failure, "Not from here.");
  // An operation this owner cannot read: 400, told as a version verdict (same version here).
  EXPECT_EQ(send(R"({"operation":"unknown"})").failure, version_message::kNoVerdict);
  EXPECT_EQ(send(std::string(131'073, ' ')).failure, client_message::kRequestTooLarge);
}

TEST_F(ControlChannel, NoOwnerWithoutDescriptorOrListener) {
  start({});
  stop_server();
  // The descriptor stays (the service removes it), but nothing listens on its port any more: a
  // port held bound and never listening stands for it, as the freed one may be anyone's by now.
  auto descriptor = read_descriptor(testing::TempDir::read(dir_ / kControlFileName));
  ASSERT_TRUE(descriptor.ok());
  const testing::RefusingPort refusing;
  descriptor->address = refusing.address();
  ASSERT_TRUE(write_control_descriptor(dir_.path().string(), *descriptor).ok());
  EXPECT_EQ(send(R"({"operation":"echo"})").kind, ControlOutcome::Kind::no_owner);
  std::filesystem::remove(dir_ / kControlFileName);
  EXPECT_EQ(send(R"({"operation":"echo"})").kind, ControlOutcome::Kind::no_owner);
}

TEST_F(ControlChannel, HelloProvesTokenAndRefusesBadRequests) {
  start({});
  auto ok = exchange(hello(kChallenge));
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok[http::field::content_type], "application/json");
  EXPECT_EQ(ok["x-lanternwick-version"], kLanternwickVersion);
  EXPECT_EQ(ok.body(), R"({"proof":")" + control_proof(token_, kChallenge) + R"("})");

  const struct {
    std::string request;
    int status;
  } cases[] = {
      {hello(std::string(63, 'a')), 400},
      {hello(std::string(65, 'a')), 400},
      {hello(std::string(63, 'a') + "g"), 400},
      {"GET /v1/hello HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 400},
      {hello(kChallenge, "/v1/hello?"), 403},
      {hello(kChallenge, "/v1/hello", "Origin: http://example.com\r\n"), 403},
      {hello(kChallenge, "/v1/hello", "Upgrade: websocket\r\n"), 403},
      {hello(kChallenge, "/v1/hello", "Host: " + host() + "\r\n"), 403},
      {"GET /v1/hello HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) +
           "\r\nx-lanternwick-challenge: " + kChallenge + "\r\n\r\n",
       403},
      // The Host value byte for byte: white space the parser would trim from its end is refused.
      {host_line("Host:" + host()), 200},
      {host_line("Host: " + host() + " "), 403},
      {host_line("Host: " + host() + "\t"), 403},
      {"POST /v1/hello HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n", 405},
      {"GET /v1/other HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    auto res = exchange(c.request);
    EXPECT_EQ(res.result_int(), c.status) << c.request;
    if (c.status != 200) { EXPECT_TRUE(res.body().empty()); }
  }
}

TEST_F(ControlChannel, ControlRefusalsComeBeforeTheOperationRuns) {
  start({});
  const std::string echo = R"({"operation":"echo"})";
  const std::string wrong = "POST /v1/control HTTP/1.1\r\nHost: " + host() +
                            "\r\nAuthorization: Bearer " + std::string(64, '0') +
                            "\r\nContent-Length: " + std::to_string(echo.size()) + "\r\n\r\n" + echo;
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {control(echo), 200},
      {wrong, 401},
      {control(echo, "Authorization: Bearer " + token_ + "\r\n"), 401},
      {control(echo, "Origin: null\r\n"), 403},
      {"POST /v1/control HTTP/1.1\r\nHost: 127.0.0.1:1\r\nOrigin: x\r\nContent-Length: 0\r\n\r\n", 403},
      {control("not json"), 400},
      {control(R"({"operation":"unknown"})"), 400},
      {control(std::string(131'073, ' ')), 413},
      {control(std::string(131'072, ' ')), 400},  // read whole, then judged as an operation
  };
  for (const auto& c : cases) {
    auto res = exchange(c.request);
    EXPECT_EQ(res.result_int(), c.status) << c.request.substr(0, 200);
    if (c.status != 200) { EXPECT_TRUE(res.body().empty()); }
  }
  EXPECT_EQ(exchange(control(echo)).body(), R"({"status":"ok","value":{"operation":"echo"}})");
}

// With the right bearer: every byte of a chunked body's framing and trailer counts against the
// body limit, a trailer field too long for the parser is refused at once, a body cut short is
// refused, and a target without its leading slash names no route. The stop that follows completes (TearDown).
TEST_F(ControlChannel, MalformedBodiesAndTargetsAreRefusedAtOnce) {
  start({});
  const std::string echo = R"({"operation":"echo"})";
  const std::string authorized = "Host: " + host() + "\r\nAuthorization: Bearer " + token_ + "\r\n";
  const std::string chunked = "POST /v1/control HTTP/1.1\r\n" + authorized + "Transfer-Encoding: chunked\r\n\r\n";
  std::string long_extensions;  // 20 data bytes under 140,000 bytes of chunk extensions
  for (char byte : echo) long_extensions += "1;" + std::string(7'000, 'e') + "\r\n" + byte + "\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {chunked + "14\r\n" + echo + "\r\n0\r\n\r\n", 200},
      {chunked + "14\r\n" + echo + "\r\n0\r\nx-t: " + std::string(65'534, 'v') + "\r\n\r\n", 413},
      {chunked + long_extensions + "0\r\n\r\n", 413},
      {"POST v1/control HTTP/1.1\r\n" + authorized + "Content-Length: 20\r\n\r\n" + echo, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.request).result_int(), c.status) << c.request.substr(0, 120);
  }
  // Cut after the last chunk's size line, the client sending no more: the body cannot be read.
  auto cut = connect();
  asio::write(cut, asio::buffer(chunked + "0\r\n"));
  cut.shutdown(tcp::socket::shutdown_send);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(cut, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 413);
}

TEST_F(ControlChannel, FullClassGateRefusesWhileTheOtherClassRuns) {
  ControlServerOptions options;
  options.change_places = 2;
  start(options);
  std::vector<std::future<ControlOutcome>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(asio::co_spawn(io_, send_to_owner(dir_.path().string(), R"({"operation":"wait"})",
                                                        std::chrono::seconds(30)),
                                     asio::use_future));
  }
  while (running_.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ControlClientLimits once;  // the client's retries have a test of their own
  once.retries = 0;
  EXPECT_EQ(send(R"({"operation":"wait"})", std::chrono::seconds(30), once).failure, client_message::kBusy);
  // Every other operation is a change.
  EXPECT_EQ(send(R"({"operation":"echo"})", std::chrono::seconds(30), once).failure, client_message::kBusy);
  release_waiters();
  EXPECT_EQ(send(R"({"operation":"read_wait"})").kind, ControlOutcome::Kind::answered);
  for (auto& f : waiting) EXPECT_EQ(f.get().kind, ControlOutcome::Kind::answered);
  // Places come back: the gate admits again.
  EXPECT_EQ(send(R"({"operation":"wait"})").kind, ControlOutcome::Kind::answered);
}

// An authorized request holds a general place while its body is awaited: with every place so
// held, the next authorized request is refused at once with 429 and logged as "busy". Requests
// refused on the way, before or after the general gate, keep no place.
TEST_F(ControlChannel, AFullGeneralGateRefusesAtOnceAndRefusalsKeepNoPlace) {
  ControlServerOptions options;
  options.general_places = 1;
  options.change_places = 1;
  options.clock = &clock_;  // one "busy" line at once, the rest held
  start(options);
  const std::string echo = R"({"operation":"echo"})";
  const std::string refused[] = {
      control(echo, "Origin: null\r\n"),
      "POST /v1/control HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + std::string(64, '0') +
          "\r\nContent-Length: 0\r\n\r\n",
      control("not json"),
      control(std::string(131'073, ' ')),
      control(R"({"operation":"scope"})"),
  };
  for (const std::string& request : refused) exchange(request);

  const size_t busy = testing::logged_count({"control_refused", R"("reason":"busy")"});
  const std::string full = control(echo);
  const std::string head = full.substr(0, full.size() - echo.size());
  // A head without its body takes the place; until the server has read one, the request sent
  // beside it may find the place free, and then the one after it holds it.
  std::vector<tcp::socket> waiting;
  for (int status = 200; status != 429;) {
    ASSERT_LT(waiting.size(), 1000u) << "no head ever held the place";
    waiting.push_back(connect());
    asio::write(waiting.back(), asio::buffer(head));
    status = exchange(full).result_int();
    ASSERT_TRUE(status == 200 || status == 429) << status;
  }
  EXPECT_EQ(testing::logged_count({"control_refused", R"("reason":"busy")"}), busy + 1);
  // The body arrives: the holder runs, and its place is back once it has answered.
  int answered = 0;
  for (auto& socket : waiting) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(echo), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res, ec);
    if (!ec && res.result_int() == 200) ++answered;
  }
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(exchange(full).result_int(), 200);
}

// What a slow request's code measured goes into its "control_slow" line; a request under the
// mark writes none.
TEST_F(ControlChannel, ASlowRequestIsLoggedWithWhatItsCodeMeasured) {
  auto slow_lines = [] {
    std::vector<std::string> lines = testing::process_log_lines();
    std::erase_if(lines, [](const std::string& line) {
      return line.find(R"("event":"control_slow")") == std::string::npos ||
             line.find(R"("operation":"measured")") == std::string::npos;
    });
    return lines;
  };
  ControlServerOptions options;
  options.slow_request = std::chrono::hours(1);
  start(options);
  const size_t before = slow_lines().size();
  ASSERT_EQ(send(R"({"operation":"measured"})").kind, ControlOutcome::Kind::answered);
  EXPECT_EQ(slow_lines().size(), before);
  stop_server();

  options.slow_request = std::chrono::milliseconds(0);
  start(options);
  ASSERT_EQ(send(R"({"operation":"measured"})").kind, ControlOutcome::Kind::answered);
  const std::vector<std::string> lines = slow_lines();
  ASSERT_EQ(lines.size(), before + 1);
  auto value = json::read_strict(lines.back());
  ASSERT_TRUE(value.ok()) << lines.back();
  auto integer = [&](std::string_view key) {
    const json::Value* field = value->find(key);
    int64_t n = -1;
    EXPECT_TRUE(field && field->get_i64(n)) << key << " in " << lines.back();
    return n;
  };
  EXPECT_EQ(value->find("class")->as_string(), "change");
  EXPECT_GE(integer("ms"), 0);
  EXPECT_EQ(integer("lock_ms"), 3);
  EXPECT_EQ(integer("vault_reads"), 1);
  EXPECT_EQ(integer("vault_ms"), 1);
  EXPECT_EQ(integer("alpha_ms"), 8);
  EXPECT_EQ(integer("beta_ms"), 3);
  EXPECT_EQ(integer("huge_ms"), INT64_MAX);
}

// Reads run side by side: one that finds every read place taken waits for a place rather than
// being refused, and runs once one frees, while the changes' gate still refuses at once.
TEST_F(ControlChannel, AReadWaitsForAPlaceWhileAChangeIsRefusedAtOnce) {
  ControlServerOptions options;
  options.read_places = 2;
  options.change_places = 1;
  start(options);
  auto send_later = [&](std::string body) {
    return asio::co_spawn(io_, send_to_owner(dir_.path().string(), std::move(body), std::chrono::seconds(30)),
                          asio::use_future);
  };
  std::vector<std::future<ControlOutcome>> waiting;
  for (const char* body : {R"({"operation":"read_wait"})", R"({"operation":"read_wait"})", R"({"operation":"wait"})"}) {
    waiting.push_back(send_later(body));
  }
  while (running_.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(exchange(control(R"({"operation":"echo"})")).result_int(), 429);
  // Held until its body was taken and its class known: the old gate refused it then.
  waiting.push_back(send_later(R"({"operation":"read_wait"})"));
  while (read_bodies_.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release_waiters();
  for (auto& f : waiting) {
    auto outcome = f.get();
    EXPECT_EQ(outcome.kind, ControlOutcome::Kind::answered) << outcome.failure;
  }
  EXPECT_EQ(running_.load(), 4);
}

// A 429 ran nothing: the client asks again after growing pauses, and takes a place that frees
// meanwhile; an owner still busy after the last retry is told as busy.
TEST_F(ControlChannel, TheClientAsksABusyOwnerAgainAFewTimes) {
  ControlServerOptions options;
  options.change_places = 1;
  start(options);
  auto send_with = [&](std::string body, ControlClientLimits limits) {
    return asio::co_spawn(io_, send_to_owner(dir_.path().string(), std::move(body), std::chrono::seconds(60), limits),
                          asio::use_future);
  };
  auto held = send_with(R"({"operation":"wait"})", {});
  while (running_.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string echo = R"({"operation":"echo"})";
  ControlClientLimits twice;
  twice.retries = 2;
  twice.first_pause = std::chrono::milliseconds(1);
  int before = read_bodies_.load();
  EXPECT_EQ(send_with(echo, twice).get().failure, client_message::kBusy);
  EXPECT_EQ(read_bodies_.load() - before, 3) << "the first try and two more";

  ControlClientLimits patient;
  patient.retries = 30;
  patient.first_pause = std::chrono::milliseconds(1);
  before = read_bodies_.load();
  auto retried = send_with(echo, patient);
  // Freed once the client has been refused and asked again.
  while (read_bodies_.load() < before + 2 && retried.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release_waiters();
  auto outcome = retried.get();
  EXPECT_EQ(outcome.kind, ControlOutcome::Kind::answered) << outcome.failure;
  EXPECT_EQ(held.get().kind, ControlOutcome::Kind::answered);
}

// The wait is bounded: a read that finds no place within the read wait is refused.
TEST_F(ControlChannel, AReadThatFindsNoPlaceWithinTheReadWaitIsRefused) {
  ControlServerOptions options;
  options.read_places = 1;
  options.read_wait = std::chrono::milliseconds(0);
  start(options);
  auto held = asio::co_spawn(io_, send_to_owner(dir_.path().string(), R"({"operation":"read_wait"})",
                                                std::chrono::seconds(30)),
                             asio::use_future);
  while (running_.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(exchange(control(R"({"operation":"read_wait"})")).result_int(), 429);
  release_waiters();
  EXPECT_EQ(held.get().kind, ControlOutcome::Kind::answered);
}

TEST_F(ControlChannel, SilentAndSlowConnectionsAreCut) {
  ControlServerOptions options;
  options.header_read_limit = std::chrono::milliseconds(100);
  options.body_time_limit = std::chrono::milliseconds(100);
  start(options);

  // No head within the limit: closed without an answer.
  auto silent = connect();
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(asio::read(silent, asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);

  // A body that does not arrive: 408 with an empty body, then the connection closes.
  auto slow = connect();
  std::string partial = control(R"({"operation":"echo"})");
  partial.resize(partial.size() - 5);
  asio::write(slow, asio::buffer(partial));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(slow, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 408);
  EXPECT_TRUE(res.body().empty());
}

// A client answered its hello sends its request next on the same connection. Once every unproved
// place is held, a newcomer closes the connection that greeted longest ago and has sent nothing
// since, passing over an older one whose request has begun to arrive. An authorized request frees
// its connection's place.
TEST_F(ControlChannel, AGreeterSilentSinceItsHelloMakesRoomButNotOneWhoseRequestBegan) {
  start({});
  auto sending = connect();
  EXPECT_EQ(exchange_on(sending, hello(kChallenge)).result_int(), 200);
  std::vector<tcp::socket> greeted;
  for (int i = 0; i < 63; ++i) {
    greeted.push_back(connect());
    EXPECT_EQ(exchange_on(greeted.back(), hello(kChallenge)).result_int(), 200) << i;
  }
  const std::string echo = control(R"({"operation":"echo"})");
  asio::write(sending, asio::buffer(echo.substr(0, 20)));
  auto newcomer = connect();
  EXPECT_EQ(exchange_on(newcomer, hello(kChallenge)).result_int(), 200);
  EXPECT_TRUE(server_closes(greeted.front()));
  EXPECT_EQ(exchange_on(sending, echo.substr(20)).result_int(), 200);
  for (auto* each : {&newcomer, &greeted[1], &greeted.back()}) {
    EXPECT_EQ(exchange_on(*each, echo).result_int(), 200);
  }
}

// Many tools at once: a connection that was answered its hello is on its way to its request, and
// silent newcomers make room among themselves rather than close it.
TEST_F(ControlChannel, AConnectionPastItsHelloOutlastsSilentNewcomers) {
  start({});
  auto greeted = connect();
  EXPECT_EQ(exchange_on(greeted, hello(kChallenge)).result_int(), 200);
  // With the greeted one, 63 silent ones fill the 64 unproved places; 65 more close the first 65.
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 128; ++i) silent.push_back(connect());
  for (int i = 0; i < 65; ++i) EXPECT_TRUE(server_closes(silent[i])) << i;
  EXPECT_EQ(exchange_on(greeted, control(R"({"operation":"echo"})")).result_int(), 200);
}

// A hello the owner sheds (the connection closes under it, unanswered, or its answer announces the
// close) carried nothing of the operation: the client tries again and the owner answers. A request
// that left before its connection closed may have run: it is not sent again.
TEST_F(ControlChannel, TheClientTriesAShedHelloAgainButNotARequestThatLeft) {
  start({});
  const auto owner = read_descriptor(testing::TempDir::read(dir_ / kControlFileName));
  ASSERT_TRUE(owner.ok());
  // A stand-in at the descriptor's address takes the first connection, and the real owner's
  // descriptor is back as soon as the hello arrived, for the next try to find.
  tcp::acceptor stand_in(raw_io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const Descriptor first{1, "127.0.0.1:" + std::to_string(stand_in.local_endpoint().port()), token_,
                                std::nullopt};
  enum class Shed { unanswered, announced_close, after_the_request };
  const struct {
    Shed shed;
    bool answered;
  } cases[] = {{Shed::unanswered, true}, {Shed::announced_close, true}, {Shed::after_the_request, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(write_control_descriptor(dir_.path().string(), first).ok());
    auto seen = std::async(std::launch::async, [&] {
      tcp::socket socket = stand_in.accept();
      auto read_head = [&] {
        std::string head;
        char byte;
        while (!head.ends_with("\r\n\r\n") && asio::read(socket, asio::buffer(&byte, 1)) == 1) head += byte;
        return head;
      };
      std::string received = read_head();
      // The real owner's descriptor is back before the client can learn of the shed, so its next
      // try cannot come here again.
      EXPECT_TRUE(write_control_descriptor(dir_.path().string(), *owner).ok());
      if (c.shed == Shed::announced_close) {
        asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")));
      } else if (c.shed == Shed::after_the_request) {
        const std::string marker = "x-lanternwick-challenge: ";
        const std::string challenge = received.substr(received.find(marker) + marker.size(), 64);
        const std::string proof = R"({"proof":")" + control_proof(token_, challenge) + R"("})";
        asio::write(socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(proof.size()) + "\r\n\r\n" + proof));
        received += read_head();
      }
      return received;
    });
    const int bodies = read_bodies_.load();
    auto outcome = send(R"({"operation":"echo"})");
    const std::string received = seen.get();
    EXPECT_EQ(received.rfind("GET /v1/hello", 0), 0u) << received;
    if (c.answered) {
      EXPECT_EQ(outcome.kind, ControlOutcome::Kind::answered) << outcome.failure;
      EXPECT_EQ(read_bodies_.load(), bodies + 1);
    } else {
      EXPECT_EQ(outcome.failure, client_message::kNotCompleted);
      EXPECT_NE(received.find("POST /v1/control"), std::string::npos) << received;
      EXPECT_EQ(read_bodies_.load(), bodies) << "sent once, to the stand-in";
    }
  }
}

TEST_F(ControlChannel, AtTheTotalCapANewcomerIsClosedAtOnce) {
  ControlServerOptions options;
  options.max_connections = 2;
  start(options);
  const std::string echo = control(R"({"operation":"echo"})");
  std::vector<tcp::socket> admitted;
  for (int i = 0; i < 2; ++i) {
    admitted.push_back(connect());
    EXPECT_EQ(exchange_on(admitted.back(), echo).result_int(), 200);
  }
  auto beyond = connect();
  EXPECT_TRUE(closed_by_server(beyond));
  for (auto& kept : admitted) EXPECT_EQ(exchange_on(kept, echo).result_int(), 200);
}

TEST_F(ControlChannel, StopAnswersRequestsStillArrivingAndClosesIdleConnections) {
  start({});
  auto greeted = connect();
  EXPECT_EQ(exchange_on(greeted, hello(kChallenge)).result_int(), 200);
  // 6 of 100 body bytes, and half a head.
  auto body_arriving = connect();
  asio::write(body_arriving, asio::buffer("POST /v1/control HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                                          token_ + "\r\nContent-Length: 100\r\n\r\n{\"oper"));
  auto head_arriving = connect();
  asio::write(head_arriving, asio::buffer("POST /v1/control HTTP/1.1\r\nHost: " + host() + "\r\n"));
  // Accepted in turn: once a later connection is answered, both above were taken in.
  auto later = connect();
  EXPECT_EQ(exchange_on(later, hello(kChallenge)).result_int(), 200);

  stop_server();  // drained: nothing is left waiting
  for (auto* socket : {&body_arriving, &head_arriving}) {
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(*socket, buffer, res, ec);
    ASSERT_FALSE(ec) << ec.message() << (socket == &body_arriving ? " (body)" : " (head)");
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_FALSE(res.keep_alive()) << "answered with connection: close";
  }
  EXPECT_TRUE(closed_by_server(greeted));
}

TEST_F(ControlChannel, IdleConnectionsDoNotKeepAClientOut) {
  start({});
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 65; ++i) idle.push_back(connect());
  auto answered = send(R"({"operation":"echo"})");
  EXPECT_EQ(answered.kind, ControlOutcome::Kind::answered) << answered.failure;
  // The oldest idle connections made room and were closed.
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(asio::read(idle.front(), asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ControlChannel, DeadlineCutsAnOwnerThatDoesNotAnswer) {
  start({});
  auto outcome = send(R"({"operation":"wait"})", std::chrono::milliseconds(100));
  EXPECT_EQ(outcome.failure, client_message::kTimedOut);
}

// A credential the server refuses is told to nobody: the 401 has an empty body, and the log line
// names the reason only.
TEST_F(ControlChannel, ARefusedCredentialAppearsInNoAnswerAndNoLogLine) {
  const std::filesystem::path& logs = testing::process_log_folder();
  start({});
  const std::string echo = R"({"operation":"echo"})";
  const std::string presented = "presented-" + std::string(54, 'f');
  auto with_authorization = [&](const std::string& fields) {
    return "POST /v1/control HTTP/1.1\r\nHost: " + host() + "\r\n" + fields +
           "Content-Length: " + std::to_string(echo.size()) + "\r\n\r\n" + echo;
  };
  const std::string requests[] = {
      with_authorization("Authorization: Bearer " + presented + "\r\n"),
      with_authorization("Authorization: " + presented + "\r\n"),
      // The right token twice is refused too, and the token is not told either.
      with_authorization("Authorization: Bearer " + token_ + "\r\nAuthorization: Bearer " + token_ + "\r\n"),
  };
  for (const auto& request : requests) {
    auto res = exchange(request);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_TRUE(res.body().empty());
    for (const auto& field : res) {
      EXPECT_EQ(std::string(field.value()).find("presented-"), std::string::npos) << field.name_string();
      EXPECT_EQ(std::string(field.value()).find(token_), std::string::npos) << field.name_string();
    }
  }
  const std::string log = testing::TempDir::read(logs / "lanternwick.log");
  EXPECT_NE(log.find(R"("reason":"unauthorized")"), std::string::npos) << log;
  EXPECT_EQ(log.find("presented-"), std::string::npos) << log;
  EXPECT_EQ(log.find(token_), std::string::npos) << log;
}

// Callers without the token cannot push the owner's own lines out of the log: 10,000 refusals make
// one line at once, the rest are counted into the reason's next line once the interval has passed,
// and what is still counted at the stop is logged then.
TEST_F(ControlChannel, RefusalsAreLoggedOncePerIntervalWithTheirCount) {
  const size_t before = testing::process_log_lines().size();  // installs the log first
  const size_t owner_lines = testing::logged_count({R"("kept":true)", "owner_line"});
  log_event("owner_line", {{"kept", true}});
  ControlServerOptions options;
  options.clock = &clock_;
  start(options);
  const std::string wrong = "POST /v1/control HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                            std::string(64, '0') + "\r\nContent-Length: 0\r\n\r\n";
  auto socket = connect();
  beast::flat_buffer buffer;
  // Refused requests keep the connection: they are sent a hundred at a time, then answered.
  auto refuse = [&](int requests) {
    std::string batch;
    for (int i = 0; i < requests; ++i) batch += wrong;
    asio::write(socket, asio::buffer(batch));
    for (int i = 0; i < requests; ++i) {
      http::response<http::string_body> res;
      http::read(socket, buffer, res);
      ASSERT_EQ(res.result_int(), 401);
    }
  };
  auto refused_lines = [&] {
    std::vector<std::string> lines = testing::process_log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())));
    std::erase_if(lines, [](const std::string& line) { return line.find("control_refused") == std::string::npos; });
    return lines;
  };
  for (int i = 0; i < 100; ++i) refuse(100);
  auto lines = refused_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("count":1,)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("reason":"unauthorized")"), std::string::npos) << lines[0];

  clock_.advance(RefusalLog::kInterval);
  refuse(3);
  lines = refused_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("count":10000,)"), std::string::npos) << lines[1];
  stop_server();
  lines = refused_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find(R"("count":2,)"), std::string::npos) << lines[2];
  EXPECT_EQ(testing::logged_count({R"("kept":true)", "owner_line"}), owner_lines + 1);
}

// Something else listening on the descriptor's port, which cannot prove the token, never sees a
// request: the client gives up after the hello, and its bearer stays with it.
TEST_F(ControlChannel, AnOwnerWithAWrongProofGetsNoRequest) {
  tcp::acceptor squatter(raw_io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::string token(64, 'c');
  Descriptor descriptor{1, "127.0.0.1:" + std::to_string(squatter.local_endpoint().port()), token,
                               std::nullopt};
  ASSERT_TRUE(write_control_descriptor(dir_.path().string(), descriptor).ok());
  // Answers each hello with a well-formed but wrong proof, then keeps all that arrives until the
  // client closes.
  auto received = std::async(std::launch::async, [&] {
    std::string all;
    for (int connection = 0; connection < 2; ++connection) {
      tcp::socket socket = squatter.accept();
      std::string text;
      std::array<char, 4096> chunk;
      boost::system::error_code ec;
      while (!ec && text.find("\r\n\r\n") == std::string::npos) {
        text.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
      }
      const std::string proof = R"({"proof":")" + std::string(64, '0') + R"("})";
      asio::write(socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(proof.size()) + "\r\n\r\n" + proof), ec);
      while (!ec) text.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
      all += text;
    }
    return all;
  });

  auto outcome = send(R"({"operation":"echo"})");
  EXPECT_EQ(outcome.kind, ControlOutcome::Kind::failed);
  EXPECT_EQ(outcome.failure, client_message::kAuthRefused);
  auto probe = asio::co_spawn(io_, probe_owner(dir_.path().string(), std::chrono::seconds(30)), asio::use_future).get();
  EXPECT_EQ(probe.kind, OwnerProbe::Kind::no_answer);

  const std::string seen = received.get();
  EXPECT_NE(seen.find("GET /v1/hello"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/v1/control"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
}

// Durations are kept in whole microseconds: what is left below one is dropped.
TEST(RequestMeasurements, DurationsAddUpInWholeMicroseconds) {
  RequestMeasurements m;
  m.note_vault_read(std::chrono::seconds(2) + std::chrono::nanoseconds(999));
  m.note_vault_read(std::chrono::nanoseconds(1'500));
  m.note_lock_wait(std::chrono::seconds(2) + std::chrono::nanoseconds(999));
  EXPECT_EQ(m.vault_reads.load(), 2u);
  EXPECT_EQ(m.vault_time_us.load(), 2'000'001u);
  EXPECT_TRUE(m.lock_measured.load());
  EXPECT_EQ(m.lock_wait_us.load(), 2'000'000u);
}

}  // namespace
}  // namespace lanternwick
