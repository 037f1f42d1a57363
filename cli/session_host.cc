#include "cli/session_host.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <list>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/identifiers.h"
#include "base/json/json_writer.h"
#include "cli/operation_calls.h"
#include "core/files/private_storage.h"
#include "core/sessions/session_host_channel.h"
#include "platform/child_processes.h"
#include "platform/files.h"
#include "platform/local_sockets.h"
#include "platform/process_facts.h"
#include "platform/terminal_sessions.h"
#include "runtime/service/owner_or_here.h"
#include "runtime/sessions/session_ended.h"

namespace lanternwick {
namespace {

using namespace session_host_message;
using Clock = std::chrono::steady_clock;

constexpr size_t kOutputKept = size_t{1} << 20;       // the output file's newest bytes
constexpr size_t kOutputRewrite = size_t{768} << 10;  // what a full output file is cut back to
constexpr size_t kReplayOnAttach = size_t{64} << 10;  // what a new viewer is shown first
constexpr size_t kSendBacklog = size_t{8} << 20;      // a viewer further behind is dropped
constexpr size_t kReadChunk = 65536;
constexpr auto kKillAfter = std::chrono::seconds(5);

struct Connection {
  UniqueFd fd;
  std::string in;
  std::string out;
  bool greeted = false;
  bool viewer = false;
  bool wants_end = false;
  bool wants_restart = false;
  bool closing = false;  // closed once `out` is sent
};

bool runnable_program(const std::string& program) {
  if (!program.starts_with('/')) return false;
  auto facts = platform::file_status(program);
  return facts.ok() && facts->is_regular();
}

class Host {
 public:
  explicit Host(const SessionHostOptions& options) : options_(options) {
    const std::filesystem::path sessions = std::filesystem::path(options.data_folder) / "sessions";
    record_ = (sessions / (options.launch_id + ".json")).string();
    output_path_ = (sessions / (options.launch_id + ".output")).string();
  }

  Status start() {
    (void)platform::begin_own_session();
    platform::ignore_broken_pipes();
    auto signals = platform::watch_signals(
        {platform::WatchedSignal::child, platform::WatchedSignal::terminate, platform::WatchedSignal::interrupt,
         platform::WatchedSignal::hangup});
    if (!signals.ok()) return Error{kNoSocket, "no_socket"};
    signals_ = std::move(*signals);
    LW_RETURN_IF_ERROR(ensure_private_dir((std::filesystem::path(options_.data_folder) / "sessions").string()));
    const HostChannelSettings settings = host_channel_settings();
    LW_RETURN_IF_ERROR(prepare_host_socket_folder(settings));
    socket_path_ = host_socket_path(settings, options_.data_folder, options_.launch_id).string();
    auto listener = platform::listen_local(socket_path_);
    if (!listener.ok() && listener.error().already_exists()) {
      // A socket left by a host that died answers no connect; a live host's does.
      if (platform::connect_local(socket_path_).ok()) return Error{kAlreadyHosted, "already_hosted"};
      (void)platform::remove_file(socket_path_);
      listener = platform::listen_local(socket_path_);
    }
    if (!listener.ok()) return Error{kNoSocket, "no_socket"};
    listener_ = std::move(*listener);
    size_ = {options_.rows, options_.cols};
    if (!start_program(options_.program)) {
      (void)platform::remove_file(socket_path_);
      return Error{kNoTerminal, "no_terminal"};
    }
    (void)platform::remove_file(output_path_);
    open_output();
    if (!write_record()) {
      end_program();
      (void)platform::remove_file(socket_path_);
      return Error{kNoRecord, "no_record"};
    }
    return {};
  }

  void run() {
    while (!finished_) {
      std::vector<platform::PollItem> items;
      items.push_back({.fd = signals_.get()});
      items.push_back({.fd = listener_.get()});
      const bool terminal_open = terminal_.valid();
      if (terminal_open) items.push_back({.fd = terminal_.get(), .want_write = !to_program_.empty()});
      std::vector<Connection*> polled;
      for (Connection& connection : connections_) {
        items.push_back({.fd = connection.fd.get(), .want_write = !connection.out.empty()});
        polled.push_back(&connection);
      }
      (void)platform::poll_descriptors(items, std::chrono::milliseconds(500));
      if (items[0].readable) take_signals();
      if (items[1].readable) accept_all();
      size_t index = 2;
      if (terminal_open) {
        const platform::PollItem& item = items[index++];
        if (item.readable || item.failed) read_program();
        if (item.writable) write_program();
      }
      for (Connection* connection : polled) {
        const platform::PollItem& item = items[index++];
        if (item.readable || item.failed) read_connection(*connection);
        if (item.writable) flush(*connection);
      }
      connections_.remove_if([](const Connection& c) { return !c.fd.valid() || (c.closing && c.out.empty()); });
      check_program();
      if (ending_ && program_pid_ > 0 && Clock::now() >= kill_at_) {
        (void)platform::signal_group(program_pid_, platform::ProcessSignal::kill);
        kill_at_ = Clock::now() + kKillAfter;
      }
      update_viewers();
    }
    finish();
  }

