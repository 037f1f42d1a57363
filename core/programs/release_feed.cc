#include "core/programs/release_feed.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/json/json_reader.h"
#include "base/text.h"

namespace lanternwick {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool all_digits(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!is_digit(c)) return false;
  }
  return true;
}

struct SemanticVersion {
  std::vector<std::string_view> core;  // three numbers, no leading zeros
  std::vector<std::string_view> pre_release;
  std::vector<std::string_view> build;
};

std::optional<std::vector<std::string_view>> identifiers(std::string_view text, bool numeric_without_zero) {
  std::vector<std::string_view> parts = split_dots(text);
  for (std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    if (numeric_without_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
  }
  return parts;
}

std::optional<SemanticVersion> parse(std::string_view text) {
  SemanticVersion version;
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = *build;
    text = text.substr(0, plus);
  }
  size_t hyphen = text.find('-');
  if (hyphen != std::string_view::npos) {
    auto pre = identifiers(text.substr(hyphen + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = *pre;
    text = text.substr(0, hyphen);
  }
  version.core = split_dots(text);
  if (version.core.size() != 3) return std::nullopt;
  for (std::string_view number : version.core) {
    if (!all_digits(number) || (number.size() > 1 && number[0] == '0')) return std::nullopt;
    // Each number fits in 64 bits unsigned.
    uint64_t value = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) return std::nullopt;
  }
  return version;
}

// Numbers by value (no leading zeros, so by length, then text); numbers before other identifiers;
// others in ASCII order.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number != b_number) return a_number ? -1 : 1;
  if (a_number && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a == b ? 0 : 1);
}

int compare_lists(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = compare_identifier(a[i], b[i])) return c;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (int c = compare_lists(a.core, b.core)) return c;
  // A pre-release is lower than its release.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (int c = compare_lists(a.pre_release, b.pre_release)) return c;
  return compare_lists(a.build, b.build);
}

std::string_view without_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

const json::Value* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? value : nullptr;
}

// A manifest's yes-or-no member: true, or a text that is not blank (a reason); any other value,
// or none, is no.
bool flag_or_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return false;
  if (value->is_bool()) return value->as_bool();
  return value->is_string() && !trim_ascii_space(value->as_string()).empty();
}

}  // namespace

bool is_semantic_version(std::string_view text) { return parse(text).has_value(); }

bool version_is_newer(std::string_view current, std::string_view candidate) {
  auto a = parse(without_leading_v(current));
  auto b = parse(without_leading_v(candidate));
  return a && b && compare(*a, *b) < 0;
}

std::optional<std::string> pointer_version(std::string_view body) {
  auto value = json::read_strict(body);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const json::Value* version = text_member(*value, "version");
  if (!version || !is_semantic_version(version->as_string())) return std::nullopt;
  for (char c : version->as_string()) {
    if (!is_identifier_char(c) && c != '.') return std::nullopt;
  }
  return version->as_string();
}

Result<ReleaseManifest> read_release_manifest(std::string_view body) {
  const Error invalid{"The release manifest could not be read.", "manifest_invalid"};
  auto value = json::read_strict(body);
  if (!value.ok() || !value->is_object()) return invalid;
  ReleaseManifest manifest;
  const json::Value* version = text_member(*value, "version");
  if (!version) return invalid;
  manifest.version = std::string(without_leading_v(version->as_string()));
  if (!is_semantic_version(manifest.version)) return invalid;
  manifest.urgent = flag_or_text(*value, "urgent");
  manifest.needs_migration = flag_or_text(*value, "needs_migration");
  const json::Value* platforms = value->find("platforms");
  const json::Value* ours = platforms && platforms->is_object() ? platforms->find("linux-x64") : nullptr;
  if (!ours || !ours->is_object()) return invalid;
  const json::Value* url = text_member(*ours, "url");
  const json::Value* signature = text_member(*ours, "signature");
  if (!url || !signature) return invalid;
  manifest.url = url->as_string();
  manifest.signature = signature->as_string();
  return manifest;
}

std::string update_partial_file_name(std::string_view version, std::string_view url) {
  std::string name;
  bool in_character = false;  // inside a multi-byte UTF-8 character
  for (char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    // The bytes after the first of a multi-byte character add nothing: it is one character.
    if (in_character && (byte & 0xC0) == 0x80) continue;
    in_character = byte >= 0x80;
    const bool kept = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
    name += kept ? c : '_';
  }
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : url) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return name + "-" + hex + ".part";
}

