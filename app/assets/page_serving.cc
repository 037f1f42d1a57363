#include "app/assets/page_serving.h"

namespace lanternwick {

std::string content_security_policy(const std::vector<std::string_view>& hashes) {
  std::string scripts = "'self'";
  for (std::string_view hash : hashes) scripts.append(" ").append(hash);
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src " + scripts +
         "; connect-src 'none'; object-src 'none'; frame-src 'none'";
}

std::string_view content_type_of(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"},
  };
  for (const Kind& kind : kKinds) {
    if (key.size() >= kind.extension.size() && key.substr(key.size() - kind.extension.size()) == kind.extension) {
      return kind.type;
    }
  }
  return "application/octet-stream";
}

bool is_page_address(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  return uri.substr(0, origin.size()) == origin;
}

PageResponse serve_page_request(const AssetTable& table, std::string_view uri) {
  PageResponse response;
  std::string key = "/";
  if (is_page_address(uri)) {
    std::string_view path = uri.substr(std::string_view(kPageOrigin).size());
    path = path.substr(0, path.find_first_of("?#"));
    key.append(path);
  }
  // The policy goes with every answer, the refusals included.
  const std::string policy = content_security_policy(table.hashes_for(key));
  response.headers.emplace_back("Content-Security-Policy", policy);
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  auto body = is_page_address(uri) ? table.get(key) : std::nullopt;
  if (!body) {
    response.content_type = "text/plain; charset=utf-8";
    response.body = "Not found";
    return response;
  }
  response.status = 200;
  response.content_type = std::string(content_type_of(key));
  response.body = std::move(*body);
  return response;
}

}  // namespace lanternwick
