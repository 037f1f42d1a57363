// libFuzzer target: what the proxy reads of an agent's request once the HTTP framing is read: the
// route and the headers as admission judges them, the session id, the working folder a body
// names (in its text and in its JSON strings), and the folder and group it is bound to. The input
// is the route ("provider/group/operation", "?query" after it; a group "account:ID" stands for an
// account's route), header lines, an empty line and the body. In header values the words TOKEN,
// AGENTS, GROUPNAME, FURTHER, LAUNCH and ACCOUNT stand for the secrets the proxy holds, so the
// fuzzer can present them.
// Checks: a request is admitted only when it presents one of those secrets and only for a route
// group and an operation the proxy serves; a refusal never holds a secret; a session id, a working
// folder and a bound folder keep to their rules. The body as the token step sends it on to a paid
// model: each try names its model and carries the notice that the request is paid for. The request
// that goes upstream for each kind of account carries that account's credential in its one place,
// none of the agent's and no header of the proxy's own, the sign-in feature for a sign-in and not
// for a key, a version for Claude; the agent's headers on its own sign-in leave the proxy's behind.
#include <algorithm>
#include <cctype>

#include "base/json/json_reader.h"
#include "base/text.h"
#include "base/utf8.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/credentials/digest_names.h"
#include "core/limits/overflow_settings.h"
#include "core/limits/paid_request.h"
#include "core/limits/token_step_rules.h"
#include "proxy/outgoing_request.h"
#include "proxy/request_admission.h"

using namespace lanternwick;

