#include "async/http/client_url.h"

#include <algorithm>

namespace lanternwick::client_url {
namespace {

std::optional<Target> read_url(std::string_view url) {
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

// A URL read before, with where its parts lie in its text.
struct KeptUrl {
  std::string text;
  bool tls = false;
  uint16_t port = 0;
  size_t host_at = 0, host_size = 0, path_at = 0, path_size = 0;
};

constexpr size_t kKeptUrlBytes = 1024;

}  // namespace

std::optional<Target> parse_url(std::string_view url) {
  // Request after request goes to the same address: the last URL this thread read is kept with
  // where its parts lie, and the same text again gets them without a look at its bytes. A URL
  // whose path is made (a query and no path) is not kept, nor a long one.
  thread_local KeptUrl kept;
  if (!kept.text.empty() && url == kept.text) {
    Target target;
    target.origin = OriginView{kept.tls, url.substr(kept.host_at, kept.host_size), kept.port};
    target.written_path = url.substr(kept.path_at, kept.path_size);
    return target;
  }
  std::optional<Target> target = read_url(url);
  if (target && target->made_path.empty() && url.size() <= kKeptUrlBytes) {
    auto at = [&](std::string_view part) { return static_cast<size_t>(part.data() - url.data()); };
    kept.text.assign(url);
    kept.tls = target->origin.tls;
    kept.port = target->origin.port;
    kept.host_at = at(target->origin.host);
    kept.host_size = target->origin.host.size();
    // An empty path may view no byte of the URL: it is kept as the empty end of the text.
    kept.path_at = target->written_path.empty() ? url.size() : at(target->written_path);
    kept.path_size = target->written_path.size();
  }
  return target;
}

}  // namespace lanternwick::client_url
