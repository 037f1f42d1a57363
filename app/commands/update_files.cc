#include "app/commands/update_files.h"

#include <algorithm>
#include <charconv>

#include "base/identifiers.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick::update_files {

std::string trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return "";
  return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1));
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, uint64_t limit) {
  auto fd = platform::open_file(path.string(), {.non_blocking = true});
  if (!fd.ok()) return std::nullopt;
  auto bytes = platform::read_up_to(fd->get(), limit);
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

std::optional<int64_t> parse_marker(std::string_view text) {
  std::string value = trimmed(text);
  std::string_view digits = value;
  // One sign at most: "+" is dropped here, "-" is read by the number's parser.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (value.size() != digits.size() && !digits.empty() && digits.front() == '-') return std::nullopt;
  int64_t n = 0;
  auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || code != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::optional<int64_t> restart_held_until(int64_t marker, int64_t now) {
  const int64_t base = std::min(marker, now);
  // `base` is at most `now`, so their difference taken unsigned is exact for any two numbers.
  if (static_cast<uint64_t>(now) - static_cast<uint64_t>(base) >= static_cast<uint64_t>(kRestartSpacing)) {
    return std::nullopt;
  }
  return base + kRestartSpacing;
}

bool can_write_beside(const std::filesystem::path& copy_folder) {
  auto name = new_uuid_v4();
  if (!name.ok()) return false;
  const std::string probe = (copy_folder.parent_path() / (".lanternwick-update-" + name->substr(0, 6))).string();
  auto fd = open_private_new(probe);
  if (!fd.ok()) return false;
  (void)fd->reset();
  (void)platform::remove_file(probe);
  return true;
}

}  // namespace lanternwick::update_files
