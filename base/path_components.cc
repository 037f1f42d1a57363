#include "base/path_components.h"

#include <algorithm>

namespace lanternwick {

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  bool first = true;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(pos, slash - pos);
    bool keep_leading_dot = first && out.empty() && piece == ".";
    if (!piece.empty() && (piece != "." || keep_leading_dot)) out.emplace_back(piece);
    if (!piece.empty()) first = false;
    pos = slash + 1;
  }
  return out;
}

namespace {

// The components with a final "." kept as written: it is the last component of the path, so
// the parent of /a/b/. is /a/b.
std::vector<std::string> components_with_final_dot(std::string_view path) {
  std::vector<std::string> parts = path_components(path);
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.ends_with("/.")) parts.emplace_back(".");
  return parts;
}

}  // namespace

std::optional<std::string> path_parent(std::string_view path) {
  std::vector<std::string> parts = components_with_final_dot(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  parts.pop_back();
  std::string out;
  for (const std::string& part : parts) out = join_path(out, part);
  return out;
}

std::optional<std::string> path_last_component(std::string_view path) {
  std::vector<std::string> parts = components_with_final_dot(path);
  if (parts.empty()) return std::nullopt;
  return parts.back();
}

bool is_plain_name(std::string_view component) {
  return !component.empty() && component != "/" && component != "." && component != "..";
}

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_lies_under(std::string_view path, std::string_view folder) {
  std::vector<std::string> p = path_components(path), f = path_components(folder);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

std::string join_path(std::string_view folder, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace lanternwick
