#include "core/programs/watchdog_job.h"

#include <system_error>

#include "base/utf8.h"
#include "platform/files.h"
#include "platform/process_facts.h"
#include "platform/system_command.h"
#include "platform/user_folders.h"

namespace lanternwick {
namespace {

constexpr char kLaunchctl[] = "/bin/launchctl";
constexpr uint64_t kJobFileLimit = 1 << 20;

std::string timer_name() { return std::string(kWatchdogUnitName) + ".timer"; }

bool run_systemctl_user(const WatchdogJob& job, std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  return job.runner("systemctl", args);
}

std::string launchd_domain(uint32_t uid) { return "gui/" + std::to_string(uid); }
std::string launchd_target(uint32_t uid) { return launchd_domain(uid) + "/" + kWatchdogJobLabel; }

// The file's text, or none when it is missing or cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto fd = platform::open_file(path.string(), platform::OpenOptions{});
  if (!fd.ok()) return std::nullopt;
  auto text = platform::read_up_to(fd->get(), kJobFileLimit);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

bool bootstrap_watchdog_job(const WatchdogJob& job, const std::string& domain, const std::string& plist) {
  if (job.runner(kLaunchctl, {"bootstrap", domain, plist})) return true;
  job.pause(std::chrono::seconds(1));
  return job.runner(kLaunchctl, {"bootstrap", domain, plist});
}

}  // namespace

bool run_system_command(const std::string& program, const std::vector<std::string>& args) {
  return platform::run_system_command(program, args);
}

std::vector<std::filesystem::path> watchdog_job_files(const WatchdogJob& job) {
  switch (job.platform) {
    case JobPlatform::launchd:
      return {job.home / "Library/LaunchAgents" / (std::string(kWatchdogJobLabel) + ".plist")};
    case JobPlatform::systemd: {
      const std::filesystem::path folder = job.home / ".config/systemd/user";
      return {folder / (std::string(kWatchdogUnitName) + ".service"), folder / timer_name()};
    }
    case JobPlatform::unsupported:
      break;
  }
  return {};
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string systemd_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string launchd_property_list(std::string_view program) {
  auto string = [](std::string_view indent, std::string_view value) {
    return std::string(indent) + "<string>" + std::string(value) + "</string>\n";
  };
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  t += "  <key>Label</key>\n" + string("  ", kWatchdogJobLabel);
  t += "  <key>ProgramArguments</key>\n  <array>\n";
  t += string("    ", "/bin/sh") + string("    ", "-c") + string("    ", xml_escape(kWatchdogJobScript)) +
       string("    ", xml_escape(program));
  t += "  </array>\n";
  t += "  <key>StartInterval</key>\n  <integer>" + std::to_string(kWatchdogIntervalSeconds) + "</integer>\n";
  t += "  <key>RunAtLoad</key>\n  <true/>\n";
  t += "  <key>AssociatedBundleIdentifiers</key>\n" + string("  ", kWatchdogBundleId);
  t += "  <key>ProcessType</key>\n" + string("  ", "Background");
  t += "  <key>LowPriorityIO</key>\n  <true/>\n";
  t += "  <key>Nice</key>\n  <integer>10</integer>\n";
  t += "  <key>StandardOutPath</key>\n" + string("  ", "/dev/null");
  t += "  <key>StandardErrorPath</key>\n" + string("  ", "/dev/null");
  t += "</dict>\n</plist>\n";
  return t;
}

std::string systemd_service_unit(std::string_view program) {
  return "[Unit]\nDescription=Orvane Lanternwick watchdog\n\n[Service]\nType=oneshot\nExecStart=/bin/sh -c " +
         systemd_quote(kWatchdogJobScript) + " " + systemd_quote(program) + "\nNice=10\n";
}

std::string systemd_timer_unit() {
  const std::string every = std::to_string(kWatchdogIntervalSeconds) + "s";
  return "[Unit]\nDescription=Orvane Lanternwick watchdog, every five minutes\n\n[Timer]\nOnStartupSec=" + every +
         "\nOnUnitActiveSec=" + every + "\n\n[Install]\nWantedBy=timers.target\n";
}

bool write_job_file(const std::filesystem::path& path, std::string_view text) {
  if (!path.has_parent_path() || !path.has_filename()) return true;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return true;
  auto existing = platform::link_status(path.string());
  if (existing.ok() && existing->is_symlink()) return true;
  const std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".tmp")).string();
  (void)platform::remove_file(temporary);
  platform::OpenOptions options;
  options.access = platform::Access::write;
  options.create = true;
  options.exclusive = true;
  options.follow_links = false;
  options.mode = 0666;  // the process's umask decides, as for any file the person makes
  bool failed = true;
  if (auto fd = platform::open_file(temporary, options); fd.ok()) {
    failed = !platform::write_all(fd->get(), text).ok();
  }
  if (!failed) failed = !platform::rename_file(temporary, path.string()).ok();
  if (failed) (void)platform::remove_file(temporary);
  return failed;
}

