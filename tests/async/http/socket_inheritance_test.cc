// Asio opens and accepts its sockets without close-on-exec; the server and the client mark each
// one, so a program started by any means holds none of them: not the listening socket, not an
// accepted connection, not an outgoing one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>
#include <thread>

#include "async/http/http_client.h"
#include "async/http/http_server.h"
#include "tests/support/child_process.h"
#include "tests/support/process_view.h"

namespace lanternwick {
namespace {

using namespace std::chrono_literals;

std::set<std::string> own_sockets() {
  std::set<std::string> sockets;
  for (const auto& [fd, target] : testing::open_descriptors(::getpid())) {
    if (target.rfind("socket:", 0) == 0) sockets.insert(target);
  }
  return sockets;
}

TEST(SocketInheritance, NoSocketOfTheServerOrTheClientReachesAStartedProgram) {
  const std::set<std::string> before = own_sockets();
  RuntimeConfig config;
  config.worker_threads = 2;
  auto runtime = std::move(AsyncRuntime::start(config)).value();
  HttpRouter router;
  router.add("GET", "/hello", [](HttpRequest&) -> Task<HttpResponse> {
    HttpResponse response;
    response.body = "hello";
    co_return response;
  });
  auto server = HttpServer::bind(runtime->executor(), "127.0.0.1", 0, std::move(router), {});
  ASSERT_TRUE(server);
  server->start();
  auto client = std::move(HttpClient::create({})).value();
  ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/hello";
  auto answer = runtime->block_on(client->send(request));
  ASSERT_TRUE(answer.ok()) << answer.failure().message;

  // The listening socket, the accepted connection and the client's pooled one are open now.
  std::set<std::string> opened;
  for (const std::string& socket : own_sockets()) {
    if (!before.contains(socket)) opened.insert(socket);
  }
  EXPECT_GE(opened.size(), 3u);

  // The test helper forks and execs without closing anything, so only the mark keeps a socket out.
  testing::ChildProcess child({"/bin/sleep", "600"}, {});
  while (testing::process_command(child.pid()).rfind("/bin/sleep", 0) != 0) std::this_thread::sleep_for(5ms);
  const std::map<int, std::string> held = testing::open_descriptors(child.pid());
  child.signal(SIGKILL);
  for (const auto& [fd, target] : held) EXPECT_FALSE(opened.contains(target)) << fd << " -> " << target;

  client.reset();  // its pooled connection closes, so the stop finds no connection left
  runtime->block_on(server->stop(2s));
}

}  // namespace
}  // namespace lanternwick
