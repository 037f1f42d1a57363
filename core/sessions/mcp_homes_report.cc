#include "core/sessions/mcp_homes_report.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core/sessions/agent_home_locations.h"

namespace lanternwick {
namespace {

struct Summary {
  std::string name;
  std::string url;
  bool signed_in = false;
  bool own = false;
  std::optional<int64_t> expires_at;
};

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

bool non_empty_text(const json::Value& object, std::string_view key) {
  const std::string* t = text_member(object, key);
  return t && !t->empty();
}

std::vector<Summary> summaries_of(const json::Value& document) {
  std::vector<Summary> out;
  if (!document.is_object()) return out;
  const json::Value* oauth = document.find("mcpOAuth");
  if (oauth == nullptr || !oauth->is_object()) return out;
  std::vector<const json::Member*> entries;
  for (const json::Member& m : oauth->members()) entries.push_back(&m);
  std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key < b->key; });
  for (const json::Member* m : entries) {
    const json::Value& e = m->value;
    if (!e.is_object()) continue;
    Summary s;
    if (const std::string* name = text_member(e, "serverName"); name && !name->empty()) {
      s.name = *name;
    } else {
      s.name = m->key.substr(0, m->key.find('|'));
    }
    if (const std::string* url = text_member(e, "serverUrl")) s.url = *url;
    s.own = non_empty_text(e, "refreshToken");
    s.signed_in = non_empty_text(e, "accessToken") || s.own;
    int64_t expiry = 0;
    if (const json::Value* v = e.find("expiresAt"); v && v->get_i64(expiry)) s.expires_at = expiry;
    out.push_back(std::move(s));
  }
  return out;
}

void add_unique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

json::Value texts(const std::vector<std::string>& list) {
  json::Value::Items items;
  for (const std::string& t : list) items.push_back(json::Value::string(t));
  return json::Value::array(std::move(items));
}

json::Value expiry_json(int64_t ms) {
  return ms < 0 ? json::Value::signed_integer(ms) : json::Value::unsigned_integer(static_cast<uint64_t>(ms));
}

std::string label_of(const ClaudeHome& home) { return home.id ? home.kind + ":" + *home.id : home.kind; }

}  // namespace

json::Value mcp_homes_report(const std::vector<ClaudeHome>& homes) {
  struct Server {
    std::vector<std::string> signed_in;
    std::vector<std::string> names;
  };
  json::Value::Items home_items, findings;
  std::vector<std::string> readable;
  std::map<std::string, Server> servers;
  for (const ClaudeHome& home : homes) {
    const HomeDocumentRead read = read_keychain_json(home);
    const std::string label = label_of(home);
    const char* item = "unknown";
    std::vector<Summary> entries;
    if (read.state == HomeDocumentRead::State::value) {
      item = "present";
      entries = summaries_of(read.value);
    } else if (read.state == HomeDocumentRead::State::absent) {
      item = "absent";
    }
    if (read.state != HomeDocumentRead::State::unknown) readable.push_back(label);

    std::map<std::string, std::vector<std::string>> own_names;
    std::map<std::string, std::pair<bool, bool>> own_state;  // address -> (own sign-in, entry without a token)
    json::Value::Items server_items;
    for (const Summary& s : entries) {
      server_items.push_back(json::Value::object({
          {"expires_at", s.expires_at ? expiry_json(*s.expires_at) : json::Value::null()},
          {"name", json::Value::string(s.name)},
          {"own", json::Value::boolean(s.own)},
          {"signed_in", json::Value::boolean(s.signed_in)},
          {"url", json::Value::string(s.url)},
      }));
      if (s.url.empty()) continue;
      add_unique(own_names[s.url], s.name);
      auto& [has_own, has_empty] = own_state[s.url];
      has_own = has_own || s.own;
      has_empty = has_empty || !s.signed_in;
      Server& row = servers[s.url];
      add_unique(row.names, s.name);
      if (s.signed_in) add_unique(row.signed_in, label);
    }
    for (const auto& [url, state] : own_state) {
      if (state.first && state.second) {
        findings.push_back(json::Value::object({{"home", json::Value::string(label)},
                                                {"kind", json::Value::string("stale_key")},
                                                {"url", json::Value::string(url)}}));
      }
    }
    for (const auto& [url, names] : own_names) {
      if (names.size() < 2) continue;
      findings.push_back(json::Value::object({{"home", json::Value::string(label)},
                                              {"kind", json::Value::string("same_url")},
                                              {"names", texts(names)},
                                              {"url", json::Value::string(url)}}));
    }
    home_items.push_back(json::Value::object({
        {"folder", json::Value::string(home.path)},
        {"id", home.id ? json::Value::string(*home.id) : json::Value::null()},
        {"item", json::Value::string(item)},
        {"kind", json::Value::string(home.kind)},
        {"servers", json::Value::array(std::move(server_items))},
    }));
  }
  json::Value::Items server_rows;
  for (const auto& server : servers) {
    const auto& [url, row] = server;
    const auto& signed_in = row.signed_in;
    const auto not_signed_in = static_cast<uint64_t>(std::count_if(readable.begin(), readable.end(), [&](auto& l) {
      return std::find(signed_in.begin(), signed_in.end(), l) == signed_in.end();
    }));
    if (!row.signed_in.empty() && not_signed_in > 0) {
      findings.push_back(json::Value::object({{"kind", json::Value::string("partial")},
                                              {"names", texts(row.names)},
                                              {"not_signed_in", json::Value::unsigned_integer(not_signed_in)},
                                              {"signed_in", texts(row.signed_in)},
                                              {"url", json::Value::string(url)}}));
    }
    server_rows.push_back(json::Value::object({{"names", texts(row.names)},
                                               {"signed_in_homes", json::Value::unsigned_integer(row.signed_in.size())},
                                               {"url", json::Value::string(url)}}));
  }
  return json::Value::object({
      {"findings", json::Value::array(std::move(findings))},
      {"homes", json::Value::array(std::move(home_items))},
      {"read", json::Value::unsigned_integer(readable.size())},
      {"servers", json::Value::array(std::move(server_rows))},
      {"unknown", json::Value::unsigned_integer(homes.size() - readable.size())},
  });
}

json::Value run_mcp_homes(const std::filesystem::path& data_dir, const std::vector<std::string>& claude_account_ids) {
  const std::string data = data_dir.string();
  return mcp_homes_report(list_claude_homes(data, person_claude_sign_in_home(data), claude_account_ids));
}

}  // namespace lanternwick
