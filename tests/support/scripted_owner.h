// A stand-in for the owner's end of the control channel on 127.0.0.1: it writes a descriptor for
// itself into a data folder and answers every request it reads with what the test's script says,
// so a client meets answers that the real server never gives.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "runtime/control/control_file.h"

namespace lanternwick::testing {

inline constexpr char kScriptedToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What the stand-in sends for one request.
struct ScriptedAnswer {
  std::string text;         // the whole answer as it goes on the wire
  bool close_after = false;  // closes the connection once the text is written
  bool silent = false;       // sends nothing and keeps the connection until the client leaves
};

// The value of the request field `name` (lower case) in `head`, or empty.
inline std::string field_of(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  size_t begin = at + name.size() + 3;
  while (begin < head.size() && head[begin] == ' ') ++begin;
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

// An answer with `status`, the extra header lines `fields` (each ending in CRLF) and `body`.
inline std::string http_answer(int status, const std::string& fields, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The hello answer's body with the proof of the request's challenge under the stand-in's token.
inline std::string proof_body(const std::string& head) {
  return R"({"proof":")" + control_proof(kScriptedToken, field_of(head, "x-lanternwick-challenge")) + R"("})";
}

class ScriptedOwner {
 public:
  // Given the request head (through its blank line) and body, the answer.
  using Script = std::function<ScriptedAnswer(const std::string& head, const std::string& body)>;

  ScriptedOwner(const std::filesystem::path& data_dir, Script script) : script_(std::move(script)) {
    const Descriptor descriptor{1, "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()),
                                       kScriptedToken, std::nullopt};
    EXPECT_TRUE(write_control_descriptor(data_dir.string(), descriptor).ok());
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Every client has left by now: with the listener closed, the serving ends on its own.
  ~ScriptedOwner() {
    boost::asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }

  // The bodies of the POST requests received, in order.
  std::vector<std::string> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    std::string in;
    std::array<char, 16384> chunk;
    auto more = [&]() -> boost::asio::awaitable<bool> {
      auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(chunk), kTuple);
      in.append(chunk.data(), n);
      co_return !ec;
    };
    for (;;) {
      size_t end = 0;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!co_await more()) co_return;
      }
      const std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      const std::string length = field_of(head, "content-length");
      const size_t size = length.empty() ? 0 : std::stoul(length);
      while (in.size() < size) {
        if (!co_await more()) co_return;
      }
      const std::string body = in.substr(0, size);
      in.erase(0, size);
      if (head.starts_with("POST")) {
        std::lock_guard lock(mutex_);
        posted_.push_back(body);
      }
      const ScriptedAnswer answer = script_(head, body);
      if (answer.silent) {
        while (co_await more()) {
        }
        co_return;
      }
      auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(answer.text), kTuple);
      if (ec || answer.close_after) co_return;
    }
  }

  Script script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)};
  mutable std::mutex mutex_;
  std::vector<std::string> posted_;
  std::thread thread_;
};

}  // namespace lanternwick::testing
