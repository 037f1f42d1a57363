// The `lanternwick` tool end to end: real processes on a fresh data folder.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/credentials/keychain_storage.h"
#include "core/store/account_store.h"
#include "runtime/control/control_client.h"
#include "runtime/control/control_file.h"
#include "runtime/control/owner_run.h"
#include "runtime/control/owner_version.h"
#include "runtime/operations/operator_words.h"
#include "runtime/service/service.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/foreign_user.h"
#include "tests/support/never_alive.h"
#include "tests/support/scripted_owner.h"

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::ChildProcess;
using testing::ChildResult;
using testing::kClaudeSignIn;
using testing::Tool;

bool online(const json::Value& status) {
  const json::Value* v = status.is_object() ? status.find("online") : nullptr;
  return v && v->is_bool() && v->as_bool();
}

std::string add_operation() {
  return std::string(R"({"operation":"add","label":"Work","provider":"claude","kind":"oauth","pool":"default",)") +
         R"("secret":)" + json::write_value(json::Value::string(kClaudeSignIn)) + "}";
}

int raw_status(uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(socket, buffer, res, ec);
  return ec ? -1 : static_cast<int>(res.result_int());
}

// Where the owner of `data_dir` listens, and a well-formed hello for it.
struct OwnerHello {
  asio::ip::tcp::endpoint endpoint;
  std::string hello;
};
OwnerHello owner_hello(const std::string& data_dir) {
  const OwnerLookup found = find_control_owner(data_dir);
  return {{asio::ip::make_address_v4("127.0.0.1"), found.port},
          "GET /v1/hello HTTP/1.1\r\nHost: " + found.descriptor.address + "\r\nx-lanternwick-challenge: " +
              std::string(64, 'a') + "\r\n\r\n"};
}

TEST_F(Tool, ServeAnswersOwnsTheStoreAndStopsInOrder) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();

  // The descriptor is a private capability in a private folder.
  struct stat st {};
  ASSERT_EQ(::stat((std::filesystem::path(data()) / kControlFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const OwnerLookup found = find_control_owner(data());
  const std::string token = found.descriptor.token;

  EXPECT_TRUE(online(answer(tool({"op", R"({"operation":"status"})"}))));
  EXPECT_TRUE(answer(tool({"op", R"(["snapshot"])"})).is_object());

  auto added = answer(tool({"op", "-"}, add_operation()));
  ASSERT_TRUE(added.is_object());
  const std::string id = added.find("id")->as_string();
  EXPECT_NE(tool({"op", R"(["snapshot"])"}).out.find(id), std::string::npos);
  // A secret never travels as an argument.
  EXPECT_EQ(tool({"op", R"({"operation":"add","label":"x","provider":"claude","kind":"oauth","pool":"default","secret":"s"})"})
                .exit_code,
            1);
  auto refused = tool({"--json", "vault", "use", "native"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out.rfind(R"({"ok":false,"error":")", 0), 0u) << refused.out;

  // The channel's gates, on the real owner.
  const std::string host = found.descriptor.address;
  const std::string challenge(64, 'a');
  const std::string op = R"({"operation":"status"})";
  auto control = [&](const std::string& token_text, const std::string& host_text, const std::string& extra,
                     const std::string& body) {
    return "POST /v1/control HTTP/1.1\r\nHost: " + host_text + "\r\nAuthorization: Bearer " + token_text + "\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  EXPECT_EQ(raw_status(found.port, control(std::string(64, '0'), host, "", op)), 401);
  EXPECT_EQ(raw_status(found.port, control(token, "localhost:" + std::to_string(found.port), "", op)), 403);
  EXPECT_EQ(raw_status(found.port, control(token, host, "Origin: http://a\r\n", op)), 403);
  EXPECT_EQ(raw_status(found.port, "GET /v1/hello HTTP/1.1\r\nHost: " + host + "\r\nx-lanternwick-challenge: " +
                                       challenge.substr(1) + "\r\n\r\n"),
            400);
  EXPECT_EQ(raw_status(found.port, control(token, host, "", R"({"operation":"nope"})")), 400);
  EXPECT_EQ(raw_status(found.port, control(token, host, "", op)), 200);

  // Connections that never send a request do not keep a client out.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 65; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address_v4("127.0.0.1"), found.port});
  }
  EXPECT_TRUE(online(answer(tool({"status", "--json"}))));
  idle.clear();

  // A second owner of the same folder is refused.
  auto second = tool({"serve"});
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("in use by another Lanternwick"), std::string::npos) << second.err;

  owner->signal(SIGTERM);
  owner->wait();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data()) / kControlFileName));
  const std::string lines = log();
  EXPECT_NE(lines.find(R"("outcome":"drained")"), std::string::npos) << lines;
  EXPECT_NE(lines.find("owner_stopped"), std::string::npos);
  EXPECT_EQ(lines.find(token), std::string::npos);

  // No owner now: the tool runs the operation itself, on the same store.
  auto local = answer(tool({"op", R"({"operation":"status"})"}));
  EXPECT_FALSE(online(local));
  EXPECT_NE(tool({"op", R"(["snapshot"])"}).out.find(id), std::string::npos);
  EXPECT_EQ(tool({"vault", "use", "native"}).exit_code, 1);  // accounts exist
}

