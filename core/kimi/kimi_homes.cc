#include "core/kimi/kimi_homes.h"

#include <algorithm>
#include <system_error>

#include "base/identifiers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/toml_text.h"
#include "base/utf8.h"
#include "core/accounts/kimi_accounts.h"
#include "core/accounts/store_accounts.h"
#include "core/files/private_storage.h"
#include "core/programs/program_lookup.h"
#include "core/sessions/person_files.h"
#include "core/sessions/session_markers.h"
#include "core/store/store_events.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOauthPrefix = "oauth/";
constexpr std::string_view kEnvPrefix = "kimi-code-env-";
constexpr std::string_view kEnvSuffix = ".json";

// A host as "config.toml" writes it, compared without blanks around it, then without the slashes
// at its end.
std::string plain_host(std::string_view host) {
  std::string_view trimmed = trim_unicode_white_space(host);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // A blank left before the slashes is no part of the host either: "host / " is the host.
  return std::string(trim_unicode_white_space(trimmed));
}

bool regular_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void render_indented(std::string& out, const json::Value& value, int depth) {
  const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string outer(static_cast<size_t>(depth) * 2, ' ');
  if (value.is_object() && !value.members().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& member : value.members()) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      json::append_quoted(out, member.key);
      out += ": ";
      render_indented(out, member.value, depth + 1);
    }
    out += "\n" + outer + "}";
  } else if (value.is_array() && !value.items().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : value.items()) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      render_indented(out, item, depth + 1);
    }
    out += "\n" + outer + "]";
  } else {
    out += json::write_value(value);
  }
}

}  // namespace

std::string kimi_not_installed_message(const KimiSettings& settings) {
  return "Kimi Code is not installed. Install it from " + settings.install_page + ", then try again.";
}

fs::path kimi_folder(const fs::path& data_folder) { return data_folder / "kimi"; }

Result<fs::path> kimi_home_path(const fs::path& data_folder, std::string_view id) {
  if (!is_canonical_uuid(id)) return Error{kimi_message::kNotFound, "not_found"};
  return kimi_folder(data_folder) / std::string(id);
}

Result<fs::path> kimi_session_folder(const fs::path& data_folder, std::string_view id) {
  if (!is_canonical_uuid(id)) return Error{kimi_message::kNotFound, "not_found"};
  return kimi_folder(data_folder) / "sessions" / std::string(id);
}

std::optional<std::string> read_small_file(const fs::path& path) {
  return read_regular_file(path.string(), kKimiFileLimit, false);
}

