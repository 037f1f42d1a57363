#include "core/organizations/claude_route.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_set>

#include "base/digest.h"
#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/external/sign_in_documents.h"
#include "core/files/private_storage.h"
#include "core/programs/repository_folders.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBindingsTextLimit = 4 * 1024 * 1024;
constexpr char kBaseUrlKey[] = "ANTHROPIC_BASE_URL";
constexpr char kHeadersKey[] = "ANTHROPIC_CUSTOM_HEADERS";
constexpr char kTokenKey[] = "ANTHROPIC_AUTH_TOKEN";

fs::path settings_path(const fs::path& folder) { return folder / ".claude" / "settings.local.json"; }

bool is_white(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The file's bytes when, opened once without following a link, it is a regular file of at most
// `limit` bytes; none when it is missing; unreadable otherwise. A named pipe cannot stall the open.
struct ReadFile {
  bool missing = false;
  std::optional<std::string> bytes;
};
ReadFile read_regular_nofollow(const fs::path& path, uint64_t limit) {
  platform::OpenOptions options;
  options.follow_links = false;
  options.non_blocking = true;
  auto fd = platform::open_file(path.string(), options);
  if (!fd.ok()) return ReadFile{fd.error().not_found(), std::nullopt};
  auto status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular() || status->size > limit) return {};
  auto bytes = platform::read_up_to(fd->get(), limit + 1);
  if (!bytes.ok() || bytes->size() > limit) return {};
  return ReadFile{false, std::move(*bytes)};
}

// Whether two members of the object have one key. The file is written with one member a key, and
// Claude Code takes the last: a change made to the first would be lost.
bool repeats_a_key(const json::Value& object) {
  std::unordered_set<std::string_view> keys;
  for (const json::Member& m : object.members()) {
    if (!keys.insert(m.key).second) return true;
  }
  return false;
}

const std::string* text_of(const json::Value& env, std::string_view key) {
  const json::Value* v = env.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A capability header line of the program's form: a single line after the prefix, or one whose
// remainder hashes to a digest `known` accepts.
template <class Known>
bool is_own_header(const std::string& text, Known known) {
  if (text.size() < kCapabilityHeaderPrefix.size() || !text.starts_with(kCapabilityHeaderPrefix)) return false;
  const std::string_view rest = std::string_view(text).substr(kCapabilityHeaderPrefix.size());
  if (!rest.empty() && !has_line_break(rest)) return true;
  return known(sha256_hex(rest));
}

void remove_member(json::Value& object, std::string_view key) {
  std::erase_if(object.members(), [&](const json::Member& m) { return m.key == key; });
}

const ClaudeBinding* binding_of(const std::vector<ClaudeBinding>& bindings, std::string_view folder) {
  for (const ClaudeBinding& b : bindings) {
    if (b.folder == folder) return &b;
  }
  return nullptr;
}

// Removes `keys` from the object's "env" (and an "env" left empty); deletes the file when the
// object is then empty and the program created it, else writes it. False on failure.
bool take_out_keys(const fs::path& path, json::Value& object, const std::vector<std::string>& keys, bool created) {
  json::Value* env = json::find_member(object, "env");
  for (const std::string& key : keys) remove_member(*env, key);
  if (env->members().empty()) remove_member(object, "env");
  if (created && object.members().empty()) {
    auto removed = platform::remove_file(path.string());
    return removed.ok() || removed.error().not_found();
  }
  return write_claude_settings(path, object);
}

std::string base_url_of(const ClaudeRouteProxy& proxy, const std::string& pool) {
  return "http://" + proxy.address + "/claude/" + pool;
}

std::string route_of_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "(not a URL)";
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "(not a URL)";
  return std::string(url.substr(0, scheme_end)) + "://" + std::string(authority);
}

}  // namespace

