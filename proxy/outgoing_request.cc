#include "proxy/outgoing_request.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace lanternwick {
namespace {

// Hop-by-hop and framing headers that never travel to the provider on the agent's own sign-in.
constexpr std::string_view kPassthroughDropped[] = {
    "host", "origin", "connection", "content-length", "transfer-encoding", "te", "trailer", "keep-alive",
    "expect", "upgrade",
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

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

void set_header(HttpHeaders& headers, std::string name, std::string value) {
  headers.remove(name);
  headers.add(std::move(name), std::move(value));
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
  if (claude) {
    out.url = bases.claude_base + "/v1/" + std::string(operation) + (beta_query ? "?beta=true" : "");
  } else if (kind == AccountKind::oauth) {
    out.url = codex_sign_in_url(bases.chatgpt_base);
  } else {
    out.url = bases.openai_base + "/v1/" + std::string(operation);
  }

  out.headers.reserve(std::size(kForwardedAgentHeaders) + 3);
  const std::vector<std::string_view> listed = connection_listed_names(agent_headers);
  for (std::string_view name : kForwardedAgentHeaders) {
    if (name_listed(listed, name)) continue;
    if (auto value = agent_headers.first(name)) out.headers.add(std::string(name), std::string(*value));
  }
  set_header(out.headers, "content-type", "application/json");

  if (claude) {
    auto forwarded = out.headers.first("anthropic-beta");
    const bool visible = forwarded && visible_ascii(*forwarded);
    if (kind == AccountKind::oauth) {
      std::string value = visible ? std::string(*forwarded) : std::string();
      auto items = comma_items(value);
      const bool has_oauth = std::find(items.begin(), items.end(), std::string_view(kOAuthBeta)) != items.end();
      if (!has_oauth) value = value.empty() ? std::string(kOAuthBeta) : value + "," + kOAuthBeta;
      set_header(out.headers, "anthropic-beta", std::move(value));
    } else if (kind == AccountKind::api_key && visible) {
      if (std::optional<std::string> kept = beta_without_oauth(*forwarded)) {
        set_header(out.headers, "anthropic-beta", std::move(*kept));
      } else {
        out.headers.remove("anthropic-beta");
      }
    }
    if (out.headers.count("anthropic-version") == 0) out.headers.add("anthropic-version", kDefaultAnthropicVersion);
  }

  if (claude && kind == AccountKind::api_key) {
    out.headers.add("x-api-key", chosen.credential.access_token);
  } else {
    out.headers.add("authorization", "Bearer " + chosen.credential.access_token);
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
  if (!visible_ascii(value)) return std::string(value);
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
    if (name_listed(listed, name) || name.rfind("proxy-", 0) == 0 || name.rfind("x-lanternwick-", 0) == 0) continue;
    if (std::find(std::begin(kPassthroughDropped), std::end(kPassthroughDropped), name) !=
        std::end(kPassthroughDropped)) {
      continue;
    }
    out.add(field.name, field.value);
  }
  return out;
}

}  // namespace lanternwick
