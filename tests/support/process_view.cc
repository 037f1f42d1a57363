#include "tests/support/process_view.h"

#include <filesystem>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace lanternwick::testing {

namespace fs = std::filesystem;

std::map<int, std::string> open_descriptors(int pid) {
  std::map<int, std::string> held;
  std::error_code ec;
  for (fs::directory_iterator entry(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && entry != end;
       entry.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry->path(), link_ec);
    if (link_ec) continue;  // closed since the folder was read
    held[std::stoi(entry->path().filename().string())] = target.string();
  }
  return held;
}

std::string process_command(int pid) {
  std::string text = TempDir::read(fs::path("/proc") / std::to_string(pid) / "cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

}  // namespace lanternwick::testing
