#include "core/tokens/request_facts.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "core/statistics/tally.h"

namespace lanternwick {
namespace {

constexpr size_t kFolderSearchLimit = 1'048'576;
constexpr size_t kFolderLimit = 4'096;

}  // namespace

std::optional<std::string> session_id_from_header_values(std::optional<std::string_view> claude_code_session,
                                                         std::optional<std::string_view> session_id) {
  std::string_view chosen;
  if (claude_code_session) chosen = trim_unicode_white_space(*claude_code_session);
  if (chosen.empty() && session_id) chosen = trim_unicode_white_space(*session_id);
  if (!is_session_id(chosen)) return std::nullopt;
  return std::string(chosen);
}

std::optional<std::string> working_folder_from_text(std::string_view body) {
  std::optional<std::string_view> candidate;
  const size_t open = body.rfind("<cwd>");
  if (open != std::string_view::npos && body.size() - (open + 5) >= 6) {
    const size_t close = body.find("</cwd>", open + 5);
    if (close != std::string_view::npos) candidate = body.substr(open + 5, close - (open + 5));
  }
  if (!candidate) {
    const std::string_view searched = body.substr(0, kFolderSearchLimit);
    if (searched.size() < 19) return std::nullopt;
    const size_t upper = searched.find("Working directory: ");
    const size_t lower = searched.find("working directory: ");
    const size_t label = std::min(upper, lower);
    if (label == std::string_view::npos) return std::nullopt;
    std::string_view rest = searched.substr(label + 19);
    const size_t end = rest.find_first_of(std::string_view("\n\r\"<\\", 5));
    candidate = end == std::string_view::npos ? rest.substr(0, kFolderLimit) : rest.substr(0, end);
  }
  if (!is_valid_utf8(*candidate)) return std::nullopt;
  std::string folder = replace_all_text(*candidate, "\\/", "/");
  const bool absolute = (!folder.empty() && folder[0] == '/') || (folder.size() >= 2 && folder[1] == ':');
  if (folder.empty() || folder.size() > kFolderLimit || !absolute) return std::nullopt;
  return folder;
}

}  // namespace lanternwick
