// libFuzzer target: the frames of the session host channel. The first byte picks the reader: the
// frame cutter over bytes read so far, the blocking frame reader over a socket, or one of the
// service's conversations with a host (hello, restart probe, restart, end), whose host here
// answers with the input, or the payloads the host and its viewers read in each other's frames
// (a size, a hello, a restart's program, an ended frame's exit status). Every frame cut out is the
// header and payload the writer makes of it, and both readers cut the same frames; a payload read
// gives a size of 1 to 1000 each way and an exit status of 0 to 255, and what it gives, written
// back as its writer writes it, reads the same.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/sessions/session_host_channel.h"

using namespace lanternwick;

namespace {

constexpr char kLaunchId[] = "0123456789ab";

// A Unix socket's path holds at most 107 bytes, which a long TMPDIR would pass: the sockets live
// in a short scratch folder of the target's own under /tmp.
const std::filesystem::path& socket_scratch() {
  static const fuzz::ScratchFolder folder("/tmp");
  return folder.path();
}

std::vector<HostFrameRead> cut_frames(std::string_view input) {
  std::string buffered(input);
  std::vector<HostFrameRead> frames;
  size_t consumed = 0;
  for (;;) {
    const size_t before = buffered.size();
    auto frame = take_host_frame(buffered);
    if (!frame.ok() || !*frame) break;
    const size_t used = before - buffered.size();
    const std::string bytes = host_frame_bytes(static_cast<HostFrame>((*frame)->kind), (*frame)->payload);
    if (bytes != input.substr(consumed, used)) fuzz::fail("a frame cut out is not the bytes it came from");
    consumed += used;
    frames.push_back(std::move(**frame));
  }
  return frames;
}

void check_socket_reader(std::string_view input) {
  const std::vector<HostFrameRead> cut = cut_frames(input);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fuzz::fail("no socket pair");
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < input.size()) {
      ssize_t n = send(pair[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
  });
  std::vector<HostFrameRead> read;
  for (;;) {
    auto frame = read_host_frame(pair[0]);
    if (!frame.ok()) break;
    read.push_back(std::move(*frame));
  }
  close(pair[0]);
  writer.join();
  close(pair[1]);
  if (read.size() != cut.size()) fuzz::fail("the socket reader and the cutter find different frames");
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i].kind != cut[i].kind || read[i].payload != cut[i].payload) {
      fuzz::fail("the socket reader and the cutter read a frame differently");
    }
  }
}

// A host that takes one connection, answers its hello with the input and then reads until the
// service closes.
void check_conversation(size_t which, std::string_view input) {
  const std::filesystem::path data = fuzz::fresh_folder("data");
  HostChannelSettings settings;
  settings.socket_base = fuzz::fresh_folder("sockets", socket_scratch());
  settings.answer_limit = std::chrono::seconds(2);
  settings.restart_limit = std::chrono::seconds(2);
  if (!prepare_host_socket_folder(settings).ok()) fuzz::fail("no socket folder");
  const std::string path = host_socket_path(settings, data.string(), kLaunchId).string();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) fuzz::fail("socket path too long", path);
  path.copy(address.sun_path, path.size());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
    fuzz::fail("cannot listen", path);
  }
  std::thread host([&] {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    size_t sent = 0;
    while (sent < input.size()) {
      ssize_t n = send(connection, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(connection, SHUT_WR);
    char sink[4096];
    while (read(connection, sink, sizeof sink) > 0) {
    }
    close(connection);
  });
  switch (which) {
    case 0: (void)session_host_client(data, kLaunchId, settings); break;
    case 1: (void)probe_host_restart(data, kLaunchId, settings); break;
    case 2: (void)ask_host_restart(data, kLaunchId, "/usr/bin/true", settings); break;
    default: (void)wait_session_end(data, kLaunchId, settings); break;
  }
  shutdown(listener, SHUT_RDWR);  // a conversation that never connected leaves the host waiting
  host.join();
  close(listener);
}

void check_payloads(std::string_view input) {
  if (auto size = read_host_terminal_size(input)) {
    if (size->rows < 1 || size->rows > 1000 || size->cols < 1 || size->cols > 1000) fuzz::fail("a size outside 1 to 1000");
    json::Writer w;
    w.begin_object().key("cols").unsigned_integer(size->cols).key("rows").unsigned_integer(size->rows).end_object();
    auto again = read_host_terminal_size(w.text());
    if (!again || again->rows != size->rows || again->cols != size->cols) fuzz::fail("a size written back reads otherwise");
  }
  if (host_hello_accepted(input, kLaunchId) && host_hello_accepted(input, "ba9876543210")) {
    // Only a hello that names no launch is taken by the hosts of two.
    auto hello = json::read_strict(input);
    if (!hello.ok() || !hello->is_object() || hello->find("launch_id") != nullptr) {
      fuzz::fail("a hello is taken by the hosts of two launches");
    }
  }
  if (auto program = restart_program_asked(input)) {
    json::Writer w;
    w.begin_object().key("program").string(*program).end_object();
    if (restart_program_asked(w.text()) != program) fuzz::fail("a restart's program written back reads otherwise");
  }
  const int code = ended_exit_code(input);
  if (code < 0 || code > 255) fuzz::fail("an exit status outside 0 to 255");
  const std::string written = json::write_value(json::Value::object({{"exit_code", json::Value::signed_integer(code)}}));
  if (ended_exit_code(written) != code) fuzz::fail("an exit status written back reads otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 7);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0: (void)cut_frames(picked->input); break;
    case 1: check_socket_reader(picked->input); break;
    case 6: check_payloads(picked->input); break;
    default: check_conversation(picked->reader - 2, picked->input); break;
  }
  return 0;
}
