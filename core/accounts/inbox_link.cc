#include "core/accounts/inbox_link.h"

#include <system_error>

#include "base/json/json_reader.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"

namespace lanternwick {
namespace {

constexpr uint64_t kLinkLimit = 16384;

constexpr records::RecordField kLinkFields[] = {
    {"item", true}, {"origin", true}, {"client_id", true}, {"saved_at", true}};
constexpr records::RecordShape kLinkShape{.name = "Link", .fields = kLinkFields};

bool digits(std::string_view text, size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool https_host(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  if (host.find('.') == std::string_view::npos) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// 1 to 1,024 bytes, each visible ASCII (0x21 to 0x7E).
bool is_inbox_client_id(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_inbox_origin(std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  std::string normal = ascii_lower(trimmed);
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  constexpr std::string_view kHttps = "https://";
  std::string_view rest = normal;
  if (rest.starts_with(kLoopback)) {
    if (!digits(rest.substr(kLoopback.size()), 5)) return std::nullopt;
    return normal;
  }
  if (!rest.starts_with(kHttps)) return std::nullopt;
  rest.remove_prefix(kHttps.size());
  const size_t colon = rest.find(':');
  if (!https_host(rest.substr(0, colon))) return std::nullopt;
  if (colon != std::string_view::npos && !digits(rest.substr(colon + 1), 5)) return std::nullopt;
  return normal;
}

Result<std::optional<InboxLink>> read_inbox_link(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kInboxLinkFile;
  std::error_code ec;
  (void)std::filesystem::symlink_status(file, ec);
  if (ec) return std::optional<InboxLink>();
  auto text = read_private_file(file.string(), kLinkLimit);
  if (!text.ok()) return Error{kInboxUnreadable};
  auto value = json::read_strict(*text);
  if (!value.ok()) return Error{kInboxUnreadable};
  InboxLink link;
  Status read = records::read_record(*value, kLinkShape, [&](size_t field, const json::Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, link.item);
      case 1: return records::read_text(v, link.origin);
      case 2: return records::read_text(v, link.client_id);
      default: return records::read_i64(v, link.saved_at);
    }
  });
  if (!read.ok() || !value->is_object()) return Error{kInboxUnreadable};
  if (normalize_inbox_origin(link.origin) != link.origin || !is_inbox_client_id(link.client_id)) {
    return Error{kInboxUnreadable};
  }
  return std::optional<InboxLink>(std::move(link));
}

}  // namespace lanternwick
