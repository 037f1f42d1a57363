#include "core/external/mcp_homes.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/path_components.h"
#include "core/external/sign_in_locations.h"

namespace lanternwick {
namespace {

constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::max();

// The fields of a sign-in that travel to another home. Never "refreshToken" or "clientSecret".
constexpr std::array<std::string_view, 9> kCopiedFields = {"serverName", "serverUrl",   "accessToken",
                                                           "expiresAt",  "scope",       "issuer",
                                                           "clientId",   "redirectUri", "discoveryState"};

// A source home's own sign-ins (its "mcpOAuth" entries with a refresh token), as last read.
struct CachedHome {
  std::string stamp;
  json::Value own_sign_ins;
};

Guarded<std::map<std::string, CachedHome>>& sign_in_cache() {
  static Guarded<std::map<std::string, CachedHome>> cache;
  return cache;
}

// The freshest sign-in found for one server address.
struct Candidate {
  std::string entry_name;
  json::Value copy;
  int64_t expiry = kNoExpiry;
};

bool has_text(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

// "expiresAt" counts only as an integer that fits 64 signed bits. REQUIRES: entry.is_object().
std::optional<int64_t> usable_expiry(const json::Value& entry) {
  const json::Value* value = entry.find("expiresAt");
  int64_t at = 0;
  if (value == nullptr || !value->get_i64(at)) return std::nullopt;
  return at;
}

bool is_filled_object(const json::Value& value) { return value.is_object() && !value.members().empty(); }

// The "mcpOAuth" entries of a home's document that are its own sign-ins, as an object.
json::Value own_sign_ins(const json::Value& document) {
  json::Value kept = json::Value::object();
  const json::Value* entries = document.is_object() ? document.find("mcpOAuth") : nullptr;
  if (entries == nullptr || !entries->is_object()) return kept;
  for (const json::Member& member : entries->members()) {
    if (is_filled_object(member.value) && has_text(member.value, "refreshToken")) kept.members().push_back(member);
  }
  return kept;
}

json::Value copied_form(const json::Value& entry) {
  json::Value copy = json::Value::object();
  for (std::string_view field : kCopiedFields) {
    if (const json::Value* value = entry.find(field)) copy.members().push_back({std::string(field), *value});
  }
  return copy;
}

// The own sign-ins of every home but the target, in list order; a home whose document is unchanged
// since it was last read is served from the cache.
std::vector<json::Value> gather_sources(const std::string& target_key, const std::vector<ClaudeHome>& homes) {
  std::vector<json::Value> sources;
  for (const ClaudeHome& home : homes) {
    const std::string key = claude_home_key(home);
    if (key == target_key) continue;
    const std::optional<std::string> stamp = keychain_item_stamp(home);
    if (stamp) {
      std::optional<json::Value> cached = sign_in_cache().with([&](std::map<std::string, CachedHome>& cache) {
        auto it = cache.find(key);
        return it != cache.end() && it->second.stamp == *stamp ? std::optional<json::Value>(it->second.own_sign_ins)
                                                               : std::nullopt;
      });
      if (cached) {
        sources.push_back(std::move(*cached));
        continue;
      }
    }
    HomeDocumentRead read = read_keychain_json(home);
    if (read.state != HomeDocumentRead::State::value) continue;
    json::Value own = own_sign_ins(read.value);
    if (stamp) {
      sign_in_cache().with([&](std::map<std::string, CachedHome>& cache) { cache[key] = CachedHome{*stamp, own}; });
    }
    sources.push_back(std::move(own));
  }
  return sources;
}

// One candidate per server address, keyed (and so walked) in ascending byte order of the address.
// Entry names are in ascending order already: documents are read with sorted keys.
std::map<std::string, Candidate> choose_candidates(const std::vector<json::Value>& sources, int64_t limit) {
  std::map<std::string, Candidate> candidates;
  for (const json::Value& source : sources) {
    for (const json::Member& member : source.members()) {
      const json::Value& entry = member.value;
      if (!entry.is_object() || !has_text(entry, "serverUrl") || !has_text(entry, "accessToken") ||
          !has_text(entry, "refreshToken")) {
        continue;
      }
      const std::optional<int64_t> expiry = usable_expiry(entry);
      if (expiry && *expiry <= limit) continue;
      Candidate found{member.key, copied_form(entry), expiry.value_or(kNoExpiry)};
      auto [it, added] = candidates.try_emplace(entry.find("serverUrl")->as_string(), found);
      if (!added && found.expiry > it->second.expiry) it->second = std::move(found);
    }
  }
  return candidates;
}

// Whether the target's entry at a candidate's server gives way to the candidate.
bool gives_way(const json::Value& entry, int64_t candidate_expiry, int64_t limit) {
  if (has_text(entry, "refreshToken")) return false;  // the target's own sign-in
  if (!has_text(entry, "accessToken")) return true;
  const std::optional<int64_t> expiry = usable_expiry(entry);
  if (!expiry) return false;
  return *expiry <= limit || candidate_expiry > *expiry;
}

// Stores the candidates into the target's "mcpOAuth" object; gives how many entries were stored.
int store_candidates(json::Value& entries, const std::map<std::string, Candidate>& candidates, int64_t limit) {
  int stored = 0;
  for (const auto& [server, candidate] : candidates) {
    std::vector<std::string> names;
    for (const json::Member& member : entries.members()) {
      const json::Value& entry = member.value;
      if (!is_filled_object(entry) || !has_text(entry, "serverUrl")) continue;
      if (entry.find("serverUrl")->as_string() == server) names.push_back(member.key);
    }
    if (names.empty()) {
      json::put_member(entries, candidate.entry_name, candidate.copy);
      ++stored;
      continue;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      json::Value& entry = *json::find_member(entries, name);
      if (!gives_way(entry, candidate.expiry, limit)) continue;
      json::Value copy = candidate.copy;
      // The home keeps the name it shows for the server.
      if (const json::Value* shown = entry.find("serverName")) json::put_member(copy, "serverName", *shown);
      entry = std::move(copy);
      ++stored;
    }
  }
  return stored;
}

Result<int> apply_candidates(const ClaudeHome& target, const std::map<std::string, Candidate>& candidates,
                             int64_t limit, const LockTiming& timing) {
  SourceLocation location;
  location.tool_folder = target.path;
  location.settings_path = join_path(target.path, ".claude.json");
  LW_ASSIGN_OR_RETURN(std::unique_ptr<ClaudeAccountLock> lock, claude_account_lock(location, false, timing));
  LW_RETURN_IF_ERROR(lock->still_held());

  // A document that does not read is left as it is; one that is JSON but no object holds no
  // sign-in, and the carried ones go into an empty document in its place.
  HomeDocumentRead read = read_keychain_json(target);
  if (read.state == HomeDocumentRead::State::unknown) return 0;
  json::Value document = read.state == HomeDocumentRead::State::value && read.value.is_object()
                             ? std::move(read.value)
                             : json::Value::object();
  if (json::find_member(document, "mcpOAuth") == nullptr) json::put_member(document, "mcpOAuth", json::Value::object());
  json::Value& entries = *json::find_member(document, "mcpOAuth");
  if (!entries.is_object()) return 0;

  const int stored = store_candidates(entries, candidates, limit);
  if (stored == 0) return 0;
  LW_RETURN_IF_ERROR(lock->still_held());
  LW_RETURN_IF_ERROR(write_home_keychain_item(target, document));
  LW_RETURN_IF_ERROR(lock->still_held());
  return stored;
}

}  // namespace

Result<int> sync_mcp_homes(const ClaudeHome& target, const std::vector<ClaudeHome>& homes, int64_t now_ms,
                           const LockTiming& timing) {
  const int64_t limit = now_ms > kNoExpiry - kMcpFreshnessMarginMs ? kNoExpiry : now_ms + kMcpFreshnessMarginMs;
  const std::map<std::string, Candidate> candidates = choose_candidates(gather_sources(claude_home_key(target), homes), limit);
  if (candidates.empty()) return 0;
  return apply_candidates(target, candidates, limit, timing);
}

}  // namespace lanternwick
