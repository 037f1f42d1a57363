#include "core/agents/mcp_profile.h"

#include <algorithm>
#include <array>

#include "base/json/json_reader.h"
#include "base/path_components.h"
#include "core/files/private_storage.h"

namespace lanternwick {
namespace {

struct McpProfile {
  std::string_view name;
  std::vector<std::string_view> wanted;
};

// In the order the unknown-profile message names them.
const std::array<McpProfile, 6>& profiles() {
  static const std::array<McpProfile, 6> table = {{
      {"judge", {}},
      {"writer", {"orvane"}},
      {"coder", {"orvane", "brindlepost", "context7"}},
      {"pm", {"orvane", "brindlepost"}},
      {"support", {}},
      {"lead", {"orvane", "brindlepost", "orvane-dashboards", "local-lifecycle", "lanternwick"}},
  }};
  return table;
}

constexpr char kProfileFile[] = "mcp-profiles.json";
constexpr uint64_t kProfileFileLimit = 65536;
constexpr size_t kMostWanted = 64;
constexpr size_t kLongestName = 64;
// The program's own MCP server, which only a profile that names it keeps.
constexpr char kOwnServer[] = "lanternwick";

bool is_server_name(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string& name = value.as_string();
  if (name.empty() || name.size() > kLongestName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// The replacement list the profile file gives for `profile`, if it gives a valid one.
std::optional<std::vector<std::string>> file_wanted(std::string_view data_dir, std::string_view profile) {
  Result<OpenedFile> file = open_private_regular(join_path(data_dir, kProfileFile));
  if (!file.ok()) return std::nullopt;
  Result<std::string> bytes = read_private_fd(std::move(file->fd), kProfileFileLimit);
  if (!bytes.ok()) return std::nullopt;
  Result<json::Value> root = json::read_strict(*bytes);
  if (!root.ok() || !root->is_object()) return std::nullopt;
  const json::Value* member = root->find(profile);
  if (member == nullptr || !member->is_array() || member->items().size() > kMostWanted) return std::nullopt;
  if (!std::all_of(member->items().begin(), member->items().end(), is_server_name)) return std::nullopt;
  std::vector<std::string> wanted;
  for (const json::Value& name : member->items()) wanted.push_back(name.as_string());
  return wanted;
}

// The "mcpServers" object of a configuration, if it has one.
const json::Value* servers_of(const std::optional<json::Value>& config) {
  if (!config || !config->is_object()) return nullptr;
  const json::Value* servers = config->find("mcpServers");
  return servers != nullptr && servers->is_object() ? servers : nullptr;
}

const json::Value* server_in(const json::Value* servers, std::string_view name) {
  return servers == nullptr ? nullptr : servers->find(name);
}

// What one user or project definition becomes: its carried form, or the reason it is refused.
struct Evaluation {
  std::optional<json::Value> carried;
  std::string refusal;
  bool env_dropped = false;
};

Evaluation refuse(std::string reason) { return {std::nullopt, std::move(reason), false}; }

Evaluation evaluate_address(const json::Value& definition, const std::string& type) {
  const json::Value* url = definition.find("url");
  if (url == nullptr || !url->is_string()) return refuse("no_url");
  const std::string& address = url->as_string();
  size_t scheme = 0;
  if (address.starts_with("https://")) scheme = 8;
  else if (address.starts_with("http://")) scheme = 7;
  else return refuse("url_scheme");
  const size_t slash = address.find('/', scheme);
  const std::string_view authority =
      std::string_view(address).substr(scheme, slash == std::string::npos ? std::string::npos : slash - scheme);
  // A user name and password, a query or a fragment may carry credentials into the copy.
  if (authority.find('@') != std::string_view::npos) return refuse("url_may_hold_secret");
  if (address.find('?') != std::string::npos || address.find('#') != std::string::npos) {
    return refuse("url_may_hold_secret");
  }
  const json::Value* headers = definition.find("headers");
  if (headers != nullptr && headers->is_object() && !headers->members().empty()) return refuse("headers_not_carried");
  json::Value form = json::Value::object({{"type", json::Value::string(type)}, {"url", *url}});
  const json::Value* helper = definition.find("headersHelper");
  if (helper != nullptr && helper->is_string()) form.members().push_back({"headersHelper", *helper});
  return {std::move(form), {}, false};
}

Evaluation evaluate_command(const json::Value& definition) {
  const json::Value* command = definition.find("command");
  if (command == nullptr || !command->is_string() || command->as_string().empty()) return refuse("no_command");
  json::Value args = json::Value::array();
  if (const json::Value* given = definition.find("args"); given != nullptr && !given->is_null()) {
    if (!given->is_array()) return refuse("args_not_strings");
    for (const json::Value& arg : given->items()) {
      if (!arg.is_string()) return refuse("args_not_strings");
      args.items().push_back(arg);
    }
  }
  const json::Value* env = definition.find("env");
  const bool env_dropped = env != nullptr && env->is_object() && !env->members().empty();
  json::Value form = json::Value::object(
      {{"type", json::Value::string("stdio")}, {"command", *command}, {"args", std::move(args)}});
  return {std::move(form), {}, env_dropped};
}

Evaluation evaluate(const json::Value& definition) {
  if (!definition.is_object()) return refuse("no_command");
  const json::Value* type = definition.find("type");
  if (type == nullptr || !type->is_string()) return evaluate_command(definition);
  const std::string& name = type->as_string();
  if (name == "sse" || name == "http") return evaluate_address(definition, name);
  if (name == "stdio") return evaluate_command(definition);
  return refuse("type_unsupported");
}

// The narrowed servers and the report's lists as they are gathered.
class Narrowing {
 public:
  bool holds(std::string_view name) const { return servers_.find(name) != nullptr; }

  void carry(const std::string& name, json::Value form, std::string_view scope) {
    json::put_member(servers_, name, std::move(form));
    carried_.items().push_back(
        json::Value::object({{"name", json::Value::string(name)}, {"scope", json::Value::string(std::string(scope))}}));
  }

  void take(const std::string& name, const json::Value& definition, std::string_view scope) {
    Evaluation evaluation = evaluate(definition);
    if (!evaluation.carried) {
      skipped_.items().push_back(json::Value::object(
          {{"name", json::Value::string(name)}, {"reason", json::Value::string(std::move(evaluation.refusal))}}));
      return;
    }
    if (evaluation.env_dropped) env_dropped_.items().push_back(json::Value::string(name));
    carry(name, std::move(*evaluation.carried), scope);
  }

  void miss(const std::string& name) { missing_.items().push_back(json::Value::string(name)); }

  McpProfileSettings finish(std::string_view profile) && {
    json::Value report = json::Value::object({
        {"carried", std::move(carried_)},
        {"env_dropped", std::move(env_dropped_)},
        {"missing", std::move(missing_)},
        {"role", json::Value::string(std::string(profile))},
        {"skipped", std::move(skipped_)},
        {"strict", json::Value::boolean(true)},
    });
    return {std::move(servers_), std::move(report)};
  }

 private:
  json::Value servers_ = json::Value::object();
  json::Value carried_ = json::Value::array();
  json::Value env_dropped_ = json::Value::array();
  json::Value missing_ = json::Value::array();
  json::Value skipped_ = json::Value::array();
};

std::vector<const json::Member*> by_name(const json::Value* servers) {
  std::vector<const json::Member*> sorted;
  if (servers == nullptr) return sorted;
  for (const json::Member& member : servers->members()) sorted.push_back(&member);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  return sorted;
}

}  // namespace

std::optional<std::vector<std::string>> parse_mcp_profile(std::string_view name) {
  for (const McpProfile& profile : profiles()) {
    if (profile.name == name) return std::vector<std::string>(profile.wanted.begin(), profile.wanted.end());
  }
  return std::nullopt;
}

Result<std::vector<std::string>> mcp_profile_wanted(std::string_view data_dir, std::string_view profile) {
  std::optional<std::vector<std::string>> built_in = parse_mcp_profile(profile);
  if (!built_in) return Error{mcp_profile_message::kUnknown};
  if (std::optional<std::vector<std::string>> replaced = file_wanted(data_dir, profile)) return std::move(*replaced);
  return std::move(*built_in);
}

Result<McpProfileSettings> mcp_profile_settings(std::string_view profile, const std::vector<std::string>& wanted,
                                                const std::optional<json::Value>& run_servers,
                                                const std::optional<json::Value>& user_config,
                                                const std::optional<json::Value>& project_config) {
  if (!parse_mcp_profile(profile)) return Error{mcp_profile_message::kUnknown};
  const json::Value* run = run_servers && run_servers->is_object() ? &*run_servers : nullptr;
  const json::Value* user = servers_of(user_config);
  const json::Value* project = servers_of(project_config);

  struct WorkItem {
    std::string name;
    bool lead_extra = false;
  };
  std::vector<WorkItem> work;
  for (const std::string& name : wanted) work.push_back({name, false});
  if (profile == "lead") {
    for (const json::Member* server : by_name(project)) {
      const bool listed = std::any_of(work.begin(), work.end(), [&](const WorkItem& w) { return w.name == server->key; });
      if (!listed) work.push_back({server->key, true});
    }
  }

  Narrowing narrowing;
  // The session's own servers stay whatever the profile; the program's own only when wanted.
  for (const json::Member* server : by_name(run)) {
    if (server->key == kOwnServer || narrowing.holds(server->key)) continue;
    narrowing.carry(server->key, server->value, "run");
  }
  for (const WorkItem& item : work) {
    if (narrowing.holds(item.name)) continue;
    if (!item.lead_extra) {
      if (const json::Value* definition = server_in(run, item.name)) {
        narrowing.carry(item.name, *definition, "run");
        continue;
      }
      if (const json::Value* definition = server_in(user, item.name)) {
        narrowing.take(item.name, *definition, "user");
        continue;
      }
    }
    if (const json::Value* definition = server_in(project, item.name)) {
      narrowing.take(item.name, *definition, "project");
      continue;
    }
    narrowing.miss(item.name);
  }
  return std::move(narrowing).finish(profile);
}

}  // namespace lanternwick
