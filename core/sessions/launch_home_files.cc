#include "core/sessions/launch_home_files.h"

#include "base/json/json_reader.h"
#include "base/unix_time.h"
#include "base/utf8.h"
#include "core/external/sign_in_documents.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

Status write_route_env(const fs::path& home, json::Value env) {
  json::Value route = json::Value::object();
  json::put_member(route, "env", std::move(env));
  return write_private_file((home / kRouteFileName).string(), compact_json(route));
}

json::Value route_env(std::string_view base_url, std::string_view token) {
  json::Value env = json::Value::object();
  json::put_member(env, "ANTHROPIC_API_KEY", json::Value::string(""));
  json::put_member(env, "ANTHROPIC_AUTH_TOKEN", json::Value::string(std::string(token)));
  json::put_member(env, "ANTHROPIC_BASE_URL", json::Value::string(std::string(base_url)));
  return env;
}

// The object member `key` of `object`, created empty when missing; null when it is not an object.
json::Value* object_member(json::Value& object, std::string_view key) {
  if (json::find_member(object, key) == nullptr) json::put_member(object, key, json::Value::object());
  json::Value* member = json::find_member(object, key);
  return member->is_object() ? member : nullptr;
}

}  // namespace

std::string account_route_base_url(std::string_view proxy_address, std::string_view provider, std::string_view pool,
                                   std::string_view account_id) {
  std::string url = "http://";
  url.append(proxy_address)
      .append("/")
      .append(provider)
      .append("/")
      .append(pool)
      .append("/account/")
      .append(account_id);
  return url;
}

Status write_route_file(const fs::path& home, std::string_view base_url, std::string_view token) {
  return write_route_env(home, route_env(base_url, token));
}

Status write_group_route_file(const fs::path& home, std::string_view base_url, std::string_view token,
                              std::string_view group) {
  json::Value env = route_env(base_url, token);
  json::put_member(env, "ANTHROPIC_CUSTOM_HEADERS",
                   json::Value::string("X-Lanternwick-Launch-Group: " + std::string(group)));
  return write_route_env(home, std::move(env));
}

Result<ClaudeStateWrite> write_claude_json(const fs::path& home, const std::optional<std::string>& launch_folder) {
  const std::string path = (home / kClaudeStateFileName).string();
  json::Value state = json::Value::object();
  if (const auto status = platform::link_status(path); status.ok()) {
    // Read without repairing its mode: a file left alone is not changed at all.
    Result<OpenedFile> file = open_private_regular(path);
    if (!file.ok()) return ClaudeStateWrite::left_alone;
    Result<std::string> text = read_private_fd(std::move(file->fd), kClaudeStateFileLimit);
    if (!text.ok()) return ClaudeStateWrite::left_alone;
    Result<json::Value> parsed = parse_external_json(*text);
    if (!parsed.ok() || !parsed->is_object()) return ClaudeStateWrite::left_alone;
    // A repeated key keeps its last value, as Claude Code reads it and as the file is written:
    // the members are changed there.
    state = sorted_json(std::move(*parsed));
  } else if (!status.error().not_found()) {
    return ClaudeStateWrite::left_alone;  // only a file that is not there starts empty
  }
  json::put_member(state, "hasCompletedOnboarding", json::Value::boolean(true));
  if (launch_folder) {
    if (json::Value* projects = object_member(state, "projects")) {
      if (json::Value* project = object_member(*projects, utf8_lossy(*launch_folder))) {
        json::put_member(*project, "hasTrustDialogAccepted", json::Value::boolean(true));
      }
    }
  }
  LW_RETURN_IF_ERROR(write_private_file(path, compact_json(state)));
  return ClaudeStateWrite::written;
}

Result<json::Value> codex_auth_value(AccountKind kind, const Credential& credential, int64_t now_unix_secs) {
  json::Value auth = json::Value::object();
  switch (kind) {
    case AccountKind::api_key:
      json::put_member(auth, "OPENAI_API_KEY", json::Value::string(credential.access_token));
      json::put_member(auth, "auth_mode", json::Value::string("apikey"));
      return auth;
    case AccountKind::setup_token:
      return Error{launch_file_message::kCodexSetupToken, "codex_setup_token"};
    case AccountKind::oauth:
      break;
  }
  if (!credential.id_token) return Error{launch_file_message::kCodexNoIdToken, "codex_no_id_token"};
  std::optional<std::string> now = format_unix_time(now_unix_secs);
  if (!now) return Error{launch_file_message::kNoTimestamp, "no_timestamp"};
  json::Value tokens = json::Value::object();
  json::put_member(tokens, "access_token", json::Value::string(credential.access_token));
  json::put_member(tokens, "account_id",
                   credential.account_id ? json::Value::string(*credential.account_id) : json::Value::null());
  json::put_member(tokens, "id_token", json::Value::string(*credential.id_token));
  // The agent never gets the refresh token: renewals stay with this program.
  json::put_member(tokens, "refresh_token", json::Value::string(""));
  json::put_member(auth, "OPENAI_API_KEY", json::Value::null());
  json::put_member(auth, "auth_mode", json::Value::string("chatgpt"));
  json::put_member(auth, "last_refresh", json::Value::string(*now));
  json::put_member(auth, "tokens", std::move(tokens));
  return auth;
}

Status write_codex_auth_file(const fs::path& home, AccountKind kind, const Credential& credential,
                             int64_t now_unix_secs) {
  LW_ASSIGN_OR_RETURN(json::Value auth, codex_auth_value(kind, credential, now_unix_secs));
  return write_private_file((home / kCodexAuthFileName).string(), compact_json(auth));
}

}  // namespace lanternwick
