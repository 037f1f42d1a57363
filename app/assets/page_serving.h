// How the window's page is served from the packaged files under "lanternwick://app/": the
// request's path (its query and fragment dropped) must be exactly a key of the table, else the
// answer is 404; every answer carries the content security policy, whose scripts are the
// packaged origin's own and the table's hashes, and which allows no network connection, no frame
// and no plug-in object. Nothing here reads disk or knows any other address.
// Thread-safety: pure; any thread may call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assets/asset_table.h"

namespace lanternwick {

inline constexpr char kPageScheme[] = "lanternwick";
// The page's origin with its trailing slash; every address the window may show begins with it.
inline constexpr char kPageOrigin[] = "lanternwick://app/";
inline constexpr char kPageEntry[] = "lanternwick://app/index.html";

struct PageResponse {
  int status = 404;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The policy for a page whose script hashes are `hashes`.
std::string content_security_policy(const std::vector<std::string_view>& hashes);

// The content type served for a key, by its extension.
std::string_view content_type_of(std::string_view key);

// True when `uri` lies on the page's origin (scheme "lanternwick", host "app").
bool is_page_address(std::string_view uri);

// The answer to a request for `uri`.
PageResponse serve_page_request(const AssetTable& table, std::string_view uri);

}  // namespace lanternwick