json::Value proxy_record(const std::string& data) {
  std::ifstream in(std::filesystem::path(data) / "proxy.json");
  auto value = json::read_strict(std::string(std::istreambuf_iterator<char>(in), {}));
  return value.ok() ? *value : json::Value();
}

TEST_F(Tool, ServeRunsTheProxyOnItsSavedPortAndToken) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();
  const auto record = proxy_record(data());
  ASSERT_TRUE(record.is_object());
  uint64_t port = 0;
  ASSERT_TRUE(record.find("port")->get_u64(port));
  const std::string token = record.find("token")->as_string();
  EXPECT_EQ(json::write_value(record),
            R"({"protocol":1,"port":)" + std::to_string(port) + R"(,"token":")" + token + "\"}");
  EXPECT_EQ(token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((std::filesystem::path(data()) / "proxy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto status = answer(tool({"op", R"({"operation":"status"})"}));
  ASSERT_TRUE(status.find("proxy_address") && status.find("proxy_address")->is_string());
  EXPECT_EQ(status.find("proxy_address")->as_string(), address);
  EXPECT_EQ(raw_status(static_cast<uint16_t>(port),
                       "GET /claude/default/api/hello HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n"),
            200);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    EXPECT_EQ(testing::exchange_as_user(static_cast<uint16_t>(port), testing::kNobodyUser,
                                        "GET /claude/default/api/hello HTTP/1.1\r\nHost: " + address + "\r\n\r\n"),
              testing::ForeignOutcome::orderly_end);
  }

  owner->signal(SIGTERM);
  owner->wait();
  std::string lines = log();
  EXPECT_NE(lines.find(R"("proxy_port":)" + std::to_string(port)), std::string::npos) << lines;
  if (as_root) { EXPECT_NE(lines.find(R"("proxy_refused_foreign_user")"), std::string::npos) << lines; }
  EXPECT_EQ(lines.find(token), std::string::npos);

  // The next run comes back with the same token, and on the same address unless another process
  // took the freed port meanwhile.
  owner = serve();
  const json::Value again = proxy_record(data());
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again.find("token")->as_string(), token);
  uint64_t port_again = 0;
  ASSERT_TRUE(again.find("port")->get_u64(port_again));
  if (port_again == port) {
    EXPECT_EQ(answer(tool({"op", R"({"operation":"status"})"})).find("proxy_address")->as_string(), address);
  } else {
    EXPECT_TRUE(testing::port_taken(static_cast<uint16_t>(port))) << "the saved port was free";
  }
  owner->signal(SIGTERM);
  owner->wait();
}

