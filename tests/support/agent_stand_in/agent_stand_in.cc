// A compiled stand-in for Claude Code in session tests. Copied under the name "claude", it is a
// Claude Code process as the session watch sees one (the program a process runs is its own, so a
// script would be taken for its interpreter). It keeps a status file and a transcript the way the
// agent does and is steered through two files of its configuration folder:
//   "$CLAUDE_CONFIG_DIR/sessions/<pid>.json"  {"pid","sessionId","cwd","kind":"interactive",
//                                               "status","startedAt","statusUpdatedAt"}
//   "$CLAUDE_CONFIG_DIR/projects/<cwd with every non-alphanumeric as '-'>/<sessionId>.jsonl"
//   "$CLAUDE_CONFIG_DIR/stand-in-status"   first line: the status word (default "idle")
//   "$CLAUDE_CONFIG_DIR/stand-in-session"  first line: the session id to run (default
//                                          "stand-in-<pid>"); a change switches the session
// Without CLAUDE_CONFIG_DIR it uses "$HOME/.claude". It echoes what it reads on standard input,
// and on SIGHUP, SIGTERM or SIGINT removes its status file and ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

std::string first_line(const fs::path& file, const std::string& fallback) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return fallback;
  return line;
}

void write_whole(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
  }
  fs::rename(temporary, file);
}

long long millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string project_name(std::string folder) {
  for (char& c : folder) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return folder;
}

}  // namespace

int main() {
  for (int number : {SIGHUP, SIGTERM, SIGINT}) std::signal(number, on_signal);
  const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
  const char* home = std::getenv("HOME");
  const fs::path config = configured != nullptr && *configured != '\0' ? fs::path(configured)
                                                                         : fs::path(home != nullptr ? home : "/") / ".claude";
  const std::string pid = std::to_string(::getpid());
  const std::string cwd = fs::current_path().string();
  const fs::path status_file = config / "sessions" / (pid + ".json");
  const long long started = millis_now();
  std::string session, status;
  long long status_at = started;
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << "got " << line << std::endl;
  }).detach();
  while (stop == 0) {
    const std::string wanted_session = first_line(config / "stand-in-session", "stand-in-" + pid);
    const std::string wanted_status = first_line(config / "stand-in-status", "idle");
    if (wanted_session != session || wanted_status != status) {
      if (wanted_status != status) status_at = millis_now();
      session = wanted_session;
      status = wanted_status;
      // The transcript first: a test that sees the status file may take the transcript away.
      const fs::path transcript = config / "projects" / project_name(cwd) / (session + ".jsonl");
      if (!fs::exists(transcript)) {
        write_whole(transcript, "{\"type\":\"assistant\",\"message\":{\"stop_reason\":\"end_turn\"}}\n");
      }
      write_whole(status_file, "{\"pid\":" + pid + ",\"sessionId\":\"" + session + "\",\"cwd\":\"" + cwd +
                                   "\",\"kind\":\"interactive\",\"status\":\"" + status +
                                   "\",\"startedAt\":" + std::to_string(started) +
                                   ",\"statusUpdatedAt\":" + std::to_string(status_at) + "}");
      std::cout << "session " << session << " " << status << std::endl;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::error_code ignored;
  fs::remove(status_file, ignored);
  return 0;
}
