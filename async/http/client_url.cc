#include "async/http/client_url.h"

#include <algorithm>

namespace lanternwick::client_url {

std::optional<Target> parse_url(std::string_view url) {
  Target target;
  if (url.starts_with("https://")) {
    target.origin.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // A plain loop: find_first_of searches its set once for every byte of the authority.
  const size_t end = static_cast<size_t>(
      std::find_if(url.begin(), url.end(), [](char c) { return c == '/' || c == '?' || c == '#'; }) - url.begin());
  std::string_view authority = url.substr(0, end);
  std::string_view rest = url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  target.origin.host = host;
  target.origin.port = target.origin.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    target.origin.port = static_cast<uint16_t>(value);
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!rest.empty() && rest.front() == '?') {
    target.made_path.reserve(rest.size() + 1);
    target.made_path.push_back('/');
    target.made_path.append(rest);
  } else {
    target.written_path = rest;
  }
  return target;
}

}  // namespace lanternwick::client_url