namespace {

const std::string kToken(64, 't');
constexpr char kFurther[] = "further-capability-0123456789";
constexpr char kLaunch[] = "launch-capability-0123456789";

struct Secrets {
  std::string agents = agents_digest_name(kToken);
  std::string group;    // the route group's name made from the token
  std::string account;  // the account route's name made from the token
};

ProxyCells& cells() {
  static ProxyCells* made = [] {
    auto* c = new ProxyCells;
    c->pool_salts->store({{"team", "salt-of-team"}});
    c->pool_capabilities->store({{"default", {kFurther}}, {"team", {kFurther}}});
    c->launch_capabilities->store({{"default", {{kLaunch, "apps"}}}, {"team", {{kLaunch, "Not A Group"}}}});
    return c;
  }();
  return *made;
}

std::string with_secrets(std::string value, const Secrets& s) {
  value = fuzz::replace_all(std::move(value), "GROUPNAME", s.group);
  value = fuzz::replace_all(std::move(value), "TOKEN", kToken);
  value = fuzz::replace_all(std::move(value), "AGENTS", s.agents);
  value = fuzz::replace_all(std::move(value), "FURTHER", kFurther);
  value = fuzz::replace_all(std::move(value), "LAUNCH", kLaunch);
  return fuzz::replace_all(std::move(value), "ACCOUNT", s.account);
}

struct Request {
  std::string provider, pool, operation;
  std::optional<std::string> account_id;
  std::optional<std::string> query;
  HttpHeaders headers;
  std::string body;
};

Request read_request(std::string_view input, Secrets& secrets) {
  Request r;
  std::string_view route = fuzz::take_line(input);
  if (const size_t q = route.find('?'); q != std::string_view::npos) {
    r.query = std::string(route.substr(q + 1));
    route = route.substr(0, q);
  }
  const size_t first = route.find('/');
  const size_t second = first == std::string_view::npos ? first : route.find('/', first + 1);
  r.provider = std::string(route.substr(0, first));
  if (second != std::string_view::npos) {
    r.pool = std::string(route.substr(first + 1, second - first - 1));
    r.operation = std::string(route.substr(second + 1));
  }
  if (r.pool.starts_with("account:")) {
    r.account_id = r.pool.substr(8);
    r.pool = "default";
  }
  const std::shared_ptr<const PoolSalts> salts = cells().pool_salts->load();
  const auto salt = salts->find(r.pool);
  secrets.group = pool_digest_name(kToken, r.pool, salt == salts->end() ? std::nullopt : std::optional(salt->second));
  secrets.account = account_digest_name(kToken, r.account_id.value_or(""));
  for (std::string_view line = fuzz::take_line(input); !line.empty(); line = fuzz::take_line(input)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    r.headers.add(line.substr(0, colon), with_secrets(std::string(value), secrets));
  }
  r.body = std::string(input);
  return r;
}

void check_admission(const Request& r, const Secrets& secrets) {
  AdmissionInputs in;
  in.token = kToken;
  in.agents_name = secrets.agents;
  in.cells = &cells();
  in.now = 1'767'000'000;
  in.provider = r.provider;
  in.pool = r.pool;
  in.operation = r.operation;
  if (r.account_id) in.account_id = *r.account_id;
  if (r.query) in.query = *r.query;
  in.headers = &r.headers;
  auto admitted = admit_request(in);
  if (auto* refusal = std::get_if<Refusal>(&admitted)) {
    if (refusal->status != 400 && refusal->status != 401 && refusal->status != 404) {
      fuzz::fail("a refusal of another status", std::to_string(refusal->status));
    }
    for (std::string_view secret : {std::string_view(kToken), std::string_view(secrets.agents),
                                    std::string_view(secrets.group), std::string_view(kFurther)}) {
      if (refusal->message.find(secret) != std::string::npos) fuzz::fail("a refusal holds a secret");
    }
    return;
  }
  const AdmittedRequest& a = std::get<AdmittedRequest>(admitted);
  const std::string_view presented[] = {a.bearer, a.api_key, a.capability};
  const std::string_view held[] = {kToken, secrets.agents, secrets.group, kFurther, kLaunch, secrets.account};
  const bool proved = std::any_of(std::begin(presented), std::end(presented), [&](std::string_view given) {
    return !given.empty() && std::find(std::begin(held), std::end(held), given) != std::end(held);
  });
  if (!proved) fuzz::fail("a request admitted without a secret the proxy holds");
  if (!is_route_group(a.group)) fuzz::fail("a request admitted for a group that is no route group", a.group);
  if (a.provider != "claude" && a.provider != "codex") fuzz::fail("a request admitted for another provider");
  if (a.beta_query && a.provider != "claude") fuzz::fail("a beta query admitted beside another provider");
}

bool session_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

void check_folder(const std::optional<std::string>& folder, const char* what) {
  if (!folder) return;
  // Absolute, or a drive's: its second character (not byte) is the colon.
  if (folder->empty()) fuzz::fail(what, *folder);
  if ((*folder)[0] == '/') return;
  const std::string head = utf8_first_characters(*folder, 2);
  if (head.size() < 2 || head.back() != ':') fuzz::fail(what, *folder);
}

void check_intake(const Request& r) {
  if (auto session = session_id_from_headers(r.headers)) {
    if (session->empty() || session->size() > 128 || !std::all_of(session->begin(), session->end(), session_char)) {
      fuzz::fail("a session id outside its rule", *session);
    }
  }
  const std::optional<std::string> working = working_folder_from_text(r.body);
  check_folder(working, "a working folder read from the text that is no folder");
  check_folder(working_folder_from_body(r.body), "a working folder read from the JSON that is no folder");
  FolderBindings bindings;
  bindings.folder_of = {{kLaunch, "/work/app"}};
  bindings.folders = {"/work", "/work/app", "C:/code"};
  bindings.groups_of = {{"/work/app", {"apps"}}};
  auto capability = r.headers.first("x-lanternwick-capability");
  const std::optional<std::string> bound = request_folder(bindings, capability.value_or(""), "", working);
  if (bound && std::find(bindings.folders.begin(), bindings.folders.end(), *bound) == bindings.folders.end()) {
    fuzz::fail("a request bound to a folder that is not bound", *bound);
  }
  (void)folder_lacks_group(bindings, working, "default");
  if (working) (void)pool_for_folder({{"/work", "a"}, {"/work/app", "b"}}, *working);
  (void)header_text(r.headers, "user-agent");
}

bool holds_notice(const json::Value& system) {
  if (system.is_string()) return system.as_string().find(kPaidRequestNotice) != std::string::npos;
  if (!system.is_array()) return false;
  return std::any_of(system.items().begin(), system.items().end(), [](const json::Value& part) {
    const json::Value* text = part.is_object() ? part.find("text") : nullptr;
    return text != nullptr && text->is_string() && text->as_string() == kPaidRequestNotice;
  });
}

void check_paid_tries(const Request& r) {
  for (const std::optional<std::string>& model : {std::optional<std::string>(), std::optional<std::string>("openai/gpt-5")}) {
    for (const PaidRequest& paid : token_step_candidates(r.body, model)) {
      if (!paid.body) continue;
      auto sent = json::read_strict(*paid.body);
      const json::Value* named = sent.ok() && sent->is_object() ? sent->find("model") : nullptr;
      if (named == nullptr || !named->is_string() || named->as_string() != paid.model_sent) {
        fuzz::fail("a paid try names another model than it sends", *paid.body);
      }
      const json::Value* system = sent->find("system");
      if (system == nullptr || !holds_notice(*system)) fuzz::fail("a paid try without its notice", *paid.body);
    }
  }
}

bool has_item(std::string_view value, std::string_view item) {
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece == item) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool lower_starts(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  return true;
}

// The agent's fields that belong to its connection with the proxy.
constexpr std::string_view kNeverPassed[] = {"host", "connection", "content-length", "transfer-encoding", "upgrade",
                                         "x-lanternwick-capability"};

// The request that goes upstream for each kind of account, built from the agent's headers: the
// account's credential in its one place and none of the agent's, no header of the proxy's own, the
// OAuth feature named for a sign-in and taken out for a key, a version for Claude.
void check_outgoing(const Request& r) {
  const ProviderBases bases{"https://claude.example", "https://openai.example", "https://chatgpt.example"};
  constexpr std::string_view kSecret = "account-credential-0123456789";
  for (const char* provider : {"claude", "codex"}) {
    for (const AccountKind kind : {AccountKind::oauth, AccountKind::api_key, AccountKind::setup_token}) {
      AccountWithCredential chosen;
      chosen.account.kind = kind;
      chosen.credential.access_token = std::string(kSecret);
      chosen.credential.account_id = "acct-1";
      auto out = build_outgoing_request(bases, provider, r.operation, r.query == "beta=true", r.headers, chosen);
      if (!out.ok()) fuzz::fail("no request upstream for an account with its identity", out.message());
      const bool claude = std::string_view(provider) == "claude";
      const bool key = claude && kind == AccountKind::api_key;
      if (out->headers.count("x-api-key") != (key ? 1u : 0u) || out->headers.count("authorization") != (key ? 0u : 1u)) {
        fuzz::fail("an upstream request with another credential than the account's");
      }
      const std::string expected = key ? std::string(kSecret) : "Bearer " + std::string(kSecret);
      if (out->headers.first(key ? "x-api-key" : "authorization") != expected) fuzz::fail("an upstream credential not the account's");
      for (const HttpFieldView field : out->headers.fields()) {
        if (lower_starts(field.name, "x-lanternwick-") || lower_starts(field.name, "proxy-") || lower_starts(field.name, "cookie")) {
          fuzz::fail("a header of the proxy's or the agent's own went upstream", field.name);
        }
      }
      if (!out->url.starts_with(claude ? bases.claude_base : kind == AccountKind::oauth ? bases.chatgpt_base : bases.openai_base)) {
        fuzz::fail("an upstream request to another provider", out->url);
      }
      if (!claude) continue;
      if (!out->headers.first("anthropic-version")) fuzz::fail("a Claude request without its version");
      const std::optional<std::string_view> beta = out->headers.first("anthropic-beta");
      if (kind == AccountKind::oauth && (!beta || !has_item(*beta, kOAuthBeta))) fuzz::fail("a sign-in's request without its feature");
      if (key && beta && is_visible_ascii(*beta) && has_item(*beta, kOAuthBeta)) fuzz::fail("a key's request names the sign-in feature", *beta);
    }
  }
  const HttpHeaders passed = passthrough_headers(r.headers);
  for (const HttpFieldView field : passed.fields()) {
    const bool never = std::any_of(std::begin(kNeverPassed), std::end(kNeverPassed), [&](std::string_view name) {
      return field.name.size() == name.size() && lower_starts(field.name, name);
    });
    if (never || lower_starts(field.name, "proxy-")) {
      fuzz::fail("the capability, a proxy hop's or a framing header passed on the agent's sign-in", field.name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Secrets secrets;
  const Request request = read_request(fuzz::text_of(data, size), secrets);
  check_admission(request, secrets);
  check_intake(request);
  check_paid_tries(request);
  check_outgoing(request);
  return 0;
}
