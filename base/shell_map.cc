#include "base/shell_map.h"

#include <algorithm>
#include <string_view>

#include "base/utf8.h"

namespace lanternwick {
namespace {

bool free_of(std::string_view text, bool (*bad)(char32_t)) {
  std::optional<std::u32string> points = decode_utf8(text);
  return points && std::none_of(points->begin(), points->end(), bad);
}

bool is_control_or_space(char32_t c) { return is_control_char(c) || is_unicode_white_space(c); }

bool valid_token(std::string_view text) {
  return !text.empty() && text.size() <= 256 && free_of(text, is_control_or_space);
}

bool pool_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

bool is_usable_shell_map_row(const shell_map::Row& row) {
  bool folder_ok = !row.folder.empty() && row.folder.front() == '/' && free_of(row.folder, is_control_char);
  bool pool_ok = valid_token(row.pool) && std::all_of(row.pool.begin(), row.pool.end(), pool_char) &&
                 row.pool.front() != '.';
  return folder_ok && valid_token(row.context) && pool_ok;
}

}  // namespace lanternwick
