// The local socket between the account service (and the tool's viewers) and the host process of
// a hosted session: where the socket lives ("/tmp/lanternwick-<uid>", private to the user, one
// socket per data folder and launch id), how frames are cut (a kind byte, a 32-bit big-endian
// length, at most 1 MiB of payload), and the service's three conversations with a host: probing
// whether it can restart its session, asking it to restart with a new program, and asking it to
// end the session and waiting for the end.
// Thread-safety: no shared state; each call has its own socket. Every call blocks its thread on
// the socket (at most the answer limit), so the service runs these on blocking threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/terminal_sessions.h"
#include "platform/unique_fd.h"

namespace lanternwick {

namespace host_channel_message {
inline constexpr char kNoSession[] = "No session with this launch id is open here.";
inline constexpr char kFolderNotMade[] = "The session folder in /tmp could not be made.";
inline constexpr char kFolderUnreadable[] = "The session folder in /tmp could not be read.";
inline constexpr char kFolderNotOwn[] = "The session folder in /tmp is not this user's own.";
inline constexpr char kBusy[] = "The session's host did not answer within 15 seconds; it may be busy. Try again.";
inline constexpr char kEnded[] = "The session has ended.";
inline constexpr char kEndNotSeen[] = "The session was asked to end, and its end was not seen within 15 seconds.";
inline constexpr char kFrameTooLarge[] = "frame too large";
}  // namespace host_channel_message

// The frame kinds. The service's: hello, ended, refusal, detach, end request, restart. The
// viewers': attach (a viewer's terminal size), input (viewer to host), output (host to viewer)
// and resize.
enum class HostFrame : uint8_t {
  hello = 1,
  attach = 2,
  input = 3,
  output = 4,
  ended = 5,
  refusal = 6,
  detach = 7,
  resize = 8,
  end_request = 9,
  restart = 10,
};

inline constexpr uint32_t kMaxHostFramePayload = 1048576;
inline constexpr size_t kHostFrameHeader = 5;

// Where the sockets live and how long the service waits; in a build with the test hooks the
// environment may shorten the waits and move the folder's base: LANTERNWICK_SESSION_SOCKET_BASE
// (default "/tmp"), LANTERNWICK_SESSION_ANSWER_SECONDS (15) and LANTERNWICK_SESSION_RESTART_SECONDS (5).
struct HostChannelSettings {
  std::filesystem::path socket_base = "/tmp";
  std::chrono::microseconds answer_limit = std::chrono::seconds(15);
  std::chrono::microseconds restart_limit = std::chrono::seconds(5);
};
HostChannelSettings host_channel_settings();

// "<base>/lanternwick-<uid>".
std::filesystem::path host_socket_folder(const HostChannelSettings& settings);

// The socket folder made (mode 0700) when missing, then checked on its own entry: a directory of
// this user with none of the 0077 bits. Fails with one of the three folder messages.
Status prepare_host_socket_folder(const HostChannelSettings& settings);

// The socket of `launch_id` under `data_folder` (the text the host was given after --data-dir):
// the first 16 hex digits of SHA-256(data folder, a zero byte, launch id), then ".sock".
std::filesystem::path host_socket_path(const HostChannelSettings& settings, std::string_view data_folder,
                                       std::string_view launch_id);

// The 5-byte header and the payload, written whole (blocking). Fails with "frame too large" for
// a payload over 1 MiB.
Status send_host_frame(int fd, HostFrame kind, std::string_view payload);

struct HostFrameRead {
  uint8_t kind = 0;
  std::string payload;
};

// One whole frame (blocking, within the socket's receive time-out). The error word is "timeout"
// when the wait ran out, "too_large" for a length over 1 MiB, else "io".
Result<HostFrameRead> read_host_frame(int fd);

// A frame cut out of bytes read so far, for callers that read without blocking: none while the
// frame is incomplete; "too_large" when its header announces more than 1 MiB.
Result<std::optional<HostFrameRead>> take_host_frame(std::string& buffered);

// The header and payload of a frame as bytes.
std::string host_frame_bytes(HostFrame kind, std::string_view payload);

// What the host and its viewers read in each other's payloads.
// The size of an attach or a resize: {"rows","cols"}, each 1 to 1000; none otherwise.
std::optional<platform::TerminalSize> read_host_terminal_size(std::string_view payload);
// Whether a hello asks for the host of `launch_id`: "protocol" 1, and a "launch_id", when given,
// that is this one.
bool host_hello_accepted(std::string_view payload, std::string_view launch_id);
// The program a restart asks for: its "program" text, none without one.
std::optional<std::string> restart_program_asked(std::string_view payload);
// The exit status a viewer ends with: the ended frame's "exit_code" when it is 0 to 255, else 1.
int ended_exit_code(std::string_view payload);

struct HostConnection {
  std::vector<std::string> can;
  uint64_t viewers = 1;
  UniqueFd socket;
};

// Connects and says hello; the host's capabilities and viewer count, or the person's message.
Result<HostConnection> session_host_client(const std::filesystem::path& data_folder, std::string_view launch_id,
                                           const HostChannelSettings& settings = host_channel_settings());

enum class RestartProbe { restartable, not_restartable, busy };
RestartProbe probe_host_restart(const std::filesystem::path& data_folder, std::string_view launch_id,
                                const HostChannelSettings& settings = host_channel_settings());

enum class RestartAnswer { accepted, refused, no_answer };
Result<RestartAnswer> ask_host_restart(const std::filesystem::path& data_folder, std::string_view launch_id,
                                       std::string_view program,
                                       const HostChannelSettings& settings = host_channel_settings());

// Asks the host to end its session and waits, counted from before the hello, for the ended
// frame: {"exit_code","launch_id","reason"}.
Result<json::Value> wait_session_end(const std::filesystem::path& data_folder, std::string_view launch_id,
                                     const HostChannelSettings& settings = host_channel_settings());

}  // namespace lanternwick
