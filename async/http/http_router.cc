// The server's router (`HttpRouter`, `RouteParams`; declared in http_server.h): literal segments,
// "{name}" captures of one percent-decoded segment and "{*name}" captures of the rest of the path.
// Thread-safety: a router is filled before its server starts and only read after.
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>

#include "async/http/http_server.h"

namespace lanternwick {
namespace {

// The longest path whose route a connection keeps for its next request.
constexpr size_t kKeptRoutePathBytes = 1024;

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t code, least;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Appends the percent-decoded `segment` to `out`; false, with `out` as it was, when it does not
// decode to UTF-8 text.
bool append_decoded(std::string_view segment, std::string& out) {
  // Mostly plain ASCII, which one look at each byte tells: no search for '%' and no UTF-8 check.
  const bool plain = std::all_of(segment.begin(), segment.end(),
                                 [](char c) { return c != '%' && static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    out.append(segment);
    return true;
  }
  if (segment.find('%') == std::string_view::npos) {
    if (!valid_utf8(segment)) return false;
    out.append(segment);
    return true;
  }
  const size_t start = out.size();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    const int high = i + 2 < segment.size() ? hex(segment[i + 1]) : -1;
    const int low = i + 2 < segment.size() ? hex(segment[i + 2]) : -1;
    if (high < 0 || low < 0) {
      out.resize(start);
      return false;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (valid_utf8(std::string_view(out).substr(start))) return true;
  out.resize(start);
  return false;
}

// A path's segments; routes are a few segments long, so they stay in place.
using PathParts = boost::container::small_vector<std::string_view, 8>;

PathParts split_path(std::string_view path) {
  PathParts parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool is_capture(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// ---- router ----

RouteParams::RouteParams(std::initializer_list<value_type> params) {
  for (const auto& [name, value] : params) (*this)[name] = value;
}

std::string& RouteParams::operator[](std::string_view name) {
  // A route has a few captures, mostly of different lengths: a plain scan finds one at once.
  for (value_type& item : items_) {
    if (item.first == name) return item.second;
  }
  auto at = std::lower_bound(items_.begin(), items_.end(), name,
                             [](const value_type& item, std::string_view key) { return item.first < key; });
  return items_.insert(at, value_type(std::string(name), std::string()))->second;
}

void HttpRouter::add(std::string method, std::string pattern, HttpHandler handler) {
  Route route{std::move(method), {}, {}, {}, std::move(handler)};
  for (auto part : split_path(pattern)) route.segments.emplace_back(part);
  auto name_of = [](const std::string& segment) {
    std::string_view name = std::string_view(segment).substr(1, segment.size() - 2);
    if (name.starts_with('*')) name.remove_prefix(1);
    return std::string(name);
  };
  for (const std::string& segment : route.segments) {
    if (is_capture(segment)) route.capture_names.push_back(name_of(segment));
  }
  std::sort(route.capture_names.begin(), route.capture_names.end());
  route.capture_names.erase(std::unique(route.capture_names.begin(), route.capture_names.end()),
                            route.capture_names.end());
  for (const std::string& segment : route.segments) {
    if (!is_capture(segment)) {
      route.capture_of.push_back(kLiteral);
      continue;
    }
    const auto at = std::lower_bound(route.capture_names.begin(), route.capture_names.end(), name_of(segment));
    route.capture_of.push_back(static_cast<size_t>(at - route.capture_names.begin()));
  }
  routes_.push_back(std::move(route));
}

HttpRouter::Match HttpRouter::match(const std::string& method, const std::string& path, RouteParams& params) const {
  Match result;
  result.refusal = 404;
  params.clear();
  // Only a path that starts with '/' names a route: a target in any other form names none.
  if (!path.starts_with('/')) return result;
  const PathParts parts = split_path(path);
  for (const auto& route : routes_) {
    const size_t n = route.segments.size();
    const bool has_rest = n > 0 && route.segments.back().starts_with("{*");
    if (has_rest ? parts.size() < n : parts.size() != n) continue;
    // Literal segments first: a route they rule out costs no decoding.
    bool literals_fit = true;
    for (size_t i = 0; i < n && literals_fit; ++i) {
      literals_fit = route.capture_of[i] != kLiteral || route.segments[i] == parts[i];
    }
    if (!literals_fit) continue;
    // Each capture goes straight into its place in name order: no sorted insert for each.
    params.items_.resize(route.capture_names.size());
    for (size_t c = 0; c < route.capture_names.size(); ++c) params.items_[c].first = route.capture_names[c];
    bool fits = true;
    bool undecodable = false;
    for (size_t i = 0; i < n && fits; ++i) {
      if (route.capture_of[i] == kLiteral) continue;
      std::string& value = params.items_[route.capture_of[i]].second;
      value.clear();
      const size_t last = (has_rest && i == n - 1) ? parts.size() : i + 1;
      for (size_t k = i; k < last; ++k) {
        if (k > i) value += '/';
        if (!append_decoded(parts[k], value)) undecodable = true;
      }
      if (value.empty() && !undecodable) fits = false;
    }
    if (!fits) continue;
    if (route.method != method) {
      if (result.refusal == 404) result.refusal = 405;
      continue;
    }
    if (undecodable) {
      result.refusal = 400;
      continue;
    }
    result.handler = &route.handler;
    result.refusal = 0;
    return result;
  }
  params.clear();
  return result;
}

HttpRouter::Match HttpRouter::match_again(HttpRequest& request, LastRoute& last) const {
  if (last.found && request.method == last.method && request.path == last.path) {
    // The captures stay from the request before; a handler that changed its copy gets them again.
    if (!std::ranges::equal(request.params, last.params)) request.params = last.params;
    return last.match;
  }
  last.match = match(request.method, request.path, request.params);
  // A path too long to keep costs its look each time rather than its room for the connection's life.
  last.found = request.path.size() <= kKeptRoutePathBytes;
  if (last.found) {
    last.method = request.method;
    last.path = request.path;
    last.params = request.params;
  }
  return last.match;
}

}  // namespace lanternwick
