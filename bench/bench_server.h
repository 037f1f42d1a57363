// The bench's stand-in servers: a router served on 127.0.0.1 by an `HttpServer` on its own
// runtime until SIGTERM or SIGINT. The chosen port is printed on the first line of standard
// output, for the scripts that drive the server. Called once, from `main`.
#pragma once

#include <cstdio>
#include <string>

#include "async/async_runtime.h"
#include "async/http/http_server.h"
#include "async/shutdown_signals.h"

namespace lanternwick::bench {

// Port 0 lets the system choose; 0 workers means one a core. Returns the process's exit code.
inline int serve_until_stopped(HttpRouter router, uint16_t port, size_t workers) {
  RuntimeConfig config;
  config.worker_threads = workers;
  auto runtime = AsyncRuntime::start(config);
  if (!runtime.ok()) {
    std::fprintf(stderr, "%s\n", runtime.message().c_str());
    return 1;
  }
  HttpServer::BindFailure failure;
  auto server = HttpServer::bind((*runtime)->executor(), "127.0.0.1", port, std::move(router), {}, &failure);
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

}  // namespace lanternwick::bench
