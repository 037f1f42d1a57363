#include "core/hub/url_host.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>

#include "base/text.h"
#include "base/utf8.h"

namespace lanternwick {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', start)) {
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// One part of an IPv4 address: decimal, octal after a leading "0", hexadecimal after "0x" or "0X"
// ("0x" alone is 0). Values past 2^32 are all the same to the caller, so they stop growing there.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr uint64_t kPastAnyAddress = uint64_t{1} << 33;
  uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kPastAnyAddress);
  }
  return value;
}

// Whether a name's last label (a trailing empty label aside) is a number, so that the name must be
// an IPv4 address.
bool ends_in_number(std::string_view name) {
  std::vector<std::string_view> parts = split_dots(name);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view name) {
  std::vector<std::string_view> parts = split_dots(name);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::optional<uint64_t> value = ipv4_number(parts[i]);
    if (!value) return false;
    const uint64_t cap = i + 1 < parts.size() ? 255 : (uint64_t{1} << (8 * (5 - parts.size()))) - 1;
    if (*value > cap) return false;
  }
  return true;
}

// The text between the brackets: eight groups of up to four hexadecimal digits, one "::" for a run
// of zero groups, the last two groups optionally as dotted decimal (no leading zeros).
bool valid_ipv6(std::string_view text) {
  size_t at = 0;
  int piece = 0;
  bool compressed = false;
  auto c = [&]() { return at < text.size() ? text[at] : '\0'; };
  const auto end = [&]() { return at >= text.size(); };
  if (c() == ':') {
    if (at + 1 >= text.size() || text[at + 1] != ':') return false;
    at += 2;
    compressed = true;
    ++piece;
  }
  while (!end()) {
    if (piece == 8) return false;
    if (c() == ':') {
      if (compressed) return false;
      ++at;
      ++piece;
      compressed = true;
      continue;
    }
    size_t length = 0;
    while (length < 4 && !end() && is_ascii_hex_digit(c())) {
      ++at;
      ++length;
    }
    if (c() == '.' && !end()) {
      if (length == 0 || piece > 6) return false;
      at -= length;
      int numbers = 0;
      while (!end()) {
        if (numbers > 0) {
          if (c() != '.' || numbers >= 4) return false;
          ++at;
        }
        if (end() || !is_ascii_digit(c())) return false;
        int value = -1;
        while (!end() && is_ascii_digit(c())) {
          if (value == 0) return false;
          value = (value < 0 ? 0 : value * 10) + (c() - '0');
          if (value > 255) return false;
          ++at;
        }
        ++numbers;
        if (numbers == 2 || numbers == 4) ++piece;
      }
      return numbers == 4 && (compressed || piece == 8);
    }
    if (!end() && c() == ':') {
      ++at;
      if (end()) return false;
    } else if (!end()) {
      return false;
    }
    ++piece;
  }
  return compressed || piece == 8;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
      unsigned value = 0;
      std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

const icu::IDNA* web_idna() {
  static const std::unique_ptr<icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return idna.get();
}

// The name in ASCII: lower case when it is ASCII with no "xn--" label, else through UTS #46, whose
// hyphen and length findings do not count here. Nothing when the mapping refuses the name.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    for (std::string_view label : split_dots(domain)) plain = plain && !ascii_lower(label).starts_with("xn--");
  }
  if (plain) return ascii_lower(domain);
  const icu::IDNA* idna = web_idna();
  if (idna == nullptr) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())), sink, info, status);
  constexpr uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.getErrors() & ~kNotChecked) != 0 || out.empty()) return std::nullopt;
  return out;
}

bool forbidden_in_name(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

}  // namespace

bool is_url_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.size() >= 2 && host.back() == ']' && valid_ipv6(host.substr(1, host.size() - 2));
  const std::optional<std::string> name = domain_to_ascii(utf8_lossy(percent_decoded(host)));
  if (!name) return false;
  for (char c : *name) {
    if (forbidden_in_name(c)) return false;
  }
  return !ends_in_number(*name) || valid_ipv4(*name);
}

}  // namespace lanternwick
