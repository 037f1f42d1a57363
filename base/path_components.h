// Paths as lists of components, the way every folder and file comparison of the service sees
// them: a leading slash is the root component, repeated slashes and "." components inside the
// path are ignored (a leading "." of a relative path stays), ".." stays as written. Nothing here
// touches the file system.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternwick {

// The components of `path`; the root is the component "/".
std::vector<std::string> path_components(std::string_view path);

// The path without its last component; nothing for the root alone and for the empty path.
// The parent of a single relative name is the empty path. A final "." counts as the last
// component, so the parent of /a/b/. is /a/b.
std::optional<std::string> path_parent(std::string_view path);

// The last component ("." for a path that ends in one), or nothing for the empty path.
std::optional<std::string> path_last_component(std::string_view path);

// True when the component is an ordinary name: not the root, ".", or "..".
bool is_plain_name(std::string_view component);

// Equality component by component: /a/b, /a/b/ and /a//b are equal; /a/b and /a/c/../b are not.
bool paths_equal(std::string_view a, std::string_view b);

// True when the components of `folder` are the first components of `path` (a path lies under
// itself; /a/bc does not lie under /a/b).
bool path_lies_under(std::string_view path, std::string_view folder);

// `folder` and `name` joined: an absolute name stands alone; otherwise a slash is put between
// them unless the folder already ends with one (or is empty).
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace lanternwick
