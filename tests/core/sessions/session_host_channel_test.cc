// The service's side of the host channel against a host played by the test: a real socket in a
// private folder, answering with the frames each case needs.
#include "core/sessions/session_host_channel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "platform/local_sockets.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using namespace host_channel_message;
using testing::TempDir;

class HostChannel : public ::testing::Test {
 protected:
  HostChannel() {
    settings_.socket_base = sockets_.path();
    settings_.answer_limit = std::chrono::seconds(1);
    settings_.restart_limit = std::chrono::seconds(1);
    data_ = dir_ / "data";
  }
  ~HostChannel() override {
    if (host_.joinable()) host_.join();
  }

  // Listens on the launch's socket; `serve` gets the accepted connection (blocking) once.
  void host(const std::string& launch_id, std::function<void(int)> serve) {
    ASSERT_TRUE(prepare_host_socket_folder(settings_).ok());
    auto listener = platform::listen_local(host_socket_path(settings_, data_.string(), launch_id).string());
    ASSERT_TRUE(listener.ok());
    host_ = std::thread([listener = std::move(*listener), serve = std::move(serve)]() mutable {
      std::vector<platform::PollItem> items = {{.fd = listener.get()}};
      (void)platform::poll_descriptors(items, std::chrono::milliseconds(-1));
      auto accepted = platform::accept_local(listener.get());
      if (!accepted.ok()) return;
      // The test host reads and writes blocking.
      const int fd = accepted->get();
      std::vector<platform::PollItem> wait = {{.fd = fd}};
      (void)platform::poll_descriptors(wait, std::chrono::milliseconds(-1));
      serve(fd);
    });
  }

  // A host whose hello answer is `answer`, then what `then` does.
  void answering(const std::string& answer, std::function<void(int)> then = {}) {
    host("L1", [answer, then](int fd) {
      std::string in;
      if (!read_blocking(fd, in)) return;
      (void)send_host_frame(fd, HostFrame::hello, answer);
      if (then) then(fd);
    });
  }

  // One frame read from a non-blocking socket, waiting as needed.
  static bool read_blocking(int fd, std::string& buffered, HostFrameRead* out = nullptr) {
    char chunk[4096];
    for (;;) {
      auto frame = take_host_frame(buffered);
      if (!frame.ok()) return false;
      if (*frame) {
        if (out) *out = **frame;
        return true;
      }
      std::vector<platform::PollItem> wait = {{.fd = fd}};
      (void)platform::poll_descriptors(wait, std::chrono::milliseconds(-1));
      auto got = platform::read_some(fd, chunk);
      if (got.ok() && *got == 0) return false;
      if (got.ok()) buffered.append(chunk, *got);
    }
  }

  TempDir dir_;
  TempDir sockets_{testing::kSocketScratchBase};
  std::filesystem::path data_;
  HostChannelSettings settings_;
  std::thread host_;
};

TEST_F(HostChannel, RefusesBadIdsBeforeTouchingAnything) {
  for (const std::string& id : {std::string(65, 'a'), std::string(), std::string("a_b"), std::string("a.b")}) {
    auto connection = session_host_client(data_, id, settings_);
    ASSERT_FALSE(connection.ok()) << id;
    EXPECT_EQ(connection.message(), kNoSession) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(host_socket_folder(settings_)));
}

TEST_F(HostChannel, SocketFolderMustBeThisUsersOwn) {
  const std::filesystem::path folder = host_socket_folder(settings_);
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0750);
  EXPECT_EQ(session_host_client(data_, "L1", settings_).message(), kFolderNotOwn);
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(session_host_client(data_, "L1", settings_).message(), kNoSession);  // a good folder, no host

  // A link to a good folder is not a folder of its own.
  HostChannelSettings linked = settings_;
  linked.socket_base = sockets_ / "other";
  std::filesystem::create_directory(linked.socket_base);
  std::filesystem::create_directory_symlink(folder, host_socket_folder(linked));
  EXPECT_EQ(session_host_client(data_, "L1", linked).message(), kFolderNotOwn);
}

TEST_F(HostChannel, SocketNamesDependOnDataFolderAndLaunch) {
  const auto a = host_socket_path(settings_, "/d/one", "L1");
  EXPECT_NE(a, host_socket_path(settings_, "/d/two", "L1"));
  EXPECT_NE(a, host_socket_path(settings_, "/d/one", "L2"));
  EXPECT_EQ(a.filename().string().size(), 16u + 5u);
  EXPECT_EQ(a.parent_path(), host_socket_folder(settings_));
}

TEST_F(HostChannel, HelloAnswersThatAreRefused) {
  for (const char* answer : {R"({"protocol":2,"viewers":0,"can":[]})", R"({"protocol":"1"})",
                             R"({"protocol":1.0})", "not json"}) {
    answering(answer);
    EXPECT_EQ(session_host_client(data_, "L1", settings_).message(), kNoSession) << answer;
    host_.join();
    std::filesystem::remove(host_socket_path(settings_, data_.string(), "L1"));
  }
}

