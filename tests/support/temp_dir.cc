#include "tests/support/temp_dir.h"

#include "tests/support/process_view.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace lanternwick::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "lanternwick-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  end_processes_naming(path_.string());
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// HOME as the test program was started, before any test points it elsewhere.
const std::string kStartHome = [] {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "");
}();

// Removes this program's folder below HOME at exit, with whatever a test left in it; a forked
// child that exits leaves it alone.
struct OutsideScratchFolder {
  std::filesystem::path path;
  pid_t owner = getpid();
  ~OutsideScratchFolder() {
    if (path.empty() || getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::filesystem::path make_outside_scratch_folder() {
  std::vector<std::string> homes = {kStartHome};
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    homes.emplace_back(entry->pw_dir);
  }
  for (const std::string& home : homes) {
    if (home.empty() || home.starts_with("/tmp") || home.starts_with("/var/tmp")) continue;
    std::string pattern = home + "/lanternwick-tests-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) return pattern;
  }
  throw std::runtime_error("no home folder outside the temporary folders to make test folders in");
}

}  // namespace

std::filesystem::path outside_scratch_base() {
  static const OutsideScratchFolder folder{make_outside_scratch_folder()};
  return folder.path;
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
  std::filesystem::path file = path_ / name;
  std::error_code made;
  std::filesystem::create_directories(file.parent_path(), made);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // A fixture file that silently failed to appear would let a test pass or fail for another reason.
  if (!out) throw std::runtime_error("could not write the test file " + file.string());
  return file;
}

std::string TempDir::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace lanternwick::testing
