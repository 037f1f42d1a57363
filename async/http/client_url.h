// A URL as the HTTP client reads it: its origin (scheme, host and port) and the path and query it
// sends, as views of the URL's own text, and the origin as the client's pool keeps it.
// Thread-safety: any thread may read URLs; what one keeps is its own.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternwick::client_url {

// An origin as a URL names it: views of the URL's text.
struct OriginView {
  bool tls = false;
  std::string_view host;  // without brackets
  uint16_t port = 0;

  friend bool operator==(const OriginView&, const OriginView&) = default;
};

// Where the pool keeps a connection: compared field by field, so finding one builds no text.
struct Origin {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;

  explicit Origin(OriginView view) : tls(view.tls), host(view.host), port(view.port) {}
  operator OriginView() const { return {tls, host, port}; }
  std::string authority() const {
    std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
  }
  std::string host_header() const {
    std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    bool default_port = port == (tls ? 443 : 80);
    return default_port ? name : name + ":" + std::to_string(port);
  }
};

// Where a URL points, as views of the URL's text: valid while the URL is.
struct Target {
  OriginView origin;
  std::string_view written_path;  // the path and query as the URL has them
  std::string made_path;          // "/" and the query, for a URL with a query but no path

  std::string_view path() const {
    if (!made_path.empty()) return made_path;
    return written_path.empty() ? std::string_view("/") : written_path;
  }
};

// Reads an http:// or https:// URL; nothing for any other scheme, user information, a bad port
// or no host. A fragment is dropped. Each thread keeps the last URL it read, so the same text
// again is answered without reading it; the views are always of `url` itself.
std::optional<Target> parse_url(std::string_view url);

}  // namespace lanternwick::client_url
