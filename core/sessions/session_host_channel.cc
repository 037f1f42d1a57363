#include "core/sessions/session_host_channel.h"

#include <optional>

#include "base/digest.h"
#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "platform/files.h"
#include "platform/local_sockets.h"
#include "platform/process_facts.h"
#include "platform/user_folders.h"

namespace lanternwick {
namespace {

using namespace host_channel_message;

#ifdef LANTERNWICK_TEST_HOOKS
std::optional<int64_t> seconds_setting(const char* name) {
  auto text = platform::process_env(name);
  if (!text || text->empty() || text->size() > 6) return std::nullopt;
  int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1) return std::nullopt;
  return value;
}
#endif

json::Value parsed_or_null(std::string_view payload) {
  auto value = json::read_strict(payload);
  return value.ok() ? std::move(*value) : json::Value();
}

bool read_timed_out(const Error& error) { return error.code == "timeout"; }

Error no_session() { return Error{kNoSession, "no_session"}; }

std::string hello_payload(std::string_view launch_id) {
  json::Writer w;
  w.begin_object().key("launch_id").string(std::string(launch_id)).key("protocol").unsigned_integer(1).end_object();
  return w.text();
}

}  // namespace

HostChannelSettings host_channel_settings() {
  HostChannelSettings settings;
#ifdef LANTERNWICK_TEST_HOOKS
  // Only a test build moves the folder and shortens the limits; a shipped copy keeps its own.
  if (auto base = platform::process_env("LANTERNWICK_SESSION_SOCKET_BASE"); base && base->starts_with('/')) {
    settings.socket_base = *base;
  }
  if (auto seconds = seconds_setting("LANTERNWICK_SESSION_ANSWER_SECONDS")) {
    settings.answer_limit = std::chrono::seconds(*seconds);
  }
  if (auto seconds = seconds_setting("LANTERNWICK_SESSION_RESTART_SECONDS")) {
    settings.restart_limit = std::chrono::seconds(*seconds);
  }
#endif
  return settings;
}

std::filesystem::path host_socket_folder(const HostChannelSettings& settings) {
  return settings.socket_base / ("lanternwick-" + std::to_string(platform::effective_user_id()));
}

Status prepare_host_socket_folder(const HostChannelSettings& settings) {
  const std::string folder = host_socket_folder(settings).string();
  if (auto made = platform::make_folder(folder, 0700); !made.ok() && !made.error().already_exists()) {
    return Error{kFolderNotMade, "folder_not_made"};
  }
  auto facts = platform::link_status(folder);
  if (!facts.ok()) return Error{kFolderUnreadable, "folder_unreadable"};
  if (!facts->is_directory() || (facts->permissions() & 0077) != 0 || facts->owner != platform::effective_user_id()) {
    return Error{kFolderNotOwn, "folder_not_own"};
  }
  return {};
}

std::filesystem::path host_socket_path(const HostChannelSettings& settings, std::string_view data_folder,
                                       std::string_view launch_id) {
  std::string named(data_folder);
  named.push_back('\0');
  named.append(launch_id);
  return host_socket_folder(settings) / (sha256_hex(named).substr(0, 16) + ".sock");
}

std::string host_frame_bytes(HostFrame kind, std::string_view payload) {
  std::string bytes(kHostFrameHeader, '\0');
  const auto size = static_cast<uint32_t>(payload.size());
  bytes[0] = static_cast<char>(kind);
  bytes[1] = static_cast<char>((size >> 24) & 0xff);
  bytes[2] = static_cast<char>((size >> 16) & 0xff);
  bytes[3] = static_cast<char>((size >> 8) & 0xff);
  bytes[4] = static_cast<char>(size & 0xff);
  bytes.append(payload);
  return bytes;
}

Status send_host_frame(int fd, HostFrame kind, std::string_view payload) {
  if (payload.size() > kMaxHostFramePayload) return Error{kFrameTooLarge, "too_large"};
  const std::string bytes = host_frame_bytes(kind, payload);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto put = platform::write_some(fd, rest);
    if (!put.ok() || *put == 0) return Error{"The frame could not be sent.", "io"};
    rest.remove_prefix(*put);
  }
  return {};
}

namespace {

Status read_exactly(int fd, char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    auto read = platform::read_some(fd, std::span<char>(into + got, size - got));
    if (!read.ok()) {
      if (platform::would_block(read.error())) return Error{"The host did not answer in time.", "timeout"};
      return Error{"The frame could not be read.", "io"};
    }
    if (*read == 0) return Error{"The connection closed.", "io"};
    got += *read;
  }
  return {};
}

