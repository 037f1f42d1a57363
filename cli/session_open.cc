#include "cli/session_open.h"

#include <optional>
#include <vector>

#include "base/identifiers.h"
#include "base/json/json_writer.h"
#include "core/sessions/hosted_sessions.h"
#include "core/sessions/session_host_channel.h"
#include "core/sessions/session_host_start.h"
#include "platform/files.h"
#include "platform/local_sockets.h"
#include "platform/process_facts.h"
#include "platform/terminal_sessions.h"

namespace lanternwick {
namespace {

using namespace session_open_message;

constexpr int kIn = 0;
constexpr int kOut = 1;
constexpr int kErr = 2;

std::string size_payload(int fd) {
  const std::optional<platform::TerminalSize> size = platform::terminal_size(fd);
  if (!size || size->rows == 0 || size->cols == 0) return "{}";
  json::Writer w;
  w.begin_object().key("cols").unsigned_integer(size->cols).key("rows").unsigned_integer(size->rows).end_object();
  return w.text();
}

// How a person at the terminal leaves the session running: in raw mode every key, Ctrl-C too,
// goes to the session, so the ways out are the window's close and this viewer's end.
std::string leave_line(const std::string& launch_id) {
  return "Attached to the session of launch " + launch_id +
         ": what you type goes to it, Ctrl-C too. To leave it running, close this window, or from another "
         "terminal: kill " +
         std::to_string(platform::current_process_id()) + "\n";
}

// Carries the terminal to the host and the host's output to the terminal until the session
// ends or this viewer is told to go. A person at a terminal is told once, before the session's
// screen, how to leave it.
Result<int> view(UniqueFd socket, platform::OsResult<UniqueFd>& signals, const std::string& launch_id) {
  const int fd = socket.get();
  if (platform::is_terminal(kIn)) (void)platform::write_all(kErr, leave_line(launch_id));
  if (!send_host_frame(fd, HostFrame::attach, size_payload(kIn)).ok()) return Error{kLost, "lost"};
  std::optional<platform::RawTerminal> raw = platform::RawTerminal::enter(kIn);
  (void)platform::set_non_blocking(fd);
  std::string buffered;
  bool input_open = true;
  char chunk[65536];
  for (;;) {
    std::vector<platform::PollItem> items = {{.fd = fd}};
    if (signals.ok()) items.push_back({.fd = signals->get()});
    if (input_open) items.push_back({.fd = kIn});
    (void)platform::poll_descriptors(items, std::chrono::milliseconds(-1));
    if (signals.ok() && items[1].readable) {
      for (platform::WatchedSignal signal : platform::take_signals(signals->get())) {
        if (signal == platform::WatchedSignal::window_size) {
          (void)send_host_frame(fd, HostFrame::resize, size_payload(kIn));
          continue;
        }
        (void)send_host_frame(fd, HostFrame::detach, "");
        return 0;
      }
    }
    if (input_open && items.back().readable) {
      auto got = platform::read_some(kIn, chunk);
      if (!got.ok() || *got == 0) {
        input_open = false;  // no more typing; the output goes on until the session ends
      } else if (!send_host_frame(fd, HostFrame::input, std::string_view(chunk, *got)).ok()) {
        return Error{kLost, "lost"};
      }
    }
    if (items[0].readable || items[0].failed) {
      bool closed = false;
      for (;;) {
        auto got = platform::read_some(fd, chunk);
        if (!got.ok() && platform::would_block(got.error())) break;
        if (!got.ok() || *got == 0) {
          closed = true;  // what came before the close is still shown, the ended frame included
          break;
        }
        buffered.append(chunk, *got);
      }
      for (;;) {
        auto frame = take_host_frame(buffered);
        if (!frame.ok()) return Error{kLost, "lost"};
        if (!*frame) break;
        const auto kind = static_cast<HostFrame>((*frame)->kind);
        if (kind == HostFrame::output) {
          if (!platform::write_all(kOut, (*frame)->payload).ok()) {
            (void)send_host_frame(fd, HostFrame::detach, "");
            return 0;
          }
        } else if (kind == HostFrame::ended) {
          return ended_exit_code((*frame)->payload);
        }
      }
      if (closed) return Error{kLost, "lost"};
    }
  }
}

}  // namespace

Result<int> open_session(const std::filesystem::path& data_folder, const std::string& launch_id,
                         const std::string& program) {
  if (!valid_short_id(launch_id)) return Error{kBadLaunchId, "bad_launch_id"};
  if (!program.starts_with('/')) return Error{kProgramNotAbsolute, "program_not_absolute"};
  auto facts = platform::file_status(program);
  if (!facts.ok() || !facts->is_regular()) return Error{kProgramNotFile, "program_not_file"};
  // The signals are taken before any thread starts (the host's reaper is one), so that none of
  // them is delivered to a thread that would let it end the viewer.
  auto signals = platform::watch_signals({platform::WatchedSignal::hangup, platform::WatchedSignal::terminate,
                                          platform::WatchedSignal::interrupt, platform::WatchedSignal::window_size});
  if (!read_session_record(data_folder, launch_id)) {
    const std::optional<std::filesystem::path> tool = platform::running_executable();
    if (!tool) return Error{kNoTool, "no_tool"};
    LW_RETURN_IF_ERROR(spawn_session_host(data_folder, launch_id, program, *tool));
  }
  LW_ASSIGN_OR_RETURN(HostConnection connection, session_host_client(data_folder, launch_id));
  return view(std::move(connection.socket), signals, launch_id);
}

Result<int> attach_session(const std::filesystem::path& data_folder, const std::string& launch_id) {
  if (!valid_short_id(launch_id)) return Error{kBadLaunchId, "bad_launch_id"};
  auto signals = platform::watch_signals({platform::WatchedSignal::hangup, platform::WatchedSignal::terminate,
                                          platform::WatchedSignal::interrupt, platform::WatchedSignal::window_size});
  if (!read_session_record(data_folder, launch_id)) return Error{host_channel_message::kNoSession, "no_session"};
  LW_ASSIGN_OR_RETURN(HostConnection connection, session_host_client(data_folder, launch_id));
  return view(std::move(connection.socket), signals, launch_id);
}

}  // namespace lanternwick
