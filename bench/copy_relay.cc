// A bare copying relay for the proxy bench: every connection accepted on 127.0.0.1 gets one to
// the upstream port, and two threads copy bytes between them, each a blocking read of up to
// 256 KiB followed by its write, until either side closes. No parsing, no pooling, no loop: the
// floor for any relay that copies through user space, next to which bench/proxy_bench.sh sets
// the proxy's stream.
// Usage: bench_copy_relay <upstream port> [port]   (port 0 or absent: the system picks; the chosen
// port is printed on the first line of standard output). Runs until killed.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kCopyBytes = 256 * 1024;

// Copies from `from` to `to` until `from` ends or either fails, then ends the writing half of `to`.
void copy(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buffer(kCopyBytes);
  boost::system::error_code error;
  while (true) {
    const size_t got = from.read_some(asio::buffer(buffer), error);
    if (error) break;
    asio::write(to, asio::buffer(buffer.data(), got), error);
    if (error) break;
  }
  to.shutdown(tcp::socket::shutdown_send, error);
}

void relay(std::shared_ptr<tcp::socket> agent, uint16_t upstream_port) {
  tcp::socket upstream(agent->get_executor());
  boost::system::error_code error;
  upstream.connect({asio::ip::address_v4::loopback(), upstream_port}, error);
  if (error) return;
  std::thread back([&] { copy(upstream, *agent); });
  copy(*agent, upstream);
  back.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_copy_relay <upstream port> [port]\n");
    return 2;
  }
  const auto upstream_port = static_cast<uint16_t>(std::atoi(argv[1]));
  const auto port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  while (true) {
    auto agent = std::make_shared<tcp::socket>(io);
    boost::system::error_code error;
    acceptor.accept(*agent, error);
    if (error) continue;
    std::thread([agent, upstream_port] { relay(agent, upstream_port); }).detach();
  }
}
