#include "base/git_remote.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace lanternwick {
namespace {

constexpr const char* kSchemes[] = {"ssh", "git", "http", "https", "git+ssh", "git+https"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view cut_query(std::string_view text) { return text.substr(0, text.find_first_of("?#")); }

bool valid_scheme(std::string_view scheme) {
  return !scheme.empty() && is_ascii_letter(scheme.front()) &&
         std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// REQUIRES: `text` is not empty.
bool has_white_space(std::string_view text) {
  std::vector<std::string_view> words = split_unicode_white_space(text);
  return words.size() != 1 || words[0].size() != text.size();
}

struct ScpParts {
  std::string_view host, path;
};

// The whole text as [user@]host:path: the user holds no "@", "/" or white space, the host no
// ":", "/" or white space, the path no white space and is not empty. A reading with a user is
// preferred.
std::optional<ScpParts> match_scp_form(std::string_view text) {
  if (text.empty() || has_white_space(text)) return std::nullopt;
  auto host_and_path = [](std::string_view rest) -> std::optional<ScpParts> {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
    std::string_view host = rest.substr(0, colon);
    if (host.find('/') != std::string_view::npos) return std::nullopt;
    return ScpParts{host, rest.substr(colon + 1)};
  };
  size_t at = text.find('@');
  if (at != std::string_view::npos && at > 0 && text.substr(0, at).find('/') == std::string_view::npos) {
    if (std::optional<ScpParts> parts = host_and_path(text.substr(at + 1))) return parts;
  }
  return host_and_path(text);
}

}  // namespace

std::optional<std::string> parse_git_remote(std::string_view remote) {
  std::string_view text = trim_unicode_white_space(remote);
  if (text.size() > 4096) return std::nullopt;

  std::string host, path;
  size_t separator = text.find("://");
  if (separator != std::string_view::npos && separator > 0 && valid_scheme(text.substr(0, separator))) {
    std::string scheme = ascii_lower(text.substr(0, separator));
    if (std::none_of(std::begin(kSchemes), std::end(kSchemes), [&](const char* s) { return scheme == s; })) {
      return std::nullopt;
    }
    std::string_view rest = cut_query(text.substr(separator + 3));
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    size_t at = authority.rfind('@');
    host = authority.substr(at == std::string_view::npos ? 0 : at + 1);
    path = rest.substr(slash);
  } else {
    bool drive = text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
    if (drive || text.starts_with('.') || text.starts_with('/')) return std::nullopt;
    std::optional<ScpParts> parts = match_scp_form(text);
    if (!parts) return std::nullopt;
    host = parts->host;
    path = cut_query(parts->path);
  }

  size_t colon = host.rfind(':');
  if (colon != std::string::npos && std::all_of(host.begin() + colon + 1, host.end(), is_ascii_digit)) {
    host.resize(colon);
  }
  host = ascii_lower(host);
  bool host_chars = std::all_of(host.begin(), host.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '.' || c == '-'; });
  if (host.find('.') == std::string::npos || !host_chars) return std::nullopt;

  size_t first = path.find_first_not_of('/');
  size_t last = path.find_last_not_of('/');
  path = first == std::string::npos ? std::string() : ascii_lower(path.substr(first, last - first + 1));
  if (path.ends_with(".git")) path.resize(path.size() - 4);

  size_t parts = 0;
  for (size_t start = 0;; ++parts) {
    size_t slash = path.find('/', start);
    std::string_view part = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || has_white_space(part)) return std::nullopt;
    if (slash == std::string::npos) {
      ++parts;
      break;
    }
    start = slash + 1;
  }
  if (parts < 2) return std::nullopt;
  return host + "/" + path;
}

std::optional<std::string> repository_origin_key(std::string_view remote) {
  if (std::optional<std::string> normal = parse_git_remote(remote)) return normal;
  std::string_view text = trim_unicode_white_space(remote);
  if (text.size() > 4096 || text.size() < 8 || ascii_lower(text.substr(0, 7)) != "file://") return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  while (text.size() > 8 && text.back() == '/') text.remove_suffix(1);
  if (text[7] != '/' || text.size() == 8) return std::nullopt;
  return "file://" + std::string(text.substr(7));
}

}  // namespace lanternwick
