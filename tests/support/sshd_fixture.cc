#include "tests/support/sshd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"

namespace lanternwick::testing {
namespace {

constexpr char kSsh[] = "/usr/bin/ssh";
constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kKeygen[] = "/usr/bin/ssh-keygen";

std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void write_file(const std::filesystem::path& file, const std::string& text, std::filesystem::perms perms) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(file, perms);
}

constexpr int kSshdStarts = 5;

// sshd starts a command in the user database's home whatever HOME says; every key's command
// starts with this, so a command there starts in the fixture's home.
constexpr char kRunFromHome[] = "cd || exit 1; ";

// A loopback port nobody holds right now (someone may take it a moment later).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

void make_key(const std::filesystem::path& file) {
  const ChildResult made = run_child({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", file.string()}, {});
  if (made.exit_code != 0) throw std::runtime_error("ssh-keygen: " + made.err);
}

std::string user_name() {
  const ChildResult id = run_child({"/usr/bin/id", "-un"}, {});
  std::string name = id.out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (id.exit_code != 0 || name.empty()) throw std::runtime_error("id -un");
  return name;
}

}  // namespace

bool SshdFixture::available() {
  return ::access(kSsh, X_OK) == 0 && ::access(kSshd, X_OK) == 0 && ::access(kKeygen, X_OK) == 0;
}

SshdFixture::SshdFixture() {
  const auto& dir = dir_.path();
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(home());
  if (::geteuid() == 0) {
    // sshd's privilege separation folder; CI containers start without it.
    std::filesystem::create_directories("/run/sshd");
    ::chmod("/run/sshd", 0755);
  }
  make_key(dir / "host_key");
  make_key(dir / "client_key");
  // The test's own key runs the command it asks for, from the fixture's home, without the
  // variable a forced command would see.
  std::ofstream(dir / "authorized_keys") << "command=\"" << kRunFromHome << "c=$SSH_ORIGINAL_COMMAND; "
                                        << "unset SSH_ORIGINAL_COMMAND; eval \\\"$c\\\"\" "
                                        << TempDir::read(dir / "client_key.pub");
  // The port is picked free and handed to sshd, which binds it a moment later: another process
  // may take it in between on a busy computer, and then sshd cannot bind it and ends. A new port
  // is tried then.
  for (int start = 0; start < kSshdStarts; ++start) {
    if (start_sshd(free_port())) return;
  }
  throw std::runtime_error("sshd found no free port: " + sshd_->err_so_far());
}

bool SshdFixture::start_sshd(int port) {
  const auto& dir = dir_.path();
  write_file(dir / "sshd_config",
             "Port " + std::to_string(port) +
                 "\n"
                 "ListenAddress 127.0.0.1\n"
                 "HostKey " + (dir / "host_key").string() +
                 "\n"
                 "PidFile " + (dir / "sshd.pid").string() +
                 "\n"
                 "AuthorizedKeysFile " + (dir / "authorized_keys").string() +
                 "\n"
                 "PubkeyAuthentication yes\n"
                 "PasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\n"
                 "PermitRootLogin prohibit-password\n"
                 "UsePAM no\n"
                 "StrictModes no\n"
                 "PermitUserEnvironment no\n"
                 "PrintMotd no\n"
                 // The user's own home stays out of it: a shell run by sshd reads the home's
                 // start files, whose tools may wait on locks of their own.
                 "SetEnv HOME=" + home().string() +
                 "\n"
                 "LogLevel ERROR\n",
             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  write_file(dir / "known_hosts",
             "[127.0.0.1]:" + std::to_string(port) + " " + TempDir::read(dir / "host_key.pub"),
             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  write_file(dir / "ssh_config",
             "Host " + machine_ +
                 "\n"
                 "  HostName 127.0.0.1\n"
                 "  Port " + std::to_string(port) +
                 "\n"
                 "  User " + user_name() +
                 "\n"
                 "  IdentityFile " + (dir / "client_key").string() +
                 "\n"
                 "  IdentitiesOnly yes\n"
                 "  StrictHostKeyChecking yes\n"
                 "  UserKnownHostsFile " + (dir / "known_hosts").string() +
                 "\n"
                 "  LogLevel ERROR\n",
             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  write_file(dir / "bin" / "ssh",
             "#!/bin/sh\nexec " + quoted(kSsh) + " -F " + quoted((dir / "ssh_config").string()) +
                 " -o BatchMode=yes -o UserKnownHostsFile=" + quoted((dir / "known_hosts").string()) + " \"$@\"\n",
             std::filesystem::perms::owner_all);

  sshd_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kSshd, "-D", "-e", "-f", (dir / "sshd_config").string()},
      std::map<std::string, std::string>{});
  // Ready once a login runs a command. Each try is bounded by ssh's own connect limit.
  for (;;) {
    const ChildResult probe =
        run_child({(dir / "bin" / "ssh").string(), "-o", "ConnectTimeout=5", machine_, "--", "true"}, {});
    if (probe.exit_code == 0) return true;
    if (const auto ended = sshd_->wait(std::chrono::milliseconds(100))) {
      if (ended->err.find("Bind to port") != std::string::npos ||
          ended->err.find("Cannot bind any address") != std::string::npos) {
        return false;
      }
      throw std::runtime_error("sshd ended: " + ended->err);
    }
  }
}

SshdFixture::~SshdFixture() = default;

std::string SshdFixture::path_env() const { return bin_dir().string() + ":/usr/bin:/bin"; }

std::filesystem::path SshdFixture::remote_program(const std::string& name, const std::string& program,
                                                  const std::map<std::string, std::string>& env) const {
  std::string script = "#!/bin/sh\n";
  for (const auto& [key, value] : env) script += "export " + key + "=" + quoted(value) + "\n";
  script += "exec " + quoted(program) + " \"$@\"\n";
  const auto file = dir_.path() / name;
  write_file(file, script, std::filesystem::perms::owner_all);
  return file;
}

void SshdFixture::add_forced_host(const std::string& name, const std::string& command) {
  const auto& dir = dir_.path();
  const std::filesystem::path key = dir / (name + "_key");
  make_key(key);
  std::ofstream(dir / "authorized_keys", std::ios::app)
      << "command=\"" << kRunFromHome << command << "\",no-pty " << TempDir::read(key.string() + ".pub");
  std::string config = TempDir::read(dir / "ssh_config");
  const size_t from = config.find("  HostName");
  std::string block = "Host " + name + "\n" + config.substr(from);
  const size_t identity = block.find("  IdentityFile ");
  const size_t end = block.find('\n', identity);
  block.replace(identity, end - identity, "  IdentityFile " + key.string());
  write_file(dir / "ssh_config", config + block, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace lanternwick::testing