bool is_proxy_base_url(std::string_view text) {
  constexpr std::string_view kHead = "http://127.0.0.1:";
  if (!text.starts_with(kHead)) return false;
  std::string_view rest = text.substr(kHead.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return false;
  rest = rest.substr(digits);
  constexpr std::string_view kPath = "/claude/";
  if (!rest.starts_with(kPath)) return false;
  rest = rest.substr(kPath.size());
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

bool owned_by_another_user(const fs::path& path) {
  const uint32_t me = platform::real_user_id();
  fs::path level = path;
  for (int i = 0; i < 3; ++i) {
    auto status = platform::link_status(level.string());
    if (status.ok()) {
      if (status->owner != me) return true;
    } else if (status.error().number == EACCES || status.error().number == EPERM) {
      return true;
    }
    if (!level.has_parent_path() || level.parent_path() == level) return false;
    level = level.parent_path();
  }
  return false;
}

ClaudeSettings read_claude_settings(const fs::path& path) {
  ReadFile file = read_regular_nofollow(path, kClaudeSettingsLimit);
  if (file.missing) return SettingsMissing{};
  if (!file.bytes) return SettingsUnreadable{};
  if (is_white(*file.bytes)) return json::Value::object();
  auto tree = json::read_strict(*file.bytes);
  if (!tree.ok() || !tree->is_object() || repeats_a_key(*tree)) return SettingsUnreadable{};
  const json::Value* env = tree->find("env");
  if (env != nullptr && env->is_object() && repeats_a_key(*env)) return SettingsUnreadable{};
  return std::move(*tree);
}

bool write_claude_settings(const fs::path& path, const json::Value& object) {
  if (!path.has_parent_path()) return false;
  const fs::path parent = path.parent_path();
  if (!create_folders(parent.string(), 0777)) return false;
  auto uuid = new_uuid_v4();
  if (!uuid.ok()) return false;
  const std::string temp = (parent / (".settings.local." + *uuid + ".tmp")).string();
  platform::OpenOptions options;
  options.access = platform::Access::write;
  options.create = true;
  options.exclusive = true;
  options.follow_links = false;
  options.mode = 0600;
  auto fd = platform::open_file(temp, options);
  if (!fd.ok()) return false;
  const std::string text = pretty_json(object) + "\n";
  const bool done = platform::write_all(fd->get(), text).ok() && platform::full_sync(fd->get()).ok() &&
                    platform::rename_file(temp, path.string()).ok();
  if (!done) (void)platform::remove_file(temp);
  return done;
}

void write_git_exclude(const fs::path& folder) {
  std::optional<GitLocation> git;
  fs::path top = folder;
  while (true) {
    git = resolve_git_dir(top);
    if (git) break;
    if (!top.has_parent_path() || top.parent_path() == top) return;
    top = top.parent_path();
  }
  const std::vector<std::string> all = path_components(folder.string());
  const size_t skip = path_components(top.string()).size();
  std::string entry;
  for (size_t i = skip; i < all.size(); ++i) entry += utf8_lossy(all[i]) + "/";
  entry += kClaudeLocalSettings;

  const fs::path info = git->common_dir / "info";
  const fs::path exclude = info / "exclude";
  ReadFile read = read_regular_nofollow(exclude, kClaudeSettingsLimit);
  if (!read.missing && !read.bytes) return;  // a link or an odd file is left alone
  std::string text = read.bytes.value_or("");
  for (std::string_view line : split_text(text, '\n')) {
    if (trim_ascii_space(line) == entry) return;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += std::string(kExcludeComment) + "\n" + entry + "\n";
  if (!create_folders(info.string(), 0777)) return;
  auto uuid = new_uuid_v4();
  if (!uuid.ok()) return;
  // The person's own lines are in this file: a write cut short must not lose them.
  const std::string temp = (info / (".exclude." + *uuid + ".tmp")).string();
  platform::OpenOptions options;
  options.access = platform::Access::write;
  options.create = true;
  options.exclusive = true;
  options.follow_links = false;
  options.mode = 0644;
  auto fd = platform::open_file(temp, options);
  if (!fd.ok()) return;
  if (!platform::write_all(fd->get(), text).ok() || !platform::full_sync(fd->get()).ok() ||
      !platform::rename_file(temp, exclude.string()).ok()) {
    (void)platform::remove_file(temp);
  }
}

std::map<std::string, std::vector<std::string>> folder_capability_table(const std::vector<FolderRoute>& routes,
                                                                        std::string_view token,
                                                                        const PoolSalts& salts) {
  std::map<std::string, std::vector<std::string>> table;
  for (const FolderRoute& r : routes) {
    if (!is_valid_utf8(r.path)) continue;
    table[r.pool].push_back(folder_capability(token, r.pool, salts, r.path));
  }
  return table;
}

BlockRelease release_folder_block(const std::string& folder, const std::vector<ClaudeBinding>& bindings,
                                  bool dry_run) {
  const fs::path path = settings_path(folder);
  if (owned_by_another_user(path)) return {"another_user", {}};
  ClaudeSettings read = read_claude_settings(path);
  if (std::holds_alternative<SettingsUnreadable>(read)) return {"unwritable", {}};
  if (std::holds_alternative<SettingsMissing>(read)) return {"clean", {}};
  json::Value object = std::get<json::Value>(std::move(read));
  const json::Value* env = object.find("env");
  if (env == nullptr || !env->is_object() || env->members().empty()) return {"clean", {}};

  std::unordered_set<std::string> digests;
  for (const ClaudeBinding& b : bindings) digests.insert(b.token_sha256);
  const ClaudeBinding* own = binding_of(bindings, folder);
  auto known = [&](const std::string& digest) { return digests.contains(digest); };

  std::vector<std::string> keys;
  if (const std::string* url = text_of(*env, kBaseUrlKey); url && (is_proxy_base_url(*url) || (own && *url == own->base_url))) {
    keys.push_back(kBaseUrlKey);
  }
  if (const std::string* header = text_of(*env, kHeadersKey); header && is_own_header(*header, known)) {
    keys.push_back(kHeadersKey);
  }
  if (const std::string* token = text_of(*env, kTokenKey); token && (*token == kShellBearer || known(sha256_hex(*token)))) {
    keys.push_back(kTokenKey);
  }
  if (keys.empty()) return {"clean", {}};
  if (dry_run) return {"removed", keys};
  if (!take_out_keys(path, object, keys, own && own->created)) return {"unwritable", {}};
  return {"removed", keys};
}

BindingRemoval remove_binding_route(const ClaudeBinding& binding) {
  const fs::path path = settings_path(binding.folder);
  if (owned_by_another_user(path)) return BindingRemoval::nothing;
  ClaudeSettings read = read_claude_settings(path);
  if (std::holds_alternative<SettingsUnreadable>(read)) return BindingRemoval::failed;
  if (std::holds_alternative<SettingsMissing>(read)) return BindingRemoval::nothing;
  json::Value object = std::get<json::Value>(std::move(read));
  const json::Value* env = object.find("env");
  if (env == nullptr || !env->is_object() || env->members().empty()) return BindingRemoval::nothing;
  std::vector<std::string> keys;
  if (const std::string* url = text_of(*env, kBaseUrlKey); url && *url == binding.base_url) keys.push_back(kBaseUrlKey);
  if (const std::string* token = text_of(*env, kTokenKey);
      token && (*token == kShellBearer || sha256_hex(*token) == binding.token_sha256)) {
    keys.push_back(kTokenKey);
  }
  if (const std::string* header = text_of(*env, kHeadersKey);
      header && header->starts_with(kCapabilityHeaderPrefix) &&
      sha256_hex(std::string_view(*header).substr(kCapabilityHeaderPrefix.size())) == binding.token_sha256) {
    keys.push_back(kHeadersKey);
  }
  if (keys.empty()) return BindingRemoval::nothing;
  return take_out_keys(path, object, keys, binding.created) ? BindingRemoval::removed : BindingRemoval::failed;
}

Status save_claude_bindings(const fs::path& data_folder, const std::vector<ClaudeBinding>& bindings) {
  if (bindings.size() > kMostClaudeBindings) return Error{kBindingsUnreadable};
  // The written text: "[", the records joined by commas, "]".
  size_t text = bindings.empty() ? 2 : 1;
  for (const ClaudeBinding& b : bindings) {
    text += json::write_value(json::Value::object({{"folder", json::Value::string(b.folder)},
                                                   {"pool", json::Value::string(b.pool)},
                                                   {"base_url", json::Value::string(b.base_url)},
                                                   {"token_sha256", json::Value::string(b.token_sha256)},
                                                   {"created", json::Value::boolean(b.created)}}))
                .size() +
            1;
  }
  if (text > kBindingsTextLimit) return Error{kBindingsUnreadable};
  return write_claude_bindings(data_folder, bindings);
}

std::vector<std::pair<std::string, std::string>> binding_releases(const std::vector<ClaudeBinding>& bindings,
                                                                  const std::vector<FolderRoute>& routes,
                                                                  const LaunchRouteChoice& choice) {
  std::vector<std::pair<std::string, std::string>> released;
  std::set<std::string> route_folders;
  for (const FolderRoute& route : routes) {
    route_folders.insert(route.path);
    if (!is_valid_utf8(route.path) || folder_filter_accepts(choice, route.path)) continue;
    const ClaudeBinding* old = binding_of(bindings, route.path);
    if (old && old->pool != route.pool) released.emplace_back(old->folder, old->pool);
  }
  for (const ClaudeBinding& b : bindings) {
    if (!route_folders.contains(b.folder)) released.emplace_back(b.folder, b.pool);
  }
  return released;
}

Result<ClaudeRouteReport> write_folder_claude_route(const fs::path& data_folder, const std::vector<FolderRoute>& routes,
                                                    const ClaudeRouteProxy& proxy, int64_t now) {
  ClaudeRouteReport report;
  report.capabilities = folder_capability_table(routes, proxy.token, proxy.salts);
  auto loaded = load_claude_bindings(data_folder);
  if (!loaded.ok()) return loaded.error();
  const std::vector<ClaudeBinding>& bindings = *loaded;
  const LaunchRouteChoice choice = load_launch_routes(data_folder);
  std::unordered_set<std::string> digests;
  for (const ClaudeBinding& b : bindings) digests.insert(b.token_sha256);
  std::set<std::string> route_folders;
  for (const FolderRoute& r : routes) route_folders.insert(r.path);

  std::vector<ClaudeBinding> next;
  const std::vector<std::pair<std::string, std::string>> released = binding_releases(bindings, routes, choice);
  for (const FolderRoute& route : routes) {
    if (!is_valid_utf8(route.path)) continue;
    const std::string& folder = route.path;
    const std::string base_url = base_url_of(proxy, route.pool);
    const std::string capability = folder_capability(proxy.token, route.pool, proxy.salts, folder);
    const std::string header = std::string(kCapabilityHeaderPrefix) + capability;
    const ClaudeBinding* old = binding_of(bindings, folder);

    if (folder_filter_accepts(choice, folder)) {
      BlockRelease outcome = release_folder_block(folder, bindings, false);
      if (outcome.state == "unwritable") {
        report.failed.push_back(folder);
        if (old) next.push_back(*old);
        continue;
      }
      if (outcome.state == "another_user") report.foreign_owner.push_back(folder);
      if (outcome.state == "removed") ++report.removed;
      report.launch_routed.insert(folder);
      continue;
    }
    if (old && (old->pool != route.pool || old->base_url != base_url)) (void)remove_binding_route(*old);
    auto keep_old = [&] {
      if (old) next.push_back(*old);
    };
    const fs::path path = settings_path(folder);
    if (owned_by_another_user(path)) {
      report.foreign_owner.push_back(folder);
      continue;
    }
    ClaudeSettings read = read_claude_settings(path);
    if (std::holds_alternative<SettingsUnreadable>(read)) {
      report.failed.push_back(folder);
      keep_old();
      continue;
    }
    const bool was_missing = std::holds_alternative<SettingsMissing>(read);
    json::Value object = was_missing ? json::Value::object() : std::get<json::Value>(std::move(read));
    if (const json::Value* env = object.find("env")) {
      if (!env->is_object()) {
        report.failed.push_back(folder);
        keep_old();
        continue;
      }
      auto known = [&](const std::string& digest) {
        return (old && digest == old->token_sha256) || digests.contains(digest);
      };
      auto own_value = [&](std::string_view key, auto judge) {
        const json::Value* v = env->find(key);
        if (v == nullptr) return true;
        return v->is_string() && judge(v->as_string());
      };
      const bool own =
          own_value(kBaseUrlKey,
                    [&](const std::string& url) {
                      return url == base_url || (old && url == old->base_url) || is_proxy_base_url(url);
                    }) &&
          own_value(kTokenKey,
                    [&](const std::string& token) {
                      return token == capability || token == kShellBearer || known(sha256_hex(token));
                    }) &&
          own_value(kHeadersKey, [&](const std::string& text) {
            return is_own_header(text, [&](const std::string& digest) { return old && digest == old->token_sha256; });
          });
      if (!own) {
        report.refused.push_back(folder);
        keep_old();
        continue;
      }
    } else {
      object.members().push_back({"env", json::Value::object()});
    }
    json::Value& env = *json::find_member(object, "env");
    const std::string* token = text_of(env, kTokenKey);
    const bool token_right = proxy.placeholder ? (token && *token == kShellBearer) : env.find(kTokenKey) == nullptr;
    const std::string* url_now = text_of(env, kBaseUrlKey);
    const std::string* header_now = text_of(env, kHeadersKey);
    ClaudeBinding binding{folder, route.pool, base_url, sha256_hex(capability), old ? old->created : false};
    write_git_exclude(folder);
    if (url_now && *url_now == base_url && header_now && *header_now == header && token_right) {
      ++report.unchanged;
      report.routed.insert(folder);
      next.push_back(std::move(binding));
      continue;
    }
    remove_member(env, kTokenKey);
    if (proxy.placeholder) json::put_member(env, kTokenKey, json::Value::string(std::string(kShellBearer)));
    json::put_member(env, kBaseUrlKey, json::Value::string(base_url));
    json::put_member(env, kHeadersKey, json::Value::string(header));
    if (!write_claude_settings(path, object)) {
      report.failed.push_back(folder);
      keep_old();
      continue;
    }
    if (was_missing) binding.created = true;
    ++report.written;
    report.routed.insert(folder);
    next.push_back(std::move(binding));
  }

  for (const ClaudeBinding& b : bindings) {
    if (route_folders.contains(b.folder)) continue;
    switch (remove_binding_route(b)) {
      case BindingRemoval::removed:
        ++report.removed;
        break;
      case BindingRemoval::failed:
        report.failed.push_back(b.folder);
        next.push_back(b);
        break;
      case BindingRemoval::nothing:
        break;
    }
  }
  if (next.size() > kMostClaudeBindings) next.resize(kMostClaudeBindings);
  if (Status saved = save_claude_bindings(data_folder, next); !saved.ok()) return saved.error();
  report.released = released_folders(data_folder, released, routes, proxy.token, proxy.salts, now < 0 ? 0 : now);
  return report;
}

std::vector<FolderRoute> folders_on_replaced_capability(const std::vector<FolderRoute>& routes, std::string_view token,
                                                        const PoolSalts& salts) {
  std::vector<FolderRoute> folders;
  for (const FolderRoute& route : routes) {
    ClaudeSettings read = read_claude_settings(settings_path(route.path));
    const json::Value* object = std::get_if<json::Value>(&read);
    const json::Value* env = object != nullptr ? object->find("env") : nullptr;
    const std::string* header = env != nullptr && env->is_object() ? text_of(*env, kHeadersKey) : nullptr;
    if (header == nullptr || !header->starts_with(kCapabilityHeaderPrefix)) continue;
    const std::string_view sent = std::string_view(*header).substr(kCapabilityHeaderPrefix.size());
    if (sent.empty() || has_line_break(sent)) continue;
    if (sent != folder_capability(token, route.pool, salts, route.path)) folders.push_back(route);
  }
  return folders;
}

std::vector<json::Value> claude_route_pins(const fs::path& folder) {
  std::vector<json::Value> pins;
  for (const char* name : {"settings.json", "settings.local.json"}) {
    ReadFile file = read_regular_nofollow(folder / ".claude" / name, kClaudeSettingsLimit);
    if (!file.bytes) continue;
    auto tree = json::read_strict(*file.bytes);
    if (!tree.ok() || !tree->is_object()) continue;
    const json::Value* env = tree->find("env");
    if (env == nullptr || !env->is_object()) continue;
    const std::string* url = text_of(*env, kBaseUrlKey);
    if (url == nullptr) continue;
    const std::string_view trimmed = trim_ascii_space(*url);
    if (trimmed.empty()) continue;
    pins.push_back(json::Value::object({
        {"file", json::Value::string(std::string(".claude/") + name)},
        {"folder", json::Value::string(utf8_lossy(folder.string()))},
        {"kind", json::Value::string(is_proxy_base_url(trimmed) ? "lanternwick" : "other")},
        {"route", json::Value::string(route_of_url(trimmed))},
    }));
  }
  return pins;
}

json::Value scan_route_pins(const fs::path& root, uint64_t depth, size_t limit) {
  static const std::set<std::string> kSkipped = {"dist", "build", "target", "Library", "coverage", "node_modules"};
  std::deque<std::pair<fs::path, uint64_t>> queue{{root, 0}};
  size_t scanned = 0;
  bool capped = false;
  json::Value::Items pins;
  while (!queue.empty()) {
    if (scanned >= limit) {
      capped = true;
      break;
    }
    auto [folder, level] = std::move(queue.front());
    queue.pop_front();
    for (json::Value& pin : claude_route_pins(folder)) pins.push_back(std::move(pin));
    if (level < depth) {
      std::vector<fs::path> children;
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        const fs::file_status status = it->symlink_status(type_ec);
        if (type_ec || !fs::is_directory(status)) continue;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || kSkipped.contains(name)) continue;
        children.push_back(it->path());
      }
      std::sort(children.begin(), children.end(),
                [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
      for (fs::path& child : children) queue.emplace_back(std::move(child), level + 1);
    }
    ++scanned;
  }
  uint64_t lanternwick = 0;
  uint64_t other = 0;
  std::set<std::string> folders;
  for (const json::Value& pin : pins) {
    const std::string& kind = pin.find("kind")->as_string();
    if (kind == "lanternwick") ++lanternwick;
    if (kind == "other") ++other;
    folders.insert(pin.find("folder")->as_string());
  }
  return json::Value::object({
      {"capped", json::Value::boolean(capped)},
      {"depth", json::Value::unsigned_integer(depth)},
      {"lanternwick", json::Value::unsigned_integer(lanternwick)},
      {"other", json::Value::unsigned_integer(other)},
      {"pinned_folders", json::Value::unsigned_integer(folders.size())},
      {"pins", json::Value::array(std::move(pins))},
      {"root", json::Value::string(utf8_lossy(root.string()))},
      {"scanned", json::Value::unsigned_integer(scanned)},
  });
}

std::vector<std::string> migratable_pin_folders(const json::Value& answer) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  const json::Value* pins = answer.find("pins");
  if (pins == nullptr || !pins->is_array()) return out;
  for (const json::Value& pin : pins->items()) {
    if (!pin.is_object()) continue;
    const std::string* kind = text_of(pin, "kind");
    const std::string* file = text_of(pin, "file");
    const std::string* folder = text_of(pin, "folder");
    if (kind && *kind == "lanternwick" && file && *file == kClaudeLocalSettings && folder) out.push_back(*folder);
  }
  return out;
}

Result<std::vector<std::pair<std::string, BlockRelease>>> release_folder_routes(
    const fs::path& data_folder, const LaunchRouteChoice& choice, const std::vector<std::string>& folders,
    bool dry_run) {
  auto loaded = load_claude_bindings(data_folder);
  if (!loaded.ok()) return loaded.error();
  std::set<std::string> set;
  for (const ClaudeBinding& b : *loaded) {
    if (folder_filter_accepts(choice, b.folder)) set.insert(b.folder);
  }
  for (const std::string& f : folders) {
    if (is_valid_utf8(f)) set.insert(f);
  }
  std::vector<std::pair<std::string, BlockRelease>> result;
  std::set<std::string> handled;
  for (const std::string& folder : set) {
    BlockRelease outcome = release_folder_block(folder, *loaded, dry_run);
    if (outcome.state != "unwritable") handled.insert(folder);
    result.emplace_back(folder, std::move(outcome));
  }
  if (!dry_run && !loaded->empty() && !handled.empty()) {
    std::vector<ClaudeBinding> kept;
    for (const ClaudeBinding& b : *loaded) {
      if (!handled.contains(b.folder)) kept.push_back(b);
    }
    if (Status saved = save_claude_bindings(data_folder, kept); !saved.ok()) return saved.error();
  }
  return result;
}

}  // namespace lanternwick