std::string armored_key_body(std::string_view armored) {
  std::string body;
  bool in_body = false;
  size_t start = 0;
  while (start < armored.size()) {
    size_t end = armored.find('\n', start);
    if (end == std::string_view::npos) end = armored.size();
    const std::string_view line = trim_ascii_space(armored.substr(start, end - start));
    start = end + 1;
    if (!in_body) {
      in_body = line.empty();
      continue;
    }
    if (line.empty() || line.front() == '=' || line.starts_with("-----")) break;
    body += line;
  }
  return body;
}

std::vector<std::string> deb_install_commands(std::string_view version, std::string_view files_base,
                                              const PackageRelease& release) {
  const std::string v(version);
  const std::string file = "Orvane-Lanternwick-" + v + "-linux-x64.deb";
  const std::string folder = std::string(files_base) + "v" + v;
  return {
      "mkdir -p ~/Downloads/orvane-lanternwick-" + v + " && cd ~/Downloads/orvane-lanternwick-" + v,
      "curl -fLO " + folder + "/" + file,
      "curl -fLO " + folder + "/SHA256SUMS",
      "curl -fLO " + folder + "/SHA256SUMS.asc",
      "printf '%s' '" + armored_key_body(release.key) + "' | base64 -d > release.gpg",
      "gpgv --status-fd 1 --keyring ./release.gpg SHA256SUMS.asc SHA256SUMS | grep -Eq '^\\[GNUPG:\\] VALIDSIG .* " +
          release.fingerprint + "$'",
      "sha256sum -c SHA256SUMS --ignore-missing",
      "sudo apt install ./" + file,
  };
}

json::Value deb_installed_answer(std::string_view current) {
  return json::Value::object({{"action", json::Value::string("installed")},
                              {"current", json::Value::string(std::string(current))},
                              {"package", json::Value::string("deb")}});
}

json::Value deb_failed_answer(std::string_view current) {
  return json::Value::object({{"action", json::Value::string("failed")},
                              {"current", json::Value::string(std::string(current))},
                              {"error", json::Value::string(kUpdateCheckFailed)},
                              {"package", json::Value::string("deb")}});
}

json::Value deb_package_answer(std::string_view current, std::string_view manifest_body, std::string_view files_base,
                               const PackageRelease& release) {
  auto value = json::read_strict(manifest_body);
  if (!value.ok() || !value->is_object()) return deb_failed_answer(current);
  const json::Value* version = text_member(*value, "version");
  if (!version) return deb_failed_answer(current);
  const std::string latest(without_leading_v(version->as_string()));
  if (!is_semantic_version(latest)) return deb_failed_answer(current);
  if (!version_is_newer(current, latest)) {
    return json::Value::object({{"action", json::Value::string("up_to_date")},
                                {"current", json::Value::string(std::string(current))},
                                {"latest", json::Value::string(latest)},
                                {"package", json::Value::string("deb")},
                                {"release", json::Value::string(release.page)}});
  }
  const std::vector<std::string> commands = deb_install_commands(latest, files_base, release);
  std::string joined;
  json::Value::Items listed;
  for (const std::string& command : commands) {
    if (!joined.empty()) joined += " && \\\n";
    joined += command;
    listed.push_back(json::Value::string(command));
  }
  json::Value::Members members;
  members.push_back({"action", json::Value::string("available")});
  members.push_back({"command", json::Value::string(joined)});
  members.push_back({"commands", json::Value::array(std::move(listed))});
  members.push_back({"current", json::Value::string(std::string(current))});
  members.push_back({"latest", json::Value::string(latest)});
  const json::Value* migration = text_member(*value, "needs_migration");
  if (migration && !trim_ascii_space(migration->as_string()).empty()) members.push_back({"needs_migration", *migration});
  members.push_back({"package", json::Value::string("deb")});
  members.push_back({"prerequisites", json::Value::array({json::Value::string("curl"), json::Value::string("gpgv")})});
  members.push_back({"release", json::Value::string(release.page)});
  members.push_back({"release_key_fingerprint", json::Value::string(release.fingerprint)});
  return json::Value::object(std::move(members));
}

}  // namespace lanternwick