uint32_t announced_size(const char* header) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(header[4]));
}

}  // namespace

Result<HostFrameRead> read_host_frame(int fd) {
  char header[kHostFrameHeader];
  LW_RETURN_IF_ERROR(read_exactly(fd, header, sizeof header));
  const uint32_t size = announced_size(header);
  if (size > kMaxHostFramePayload) return Error{kFrameTooLarge, "too_large"};
  HostFrameRead frame;
  frame.kind = static_cast<uint8_t>(header[0]);
  frame.payload.resize(size);
  if (size > 0) LW_RETURN_IF_ERROR(read_exactly(fd, frame.payload.data(), size));
  return frame;
}

Result<std::optional<HostFrameRead>> take_host_frame(std::string& buffered) {
  if (buffered.size() < kHostFrameHeader) return std::optional<HostFrameRead>();
  const uint32_t size = announced_size(buffered.data());
  if (size > kMaxHostFramePayload) return Error{kFrameTooLarge, "too_large"};
  if (buffered.size() < kHostFrameHeader + size) return std::optional<HostFrameRead>();
  HostFrameRead frame;
  frame.kind = static_cast<uint8_t>(buffered[0]);
  frame.payload = buffered.substr(kHostFrameHeader, size);
  buffered.erase(0, kHostFrameHeader + size);
  return std::optional<HostFrameRead>(std::move(frame));
}

std::optional<platform::TerminalSize> read_host_terminal_size(std::string_view payload) {
  const json::Value value = parsed_or_null(payload);
  if (!value.is_object()) return std::nullopt;
  uint64_t rows = 0, cols = 0;
  const json::Value* r = value.find("rows");
  const json::Value* c = value.find("cols");
  if (r == nullptr || c == nullptr || !r->get_u64(rows) || !c->get_u64(cols)) return std::nullopt;
  if (rows < 1 || rows > 1000 || cols < 1 || cols > 1000) return std::nullopt;
  return platform::TerminalSize{static_cast<uint16_t>(rows), static_cast<uint16_t>(cols)};
}

bool host_hello_accepted(std::string_view payload, std::string_view launch_id) {
  const json::Value hello = parsed_or_null(payload);
  const json::Value* protocol = hello.is_object() ? hello.find("protocol") : nullptr;
  const json::Value* launch = hello.is_object() ? hello.find("launch_id") : nullptr;
  uint64_t number = 0;
  return protocol != nullptr && protocol->get_u64(number) && number == 1 &&
         (launch == nullptr || (launch->is_string() && launch->as_string() == launch_id));
}

std::optional<std::string> restart_program_asked(std::string_view payload) {
  const json::Value asked = parsed_or_null(payload);
  const json::Value* program = asked.is_object() ? asked.find("program") : nullptr;
  if (program == nullptr || !program->is_string()) return std::nullopt;
  return program->as_string();
}

int ended_exit_code(std::string_view payload) {
  const json::Value ended = parsed_or_null(payload);
  const json::Value* code = ended.is_object() ? ended.find("exit_code") : nullptr;
  int64_t number = 0;
  if (code == nullptr || !code->get_i64(number) || number < 0 || number > 255) return 1;
  return static_cast<int>(number);
}

