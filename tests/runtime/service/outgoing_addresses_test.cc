// Every address the service sends to, built from the built-in defaults with no endpoint variable
// set: the proxy's provider requests on both of its roads, the usage checks, the sign-in renewal
// and profile, the OpenRouter model list and the online account service.
#include <gtest/gtest.h>

#include <memory>

#include "async/http/endpoints.h"
#include "proxy/outgoing_request.h"
#include "runtime/handlers/hub_tokens.h"
#include "runtime/handlers/openrouter_models.h"
#include "runtime/monitor/account_usage_check.h"
#include "runtime/service/proxy_start.h"
#include "runtime/state/renewal_context.h"

namespace lanternwick {
namespace {

const EnvLookup kNoVariables = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };

AccountWithCredential account(Provider provider, AccountKind kind) {
  AccountWithCredential chosen;
  chosen.account.id = "a1";
  chosen.account.provider = provider;
  chosen.account.kind = kind;
  chosen.account.enabled = true;
  chosen.credential.access_token = "token";
  chosen.credential.account_id = "acct";
  return chosen;
}

std::string proxied(Provider provider, AccountKind kind, std::string_view operation) {
  const ProviderBases bases = proxy_provider_bases(kNoVariables);
  auto built = build_outgoing_request(bases, provider == Provider::claude ? "claude" : "codex", operation, false,
                                      HttpHeaders{}, account(provider, kind));
  return built.ok() ? built->url : built.error().message;
}

TEST(OutgoingAddresses, DefaultsReachThePublicServices) {
  const ProviderBases bases = proxy_provider_bases(kNoVariables);
  const auto usage = [](Provider provider) {
    const AccountWithCredential chosen = account(provider, AccountKind::oauth);
    return usage_request(chosen.account, chosen.credential, kNoVariables).url;
  };
  RenewalContext renewal(std::make_shared<SeenCredentials>(), kNoVariables);

  const struct {
    const char* what;
    std::string built, expected;
  } cases[] = {
      {"Claude on a sign-in", proxied(Provider::claude, AccountKind::oauth, "messages"),
       "https://api.anthropic.com/v1/messages"},
      {"Claude on a key", proxied(Provider::claude, AccountKind::api_key, "messages"),
       "https://api.anthropic.com/v1/messages"},
      {"Codex on a ChatGPT sign-in", proxied(Provider::codex, AccountKind::oauth, "responses"),
       "https://chatgpt.com/backend-api/codex/responses"},
      {"Codex on its own ChatGPT sign-in", codex_sign_in_url(bases.chatgpt_base),
       "https://chatgpt.com/backend-api/codex/responses"},
      {"Codex on a key", proxied(Provider::codex, AccountKind::api_key, "chat/completions"),
       "https://api.openai.com/v1/chat/completions"},
      {"Claude usage", usage(Provider::claude), "https://api.anthropic.com/api/oauth/usage"},
      {"Codex usage", usage(Provider::codex), "https://chatgpt.com/backend-api/wham/usage"},
      {"sign-in renewal", *renewal.token_endpoint.lock(), "https://console.anthropic.com/v1/oauth/token"},
      {"sign-in profile", *renewal.profile_endpoint.lock(), "https://api.anthropic.com/api/oauth/profile"},
      {"OpenRouter models", openrouter_models_url(kNoVariables), "https://openrouter.ai/api/v1/models"},
      {"online account service", hub_base(kNoVariables), "https://hub.kestrelmoor.ai"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

}  // namespace
}  // namespace lanternwick
