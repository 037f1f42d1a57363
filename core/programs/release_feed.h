// What the updater reads of the release feed, as pure functions: the version order of release
// texts, the pointer file's version, the per-version release manifest, the name of an update's
// partial download, and the answer a copy from the Debian package gets: whether a newer package
// exists and the commands that fetch, check and install it. Fetching is the caller's; every body
// given here is outside input.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kUpdateCheckFailed[] = "Could not check for updates. Lanternwick tries again within the hour.";

// True when `candidate` is a newer version than `current`: leading letters v removed, semantic
// version order (major, minor, patch, then pre-release identifiers), and when those are equal the
// build metadata in the same identifier order, none being lowest. A text that does not parse is
// never newer, and nothing is newer than it.
bool version_is_newer(std::string_view current, std::string_view candidate);

// Whether `text` is a semantic version as written (no leading v).
bool is_semantic_version(std::string_view text);

// The pointer file's "version" when it is a semantic version made only of ASCII letters, digits,
// hyphens and full stops; none otherwise (a body that is not such a JSON object included).
std::optional<std::string> pointer_version(std::string_view body);

// The release manifest's fields the updater uses, for the one platform it runs on.
struct ReleaseManifest {
  std::string version;  // leading letters v removed
  // "urgent" and "needs_migration": true, or a text that is not blank.
  bool urgent = false;
  bool needs_migration = false;
  std::string url;                              // "platforms"."linux-x64"."url"
  std::string signature;                        // "platforms"."linux-x64"."signature"
};

// Reads a manifest body. Error "manifest_invalid" when it is not a JSON object, its version is not
// a semantic version, or the platform's "url" or "signature" is missing or not a text.
Result<ReleaseManifest> read_release_manifest(std::string_view body);

// The partial download's file name: the version with every character other than an ASCII letter,
// digit or full stop replaced by "_" (one per character), "-", the 64-bit FNV-1a hash of the download
// address in 16 lower-case hexadecimal digits, and ".part".
std::string update_partial_file_name(std::string_view version, std::string_view url);

// What the package commands print besides the release's folder; settings of the build.
struct PackageRelease {
  std::string page;         // the product's page that lists releases, only copied into answers
  std::string key;          // the release-signing OpenPGP public key, ASCII-armored
  std::string fingerprint;  // its fingerprint, 40 upper-case hexadecimal digits
};

// The armored key's Base64 body: the lines after the first blank line, each trimmed, up to the
// first empty line, armor checksum ("=") or "-----" line, joined.
std::string armored_key_body(std::string_view armored);

// The eight shell commands, in order, that make and enter a download folder, fetch the version's
// package and its checksum and signature files from its release folder (`files_base`, "v" and the
// version), check the signature with the release key and the checksum, and install the package.
// `version` must be a semantic version (the package answer only passes such).
std::vector<std::string> deb_install_commands(std::string_view version, std::string_view files_base,
                                              const PackageRelease& release);

// The package copy's answers, their keys in byte order: "installed" (a newer package replaced the
// running copy's program), "failed" (the feed could not be read), and from a release manifest's
// body "available" (with the commands) or "up_to_date"; a body that is not an object whose
// "version" is a semantic version (leading letters v removed) gives "failed".
json::Value deb_installed_answer(std::string_view current);
json::Value deb_failed_answer(std::string_view current);
json::Value deb_package_answer(std::string_view current, std::string_view manifest_body, std::string_view files_base,
                               const PackageRelease& release);

}  // namespace lanternwick
