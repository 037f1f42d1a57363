// The control client against an owner stand-in that answers as the test scripts it: every hello
// answer and control answer the real server never gives, told to the person by its own sentence.
#include "runtime/control/control_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "core/files/private_storage.h"
#include "runtime/control/owner_version.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using testing::http_answer;
using testing::proof_body;
using testing::ScriptedAnswer;

constexpr char kEcho[] = R"({"operation":"echo"})";

ControlOutcome send(const std::filesystem::path& dir, std::string body,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  ControlClientLimits once;  // a try that ran nothing is not made again here
  once.retries = 0;
  boost::asio::io_context io;
  auto outcome = boost::asio::co_spawn(io, send_to_owner(dir.string(), std::move(body), deadline, once),
                                       boost::asio::use_future);
  io.run();
  return outcome.get();
}

std::string ok_reply(const std::string& body) { return R"({"status":"ok","value":)" + body + "}"; }

std::string padded(std::string json, size_t size) {
  json.insert(json.size() - 1, size - json.size(), ' ');
  return json;
}

TEST(ControlClient, TellsEachAnswerOfTheOwnerByItsSentence) {
  using Hello = std::function<ScriptedAnswer(const std::string& head)>;
  const Hello proved = [](const std::string& head) {
    return ScriptedAnswer{http_answer(200, "x-lanternwick-version: 0.7.173\r\n", proof_body(head))};
  };
  auto proved_as = [](std::string version) -> Hello {
    return [version](const std::string& head) {
      return ScriptedAnswer{http_answer(200, "x-lanternwick-version: " + version + "\r\n", proof_body(head))};
    };
  };
  auto hello_with = [](std::string fields, std::function<std::string(std::string)> body) -> Hello {
    return [fields, body](const std::string& head) {
      return ScriptedAnswer{http_answer(200, fields, body(proof_body(head)))};
    };
  };
  const auto same = [](std::string body) { return body; };
  const ScriptedAnswer echoed{http_answer(200, "", ok_reply(kEcho))};
  const struct {
    const char* what;
    Hello hello;
    ScriptedAnswer control;
    std::string failure;  // empty: answered
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
  } cases[] = {
      {"proved", proved, echoed, ""},
      {"hello 403", [](const std::string&) { return ScriptedAnswer{http_answer(403, "", "")}; }, echoed,
       client_message::kAuthRefused},
      {"close among other tokens", hello_with("Connection: keep-alive, Close\r\n", same), echoed,
       client_message::kClosed},
      {"close in a second Connection field", hello_with("Connection: keep-alive\r\nConnection: close\r\n", same),
       echoed, client_message::kClosed},
      {"hello body of 256 bytes", hello_with("", [](std::string b) { return padded(b, 256); }), echoed, ""},
      {"hello body of 257 bytes", hello_with("", [](std::string b) { return padded(b, 257); }), echoed,
       client_message::kResponseTooLarge},
      {"a second key beside the proof",
       hello_with("", [](std::string b) { return b.substr(0, b.size() - 1) + R"(,"x":1})"; }), echoed,
       client_message::kInvalidIdentity},
      {"the proof in upper case",
       hello_with("", [](std::string b) {
         std::string proof = b.substr(10, 64);
         for (char& c : proof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return R"({"proof":")" + proof + R"("})";
       }),
       echoed, client_message::kAuthRefused},
      // A 400 is told by the owner's version: none when its text is over 32 bytes.
      {"400 from an owner whose version has 33 bytes", proved_as("0.7.172" + std::string(26, '0')),
       {http_answer(400, "", "")}, version_message::kOwnerEarlier},
      {"400 from an owner whose version is no triple", proved_as("0.7.172" + std::string(25, '0')),
       {http_answer(400, "", "")}, version_message::kNoVerdict},
      {"400 from a later owner", proved_as("0.7.200"), {http_answer(400, "", "")}, version_message::kClientEarlier},
      {"400 from an owner with an empty version", hello_with("x-lanternwick-version: \r\n", same),
       {http_answer(400, "", "")}, version_message::kNoVerdict},
      {"429", proved, {http_answer(429, "", "")}, client_message::kBusy},
      {"401", proved, {http_answer(401, "", "")}, client_message::kAuthRefused},
      {"403", proved, {http_answer(403, "", "")}, client_message::kAuthRefused},
      {"404", proved, {http_answer(404, "", "")}, client_message::kRefused},
      {"the error reply", proved, {http_answer(200, "", R"({"status":"error","message":"Not today, friend."})")},
       "Not today, friend."},
      {"no reply", proved, {http_answer(200, "", R"({"status":"maybe"})")}, client_message::kInvalidResponse},
      {"an answer over 4 MiB", proved, {http_answer(200, "", ok_reply("\"" + std::string(4'194'304, 'v') + "\""))},
       client_message::kResponseTooLarge},
      {"an answer cut short", proved,
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + ok_reply("1"), true}, client_message::kInterrupted},
      {"an owner silent after the hello", proved, {"", false, true}, client_message::kTimedOut,
       std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const testing::ScriptedOwner owner(dir.path(), [&](const std::string& head, const std::string&) {
      return head.starts_with("GET /v1/hello ") ? c.hello(head) : c.control;
    });
    const ControlOutcome outcome = send(dir.path(), kEcho, c.deadline);
    if (c.failure.empty()) {
      EXPECT_EQ(outcome.kind, ControlOutcome::Kind::answered) << c.what << ": " << outcome.failure;
    } else {
      EXPECT_EQ(outcome.kind, ControlOutcome::Kind::failed) << c.what;
      EXPECT_EQ(outcome.failure, c.failure) << c.what;
    }
  }
}

// The request body is sent up to 131,072 bytes; one byte more and nothing is sent.
TEST(ControlClient, SendsAnOperationUpToItsSizeLimit) {
  testing::TempDir dir;
  const testing::ScriptedOwner owner(dir.path(), [](const std::string& head, const std::string&) {
    if (head.starts_with("GET /v1/hello ")) return ScriptedAnswer{http_answer(200, "", proof_body(head))};
    return ScriptedAnswer{http_answer(200, "", ok_reply("true"))};
  });
  const std::string largest = padded(kEcho, 131'072);
  EXPECT_EQ(send(dir.path(), largest).kind, ControlOutcome::Kind::answered);
  EXPECT_EQ(send(dir.path(), padded(kEcho, 131'073)).failure, client_message::kRequestTooLarge);
  const std::vector<std::string> posted = owner.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], largest);
}

// A descriptor that writes its port with leading zeros names that port: the client connects, and
// both requests carry the port in decimal as their Host.
TEST(ControlClient, ADescriptorPortWithLeadingZerosIsThatPort) {
  testing::TempDir dir;
  std::vector<std::string> hosts;
  std::mutex hosts_mutex;
  const testing::ScriptedOwner owner(dir.path(), [&](const std::string& head, const std::string&) {
    {
      std::lock_guard lock(hosts_mutex);
      hosts.push_back(testing::field_of(head, "host"));
    }
    if (head.starts_with("GET /v1/hello ")) return ScriptedAnswer{http_answer(200, "", proof_body(head))};
    return ScriptedAnswer{http_answer(200, "", ok_reply("true"))};
  });
  auto written = read_descriptor(*read_private_file((dir.path() / kControlFileName).string(), 4096));
  ASSERT_TRUE(written.ok());
  const std::string canonical = written->address;
  Descriptor padded_port = *written;
  padded_port.address.insert(std::string_view("127.0.0.1:").size(), "00");
  ASSERT_TRUE(write_control_descriptor(dir.path().string(), padded_port).ok());

  const ControlOutcome outcome = send(dir.path(), kEcho);
  EXPECT_EQ(outcome.kind, ControlOutcome::Kind::answered) << outcome.failure;
  std::lock_guard lock(hosts_mutex);
  EXPECT_EQ(hosts, (std::vector<std::string>{canonical, canonical}));
}

}  // namespace
}  // namespace lanternwick
