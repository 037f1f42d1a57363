// The control channel's round trip against peers measured by the same driver in the same run:
// - `status` over a kept-alive connection to a running owner, beside a plain GET /hello answered
//   by the same HTTP server (bench/hello_answer.h, what bench/http_bench.sh serves): the ratio is what the control
//   checks, the gates and the operation add to one exchange.
// - the whole `lanternwick op status` process (start, descriptor, hello, operation, answer)
//   beside `curl -s` of GET /v1/hello on the same owner (one process, one exchange), at
//   concurrency 1 and 16. The tool makes two exchanges; the aim is at most 2x the yardstick.
// Prints round trips per second and the median latency of each, then the ratios of the medians.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "core/credentials/credential_storage.h"
#include "async/async_runtime.h"
#include "async/http/http_server.h"
#include "bench/hello_answer.h"
#include "runtime/control/control_file.h"
#include "runtime/service/service.h"

extern char** environ;

namespace lanternwick {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto kRunFor = std::chrono::seconds(3);

struct Figures {
  uint64_t count = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
};

// Prints one row and gives the median latency in milliseconds.
double report(const char* what, int concurrency, Figures f) {
  std::sort(f.latencies_ms.begin(), f.latencies_ms.end());
  const double p50 = f.latencies_ms.empty() ? 0 : f.latencies_ms[f.latencies_ms.size() / 2];
  std::printf("%-38s concurrency %2d: %9.0f round trips/s, p50 %8.3f ms (%llu in %.1f s)\n", what, concurrency,
              f.count / f.seconds, p50, static_cast<unsigned long long>(f.count), f.seconds);
  return p50;
}

void ratio(const char* what, double ours, double peer) {
  std::printf("ratio %-58s %6.2fx\n", what, peer > 0 ? ours / peer : 0.0);
}

// Runs `argv` with its output thrown away; true when it ended with status 0.
bool run_process(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `one` on `concurrency` threads for kRunFor; each call is one timed round trip.
template <class Setup, class One>
Figures drive(int concurrency, Setup setup, One one) {
  std::mutex mutex;
  Figures total;
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&] {
      auto state = setup();
      std::vector<double> mine;
      while (!stop.load()) {
        const auto t0 = Clock::now();
        if (!one(state)) break;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard lock(mutex);
      total.count += mine.size();
      total.latencies_ms.insert(total.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(kRunFor);
  stop.store(true);
  for (auto& t : threads) t.join();
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return total;
}

struct KeptAlive {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

int run() {
  char pattern[] = "/tmp/lanternwick-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path data = std::filesystem::path(pattern) / "data";
  auto runtime = AsyncRuntime::start();
  if (!runtime.ok()) return 1;
  auto handle = (*runtime)->block_on(boot_service(data, std::make_shared<MemoryCredentialStorage>()));
  if (!handle.ok()) {
    std::fprintf(stderr, "%s\n", handle.message().c_str());
    return 1;
  }
  const OwnerLookup owner = find_control_owner(data.string());
  const std::string body = R"({"operation":"status"})";
  const std::string request = "POST /v1/control HTTP/1.1\r\nHost: " + owner.descriptor.address +
                              "\r\nAuthorization: Bearer " + owner.descriptor.token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;

  // The HTTP bench's answer on the same runtime: the peer of a kept-alive exchange.
  auto plain = HttpServer::bind((*runtime)->executor(), "127.0.0.1", 0, bench::hello_router(), {});
  if (!plain) return 1;
  plain->start();
  const std::string plain_request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  auto kept_alive = [](uint16_t port, const std::string& text) {
    return [port, &text](int concurrency) {
      return drive(
          concurrency,
          [port] {
            auto c = std::make_unique<KeptAlive>();
            c->socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
            return c;
          },
          [&text](std::unique_ptr<KeptAlive>& c) {
            boost::system::error_code ec;
            asio::write(c->socket, asio::buffer(text), ec);
            http::response<http::string_body> res;
            if (!ec) http::read(c->socket, c->buffer, res, ec);
            return !ec && res.result_int() == 200;
          });
    };
  };
  const double status_p50 = report("status, kept-alive connection", 1, kept_alive(owner.port, request)(1));
  report("status, kept-alive connection", 16, kept_alive(owner.port, request)(16));
  const double plain_p50 = report("GET /hello (HTTP bench), kept-alive", 1, kept_alive(plain->port(), plain_request)(1));
  ratio("kept-alive status p50 / HTTP bench p50, concurrency 1", status_p50, plain_p50);

  std::string data_text = data.string();
  const std::vector<std::string> tool = {LANTERNWICK_TOOL, "--data-dir", data_text, "op", body};
  const std::vector<std::string> curl = {"curl", "-s", "-H", "x-lanternwick-challenge: " + std::string(64, 'a'),
                                         "http://" + owner.descriptor.address + "/v1/hello"};
  for (int concurrency : {1, 16}) {
    auto process = [](const std::vector<std::string>& argv) {
      return [&argv](int&) { return run_process(argv); };
    };
    const double tool_p50 =
        report("lanternwick op status (process)", concurrency, drive(concurrency, [] { return 0; }, process(tool)));
    const double curl_p50 =
        report("curl -s GET /v1/hello (process)", concurrency, drive(concurrency, [] { return 0; }, process(curl)));
    ratio(("op status process p50 / curl p50, concurrency " + std::to_string(concurrency)).c_str(), tool_p50,
          curl_p50);
  }

  (*runtime)->block_on(plain->stop(std::chrono::seconds(1)));
  (*runtime)->block_on(stop_account_service(std::move(*handle)));
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return 0;
}

}  // namespace
}  // namespace lanternwick

int main() { return lanternwick::run(); }
