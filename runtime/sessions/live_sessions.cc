#include "runtime/sessions/live_sessions.h"

#include <algorithm>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "core/files/data_folder.h"
#include "core/files/private_storage.h"
#include "core/sessions/process_listing.h"
#include "runtime/sessions/agent_sessions.h"

namespace lanternwick {
namespace {

constexpr char kFile[] = "live-sessions.json";
constexpr uint64_t kFileLimit = 1048576;
constexpr int64_t kFreshSecs = 3599;
constexpr int64_t kKeptSecs = 604800;
constexpr size_t kMaxSessions = 500;

bool plain_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<LiveSession> read_entry(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  LiveSession entry;
  const json::Value* config = value.find("config");
  const json::Value* cwd = value.find("cwd");
  const json::Value* host = value.find("host");
  const json::Value* pid = value.find("pid");
  const json::Value* first = value.find("first_seen");
  const json::Value* last = value.find("last_seen");
  uint64_t pid_number = 0;
  if (config == nullptr || !config->is_string() || cwd == nullptr || !cwd->is_string() || host == nullptr ||
      !host->is_string() || pid == nullptr || !pid->get_u64(pid_number) || pid_number > 0xffffffffULL ||
      first == nullptr || !first->get_i64(entry.first_seen) || last == nullptr || !last->get_i64(entry.last_seen)) {
    return std::nullopt;
  }
  entry.config = config->as_string();
  entry.cwd = cwd->as_string();
  entry.host = host->as_string();
  entry.pid = static_cast<uint32_t>(pid_number);
  if (const json::Value* kind = value.find("kind"); kind != nullptr) {
    if (!kind->is_string()) return std::nullopt;
    entry.kind = kind->as_string();
  }
  if (const json::Value* at = value.find("ended_at"); at != nullptr && !at->is_null()) {
    int64_t seconds = 0;
    if (!at->get_i64(seconds)) return std::nullopt;
    entry.ended_at = seconds;
  }
  if (const json::Value* ended = value.find("ended"); ended != nullptr && !ended->is_null()) {
    if (!ended->is_string()) return std::nullopt;
    entry.ended = ended->as_string();
  }
  return entry;
}

std::string ledger_json(const std::map<std::string, LiveSession>& sessions) {
  json::Writer w;
  w.begin_object().key("version").unsigned_integer(1).key("sessions").begin_object();
  for (const auto& [id, entry] : sessions) {
    w.key(id).begin_object();
    w.key("config").string(entry.config).key("cwd").string(entry.cwd).key("host").string(entry.host);
    w.key("pid").unsigned_integer(entry.pid).key("first_seen").integer(entry.first_seen);
    w.key("last_seen").integer(entry.last_seen).key("kind").string(entry.kind);
    if (entry.ended_at) {
      w.key("ended_at").integer(*entry.ended_at).key("ended").string(entry.ended.value_or("watched"));
    }
    w.end_object();
  }
  w.end_object().end_object();
  return w.text();
}

}  // namespace

LiveSessions read_live_sessions_file(const std::filesystem::path& data_folder) {
  LiveSessions registry;
  auto text = read_private_file((data_folder / kFile).string(), kFileLimit);
  if (!text.ok()) return registry;
  auto value = json::read_strict(*text);
  if (!value.ok() || !value->is_object()) return registry;
  const json::Value* version = value->find("version");
  const json::Value* sessions = value->find("sessions");
  uint64_t number = 0;
  if (version == nullptr || !version->get_u64(number) || number > 0xffffffffULL || sessions == nullptr ||
      !sessions->is_object()) {
    return registry;
  }
  std::map<std::string, LiveSession> read;
  for (const json::Member& member : sessions->members()) {
    std::optional<LiveSession> entry = read_entry(member.value);
    if (!entry) return registry;
    read[member.key] = std::move(*entry);
  }
  registry.sessions = std::move(read);
  registry.read = true;
  return registry;
}

LiveSessionFacts live_session_facts(const std::filesystem::path& data_folder, const std::set<uint32_t>& live) {
  LiveSessionFacts facts;
  for (const AgentStatusFile& file : read_agent_session_status(data_folder)) {
    const json::Value& status = file.status;
    const json::Value* pid = status.find("pid");
    uint64_t number = 0;
    if (pid == nullptr || !pid->is_integer() || !pid->get_u64(number) || number > 0xffffffffULL) continue;
    if (!live.contains(static_cast<uint32_t>(number))) continue;
    const json::Value* id = status.find("sessionId");
    const json::Value* cwd = status.find("cwd");
    const json::Value* kind = status.find("kind");
    if (id == nullptr || !id->is_string() || cwd == nullptr || !cwd->is_string() || kind == nullptr ||
        !kind->is_string()) {
      continue;
    }
    facts.found.push_back({id->as_string(), file.config.string(), cwd->as_string(), kind->as_string(),
                           static_cast<uint32_t>(number)});
  }
  facts.boot_time = machine_boot_time();
  facts.own_sign_in_off = own_sign_in_off(data_folder.string());
  return facts;
}

void update_live_sessions(const std::filesystem::path& data_folder, const LiveSessionFacts& facts, int64_t now,
                          std::string (*host_of)(uint32_t)) {
  const std::string data_text = data_folder.string();
  // 1. The status entries that count.
  std::vector<FoundSession> found;
  for (const FoundSession& session : facts.found) {
    if (!plain_session_id(session.session_id) || session.cwd.empty() || !session.cwd.starts_with('/') ||
        session.kind != "interactive") {
      continue;
    }
    // 3. With the person's own sign-in off only the data folder's homes count.
    if (facts.own_sign_in_off && !path_lies_under(session.config, data_text)) continue;
    found.push_back(session);
  }
  // 2. The registry as it is.
  LiveSessions registry = read_live_sessions_file(data_folder);
  std::map<std::string, LiveSession>& held = registry.sessions;
  std::map<std::string, LiveSession> set_aside;
  if (facts.own_sign_in_off) {
    // Folders are compared by components here as well: "/d/data2" does not lie inside "/d/data".
    for (auto it = held.begin(); it != held.end();) {
      if (path_lies_under(it->second.config, data_text)) {
        ++it;
      } else {
        set_aside.insert(*it);
        it = held.erase(it);
      }
    }
  }
  // 4. One found session per id: the pid the registry holds, else the lowest.
  std::map<std::string, FoundSession> chosen;
  for (const FoundSession& session : found) {
    auto [it, inserted] = chosen.emplace(session.session_id, session);
    if (inserted) continue;
    auto entry = held.find(session.session_id);
    const bool replace = entry != held.end()
                             ? it->second.pid != entry->second.pid &&
                                   (session.pid == entry->second.pid || session.pid < it->second.pid)
                             : session.pid < it->second.pid;
    if (replace) it->second = session;
  }
  // 5. Fresh unless a continuing session's "last_seen" is an hour old or ahead of now.
  bool fresh = true;
  for (const auto& [id, session] : chosen) {
    auto entry = held.find(id);
    if (entry != held.end() && (entry->second.last_seen > now || entry->second.last_seen < now - kFreshSecs)) {
      fresh = false;
    }
  }
  // 6. Merge.
  std::map<std::string, LiveSession> next = held;
  for (const auto& [id, session] : chosen) {
    auto entry = held.find(id);
    if (entry != held.end() && entry->second.pid == session.pid && entry->second.config == session.config &&
        entry->second.cwd == session.cwd) {
      LiveSession kept = entry->second;
      const bool had_ended = kept.ended_at.has_value();
      kept.kind = session.kind;
      kept.ended.reset();
      kept.ended_at.reset();
      if (!(fresh && !had_ended)) kept.last_seen = now;
      next[id] = std::move(kept);
      continue;
    }
    LiveSession fresh_entry;
    fresh_entry.config = session.config;
    fresh_entry.cwd = session.cwd;
    fresh_entry.kind = session.kind;
    fresh_entry.pid = session.pid;
    fresh_entry.last_seen = now;
    if (entry != held.end()) {
      fresh_entry.host = entry->second.pid == session.pid ? entry->second.host : host_of(session.pid);
      fresh_entry.first_seen = std::min(entry->second.first_seen, now);
    } else {
      fresh_entry.host = host_of(session.pid);
      fresh_entry.first_seen = now;
    }
    next[id] = std::move(fresh_entry);
  }
  // 7. End marks for the sessions no longer found.
  std::set<std::string> found_ids;
  for (const FoundSession& session : found) found_ids.insert(session.session_id);
  for (auto& [id, entry] : next) {
    if (entry.ended_at || found_ids.contains(id)) continue;
    if (facts.boot_time && entry.last_seen < *facts.boot_time) {
      entry.ended = "boot";
      entry.ended_at = *facts.boot_time;
    } else {
      entry.ended = "watched";
      entry.ended_at = now;
    }
  }
  // 8. Seven days after "last_seen" an entry goes.
  std::erase_if(next, [&](const auto& item) { return item.second.last_seen < now - kKeptSecs; });
  // 9. At most 500: the latest seen stay, ties by the greater session id.
  if (next.size() > kMaxSessions) {
    std::vector<std::pair<std::string, LiveSession>> ranked(next.begin(), next.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      if (a.second.last_seen != b.second.last_seen) return a.second.last_seen > b.second.last_seen;
      return a.first > b.first;
    });
    ranked.resize(kMaxSessions);
    next = std::map<std::string, LiveSession>(ranked.begin(), ranked.end());
  }
  // 10. Written only on a change.
  if (registry.read && next == held) return;
  for (auto& [id, entry] : set_aside) next[id] = std::move(entry);
  (void)write_private_file((data_folder / kFile).string(), ledger_json(next));
}

}  // namespace lanternwick