  // The program's exit status once the session ended; -1 when a signal ended it.
  int32_t exit_status() const { return exit_status_; }
  bool asked() const { return asked_; }

 private:
  bool start_program(const std::string& program) {
    auto child = platform::spawn_in_terminal({program}, size_);
    if (!child.ok()) return false;
    program_pid_ = child->pid;
    terminal_ = std::move(child->terminal);
    to_program_.clear();
    return true;
  }

  void open_output() {
    platform::OpenOptions options;
    options.access = platform::Access::write;
    options.create = true;
    options.append = true;
    options.follow_links = false;
    options.non_blocking = true;
    auto opened = platform::open_file(output_path_, options);
    output_ = opened.ok() ? std::move(*opened) : UniqueFd();
    auto facts = output_.valid() ? platform::descriptor_status(output_.get()) : platform::OsResult<platform::FileStatus>(platform::OsError{});
    output_size_ = facts.ok() ? facts->size : 0;
  }

  void keep_output(std::string_view bytes) {
    recent_.append(bytes);
    if (recent_.size() > 2 * kOutputKept) recent_.erase(0, recent_.size() - kOutputKept);
    if (!output_.valid()) return;
    if (output_size_ + bytes.size() > kOutputKept) {
      // Cut the file back to its newest bytes in one rename, then go on appending.
      const size_t keep = std::min(recent_.size(), kOutputRewrite);
      output_.reset();
      (void)write_private_file(output_path_, std::string_view(recent_).substr(recent_.size() - keep));
      open_output();
      return;
    }
    if (platform::write_all(output_.get(), bytes).ok()) output_size_ += bytes.size();
  }

  bool write_record() {
    json::Writer w;
    w.begin_object()
        .key("pid")
        .unsigned_integer(static_cast<uint64_t>(platform::current_process_id()))
        .key("viewers")
        .unsigned_integer(recorded_viewers_)
        .end_object();
    return write_private_file(record_, w.text()).ok();
  }

  void update_viewers() {
    uint64_t viewers = 0;
    for (const Connection& connection : connections_) viewers += connection.viewer && connection.fd.valid() ? 1 : 0;
    if (viewers == recorded_viewers_ || finished_) return;
    recorded_viewers_ = viewers;
    (void)write_record();
  }

  void take_signals() {
    for (platform::WatchedSignal signal : platform::take_signals(signals_.get())) {
      if (signal == platform::WatchedSignal::terminate || signal == platform::WatchedSignal::interrupt) {
        begin_end(true);
      }
    }
  }

  void accept_all() {
    for (;;) {
      auto accepted = platform::accept_local(listener_.get());
      if (!accepted.ok()) return;
      // Only processes of this user may talk to the session.
      const std::optional<uint32_t> peer = platform::local_peer_user(accepted->get());
      if (!peer || *peer != platform::effective_user_id()) continue;
      Connection connection;
      connection.fd = std::move(*accepted);
      connections_.push_back(std::move(connection));
    }
  }

  void read_program() {
    char buffer[kReadChunk];
    for (;;) {
      auto got = platform::read_some(terminal_.get(), buffer);
      if (!got.ok() && platform::would_block(got.error())) return;
      if (!got.ok() || *got == 0) {
        // The program's side of the terminal is closed: the program is ending.
        terminal_.reset();
        return;
      }
      const std::string_view bytes(buffer, *got);
      keep_output(bytes);
      const std::string frame = host_frame_bytes(HostFrame::output, bytes);
      for (Connection& connection : connections_) {
        if (connection.viewer) queue(connection, frame);
      }
    }
  }

  void write_program() {
    auto put = platform::write_some(terminal_.get(), to_program_);
    if (put.ok()) to_program_.erase(0, *put);
  }

