// The control channel's round trip: `status` over kept-alive connections to a running owner, and
// the whole `lanternwick op` process (start, hello, operation, answer) run again and again.
// Prints round trips per second and the median latency for each setting.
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

void report(const char* what, int concurrency, Figures f) {
  std::sort(f.latencies_ms.begin(), f.latencies_ms.end());
  const double p50 = f.latencies_ms.empty() ? 0 : f.latencies_ms[f.latencies_ms.size() / 2];
  std::printf("%-34s concurrency %2d: %9.0f round trips/s, p50 %8.3f ms (%llu in %.1f s)\n", what, concurrency,
              f.count / f.seconds, p50, static_cast<unsigned long long>(f.count), f.seconds);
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

  for (int concurrency : {1, 16}) {
    auto figures = drive(
        concurrency,
        [&] {
          auto c = std::make_unique<KeptAlive>();
          c->socket.connect({asio::ip::make_address_v4("127.0.0.1"), owner.port});
          return c;
        },
        [&](std::unique_ptr<KeptAlive>& c) {
          boost::system::error_code ec;
          asio::write(c->socket, asio::buffer(request), ec);
          http::response<http::string_body> res;
          if (!ec) http::read(c->socket, c->buffer, res, ec);
          return !ec && res.result_int() == 200;
        });
    report("status, kept-alive connection", concurrency, std::move(figures));
  }

  for (int concurrency : {1, 16}) {
    auto figures = drive(
        concurrency, [] { return 0; },
        [&](int&) {
          std::string data_text = data.string();
          char* argv[] = {const_cast<char*>(LANTERNWICK_TOOL), const_cast<char*>("--data-dir"), data_text.data(),
                          const_cast<char*>("op"), const_cast<char*>(body.c_str()), nullptr};
          posix_spawn_file_actions_t actions;
          posix_spawn_file_actions_init(&actions);
          posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
          pid_t pid = 0;
          int spawned = posix_spawn(&pid, LANTERNWICK_TOOL, &actions, nullptr, argv, environ);
          posix_spawn_file_actions_destroy(&actions);
          int status = 0;
          return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        });
    report("lanternwick op status (process)", concurrency, std::move(figures));
  }

  (*runtime)->block_on(stop_account_service(std::move(*handle)));
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return 0;
}

}  // namespace
}  // namespace lanternwick

int main() { return lanternwick::run(); }
