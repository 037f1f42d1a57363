#include "proxy/outgoing_request.h"

#include <gtest/gtest.h>

namespace lanternwick {
namespace {

const ProviderBases kBases{"http://claude", "http://openai", "http://chatgpt"};

AccountWithCredential chosen(AccountKind kind, std::string token = "account-secret",
                             std::optional<std::string> provider_account = std::nullopt) {
  AccountWithCredential c;
  c.account.kind = kind;
  c.credential.access_token = std::move(token);
  c.credential.account_id = std::move(provider_account);
  return c;
}

TEST(OutgoingRequest, BetaHeaderFollowsTheAccountKind) {
  struct Case {
    AccountKind kind;
    std::optional<std::string> beta;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {AccountKind::oauth, "tools-1", "tools-1,oauth-2025-04-20"},
      {AccountKind::oauth, " oauth-2025-04-20 ,tools-1", " oauth-2025-04-20 ,tools-1"},
      {AccountKind::oauth, std::nullopt, "oauth-2025-04-20"},
      {AccountKind::api_key, "oauth-2025-04-20", std::nullopt},
      {AccountKind::api_key, "a , oauth-2025-04-20 , b", "a,b"},
      {AccountKind::api_key, std::nullopt, std::nullopt},
      {AccountKind::setup_token, "oauth-2025-04-20", "oauth-2025-04-20"},
  };
  for (const auto& c : cases) {
    HttpHeaders agent;
    if (c.beta) agent.add("anthropic-beta", *c.beta);
    auto out = build_outgoing_request(kBases, "claude", "messages", false, agent, chosen(c.kind));
    ASSERT_TRUE(out.ok());
    auto sent = out->headers.first("anthropic-beta");
    EXPECT_EQ(sent ? std::optional<std::string>(*sent) : std::nullopt, c.sent) << c.beta.value_or("(none)");
  }
}

TEST(OutgoingRequest, TheAgentsHeadersTravelInTheListsOrderAndTheRewrittenOnesAfterThem) {
  HttpHeaders agent{{"Anthropic-Beta", "tools-1"}, {"User-Agent", "claude-cli/2.0"}, {"Content-Type", "text/plain"},
                    {"Accept", "application/json"}, {"X-Stainless-OS", "Linux"}};
  auto names = [](const OutgoingRequest& out) {
    std::vector<std::string> seen;
    for (const HttpField& field : out.headers.fields()) seen.push_back(field.name + ": " + field.value);
    return seen;
  };
  auto oauth = build_outgoing_request(kBases, "claude", "messages", false, agent, chosen(AccountKind::oauth));
  ASSERT_TRUE(oauth.ok());
  EXPECT_EQ(names(*oauth), (std::vector<std::string>{
                               "accept: application/json", "user-agent: claude-cli/2.0", "x-stainless-os: Linux",
                               "content-type: application/json", "anthropic-beta: tools-1,oauth-2025-04-20",
                               "anthropic-version: 2023-06-01", "authorization: Bearer account-secret"}));
  // A setup token's beta value is the agent's own and keeps its place in the list.
  auto setup = build_outgoing_request(kBases, "claude", "messages", false, agent, chosen(AccountKind::setup_token));
  ASSERT_TRUE(setup.ok());
  EXPECT_EQ(names(*setup), (std::vector<std::string>{
                               "accept: application/json", "user-agent: claude-cli/2.0", "anthropic-beta: tools-1",
                               "x-stainless-os: Linux", "content-type: application/json",
                               "anthropic-version: 2023-06-01", "authorization: Bearer account-secret"}));
}

TEST(OutgoingRequest, AddressAndCredentialFollowProviderAndKind) {
  HttpHeaders agent{{"anthropic-version", "2024-01-01"}, {"authorization", "Bearer agent"}, {"x-api-key", "agent"}};
  auto key = build_outgoing_request(kBases, "claude", "messages/count_tokens", true, agent, chosen(AccountKind::api_key));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->url, "http://claude/v1/messages/count_tokens?beta=true");
  EXPECT_EQ(key->headers.values("x-api-key"), std::vector<std::string_view>{"account-secret"});
  EXPECT_EQ(key->headers.count("authorization"), 0u);
  EXPECT_EQ(key->headers.first("anthropic-version"), "2024-01-01");

  auto codex_key = build_outgoing_request(kBases, "codex", "chat/completions", false, agent, chosen(AccountKind::api_key));
  EXPECT_EQ(codex_key->url, "http://openai/v1/chat/completions");
  EXPECT_EQ(codex_key->headers.values("authorization"), std::vector<std::string_view>{"Bearer account-secret"});

  auto codex = build_outgoing_request(kBases, "codex", "responses", false, agent,
                                      chosen(AccountKind::oauth, "oat", std::string("acct-9")));
  EXPECT_EQ(codex->url, "http://chatgpt/backend-api/codex/responses");
  EXPECT_EQ(codex->headers.first("chatgpt-account-id"), "acct-9");

  auto anonymous = build_outgoing_request(kBases, "codex", "responses", false, agent, chosen(AccountKind::oauth));
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().message, proxy_message::kAccountIdentityMissing);
}

TEST(OutgoingRequest, OnlyListedAgentHeadersTravelAndConnectionCanHoldThemBack) {
  HttpHeaders agent{{"Accept", "text/event-stream"}, {"User-Agent", "claude-cli"}, {"connection", "keep-alive, Accept"},
                    {"content-type", "text/plain"}, {"expect", "100-continue"}, {"x-lanternwick-capability", "c"},
                    {"cookie", "a=b"}, {"transfer-encoding", "chunked"}, {"user-agent", "second"}};
  auto out = build_outgoing_request(kBases, "claude", "messages", false, agent, chosen(AccountKind::oauth));
  ASSERT_TRUE(out.ok());
  std::vector<std::string> names;
  for (const HttpField& field : out->headers.fields()) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"user-agent", "content-type", "anthropic-beta", "anthropic-version",
                                             "authorization"}));
  EXPECT_EQ(out->headers.first("content-type"), "application/json");
  EXPECT_EQ(out->headers.first("user-agent"), "claude-cli");  // a repeated header travels with its first value
}

TEST(OutgoingRequest, PassthroughKeepsTheAgentsHeadersButHopByHopAndTheCapability) {
  HttpHeaders agent{{"Authorization", "Bearer own"}, {"chatgpt-account-id", "a"},  {"Host", "127.0.0.1:1"},
                    {"origin", "x"},                 {"connection", "close, x-custom"}, {"x-custom", "1"},
                    {"content-length", "2"},         {"transfer-encoding", "chunked"}, {"te", "trailers"},
                    {"trailer", "x"},                {"keep-alive", "5"},           {"expect", "100-continue"},
                    {"upgrade", "h2c"},              {"proxy-authorization", "p"},  {"x-lanternwick-capability", "c"},
                    {"X-Lanternwick-Launch-Group", "g"}, {"openai-beta", "b1"},     {"openai-beta", "b2"}};
  auto out = passthrough_headers(agent);
  std::vector<std::string> names;
  for (const HttpField& field : out.fields()) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "chatgpt-account-id", "X-Lanternwick-Launch-Group",
                                             "openai-beta", "openai-beta"}));
}

}  // namespace
}  // namespace lanternwick