Result<HostConnection> session_host_client(const std::filesystem::path& data_folder, std::string_view launch_id,
                                           const HostChannelSettings& settings) {
  if (!valid_short_id(launch_id)) return no_session();
  LW_RETURN_IF_ERROR(prepare_host_socket_folder(settings));
  auto connected = platform::connect_local(host_socket_path(settings, data_folder.string(), launch_id).string());
  if (!connected.ok()) return no_session();
  UniqueFd socket = std::move(*connected);
  if (!send_host_frame(socket.get(), HostFrame::hello, hello_payload(launch_id)).ok()) return no_session();
  (void)platform::set_receive_timeout(socket.get(), settings.answer_limit);
  auto frame = read_host_frame(socket.get());
  (void)platform::set_receive_timeout(socket.get(), std::chrono::microseconds(0));
  if (!frame.ok()) {
    if (read_timed_out(frame.error())) return Error{kBusy, "busy"};
    return no_session();
  }
  switch (static_cast<HostFrame>(frame->kind)) {
    case HostFrame::hello: {
      const json::Value answer = parsed_or_null(frame->payload);
      if (!answer.is_object()) return no_session();
      const json::Value* protocol = answer.find("protocol");
      uint64_t number = 0;
      if (protocol == nullptr || protocol->kind() != json::Kind::unsigned_integer || !protocol->get_u64(number) ||
          number != 1) {
        return no_session();
      }
      HostConnection connection;
      if (const json::Value* can = answer.find("can"); can != nullptr && can->is_array()) {
        for (const json::Value& item : can->items()) {
          if (item.is_string()) connection.can.push_back(item.as_string());
        }
      }
      const json::Value* viewers = answer.find("viewers");
      uint64_t count = 0;
      if (viewers != nullptr && viewers->kind() == json::Kind::unsigned_integer && viewers->get_u64(count)) {
        connection.viewers = count;
      }
      connection.socket = std::move(socket);
      return connection;
    }
    case HostFrame::ended:
      return Error{kEnded, "ended"};
    case HostFrame::refusal: {
      const json::Value refusal = parsed_or_null(frame->payload);
      const json::Value* error = refusal.is_object() ? refusal.find("error") : nullptr;
      if (error != nullptr && error->is_string()) return Error{error->as_string(), "refused"};
      return no_session();
    }
    default:
      return no_session();
  }
}

namespace {

bool can_restart(const HostConnection& connection) {
  for (const std::string& word : connection.can) {
    if (word == "restart") return true;
  }
  return false;
}

}  // namespace

RestartProbe probe_host_restart(const std::filesystem::path& data_folder, std::string_view launch_id,
                                const HostChannelSettings& settings) {
  auto connection = session_host_client(data_folder, launch_id, settings);
  if (!connection.ok()) {
    return connection.message() == host_channel_message::kBusy ? RestartProbe::busy : RestartProbe::not_restartable;
  }
  (void)send_host_frame(connection->socket.get(), HostFrame::detach, "");
  return can_restart(*connection) ? RestartProbe::restartable : RestartProbe::not_restartable;
}

Result<RestartAnswer> ask_host_restart(const std::filesystem::path& data_folder, std::string_view launch_id,
                                       std::string_view program, const HostChannelSettings& settings) {
  LW_ASSIGN_OR_RETURN(HostConnection connection, session_host_client(data_folder, launch_id, settings));
  if (!can_restart(connection)) return RestartAnswer::refused;
  const int fd = connection.socket.get();
  (void)platform::set_receive_timeout(fd, settings.restart_limit);
  json::Writer w;
  w.begin_object().key("program").string(std::string(program)).end_object();
  if (!send_host_frame(fd, HostFrame::restart, w.text()).ok()) return no_session();
  for (;;) {
    auto frame = read_host_frame(fd);
    if (!frame.ok()) return RestartAnswer::no_answer;
    if (frame->kind != static_cast<uint8_t>(HostFrame::restart)) continue;
    const json::Value answer = parsed_or_null(frame->payload);
    (void)send_host_frame(fd, HostFrame::detach, "");
    const json::Value* accepted = answer.is_object() ? answer.find("accepted") : nullptr;
    return accepted != nullptr && accepted->is_bool() && accepted->as_bool() ? RestartAnswer::accepted
                                                                              : RestartAnswer::refused;
  }
}

Result<json::Value> wait_session_end(const std::filesystem::path& data_folder, std::string_view launch_id,
                                     const HostChannelSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.answer_limit;
  LW_ASSIGN_OR_RETURN(HostConnection connection, session_host_client(data_folder, launch_id, settings));
  const int fd = connection.socket.get();
  if (!send_host_frame(fd, HostFrame::end_request, "").ok()) return no_session();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error{kEndNotSeen, "end_not_seen"};
    (void)platform::set_receive_timeout(fd, std::max(left, std::chrono::microseconds(1)));
    auto frame = read_host_frame(fd);
    if (!frame.ok()) return Error{kEndNotSeen, "end_not_seen"};
    if (frame->kind != static_cast<uint8_t>(HostFrame::ended)) continue;
    const json::Value ended = parsed_or_null(frame->payload);
    auto member = [&](std::string_view key) {
      const json::Value* value = ended.is_object() ? ended.find(key) : nullptr;
      return value != nullptr ? *value : json::Value();
    };
    return json::Value::object({{"exit_code", member("exit_code")},
                                {"launch_id", json::Value::string(std::string(launch_id))},
                                {"reason", member("reason")}});
  }
}

}  // namespace lanternwick