std::optional<std::string> oauth_key_file_stem(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (key.substr(0, kOauthPrefix.size()) == kOauthPrefix) key.remove_prefix(kOauthPrefix.size());
  if (key.empty() || key.front() == '.') return std::nullopt;
  if (key.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  const std::string text = utf8_lossy(key);
  const auto points = decode_utf8(text);
  if (!points) return std::nullopt;
  for (const char32_t c : *points) {
    if (is_control_char(c)) return std::nullopt;
  }
  return text;
}

KimiConfig read_kimi_config(const fs::path& home, const KimiSettings& settings) {
  KimiConfig config;
  const auto bytes = read_small_file(home / "config.toml");
  if (!bytes) return config;
  const auto table = parse_toml(utf8_lossy(*bytes));
  if (!table) return config;
  const toml::table* providers = (*table)["providers"].as_table();
  const toml::table* managed = providers ? (*providers)["managed:kimi-code"].as_table() : nullptr;
  const toml::table* oauth = managed ? (*managed)["oauth"].as_table() : nullptr;
  if (oauth == nullptr) return config;
  const std::optional<std::string> key = (*oauth)["key"].value<std::string>();
  if (key) {
    if (const auto stem = oauth_key_file_stem(*key)) config.credentials_file = home / "credentials" / (*stem + ".json");
  }
  if (const auto host = (*oauth)["oauth_host"].value<std::string>()) {
    const std::string plain = plain_host(*host);
    if (plain == settings.global_sign_in_host) {
      config.region = "global";
    } else if (plain == settings.mainland_sign_in_host) {
      config.region = "mainland-cn";
    }
  }
  if (!config.region && key && *key == "oauth/kimi-code") config.region = "mainland-cn";
  return config;
}

std::string kimi_home_region(const fs::path& home, const KimiSettings& settings) {
  if (auto region = read_kimi_config(home, settings).region) return *region;
  if (const auto bytes = read_small_file(home / "region")) {
    const std::string text = utf8_lossy(*bytes);
    const std::string_view word = trim_unicode_white_space(text);
    if (word == "global" || word == "mainland-cn") return std::string(word);
  }
  return regular_following_links(home / "credentials" / "kimi-code.json") ? "mainland-cn" : "global";
}

bool kimi_env_credentials_name(std::string_view name) {
  const std::string text = utf8_lossy(name);
  return text.size() >= kEnvPrefix.size() + kEnvSuffix.size() && text.starts_with(kEnvPrefix) &&
         text.ends_with(kEnvSuffix);
}

std::optional<fs::path> kimi_credentials_file(const fs::path& home, std::string_view region,
                                              const KimiSettings& settings) {
  if (auto named = read_kimi_config(home, settings).credentials_file) {
    if (regular_following_links(*named)) return named;
    return std::nullopt;
  }
  if (region != "global") {
    const fs::path file = home / "credentials" / "kimi-code.json";
    if (regular_following_links(file)) return file;
    return std::nullopt;
  }
  std::optional<fs::path> latest;
  int64_t latest_ns = 0;
  std::error_code ec;
  fs::directory_iterator entries(home / "credentials", ec);
  if (ec) return std::nullopt;
  for (const auto& entry : entries) {
    if (!kimi_env_credentials_name(entry.path().filename().string())) continue;
    const auto status = platform::link_status(entry.path().string());
    if (!status.ok()) continue;
    if (!latest || status->modified_ns >= latest_ns) {
      latest = entry.path();
      latest_ns = status->modified_ns;
    }
  }
  return latest;
}

Result<KimiAccount> kimi_account_here(const AccountStore& store, const std::string& id) {
  LW_ASSIGN_OR_RETURN(KimiAccount account, find_kimi_account(store, id));
  if (account.moved) return Error{kimi_message::kElsewhere, "elsewhere"};
  return account;
}

bool kimi_signed_in(const fs::path& data_folder, const AccountStore& store, const std::string& id,
                    const KimiSettings& settings) {
  auto account = kimi_account_here(store, id);
  auto home = kimi_home_path(data_folder, id);
  if (!account.ok() || !home.ok()) return false;
  if (kimi_credentials_file(*home, kimi_home_region(*home, settings), settings)) return true;
  return kimi_credentials_file(*home, account->region, settings).has_value();
}

Result<json::Value> read_kimi_mcp_settings(const fs::path& home) {
  const fs::path file = home / "mcp.json";
  const auto status = platform::link_status(file.string());
  if (!status.ok()) return json::Value::object();
  const Error unreadable{kimi_message::kMcpUnreadable, "mcp_unreadable"};
  if (!status->is_regular()) return unreadable;
  const auto bytes = read_small_file(file);
  if (!bytes) return unreadable;
  auto value = json::read_strict(*bytes);
  if (!value.ok() || !value->is_object()) return unreadable;
  return std::move(*value);
}

Status write_kimi_mcp_settings(const fs::path& home, const std::string& command, const std::vector<std::string>& args) {
  LW_ASSIGN_OR_RETURN(json::Value settings, read_kimi_mcp_settings(home));
  json::Value* servers = json::find_member(settings, "mcpServers");
  if (servers == nullptr) {
    json::put_member(settings, "mcpServers", json::Value::object());
    servers = json::find_member(settings, "mcpServers");
  }
  if (!servers->is_object()) return Error{kimi_message::kMcpUnreadable, "mcp_unreadable"};
  // The server's words go into JSON text, which holds only UTF-8.
  const bool renders = is_valid_utf8(command) && std::all_of(args.begin(), args.end(), [](const std::string& arg) {
                         return is_valid_utf8(arg);
                       });
  if (!renders) return Error{kimi_message::kMcpUnreadable, "mcp_unreadable"};
  json::Value::Items words;
  for (const auto& arg : args) words.push_back(json::Value::string(arg));
  json::put_member(*servers, "brindlepost",
                   json::Value::object({{"command", json::Value::string(command)},
                                        {"args", json::Value::array(std::move(words))}}));
  std::string text;
  render_indented(text, settings, 0);
  text += "\n";
  return write_private_file((home / "mcp.json").string(), text);
}

std::optional<std::string> kimi_start_check(const fs::path& data_folder, const AccountStore& store,
                                            const std::string& id, const KimiSettings& settings, const Clock& clock,
                                            const platform::EnvLookup& env) {
  const bool installed = find_program("kimi", env).has_value();
  if (auto here = kimi_account_here(store, id); !here.ok()) return here.message();
  if (!installed) return kimi_not_installed_message(settings);
  if (!kimi_signed_in(data_folder, store, id, settings)) return std::string(kimi_message::kSignedOut);
  auto home = kimi_home_path(data_folder, id);
  if (!home.ok()) return home.message();
  if (auto mcp = read_kimi_mcp_settings(*home); !mcp.ok()) return mcp.message();
  auto folder = kimi_session_folder(data_folder, id);
  if (!folder.ok()) return folder.message();
  if (launch_pending_marker(*folder, clock)) return std::string(kimi_message::kSessionRuns);
  auto pid = read_session_pid(*folder, clock);
  if (pid.ok() && pid->has_value()) return std::string(kimi_message::kSessionRuns);
  return std::nullopt;
}

Result<LaunchReservation> reserve_kimi_session(const fs::path& data_folder, std::string_view id, const Clock& clock) {
  LW_ASSIGN_OR_RETURN(fs::path folder, kimi_session_folder(data_folder, id));
  LW_RETURN_IF_ERROR(ensure_private_dir(kimi_folder(data_folder).string()));
  LW_RETURN_IF_ERROR(ensure_private_dir(folder.parent_path().string()));
  LW_RETURN_IF_ERROR(ensure_private_dir(folder.string()));
  Result<LaunchReservation> reservation = reserve_launch(folder, clock);
  if (!reservation.ok()) return Error{kimi_message::kSessionRuns, kKimiSessionRuns};
  return reservation;
}

Result<bool> run_kimi_remove(const fs::path& data_folder, AccountStore& store, const std::string& id) {
  LW_ASSIGN_OR_RETURN(fs::path home, kimi_home_path(data_folder, id));
  LW_ASSIGN_OR_RETURN(fs::path folder, kimi_session_folder(data_folder, id));
  // Only a session folder that is there (a link to one counts) can hold a session, and it is only
  // asked: a session that starts while the account goes is not stopped. Anything else in its place
  // is removed unchecked.
  const platform::OsResult<platform::FileStatus> session = platform::file_status(folder.string());
  if (session.ok() && session->is_directory() && !check_launch_folder_free(folder, store.clock()).ok()) {
    return Error{kimi_message::kSessionRuns, kKimiSessionRuns};
  }
  bool removed = false;
  {
    LW_ASSIGN_OR_RETURN(auto guard, lock_store_writes(store));
    Snapshot copy = clone_snapshot(guard.committed());
    const auto before = copy.kimi_accounts.size();
    std::erase_if(copy.kimi_accounts, [&](const KimiAccount& k) { return k.id == id; });
    removed = copy.kimi_accounts.size() != before;
    if (removed) {
      prune_dangling_references(copy);
      push_event(copy, "kimi_account", std::nullopt, "removed", store.clock());
      LW_RETURN_IF_ERROR(commit_snapshot(guard, std::move(copy)));
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::remove_all(folder, ec);
  return removed;
}

std::optional<fs::path> default_kimi_code_home(const platform::EnvLookup& env) {
  if (auto set = env("KIMI_CODE_HOME"); set && !set->empty()) return fs::path(*set);
  if (auto home = env("HOME")) return fs::path(*home) / ".kimi-code";
  return std::nullopt;
}

}  // namespace lanternwick