  void queue(Connection& connection, std::string_view bytes) {
    if (!connection.fd.valid()) return;
    if (connection.out.size() + bytes.size() > kSendBacklog) {
      connection.fd.reset();
      return;
    }
    connection.out.append(bytes);
    flush(connection);
  }

  void send(Connection& connection, HostFrame kind, std::string_view payload) {
    queue(connection, host_frame_bytes(kind, payload));
  }

  void flush(Connection& connection) {
    while (connection.fd.valid() && !connection.out.empty()) {
      auto put = platform::write_some(connection.fd.get(), connection.out);
      if (!put.ok()) {
        if (!platform::would_block(put.error())) connection.fd.reset();
        return;
      }
      connection.out.erase(0, *put);
    }
  }

  void read_connection(Connection& connection) {
    char buffer[kReadChunk];
    for (;;) {
      if (!connection.fd.valid()) return;
      auto got = platform::read_some(connection.fd.get(), buffer);
      if (!got.ok() && platform::would_block(got.error())) break;
      if (!got.ok() || *got == 0) {
        connection.fd.reset();
        return;
      }
      connection.in.append(buffer, *got);
      for (;;) {
        auto frame = take_host_frame(connection.in);
        if (!frame.ok()) {
          connection.fd.reset();
          return;
        }
        if (!*frame) break;
        handle(connection, **frame);
        if (!connection.fd.valid() || connection.closing) return;
      }
    }
  }

  std::string hello_answer() const {
    uint64_t viewers = 0;
    for (const Connection& connection : connections_) viewers += connection.viewer && connection.fd.valid() ? 1 : 0;
    json::Writer w;
    w.begin_object()
        .key("can")
        .begin_array()
        .string("restart")
        .end_array()
        .key("protocol")
        .unsigned_integer(1)
        .key("viewers")
        .unsigned_integer(viewers)
        .end_object();
    return w.text();
  }

  void refuse(Connection& connection, std::string_view message) {
    json::Writer w;
    w.begin_object().key("error").string(std::string(message)).end_object();
    send(connection, HostFrame::refusal, w.text());
    connection.closing = true;
  }

  void handle(Connection& connection, const HostFrameRead& frame) {
    const auto kind = static_cast<HostFrame>(frame.kind);
    if (!connection.greeted) {
      if (kind != HostFrame::hello || !host_hello_accepted(frame.payload, options_.launch_id)) {
        refuse(connection, host_channel_message::kNoSession);
        return;
      }
      if (ending_ && !restarting_) {
        send(connection, HostFrame::ended, ended_payload_);
        connection.closing = true;
        return;
      }
      connection.greeted = true;
      send(connection, HostFrame::hello, hello_answer());
      return;
    }
    switch (kind) {
      case HostFrame::attach: {
        connection.viewer = true;
        const size_t replay = std::min(recent_.size(), kReplayOnAttach);
        if (replay > 0) send(connection, HostFrame::output, std::string_view(recent_).substr(recent_.size() - replay));
        if (auto size = read_host_terminal_size(frame.payload)) resize(*size);
        update_viewers();
        return;
      }
      case HostFrame::input:
        if (connection.viewer && terminal_.valid() && to_program_.size() + frame.payload.size() <= kSendBacklog) {
          to_program_.append(frame.payload);
          write_program();
        }
        return;
      case HostFrame::resize:
        if (auto size = read_host_terminal_size(frame.payload)) resize(*size);
        return;
      case HostFrame::detach:
        connection.fd.reset();
        return;
      case HostFrame::end_request:
        connection.wants_end = true;
        begin_end(true);
        return;
      case HostFrame::restart:
        ask_restart(connection, frame.payload);
        return;
      default:
        return;
    }
  }

  void resize(platform::TerminalSize size) {
    size_ = size;
    if (terminal_.valid()) (void)platform::set_terminal_size(terminal_.get(), size);
  }

  void ask_restart(Connection& connection, std::string_view payload) {
    const std::optional<std::string> program = restart_program_asked(payload);
    if (ending_ || !program || !runnable_program(*program)) {
      send(connection, HostFrame::restart, R"({"accepted":false})");
      return;
    }
    next_program_ = *program;
    connection.wants_restart = true;
    restarting_ = true;
    begin_end(false);
  }

  // Hangs the program's group up, then asks it to terminate; a group still there after five
  // seconds is killed.
  void begin_end(bool asked) {
    if (ending_) return;
    ending_ = true;
    asked_ = asked;
    end_program();
    kill_at_ = Clock::now() + kKillAfter;
  }

