#include "core/programs/login_path.h"

#include <deque>
#include <memory>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/child_processes.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kMarker[] = "__LW_PATH__=";
constexpr char kCommand[] = "/bin/sh -c 'printf \"__LW_PATH__=%s\\n\" \"$PATH\"'";
constexpr size_t kReadBlock = 8192;
constexpr size_t kReadLimit = 65536;

// The marker lines' values from the reader thread to the waiting attempt.
struct Channel {
  Mutex mutex;
  CondVar changed;
  std::deque<std::string> values GUARDED_BY(mutex);
  bool ended GUARDED_BY(mutex) = false;
};

void read_marker_lines(UniqueFd fd, std::shared_ptr<Channel> channel) {
  std::string pending;
  size_t total = 0;
  const auto deliver = [&](std::string line) {
    if (!is_valid_utf8(line)) return;
    while (!line.empty() && std::string_view(" \t\r\v\f").find(line.back()) != std::string_view::npos) line.pop_back();
    if (line.rfind(kMarker, 0) != 0) return;
    MutexLock lock(channel->mutex);
    channel->values.push_back(line.substr(sizeof(kMarker) - 1));
    channel->changed.notify_all();
  };
  while (total < kReadLimit) {
    auto block = platform::read_up_to(fd.get(), std::min(kReadBlock, kReadLimit - total));
    if (!block.ok() || block->empty()) break;
    total += block->size();
    pending += *block;
    for (size_t newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
      deliver(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
  }
  if (!pending.empty()) deliver(pending);
  fd.reset();
  MutexLock lock(channel->mutex);
  channel->ended = true;
  channel->changed.notify_all();
}

bool usable_shell(const std::optional<std::string>& shell) {
  if (!shell || shell->empty() || (*shell)[0] != '/') return false;
  auto status = platform::file_status(*shell);
  return status.ok() && status->is_regular();
}

LoginPathCapture& process_capture() {
  // Never destroyed: a capture may still run while the process ends.
  static LoginPathCapture* const capture = new LoginPathCapture();
  return *capture;
}

}  // namespace

LoginPathCapture::LoginPathCapture(LoginPathSettings settings) : settings_(std::move(settings)) {}

std::optional<std::vector<std::string>> LoginPathCapture::capture() {
  MutexLock lock(mutex_);
  int attempts = 0;
  if (const auto* captured = std::get_if<Captured>(&state_)) return captured->folders;
  if (const auto* failed = std::get_if<Failed>(&state_)) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(settings_.now() - failed->started);
    if (failed->attempts >= 2 || since.count() <= 59) return std::nullopt;
    attempts = failed->attempts;
  }
  const auto started = settings_.now();
  std::optional<std::vector<std::string>> folders = attempt();
  if (folders) {
    state_ = Captured{*folders};
    captured_.store(true);
  } else {
    state_ = Failed{attempts + 1, started};
  }
  return folders;
}

std::optional<std::vector<std::string>> LoginPathCapture::attempt() {
  std::optional<std::string> shell = settings_.env("SHELL");
  if (!usable_shell(shell)) {
    shell = settings_.user_shell ? settings_.user_shell() : platform::user_database_shell();
    if (!usable_shell(shell)) return std::nullopt;
  }
  platform::ChildSpawn spawn;
  spawn.argv = {*shell, "-l", "-c", kCommand};
  spawn.stdout_pipe = true;
  spawn.own_group = true;
  auto child = platform::spawn_child(spawn);
  if (!child.ok()) return std::nullopt;
  auto channel = std::make_shared<Channel>();
  std::thread(read_marker_lines, std::move(child->stdout_reader), channel).detach();

  const auto began = settings_.shell_clock();
  std::optional<int> status;
  while (!(status = platform::reap_child(child->pid, false))) {
    if (std::chrono::duration_cast<std::chrono::seconds>(settings_.shell_clock() - began) > settings_.shell_limit) {
      (void)platform::signal_group(child->pid, platform::ProcessSignal::kill);
      (void)platform::signal_process(child->pid, platform::ProcessSignal::kill);
      (void)platform::reap_child(child->pid, true);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (*status != 0) return std::nullopt;

  std::optional<std::string> last;
  auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  {
    MutexLock lock(channel->mutex);
    while (true) {
      while (!channel->values.empty()) {
        last = std::move(channel->values.front());
        channel->values.pop_front();
        deadline = SteadyClock::now() + std::chrono::milliseconds(500);
      }
      if (channel->ended || SteadyClock::now() >= deadline) break;
      channel->changed.wait_until(channel->mutex, deadline);
    }
  }
  if (!last) return std::nullopt;
  std::vector<std::string> folders = absolute_path_parts(*last);
  if (folders.empty()) return std::nullopt;
  return folders;
}

std::optional<std::vector<std::string>> capture_login_path() { return process_capture().capture(); }

bool login_path_captured() { return process_capture().captured(); }

std::vector<std::string> absolute_path_parts(std::string_view path) {
  std::vector<std::string> parts = split_text(path, ':');
  std::erase_if(parts, [](const std::string& part) { return part.empty() || part[0] != '/'; });
  return parts;
}

}  // namespace lanternwick
