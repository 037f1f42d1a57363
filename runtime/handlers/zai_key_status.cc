#include "runtime/handlers/zai_key_status.h"

#include <algorithm>

#include "async/blocking.h"
#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/agents/zai_quota.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(10);
constexpr auto kProbeKept = std::chrono::seconds(599);
// Z.ai's quota and error answers are a few hundred bytes; a longer body is not read.
constexpr size_t kAnswerLimit = size_t{1} << 20;

Error message(std::string_view text) { return Error{std::string(text)}; }

ClientRequest zai_request(std::string method, const std::string& url, const std::string& key) {
  ClientRequest request;
  request.method = std::move(method);
  request.url = url;
  request.headers.add("authorization", "Bearer " + key);
  request.deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  return request;
}

// A saved model that can be sent as it is: 1 to 64 printable ASCII characters without spaces.
bool plain_model_name(const std::optional<std::string>& model) {
  if (!model || model->empty() || model->size() > 64) return false;
  return std::all_of(model->begin(), model->end(), [](char c) { return c >= 33 && c <= 126; });
}

std::string probe_body(std::string_view model) {
  json::Writer w;
  w.begin_object();
  w.key("model").string(model);
  w.key("messages").begin_array().begin_object();
  w.key("role").string("user");
  w.key("content").string("ok");
  w.end_object().end_array();
  w.key("max_tokens").unsigned_integer(1);
  w.end_object();
  return std::move(w).take();
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

}  // namespace

std::optional<ZaiProbeOutcome> ZaiProbeCache::lookup(uint64_t digest, std::chrono::steady_clock::time_point now) {
  return entries_.with([&](std::vector<Entry>& entries) -> std::optional<ZaiProbeOutcome> {
    std::erase_if(entries, [&](const Entry& e) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - e.taken) > kProbeKept;
    });
    for (const Entry& e : entries) {
      if (e.digest == digest) return e.outcome;
    }
    return std::nullopt;
  });
}

void ZaiProbeCache::record(uint64_t digest, std::chrono::steady_clock::time_point taken, ZaiProbeOutcome outcome) {
  entries_.with([&](std::vector<Entry>& entries) {
    std::erase_if(entries, [&](const Entry& e) { return e.digest == digest; });
    entries.push_back(Entry{taken, digest, std::move(outcome)});
  });
}

ZaiProbeCache& process_zai_probe_cache() {
  static ZaiProbeCache cache;
  return cache;
}

ZaiServices process_zai_services() {
  ZaiServices services;
  auto client = HttpClient::create();
  if (client.ok()) services.client = *client;
  services.base = zai_base();
  services.probes = &process_zai_probe_cache();
  services.clock = &system_clock();
  return services;
}

// Only a plain-HTTP server on this computer may stand in for Z.ai: the key travels in the clear
// to nowhere else.
std::string zai_base(const EnvLookup& environment) {
  constexpr std::string_view kLocalPrefix = "http://127.0.0.1:";
  std::optional<std::string> set = environment(endpoint_variable(kZaiEndpoint));
  if (set && is_valid_utf8(*set) && set->starts_with(kLocalPrefix) && set->find('@') == std::string::npos) return *set;
  return kDefaultZaiBase;
}

uint64_t zai_probe_digest(std::string_view base, std::string_view key) {
  std::string bytes;
  bytes.reserve(base.size() + key.size() + 2);
  bytes.append(base).push_back('\xff');
  bytes.append(key).push_back('\xff');
  return siphash(bytes, 0, 0, 1, 3);
}

Task<Result<json::Value>> read_zai_quota(ZaiServices services, std::string key) {
  if (!services.client) co_return message(zai_message::kNoAnswer);
  ClientRequest request = zai_request("GET", services.base + "/api/monitor/usage/quota/limit", key);
  request.headers.add("accept", "application/json");
  auto opened = co_await services.client->open(std::move(request));
  if (!opened.ok()) co_return message(zai_message::kNoAnswer);
  ResponseStream& answer = **opened;
  if (answer.status() == 401 || answer.status() == 403) co_return message(zai_message::kRefused);
  if (answer.status() != 200) co_return message(zai_message::kNoAnswer);
  std::optional<std::string> body = co_await read_body_within(answer, kAnswerLimit);
  if (!body) co_return message(zai_message::kNoAnswer);
  auto parsed = json::read_strict(*body);
  if (!parsed.ok()) co_return message(zai_message::kNoQuota);
  co_return parse_zai_quota(*parsed);
}

Task<ZaiProbeOutcome> probe_zai_models(ZaiServices services, std::string key, std::optional<std::string> model) {
  const uint64_t digest = zai_probe_digest(services.base, key);
  const auto taken = services.clock->steady_now();
  if (auto kept = services.probes->lookup(digest, taken)) co_return *kept;
  if (!services.client) co_return std::nullopt;
  ClientRequest request = zai_request("POST", services.base + "/api/coding/paas/v4/chat/completions", key);
  request.headers.add("content-type", "application/json");
  request.body = probe_body(plain_model_name(model) ? std::string_view(*model) : kZaiProbeModel);
  auto opened = co_await services.client->open(std::move(request));
  if (!opened.ok()) co_return std::nullopt;
  ResponseStream& answer = **opened;
  ZaiProbeOutcome outcome;
  if (answer.status() == 401 || answer.status() == 403) {
    outcome = std::string(zai_message::kRefused);
  } else if (answer.status() == 429) {
    // A refusal body that cannot be read tells nothing wrong, and is kept as such.
    std::optional<std::string> body = co_await read_body_within(answer, kAnswerLimit);
    if (body && zai_answer_lacks_coding_plan(*body)) outcome = std::string(zai_message::kNoCodingPlan);
  }
  services.probes->record(digest, taken, outcome);
  co_return outcome;
}

Task<Result<json::Value>> zai_key_status(std::shared_ptr<AccountStore> store, AgentKey key, bool credit,
                                         ZaiServices services) {
  json::Value::Members answer = {
      {"service", json::Value::string(key.service)}, {"pool", text_or_null(key.pool)},
      {"saved", json::Value::boolean(true)},         {"saved_at", json::Value::signed_integer(key.saved_at)},
      {"model", text_or_null(key.model)},            {"credit", json::Value()},
      {"credit_error", json::Value()},
  };
  json::Value quota, quota_error;
  if (credit) {
    Result<std::string> secret = run_blocking([&] { return read_credential(store->credentials(), key.id); });
    if (!secret.ok()) co_return secret.error();
    Result<json::Value> read = co_await read_zai_quota(services, *secret);
    if (!read.ok()) {
      quota_error = json::Value::string(read.error().message);
    } else if (ZaiProbeOutcome refused = co_await probe_zai_models(services, *secret, key.model)) {
      quota_error = json::Value::string(std::move(*refused));
    } else {
      quota = std::move(*read);
    }
  }
  answer.push_back({"quota", std::move(quota)});
  answer.push_back({"quota_error", std::move(quota_error)});
  co_return sorted_object(std::move(answer));
}

}  // namespace lanternwick
