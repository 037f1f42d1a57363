#include "core/rules/record_validators.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/identifiers.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lanternwick {
namespace {


bool bytes_in(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

// 1 to `max` characters, no white space at either end, clean text.
bool is_trimmed_name(std::string_view text, size_t max) {
  auto points = decode_utf8(text);
  if (!points || points->empty() || points->size() > max) return false;
  if (is_unicode_white_space(points->front()) || is_unicode_white_space(points->back())) return false;
  return std::none_of(points->begin(), points->end(), is_control_char);
}

}  // namespace

bool is_clean_text(std::string_view text) {
  auto points = decode_utf8(text);
  return points && std::none_of(points->begin(), points->end(), is_control_char);
}

std::string trim_unicode_whitespace(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

bool is_group_id(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_canonical_id(std::string_view text) { return is_canonical_uuid(text); }

bool is_valid_label(std::string_view text) { return text.size() <= 80 && !is_blank(text) && is_clean_text(text); }

Status check_executor(const Snapshot& snapshot, const Executor& e) {
  if (e.agent.empty() || e.agent.size() > 40 ||
      !std::all_of(e.agent.begin(), e.agent.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; })) {
    return Error{"Name the agent by its catalog id (lanternwick agents list)."};
  }
  if (e.account_id && e.key) return Error{"Give an executor an account or a key, not both."};
  if (e.key) {
    const std::string& key = *e.key;
    size_t parts = 1;
    bool ok = key.size() <= 160 && bytes_in(key, "-.:_/");
    size_t start = 0;
    for (size_t i = 0; ok && i <= key.size(); ++i) {
      if (i == key.size() || key[i] == '/') {
        if (i == start) ok = false;
        if (i < key.size()) ++parts;
        start = i + 1;
      }
    }
    if (!ok || parts != 3) return Error{"Name the key as its Brindlepost vault name: project/env/NAME."};
    if (e.agent == "codex" || e.agent == "claude-code") {
      return Error{"Claude Code and Codex run on saved accounts, not on a key."};
    }
  }
  if (!e.account_id) return {};
  for (const auto& kimi : snapshot.kimi_accounts) {
    if (kimi.id != *e.account_id) continue;
    if (e.agent == "kimi-code") return {};
    return Error{"A Kimi Code account runs only Kimi Code."};
  }
  auto it = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                         [&](const Account& a) { return a.id == *e.account_id; });
  if (it == snapshot.accounts.end()) return Error{"Account not found"};
  if (e.agent == "codex") {
    if (it->provider != Provider::codex) return Error{"Codex runs on a Codex account."};
  } else if (e.agent == "claude-code") {
    if (it->provider != Provider::claude) return Error{"Claude Code runs on a Claude account."};
  } else if (it->kind != AccountKind::api_key) {
    return Error{"Another agent runs on an API-key account or a paid key, never on a subscription sign-in."};
  }
  return {};
}

bool is_short_name(std::string_view text) { return is_trimmed_name(text, 80); }
bool is_agent_text(std::string_view text) { return is_trimmed_name(text, 120); }

bool is_machine_identity(std::string_view text) {
  if (text.empty() || text.size() > 300) return false;
  auto points = decode_utf8(text);
  if (!points) return false;
  return std::none_of(points->begin(), points->end(),
                      [](char32_t c) { return c <= 32 || is_control_char(c) || is_unicode_white_space(c); });
}

bool valid_agent_model(std::string_view service, std::string_view model) {
  if (service == "zai") {
    return model.size() >= 4 && model.size() <= 120 && model.substr(0, 4) == "glm-" && bytes_in(model, "._-");
  }
  return !model.empty() && model.size() <= 120 && model.find('/') != std::string_view::npos &&
         bytes_in(model, "/._:-");
}

std::optional<std::string> clean_optional_text(std::string_view text) {
  auto points = decode_utf8(text);
  if (!points) return std::nullopt;
  std::string bytes;
  size_t kept = 0;
  for (char32_t c : *points) {
    if (kept == 80) break;
    if (is_control_char(c)) continue;
    append_utf8(bytes, c);
    ++kept;
  }
  std::string trimmed = trim_unicode_whitespace(bytes);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void sort_rotation_policies(std::vector<RotationPolicy>& policies) {
  std::stable_sort(policies.begin(), policies.end(), [](const RotationPolicy& a, const RotationPolicy& b) {
    if (a.pool != b.pool) return a.pool < b.pool;
    return a.provider == Provider::claude && b.provider == Provider::codex;
  });
}

}  // namespace lanternwick