TEST_F(Tool, WithoutAnOwnerEachCaseRunsHere) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  // No descriptor.
  EXPECT_FALSE(online(answer(tool({"--json", "status"}))));
  // A descriptor of a process that is gone.
  Descriptor stale{1, "127.0.0.1:9", std::string(64, 'a'), testing::kPidNeverAlive};
  ASSERT_TRUE(write_control_descriptor(data(), stale).ok());
  EXPECT_FALSE(online(answer(tool({"op", R"({"operation":"status"})"}))));
  // A live process, but nothing listens on the port.
  const testing::RefusingPort port;
  Descriptor refused{1, port.address(), std::string(64, 'a'), ::getpid()};
  ASSERT_TRUE(write_control_descriptor(data(), refused).ok());
  EXPECT_FALSE(online(answer(tool({"op", R"({"operation":"status"})"}))));
}

TEST_F(Tool, WatchdogOnceLooksAtTheOwnerFromOutside) {
  write_owner_run(data(), OwnerRun{static_cast<uint32_t>(testing::kPidNeverAlive), 1'700'000'000, "0.7.1", false, {}, {}});
  const std::filesystem::path record = std::filesystem::path(data()) / "watchdog.json";
  auto down = tool({"--json", "watchdog", "--once"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(answer(down).find("owner")->as_string(), "down");
  EXPECT_NE(testing::TempDir::read(record).find(R"({"code":"owner_down","count":1,)"), std::string::npos);

  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();
  json::Value seen = answer(tool({"--json", "watchdog", "--once"}));
  EXPECT_EQ(seen.find("owner")->as_string(), "answers");
  EXPECT_EQ(json::write_value(*seen.find("findings")), "[]");
  // The owner runs the same check when asked, and reaches its own control server like anyone.
  json::Value asked = answer(tool({"op", R"({"operation":"watchdog","run":true})"}));
  EXPECT_EQ(asked.find("run")->find("owner")->as_string(), "answers");
  EXPECT_TRUE(asked.find("current")->as_bool());
  owner->signal(SIGTERM);
  owner->wait();
}

TEST_F(Tool, GrammarAndDataFolderRefusals) {
  // A usage error names what it did not understand and exits 2; a refusal exits 1.
  const struct {
    std::vector<std::string> argv;
    int exit_code;
    std::string message;
  } cases[] = {
      {{testing::kToolPath, "frobnicate"}, 2,
       "Invalid arguments. Run lanternwick --help. \"frobnicate\" is not a word of lanternwick."},
      {{testing::kToolPath, "vault", "use", "cloud"}, 2,
       "Invalid arguments. Run lanternwick --help. lanternwick vault use: kind: cloud not in {file,native}. See "
       "lanternwick vault use --help."},
      {{testing::kToolPath, "watchdog"}, 2,
       "Invalid arguments. Run lanternwick --help. lanternwick watchdog: --once is required. See lanternwick watchdog "
       "--help."},
      {{testing::kToolPath, "--data-dir", "relative/dir", "status"}, 1, "Account storage path must be absolute"},
  };
  for (const auto& c : cases) {
    auto r = testing::run_child(c.argv, env());
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.message + "\n");
  }
  auto help = testing::run_child({testing::kToolPath, "--help"}, env());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("serve"), std::string::npos);
}

TEST_F(Tool, VaultChoiceWaitsWhileAnotherInstanceHoldsTheStore) {
  auto held = open_account_store(data(), std::make_shared<MemoryCredentialStorage>());
  ASSERT_TRUE(held.ok()) << held.message();
  auto refused = tool({"vault", "use", "file"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Another Lanternwick owns this data folder's account store (the app or 'lanternwick serve'). Stop it, "
            "then choose the sign-in store.\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data()) / "vault.json"));
}

TEST_F(Tool, ASilentConnectionIsClosedAfterTheHeaderLimit) {
  auto owner = serve();
  const OwnerLookup found = find_control_owner(data());
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address_v4("127.0.0.1"), found.port});
  const auto connected = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(asio::read(silent, asio::buffer(&byte, 1), ec), 0u);  // closed, without an answer
  EXPECT_EQ(ec, asio::error::eof);
  // Not before the 10 s limit. A connection the server never closes is a hang, which the test's
  // own time limit catches; a loaded machine only makes the close come later.
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(9'900));
}

TEST_F(Tool, NativeStoreWithoutASessionBusAnswersWithTheNextStep) {
  extra_env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
  auto owner = serve();  // no vault.json: this computer's own store, and no session bus to reach it
  auto r = tool({"op", "-"}, add_operation());
  EXPECT_EQ(r.exit_code, 1);
  // A script reads the sentence alone; a person at a terminal also reads the other way, and the line
  // that takes it.
  EXPECT_EQ(r.err, std::string(kNoSecretService) + "\n");
  const std::filesystem::path input = dir_ / "add.json";
  std::ofstream(input) << add_operation();
  const std::string tool_words = "'" + std::string(testing::kToolPath) + "' --data-dir '" + data() + "'";
  auto on_terminal =
      testing::run_child({"/usr/bin/script", "-qec", tool_words + " op - < '" + input.string() + "'", "/dev/null"}, env());
  EXPECT_NE(on_terminal.out.find(std::string(kNoSecretService) +
                                 "\r\nOr keep the sign-ins in Lanternwick's data folder instead: lanternwick vault use "
                                 "file, then start Lanternwick again.\r\n" + testing::kToolPath + " --data-dir " + data() +
                                 " vault use file\r\n"),
            std::string::npos)
      << on_terminal.out;
  EXPECT_TRUE(online(answer(tool({"op", R"({"operation":"status"})"}))));
}

// The log's "owner_stopped" line and its "millis" (-1 when either is missing).
struct StopRecord {
  std::string line;
  long long millis = -1;
};
StopRecord stop_record(const std::string& lines) {
  StopRecord record;
  const size_t at = lines.find(R"("event":"owner_stopped")");
  if (at == std::string::npos) return record;
  record.line = lines.substr(at, lines.find('\n', at) - at);
  const size_t millis = record.line.find(R"("millis":)");
  if (millis != std::string::npos) record.millis = std::stoll(record.line.substr(millis + 9));
  return record;
}

TEST_F(Tool, StopAnswersABodyStillArrivingAndDrains) {
  auto owner = serve();
  const OwnerLookup found = find_control_owner(data());
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address_v4("127.0.0.1"), found.port});
  asio::write(client, asio::buffer("POST /v1/control HTTP/1.1\r\nHost: " + found.descriptor.address +
                                   "\r\nAuthorization: Bearer " + found.descriptor.token +
                                   "\r\nContent-Length: 100\r\n\r\n{\"oper"));
  // Connections are taken in turn: once a later one is answered, the one above was taken in.
  EXPECT_EQ(raw_status(found.port, "GET /v1/hello HTTP/1.1\r\nHost: " + found.descriptor.address +
                                       "\r\nx-lanternwick-challenge: " + std::string(64, 'a') + "\r\n\r\n"),
            200);
  owner->signal(SIGTERM);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(client, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_FALSE(res.keep_alive()) << "answered with connection: close";
  owner->wait();
  // Drained: the answered request left nothing for the stop to wait out or abandon.
  const std::string lines = log();
  const StopRecord stop = stop_record(lines);
  EXPECT_NE(stop.line.find(R"("outcome":"drained")"), std::string::npos) << lines;
  EXPECT_GE(stop.millis, 0) << lines;
}

TEST_F(Tool, StopGivesUpOnAnOperationThatHoldsTheStoreLock) {
#ifndef LANTERNWICK_TEST_HOOKS
  GTEST_SKIP() << "needs the test build's commit stall";
#else
  extra_env_["LANTERNWICK_TEST_COMMIT_STALL_MS"] = "60000";  // every commit of the owner stalls
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  auto owner = serve();
  ChildProcess adding(args({"op", "-"}), env());
  adding.write_stdin(add_operation());
  adding.close_stdin();
  ASSERT_TRUE(logged("test_commit_stalled", *owner)) << log();

  owner->signal(SIGTERM);
  const testing::ChildResult ended = owner->wait();
  // The stop gives up on the operation at its budget and the process ends on its own: the hard
  // exit at 10 s would end it with 75.
  EXPECT_EQ(ended.exit_code, 0);
  const std::string lines = log();
  const StopRecord stop = stop_record(lines);
  EXPECT_NE(stop.line.find(R"("outcome":"abandoned")"), std::string::npos) << lines;
  EXPECT_GE(stop.millis, 0) << lines;
  const ChildResult added = adding.wait();
  EXPECT_EQ(added.exit_code, 1);
  EXPECT_NE(added.err.find("Check state before retrying"), std::string::npos) << added.err;
#endif
}

size_t open_descriptors(int pid) {
  std::error_code ec;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// A start on a disk that is already full keeps its sentence and names the cause on a line of its
// own, and the log holds the failed start with the system's words. The disk is a small tmpfs of
// the test's own, mounted in namespaces of its own (a user namespace, so no privilege is needed);
// a system that allows neither has no such disk to give.
TEST_F(Tool, AStartOnAFullDiskNamesTheCauseAndLogsTheSystemsError) {
  const std::string small = (dir_ / "small").string();
  std::filesystem::create_directories(small);
  const std::string data_dir = small + "/data";
  const std::string tool = "'" + std::string(testing::kToolPath) + "' --data-dir '" + data_dir + "' ";
  const std::string script = "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nmount -t tmpfs -o size=1m tmpfs '" + small +
                             "' || exit 77\n" + tool +
                             "vault use file >/dev/null || exit 78\n"
                             "dd if=/dev/zero of='" + small + "/fill' bs=64k 2>/dev/null\n"
                             "exec " + tool + "serve\n";
  std::string unshare;
  for (const char* at : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (unshare.empty() && std::filesystem::exists(at)) unshare = at;
  }
  if (unshare.empty()) GTEST_SKIP() << "no unshare here";
  const testing::ChildResult started =
      testing::run_child({unshare, "--user", "--map-root-user", "--mount", "/bin/sh", "-c", script}, env());
  if (started.exit_code == 77 || started.err.starts_with("unshare:")) GTEST_SKIP() << "no tmpfs of our own: " << started.err;
  EXPECT_EQ(started.exit_code, 1) << started.err;
  EXPECT_EQ(started.err, std::string(service_message::kCouldNotStart) + "\nThe disk that holds the data folder " +
                             data_dir + " is full: No space left on device.\n");
  EXPECT_NE(log().find(R"("error":"No space left on device","event":"owner_start_failed","reason":)"), std::string::npos)
      << log();
}

TEST_F(Tool, AHelloStormKeepsNeitherAClientOutNorDescriptorsPiledUp) {
  auto owner = serve();
  const OwnerHello target = owner_hello(data());
  const asio::ip::tcp::endpoint endpoint = target.endpoint;
  const std::string& hello = target.hello;
  constexpr int kConnections = 2'000, kAtOnce = 400;
  asio::io_context io;
  std::atomic<int> opened{0};
  // Each connection re-sends its hello until the owner closes it; a closed one is replaced until
  // 2,000 were opened.
  std::function<void()> open_one;
  std::function<void(std::shared_ptr<asio::ip::tcp::socket>)> greet = [&](auto socket) {
    asio::async_write(*socket, asio::buffer(hello), [&, socket](boost::system::error_code ec, size_t) {
      if (ec) return open_one();
      auto buffer = std::make_shared<boost::beast::flat_buffer>();
      auto res = std::make_shared<http::response<http::string_body>>();
      http::async_read(*socket, *buffer, *res, [&, socket, buffer, res](boost::system::error_code ec, size_t) {
        if (ec) return open_one();
        greet(socket);
      });
    });
  };
  open_one = [&] {
    if (opened.load() >= kConnections) return;
    opened.fetch_add(1);
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    socket->async_connect(endpoint, [&, socket](boost::system::error_code ec) {
      if (ec) return open_one();
      greet(socket);
    });
  };
  for (int i = 0; i < kAtOnce; ++i) open_one();
  std::thread storm([&] { io.run(); });

  size_t peak = 0;
  while (opened.load() < kConnections && !owner->wait(std::chrono::milliseconds(0))) {
    peak = std::max(peak, open_descriptors(owner->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(opened.load(), kConnections) << "connections the owner kept were never closed";
  // The survivors keep greeting while a real client runs its operation.
  EXPECT_TRUE(online(answer(tool({"op", R"({"operation":"status"})"}))));
  peak = std::max(peak, open_descriptors(owner->pid()));
  io.stop();
  storm.join();
  EXPECT_LT(peak, 256u + 64u);
}

// Greeters that fill every unproved place, each answered its hello and silent after it, and that
// greet again on a new connection whenever one closes: the tool still runs its operation, time
// after time.
TEST_F(Tool, SilentGreetersHoldingEveryPlaceKeepNoClientOut) {
  auto owner = serve();
  const OwnerHello target = owner_hello(data());
  const asio::ip::tcp::endpoint endpoint = target.endpoint;
  const std::string& hello = target.hello;
  constexpr int kGreeters = 64;
  asio::io_context io;
  int answered = 0;  // on the greeters' thread
  std::promise<void> all_answered;
  std::function<void()> open_one = [&] {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    auto buffer = std::make_shared<boost::beast::flat_buffer>();
    auto res = std::make_shared<http::response<http::string_body>>();
    socket->async_connect(endpoint, [&, socket, buffer, res](boost::system::error_code ec) {
      if (ec) return open_one();
      asio::async_write(*socket, asio::buffer(hello), [&, socket, buffer, res](boost::system::error_code ec, size_t) {
        if (ec) return open_one();
        http::async_read(*socket, *buffer, *res, [&, socket, buffer, res](boost::system::error_code ec, size_t) {
          if (ec) return open_one();
          EXPECT_EQ(res->result_int(), 200u);
          if (++answered == kGreeters) all_answered.set_value();
          // Silent from here on; a close sends a new greeter.
          auto byte = std::make_shared<char>();
          socket->async_read_some(asio::buffer(byte.get(), 1), [&, socket, byte](boost::system::error_code, size_t) {
            open_one();
          });
        });
      });
    });
  };
  for (int i = 0; i < kGreeters; ++i) open_one();
  std::thread greeters([&] { io.run(); });
  all_answered.get_future().wait();
  for (int run = 0; run < 4; ++run) {
    const ChildResult status = tool({"op", R"(["status"])"});
    EXPECT_TRUE(online(answer(status))) << "run " << run << ": " << status.out << status.err;
  }
  io.stop();
  greeters.join();
}

// A stand-in owner on a descriptor of its own: it proves the token as the real owner does, then
// treats the connection as the case asks; the first connection only, or each one until it goes.
class StandInOwner {
 public:
  using AfterHello = std::function<void(asio::ip::tcp::socket&, boost::beast::flat_buffer&)>;
  StandInOwner(const std::string& data_dir, AfterHello after_hello, bool every_connection)
      : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}), every_connection_(every_connection) {
    const std::string address = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    const std::string token(64, 'b');
    EXPECT_TRUE(write_control_descriptor(data_dir, {1, address, token, ::getpid()}).ok());
    thread_ = std::thread([this, token, after_hello] {
      do serve(token, after_hello);
      while (every_connection_ && !leaving_);
    });
  }
  ~StandInOwner() {
    leaving_ = true;
    if (every_connection_) {  // a last connection wakes the accept
      asio::ip::tcp::socket wake(io_);
      wake.connect(acceptor_.local_endpoint());
    }
    thread_.join();
  }
  int connections() const { return connections_; }

 private:
  void serve(const std::string& token, const AfterHello& after_hello) {
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket);
    if (leaving_) return;
    ++connections_;
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> hello;
    http::read(socket, buffer, hello);
    const std::string challenge(hello["x-lanternwick-challenge"]);
    http::response<http::string_body> proof{http::status::ok, 11};
    proof.set("content-type", "application/json");
    proof.set("x-lanternwick-version", "0.7.173");
    proof.body() = R"({"proof":")" + control_proof(token, challenge) + R"("})";
    proof.prepare_payload();
    after_hello_write(socket, proof, after_hello, buffer);
  }

  static void after_hello_write(asio::ip::tcp::socket& socket, http::response<http::string_body>& proof,
                                const AfterHello& after_hello, boost::beast::flat_buffer& buffer) {
    // Corked, so that a close right after the answer reaches the client with the answer's bytes.
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    http::write(socket, proof);
    after_hello(socket, buffer);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  const bool every_connection_;
  std::atomic<bool> leaving_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(Tool, ClientTellsWhetherTheOwnerMayHaveRunTheOperation) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  // A proved connection closed before the request left ran nothing: the tool tries again, as often
  // as it tries a busy owner, and says so when each try is closed so.
  const int tries = ControlClientLimits{}.retries + 1;
  const struct {
    const char* what;
    StandInOwner::AfterHello after_hello;
    std::string message;
    int connections;
  } cases[] = {
      {"closed after the hello",
       [](asio::ip::tcp::socket& socket, boost::beast::flat_buffer&) {
         socket.shutdown(asio::ip::tcp::socket::shutdown_send);
         socket.close();
       },
       "Control listener closed its proved connection. No operation was attempted.", tries},
      {"stopping when the request came",
       [](asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer) {
         int off = 0;
         ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
         http::request<http::string_body> request;
         http::read(socket, buffer, request);
         http::response<http::empty_body> refused{http::status::service_unavailable, 11};
         refused.keep_alive(false);
         http::write(socket, refused);
       },
       "Control request refused. No offline operation was attempted.", 1},
  };
  for (const auto& c : cases) {
    StandInOwner owner(data(), c.after_hello, c.connections > 1);
    auto r = tool({"op", R"({"operation":"status"})"});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err, c.message + "\n") << c.what;
    EXPECT_EQ(owner.connections(), c.connections) << c.what;
  }
}

// What only the window may do is the running owner's to judge: the tool sends it and prints the
// owner's answer. Without an owner the tool's own run refuses it.
TEST_F(Tool, AnOperationOnlyTheWindowMayDoIsTheOwnersToJudge) {
  const std::string operation = R"({"operation":"remove_project","pool":"p","by":"window"})";
  std::filesystem::create_directories(data());
  {
    std::atomic<int> posted{0};
    const testing::ScriptedOwner owner(data(), [&](const std::string& head, const std::string&) {
      if (head.starts_with("GET /v1/hello ")) {
        return testing::ScriptedAnswer{testing::http_answer(
            200, "x-lanternwick-version: " + std::string(kLanternwickVersion) + "\r\n", testing::proof_body(head))};
      }
      ++posted;
      return testing::ScriptedAnswer{testing::http_answer(200, "", R"({"status":"ok","value":{"owner":true}})")};
    });
    EXPECT_EQ(json::write_value(op(operation)), R"({"owner":true})");
    EXPECT_EQ(posted.load(), 1);
  }
  std::filesystem::remove(std::filesystem::path(data()) / "control.json");
  auto r = tool({"op", operation});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, std::string(kOnlyWindowAnswers) + "\n");
}

}  // namespace
}  // namespace lanternwick