std::string install_watchdog_job(const WatchdogJob& job) {
  if (job.platform == JobPlatform::unsupported) return "unsupported";
  if (!job.program) return "no_program";
  const std::string program = utf8_lossy(*job.program);
  const std::vector<std::filesystem::path> files = watchdog_job_files(job);
  std::vector<std::string> texts;
  if (job.platform == JobPlatform::launchd) {
    texts = {launchd_property_list(program)};
  } else {
    texts = {systemd_service_unit(program), systemd_timer_unit()};
  }
  bool unchanged = true;
  for (size_t i = 0; i < files.size() && unchanged; ++i) unchanged = read_text(files[i]) == texts[i];

  if (job.platform == JobPlatform::systemd) {
    if (unchanged && run_systemctl_user(job, {"is-active", "--quiet", timer_name()})) return "unchanged";
    if (!unchanged) {
      for (size_t i = 0; i < files.size(); ++i) {
        if (write_job_file(files[i], texts[i])) return "failed";
      }
      (void)run_systemctl_user(job, {"daemon-reload"});
    }
    return run_systemctl_user(job, {"enable", "--now", timer_name()}) ? "installed" : "failed";
  }

  if (!job.uid) return "failed";
  const std::string domain = launchd_domain(*job.uid);
  const std::string target = launchd_target(*job.uid);
  if (unchanged) {
    if (job.runner(kLaunchctl, {"print", target})) return "unchanged";
  } else {
    if (write_job_file(files[0], texts[0])) return "failed";
    (void)job.runner(kLaunchctl, {"bootout", target});
  }
  return bootstrap_watchdog_job(job, domain, files[0].string()) ? "installed" : "failed";
}

Result<std::string> remove_watchdog_job(const WatchdogJob& job) {
  std::vector<std::filesystem::path> present;
  for (const auto& file : watchdog_job_files(job)) {
    if (platform::link_status(file.string()).ok()) present.push_back(file);
  }
  if (present.empty()) return std::string("absent");
  if (job.platform == JobPlatform::launchd && job.uid) {
    (void)job.runner(kLaunchctl, {"bootout", launchd_target(*job.uid)});
  } else if (job.platform == JobPlatform::systemd) {
    (void)run_systemctl_user(job, {"disable", "--now", timer_name()});
  }
  // Disabling a unit whose file is a link of its own deletes that link: a file already gone is
  // as removed as one deleted here.
  for (const auto& file : present) {
    platform::OsStatus removed = platform::remove_file(file.string());
    if (!removed.ok() && !removed.error().not_found()) return Error{kRemoveJobFailed};
  }
  if (job.platform == JobPlatform::systemd) (void)run_systemctl_user(job, {"daemon-reload"});
  return std::string("removed");
}

std::string apply_watchdog_job(const WatchdogJob& job, bool on) {
  if (on) return install_watchdog_job(job);
  Result<std::string> removed = remove_watchdog_job(job);
  return removed.ok() ? *removed : "failed";
}

std::optional<WatchdogJob> watchdog_job_here() {
  std::optional<std::filesystem::path> home = platform::home_folder();
  if (!home) return std::nullopt;
  WatchdogJob job;
  job.home = *home;
  job.uid = platform::effective_user_id();
  job.platform = kNativeJobPlatform;
  return job;
}

std::string remove_watchdog_job_here() {
  std::optional<WatchdogJob> job = watchdog_job_here();
  return job ? apply_watchdog_job(*job, false) : "absent";
}

std::string watchdog_job_word(const WatchdogJob& job) {
  if (job.platform == JobPlatform::unsupported) return "unsupported";
  for (const auto& file : watchdog_job_files(job)) {
    auto status = platform::file_status(file.string());
    if (!status.ok() || !status->is_regular()) return "absent";
  }
  return "installed";
}

}  // namespace lanternwick
