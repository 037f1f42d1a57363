// The HTTP server under load: serves GET /hello with a small fixed answer on 127.0.0.1 until
// SIGTERM or SIGINT. bench/http_bench.sh drives it with wrk, next to nginx serving the same answer.
// Usage: bench_http_server [port] [worker threads]   (port 0 or absent: the system picks; the
// chosen port is printed on the first line of standard output)
#include <cstdlib>

#include "bench/bench_server.h"
#include "bench/hello_answer.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const size_t workers = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 0;
  return lanternwick::bench::serve_until_stopped(lanternwick::bench::hello_router(), static_cast<uint16_t>(port),
                                                 workers);
}
