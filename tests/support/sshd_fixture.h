// A real sshd on a loopback port for tests that reach "another machine": its own host key,
// configuration and authorized_keys in a private folder, key login for the user the tests run as
// (root, as in CI, or an ordinary user). ssh reads its configuration from the user database's home,
// never $HOME, so the fixture writes a wrapper `ssh` that passes its own configuration ("-F"),
// BatchMode and known hosts; a test puts `bin_dir()` first on PATH. The machine is `machine()`, a
// host alias of that configuration. sshd clears the environment of the commands it runs, so a
// program the other machine runs with settings of its own is a wrapper script (`remote_program`).
// Commands there run with HOME set to a folder of the fixture (`home()`), not the user's own home,
// and start in that folder, so a path relative to the home lies inside the fixture.
// Construction throws when sshd cannot be started; `available()` tells a test to skip first.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

class ChildProcess;

class SshdFixture {
 public:
  // Whether this machine has the ssh client and server.
  static bool available();

  SshdFixture();
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  const std::string& machine() const { return machine_; }
  // Holds the wrapper `ssh`.
  std::filesystem::path bin_dir() const { return dir_.path() / "bin"; }
  // A PATH with the wrapper first, then the system folders.
  std::string path_env() const;
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The home of the commands run there.
  std::filesystem::path home() const { return dir_.path() / "home"; }

  // Adds the Host `name`, logging in with a key of its own whose authorized_keys line forces
  // `command` (no quotes in it; run from `home()`), as a machine's restricted entry is set up.
  void add_forced_host(const std::string& name, const std::string& command);

  // Writes an executable script `name` in the fixture's folder that exports `env` and runs
  // `program` with its arguments; gives its absolute path.
  std::filesystem::path remote_program(const std::string& name, const std::string& program,
                                       const std::map<std::string, std::string>& env = {}) const;

 private:
  // Writes the configuration for `port` and starts sshd on it; false when sshd could not bind it.
  bool start_sshd(int port);

  TempDir dir_;
  std::string machine_ = "peer";
  std::unique_ptr<ChildProcess> sshd_;
};

}  // namespace lanternwick::testing
