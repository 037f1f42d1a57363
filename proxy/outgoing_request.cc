#include "proxy/outgoing_request.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace lanternwick {
namespace {

// Hop-by-hop and framing headers, and the proxy's capability (a secret), that never travel to the
// provider on the agent's own sign-in.
constexpr std::string_view kPassthroughDropped[] = {
    "host",       "origin", "connection", "content-length", "transfer-encoding",       "te", "trailer",
    "keep-alive", "expect", "upgrade",    "x-lanternwick-capability",
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> comma_items(std::string_view value) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    items.push_back(trim_blanks(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Whether one of the comma-separated items of `value`, trimmed, is `item`.
bool has_comma_item(std::string_view value, std::string_view item) {
  while (true) {
    const size_t comma = value.find(',');
    if (trim_blanks(value.substr(0, comma)) == item) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Where the fields treated on their own stand in `kForwardedAgentHeaders`: looked up by place,
// not by name.
constexpr size_t kContentTypeAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kBetaAt = 5;
static_assert(kForwardedAgentHeaders[kContentTypeAt] == "content-type" &&
              kForwardedAgentHeaders[kVersionAt] == "anthropic-version" &&
              kForwardedAgentHeaders[kBetaAt] == "anthropic-beta");

// Where `name` stands in `kForwardedAgentHeaders`, without regard to ASCII case; the list's size
// when it is not there.
size_t forwarded_index(std::string_view name) {
  // By length first, in a loop the compiler turns into a choice by the length: most of the
  // agent's fields have a length no forwarded name has.
  for (size_t at = 0; at < std::size(kForwardedAgentHeaders); ++at) {
    const std::string_view forwarded = kForwardedAgentHeaders[at];
    if (forwarded.size() == name.size() && http_same_size_names_equal(forwarded.data(), name.data(), name.size())) {
      return at;
    }
  }
  return std::size(kForwardedAgentHeaders);
}

}  // namespace

std::string codex_sign_in_url(std::string_view chatgpt_base) {
  return std::string(chatgpt_base) + "/backend-api/codex/responses";
}

Result<OutgoingRequest> build_outgoing_request(const ProviderBases& bases, std::string_view provider,
                                               std::string_view operation, bool beta_query,
                                               const HttpHeaders& agent_headers, const AccountWithCredential& chosen) {
  const bool claude = provider == "claude";
  const AccountKind kind = chosen.account.kind;
  OutgoingRequest out;
  if (claude || kind != AccountKind::oauth) {
    const std::string& base = claude ? bases.claude_base : bases.openai_base;
    constexpr std::string_view kBetaQuery = "?beta=true";
    out.url.reserve(base.size() + 4 + operation.size() + kBetaQuery.size());
    out.url.append(base).append("/v1/").append(operation);
    if (claude && beta_query) out.url.append(kBetaQuery);
  } else {
    out.url = codex_sign_in_url(bases.chatgpt_base);
  }

  // The agent's first value of each forwarded header, found in one pass over its fields.
  std::array<std::optional<std::string_view>, std::size(kForwardedAgentHeaders)> agent_values;
  bool has_connection = false;
  for (const HttpFieldView field : agent_headers.fields()) {
    if (const size_t at = forwarded_index(field.name); at < agent_values.size()) {
      if (!agent_values[at]) agent_values[at] = field.value;
    } else if (http_name_equals(field.name, "connection")) {
      has_connection = true;
    }
  }
  // What the "connection" fields name stays behind.
  if (has_connection) {
    const std::vector<std::string_view> listed = connection_listed_names(agent_headers);
    for (size_t at = 0; at < agent_values.size(); ++at) {
      if (name_listed(listed, kForwardedAgentHeaders[at])) agent_values[at].reset();
    }
  }

  // Room for what can be forwarded (no more than the agent sent) and the four fields added here,
  // with the credential's text: the list is made in two allocations.
  out.headers.reserve(std::min(agent_headers.fields().size(), std::size(kForwardedAgentHeaders)) + 4,
                      256 + chosen.credential.access_token.size());
  const std::optional<std::string_view> agent_beta = claude ? agent_values[kBetaAt] : std::nullopt;
  const bool visible = agent_beta && is_visible_ascii(*agent_beta);
  // The content type, and a beta value that is rewritten, come after the agent's other headers.
  const bool beta_rewritten = claude && (kind == AccountKind::oauth || (kind == AccountKind::api_key && visible));
  for (size_t at = 0; at < agent_values.size(); ++at) {
    if (at == kContentTypeAt || (beta_rewritten && at == kBetaAt)) continue;
    if (agent_values[at]) out.headers.add(kForwardedAgentHeaders[at], *agent_values[at]);
  }
  out.headers.add("content-type", "application/json");

  if (claude) {
    if (kind == AccountKind::oauth) {
      const std::string_view value = visible ? *agent_beta : std::string_view();
      if (has_comma_item(value, kOAuthBeta)) {
        out.headers.add("anthropic-beta", value);
      } else if (value.empty()) {
        out.headers.add("anthropic-beta", kOAuthBeta);
      } else {
        out.headers.add_joined("anthropic-beta", {value, ",", kOAuthBeta});
      }
    } else if (beta_rewritten) {
      if (std::optional<std::string> kept = beta_without_oauth(*agent_beta)) out.headers.add("anthropic-beta", std::move(*kept));
    }
    if (!agent_values[kVersionAt]) out.headers.add("anthropic-version", kDefaultAnthropicVersion);
  }

  if (claude && kind == AccountKind::api_key) {
    out.headers.add("x-api-key", chosen.credential.access_token);
  } else {
    out.headers.add_joined("authorization", {"Bearer ", chosen.credential.access_token});
  }
  if (!claude && kind == AccountKind::oauth) {
    if (!chosen.credential.account_id || chosen.credential.account_id->empty()) {
      return Error{proxy_message::kAccountIdentityMissing};
    }
    out.headers.add("chatgpt-account-id", *chosen.credential.account_id);
  }
  return out;
}

std::optional<std::string> beta_without_oauth(std::string_view value) {
  if (!is_visible_ascii(value)) return std::string(value);
  std::string joined;
  for (std::string_view item : comma_items(value)) {
    if (item.empty() || item == kOAuthBeta) continue;
    if (!joined.empty()) joined.push_back(',');
    joined.append(item);
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

HttpHeaders passthrough_headers(const HttpHeaders& agent_headers) {
  const std::vector<std::string_view> listed = connection_listed_names(agent_headers);
  HttpHeaders out;
  for (const auto& field : agent_headers.fields()) {
    const std::string name = lower_ascii(field.name);
    if (name_listed(listed, name) || name.rfind("proxy-", 0) == 0) continue;
    if (std::find(std::begin(kPassthroughDropped), std::end(kPassthroughDropped), name) !=
        std::end(kPassthroughDropped)) {
      continue;
    }
    out.add(field.name, field.value);
  }
  return out;
}

}  // namespace lanternwick
