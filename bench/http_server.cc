// The HTTP server under load: serves GET /hello with a small fixed answer on 127.0.0.1 until
// SIGTERM or SIGINT. bench/http_bench.sh drives it with wrk, next to nginx serving the same answer.
// Usage: bench_http_server [port] [worker threads]   (port 0 or absent: the system picks; the
// chosen port is printed on the first line of standard output)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "async/async_runtime.h"
#include "async/http/http_server.h"
#include "async/shutdown_signals.h"
#include "bench/hello_answer.h"

using namespace lanternwick;

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  RuntimeConfig config;
  if (argc > 2) config.worker_threads = static_cast<size_t>(std::atoi(argv[2]));
  auto runtime = AsyncRuntime::start(config);
  if (!runtime.ok()) {
    std::fprintf(stderr, "%s\n", runtime.message().c_str());
    return 1;
  }
  HttpServer::BindFailure failure;
  auto server = HttpServer::bind((*runtime)->executor(), "127.0.0.1", static_cast<uint16_t>(port),
                                 bench::hello_router(), {}, &failure);
  if (!server) {
    std::fprintf(stderr, "%s\n", failure.message.c_str());
    return 1;
  }
  auto signals = listen_shutdown_signals((*runtime)->executor());
  if (!signals.ok()) {
    std::fprintf(stderr, "%s\n", signals.message().c_str());
    return 1;
  }
  server->start();
  std::printf("%u\n", server->port());
  std::fflush(stdout);
  (*runtime)->block_on([&]() -> Task<void> {
    co_await signals->next();
    co_await server->stop(std::chrono::seconds(2));
  }());
  return 0;
}