TEST_F(HostChannel, HelloGivesCapabilitiesAndViewers) {
  answering(R"({"protocol":1,"can":["restart",3]})");
  auto connection = session_host_client(data_, "L1", settings_);
  ASSERT_TRUE(connection.ok()) << connection.message();
  EXPECT_EQ(connection->can, std::vector<std::string>{"restart"});
  EXPECT_EQ(connection->viewers, 1u);  // no count given
}

TEST_F(HostChannel, SilentHostIsBusy) {
  host("L1", [](int fd) {
    std::string in;
    (void)read_blocking(fd, in);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the test's one-second limit
  });
  EXPECT_EQ(probe_host_restart(data_, "L1", settings_), RestartProbe::busy);
}

TEST_F(HostChannel, OversizedFrameReadsAsNoSession) {
  host("L1", [](int fd) {
    std::string in;
    (void)read_blocking(fd, in);
    const std::string header = {static_cast<char>(1), 0, 0x10, 0, 1};  // 1,048,577 bytes announced
    (void)platform::write_some(fd, header);
  });
  EXPECT_EQ(session_host_client(data_, "L1", settings_).message(), kNoSession);
}

TEST_F(HostChannel, RefusalAndEndedAnswers) {
  host("L1", [](int fd) {
    std::string in;
    (void)read_blocking(fd, in);
    (void)send_host_frame(fd, HostFrame::refusal, R"({"error":"Busy restarting."})");
  });
  EXPECT_EQ(session_host_client(data_, "L1", settings_).message(), "Busy restarting.");
  host_.join();
  std::filesystem::remove(host_socket_path(settings_, data_.string(), "L1"));
  host("L1", [](int fd) {
    std::string in;
    (void)read_blocking(fd, in);
    (void)send_host_frame(fd, HostFrame::ended, "");
  });
  EXPECT_EQ(session_host_client(data_, "L1", settings_).message(), kEnded);
  host_.join();
  std::filesystem::remove(host_socket_path(settings_, data_.string(), "L1"));
  // A host that refuses with the busy text is busy, whatever sent it.
  host("L1", [](int fd) {
    std::string in;
    (void)read_blocking(fd, in);
    (void)send_host_frame(fd, HostFrame::refusal,
                          R"({"error":"The session's host did not answer within 15 seconds; it may be busy. Try again."})");
  });
  EXPECT_EQ(probe_host_restart(data_, "L1", settings_), RestartProbe::busy);
}

TEST_F(HostChannel, EndWaitsForTheEndedFrame) {
  answering(R"({"protocol":1,"viewers":0,"can":[]})", [](int fd) {
    std::string in;
    HostFrameRead frame;
    if (!read_blocking(fd, in, &frame) || frame.kind != static_cast<uint8_t>(HostFrame::end_request)) return;
    (void)send_host_frame(fd, HostFrame::output, "bye");  // other kinds are passed over
    (void)send_host_frame(fd, HostFrame::ended, "");
  });
  auto ended = wait_session_end(data_, "L1", settings_);
  ASSERT_TRUE(ended.ok()) << ended.message();
  EXPECT_EQ(json::write_value(*ended), R"({"exit_code":null,"launch_id":"L1","reason":null})");
}

TEST_F(HostChannel, EndNotSeenWithinTheLimit) {
  answering(R"({"protocol":1})", [](int fd) {
    std::string in;
    (void)read_blocking(fd, in);
    for (int i = 0; i < 30; ++i) {
      if (!send_host_frame(fd, HostFrame::output, "x").ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_EQ(wait_session_end(data_, "L1", settings_).message(), kEndNotSeen);
}

TEST_F(HostChannel, RestartAnswers) {
  // A host that cannot restart is refused without asking.
  answering(R"({"protocol":1,"can":[]})");
  auto refused = ask_host_restart(data_, "L1", "/bin/true", settings_);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, RestartAnswer::refused);
  host_.join();
  std::filesystem::remove(host_socket_path(settings_, data_.string(), "L1"));

  // A host that closes after the request gave no answer.
  answering(R"({"protocol":1,"can":["restart"]})", [](int fd) {
    std::string in;
    (void)read_blocking(fd, in);
  });
  auto silent = ask_host_restart(data_, "L1", "/bin/true", settings_);
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(*silent, RestartAnswer::no_answer);
  host_.join();
  std::filesystem::remove(host_socket_path(settings_, data_.string(), "L1"));

  std::string asked;
  answering(R"({"protocol":1,"can":["restart"]})", [&asked](int fd) {
    std::string in;
    HostFrameRead frame;
    if (!read_blocking(fd, in, &frame)) return;
    asked = frame.payload;
    (void)send_host_frame(fd, HostFrame::restart, R"({"accepted":true})");
  });
  auto accepted = ask_host_restart(data_, "L1", "/bin/true", settings_);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(*accepted, RestartAnswer::accepted);
  host_.join();
  EXPECT_EQ(asked, R"({"program":"/bin/true"})");
}

}  // namespace
}  // namespace lanternwick
