#include "runtime/control/owner_version.h"

#include <charconv>

namespace lanternwick {

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  size_t cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  VersionTriple out{};
  size_t index = 0;
  while (true) {
    size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (index >= 3 || piece.empty()) return std::nullopt;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[index]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  if (index != 3) return std::nullopt;
  return out;
}

Error version_mismatch_message(const std::optional<std::string>& owner_version, std::string_view own_version) {
  const Error owner_earlier{version_message::kOwnerEarlier, kOwnerEarlierCode};
  if (!owner_version) return owner_earlier;
  auto own = parse_version_triple(own_version);
  auto owner = parse_version_triple(*owner_version);
  if (!own || !owner) return Error{version_message::kNoVerdict};
  if (*owner < *own) return owner_earlier;
  if (*owner > *own) return Error{version_message::kClientEarlier};
  return Error{version_message::kNoVerdict};
}

}  // namespace lanternwick