  void end_program() {
    if (program_pid_ <= 0) return;
    (void)platform::signal_group(program_pid_, platform::ProcessSignal::hangup);
    (void)platform::signal_group(program_pid_, platform::ProcessSignal::terminate);
  }

  void check_program() {
    if (program_pid_ <= 0) return;
    const std::optional<int> status = platform::reap_child(program_pid_, false);
    if (!status) return;
    program_pid_ = -1;
    // What the program wrote just before it ended may still wait in the terminal: often the
    // reason it gave up, which the output file must keep.
    if (terminal_.valid()) read_program();
    terminal_.reset();
    json::Value exit_code = *status >= 0 ? json::Value::signed_integer(*status) : json::Value();
    if (restarting_) {
      restarting_ = false;
      ending_ = false;
      const bool started = start_program(next_program_);
      for (Connection& connection : connections_) {
        if (!connection.wants_restart) continue;
        connection.wants_restart = false;
        send(connection, HostFrame::restart, started ? R"({"accepted":true})" : R"({"accepted":false})");
      }
      if (started) return;
      asked_ = false;
    }
    exit_status_ = *status >= 0 ? *status : -1;
    ended_payload_ = json::write_value(json::Value::object(
        {{"exit_code", exit_code}, {"reason", json::Value::string(asked_ ? "ended" : "exited")}}));
    ending_ = true;
    finished_ = true;
  }

  // Tells everyone connected that the session ended, gives them a moment to read it, then takes
  // the record and the socket away. The output file stays.
  void finish() {
    (void)platform::remove_file(record_);
    (void)platform::remove_file(socket_path_);
    listener_.reset();
    for (Connection& connection : connections_) {
      if (connection.greeted) send(connection, HostFrame::ended, ended_payload_);
    }
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
      std::vector<platform::PollItem> items;
      for (Connection& connection : connections_) {
        if (connection.fd.valid() && !connection.out.empty()) items.push_back({.fd = connection.fd.get(), .want_write = true});
      }
      if (items.empty()) break;
      (void)platform::poll_descriptors(items, std::chrono::milliseconds(100));
      for (Connection& connection : connections_) flush(connection);
    }
  }

  const SessionHostOptions& options_;
  std::string record_;
  std::string output_path_;
  std::string socket_path_;
  UniqueFd signals_;
  UniqueFd listener_;
  UniqueFd terminal_;
  UniqueFd output_;
  uint64_t output_size_ = 0;
  std::string recent_;
  std::string to_program_;
  platform::TerminalSize size_;
  int32_t program_pid_ = -1;
  std::list<Connection> connections_;
  uint64_t recorded_viewers_ = 0;
  bool ending_ = false;
  bool asked_ = false;
  bool restarting_ = false;
  bool finished_ = false;
  int32_t exit_status_ = -1;
  std::string next_program_;
  std::string ended_payload_ = R"({"exit_code":null,"reason":"ended"})";
  Clock::time_point kill_at_{};
};

// The host is the one that sees its program end, so it records the launch's end with the exit
// status: the session lists then show the launch ended (with its output kept beside it) instead
// of a launch whose process vanished without a word. The running service records it; without
// one the record is written here. A failure leaves the launch as it was.
void record_end(const SessionHostOptions& options, int32_t exit_status, bool asked) {
  const std::string reason = asked ? "ended" : "exited";
  op::SessionEnded ended;
  ended.launch_id = options.launch_id;
  ended.exit_code = exit_status;
  ended.reason = reason;
  const std::filesystem::path data_folder(options.data_folder);
  const ControlOutcome owner = run_on_this_thread(forward_operation_to_owner(data_folder, Operation(std::move(ended))));
  if (owner.kind == ControlOutcome::Kind::no_owner) {
    (void)session_ended_answer(data_folder, options.launch_id, exit_status, reason, system_clock().unix_now_secs());
  }
}

}  // namespace

Status run_session_host(const SessionHostOptions& options) {
  if (!valid_short_id(options.launch_id)) return Error{host_channel_message::kNoSession, "bad_launch_id"};
  if (!runnable_program(options.program)) return Error{kBadProgram, "bad_program"};
  Host host(options);
  LW_RETURN_IF_ERROR(host.start());
  host.run();
  record_end(options, host.exit_status(), host.asked());
  return {};
}

}  // namespace lanternwick
