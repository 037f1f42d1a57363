// libFuzzer target: what the providers and services answer. The first byte picks the reader: the
// answer tap's usage skim over a stream or a plain answer, a sign-in renewal's token answer, a
// usage endpoint's body (Claude or Codex), a provider's answer headers, Kimi's, OpenRouter's and
// Z.ai's answers, Kestrelmoor Hub's token, refusal and organizations answers and the browser's
// return to the sign-in's listener, the inbox tool's answer, and the release feed's pointer and
// manifest (with the signature it names for an archive); and Claude Code's credential document as
// the live renewal reads its tokens and puts a renewed sign-in into it. The renewal's token answer
// is also read whole, under several statuses, and as the profile the API answers.
// Checks: the usage skim reads the same whatever frames the answer comes in and, on a plain answer
// that is JSON, the same as a full reading; every usage reading is a finite percentage from 0 to
// 100 with resets between now and the latest accepted, and writes and reads back as the store
// keeps it; the headers passed to an agent are only those allowed and can go into an answer; the
// organizations merged into a store leave it readable and merging them again changes nothing;
// a version from the feed never goes into a command with a byte outside a version's own, and only
// the release's own signature, for its own version, lets an archive through; a renewal is taken
// only from a success, and one whose expiry cannot be read keeps no more than its new refresh
// token; a usage
// reading has its answer form; a renewed sign-in put into a credential document is the one its
// tokens then read, and every other member of the document stays as it was.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/update_signature.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/agents/openrouter_model_list.h"
#include "core/agents/zai_quota.h"
#include "core/credentials/credential_storage.h"
#include "core/kimi/kimi_usage.h"
#include "core/limits/rate_limit_evidence.h"
#include "core/programs/release_feed.h"
#include "core/tokens/token_usage.h"
#include "proxy/proxy_answers.h"
#include "runtime/handlers/hub_callback.h"
#include "runtime/handlers/hub_sync.h"
#include "runtime/handlers/hub_tokens.h"
#include "runtime/handlers/inbox.h"
#include "runtime/handlers/openrouter_credit.h"
#include "runtime/monitor/claude_document.h"
#include "runtime/monitor/token_refresh.h"
#include "runtime/operations/reply_records.h"
#include "tests/support/update_signing_key.h"

using namespace lanternwick;

namespace {

constexpr int64_t kNow = 1'767'000'000;

// A status for the readers that take one: the input's first byte picks it, the rest is the body.
std::pair<int, std::string_view> status_and_body(std::string_view input) {
  static constexpr int kStatuses[] = {200, 200, 200, 200, 201, 204, 301, 400, 401, 403, 404, 429, 500, 503, 0, 99};
  if (input.empty()) return {200, input};
  return {kStatuses[static_cast<unsigned char>(input[0]) % std::size(kStatuses)], input.substr(1)};
}

// ---- The answer tap's usage skim ----

std::string record_text(const UsageRecord& u) {
  return (u.model ? "model=" + *u.model : std::string("no model")) + " in=" + std::to_string(u.input_tokens) +
         " out=" + std::to_string(u.output_tokens) + " read=" + std::to_string(u.cache_read_tokens) +
         " created=" + std::to_string(u.cache_creation_tokens) + " 5m=" + std::to_string(u.cache_5m_tokens) +
         " 1h=" + std::to_string(u.cache_1h_tokens) + " searches=" + std::to_string(u.web_search_requests) +
         " bytes=" + std::to_string(u.bytes_seen) + " data=" + std::to_string(u.saw_data_line) +
         " over=" + std::to_string(u.overflowed) + " start=" + std::to_string(u.saw_message_start) +
         " final=" + std::to_string(u.output_final) + " fast=" + std::to_string(u.fast);
}

void check_bounds(const UsageRecord& usage) {
  if (usage.line.size() > kUsageLineLimit || usage.line_size > kUsageLineLimit) fuzz::fail("a line kept past its limit");
  if (usage.body.size() > kUsageBodyLimit) fuzz::fail("a body kept past its limit");
  if (usage.model && usage.model->size() > kUsageModelLimit) fuzz::fail("a model name kept past its limit");
}

// The answer fed in frames whose sizes come from `pattern`, then finished.
UsageRecord skim_in_frames(std::string_view answer, std::string_view pattern) {
  UsageRecord usage;
  size_t turn = 0;
  while (!answer.empty()) {
    const size_t size = pattern.empty() ? answer.size()
                                        : 1 + static_cast<unsigned char>(pattern[turn++ % pattern.size()]) % 17;
    feed_answer_chunk(usage, answer.substr(0, size));
    check_bounds(usage);
    answer.remove_prefix(std::min(size, answer.size()));
  }
  finish_usage(usage);
  check_bounds(usage);
  return usage;
}

// The same answer, in one frame, byte by byte, in frames of sizes the input picks and cut at every
// line feed, reads the same.
void check_usage_skim(std::string_view input) {
  const UsageRecord whole = skim_in_frames(input, {});
  const std::string expected = record_text(whole);
  if (record_text(skim_in_frames(input, std::string_view("\0", 1))) != expected) {
    fuzz::fail("the answer read byte by byte reads otherwise", expected);
  }
  const std::string_view pattern = input.substr(0, std::min<size_t>(input.size(), 8));
  if (record_text(skim_in_frames(input, pattern.empty() ? "a" : pattern)) != expected) {
    fuzz::fail("the answer read in small frames reads otherwise", expected);
  }
  UsageRecord by_lines;
  for (size_t start = 0; start < input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size() - 1) + 1;
    feed_answer_chunk(by_lines, input.substr(start, end - start));
    start = end;
  }
  finish_usage(by_lines);
  if (record_text(by_lines) != expected) fuzz::fail("the answer read line by line reads otherwise", expected);
}

// A plain answer that is JSON reads as a full reading of it does; one that is not gives nothing.
void check_plain_answer(std::string_view input) {
  const UsageRecord skimmed = skim_in_frames(input, {});
  if (skimmed.saw_data_line) return;
  auto parsed = json::read_strict(input);
  if (!parsed.ok()) {
    UsageRecord none;
    none.bytes_seen = skimmed.bytes_seen;
    none.overflowed = skimmed.overflowed;
    if (record_text(none) != record_text(skimmed)) {
      fuzz::fail("a plain answer that is no JSON gave a reading", record_text(skimmed));
    }
    return;
  }
  UsageRecord full;
  read_answer_model(full, *parsed);
  if (parsed->is_object()) {
    if (const json::Value* inner = parsed->find("usage")) read_usage_object(full, *inner);
  }
  full.bytes_seen = skimmed.bytes_seen;
  full.overflowed = skimmed.overflowed;
  if (record_text(full) != record_text(skimmed)) {
    fuzz::fail("the skim of a plain answer reads otherwise than a full reading",
               record_text(skimmed) + " | full: " + record_text(full));
  }
}

// ---- Sign-in renewal ----

void check_token_answer(std::string_view input) {
  auto answer = json::read_strict(input);
  if (!answer.ok()) return;
  Credential old;
  old.access_token = "at-old";
  old.refresh_token = "rt-old";
  old.expires_at = kNow - 10;
  old.native_context = *json::read_strict(
      R"({"auth":{"claudeAiOauth":{"accessToken":"at-old","refreshToken":"rt-old","expiresAt":1,"scopes":[]}}})");
  std::optional<Credential> renewed = parse_token_answer(old, *answer, kNow);
  if (!renewed) return;
  const json::Value* access = answer->find("access_token");
  if (!access || renewed->access_token != access->as_string()) fuzz::fail("a renewal keeps another access token");
  if (!renewed->expires_at || *renewed->expires_at <= kNow || *renewed->expires_at > kNow + 31'536'000) {
    fuzz::fail("a renewal expires outside the year it may run");
  }
  const json::Value* oauth = renewed->native_context->find("auth")->find("claudeAiOauth");
  if (oauth->find("accessToken")->as_string() != renewed->access_token ||
      !renewed->refresh_token || oauth->find("refreshToken")->as_string() != *renewed->refresh_token) {
    fuzz::fail("the tool's own sign-in state holds other tokens than the renewal", json::write_value(*oauth));
  }
}

// The whole answer of the token endpoint under a few statuses: only a 2xx renews, and one whose
// expiry cannot be read keeps only a new refresh token, expiring now and without an account; a
// refusal is told only on the statuses and error words that name it.
void check_refresh_answer(std::string_view body) {
  Credential old;
  old.access_token = "at-old";
  old.refresh_token = "rt-old";
  old.expires_at = kNow - 10;
  const auto read = json::read_strict(body);
  const json::Value document = read.ok() ? *read : json::Value();
  const json::Value* error = document.is_object() ? document.find("error") : nullptr;
  const std::string word = error != nullptr && error->is_string() ? error->as_string() : "";
  for (const int status : {200, 201, 400, 401, 403, 500}) {
    const RefreshOutcome outcome = read_refresh_answer(old, status, body, kNow);
    const bool success = status >= 200 && status <= 299;
    if (outcome.success && !success) fuzz::fail("a renewal taken from an answer that is no success");
    if (outcome.failure == RefreshFailure::client_rejected && (word != "invalid_client" || (status != 400 && status != 401))) {
      fuzz::fail("a client rejection read from another answer");
    }
    if (outcome.failure == RefreshFailure::refused && (word != "invalid_grant" || success || status == 500)) {
      fuzz::fail("a refused renewal read from another answer");
    }
    if (!outcome.success || parse_token_answer(old, document, kNow)) continue;
    const Credential& kept = outcome.success->credential;
    if (!kept.refresh_token || kept.refresh_token->empty() || *kept.refresh_token == *old.refresh_token ||
        kept.expires_at != kNow || outcome.success->provider_account_id) {
      fuzz::fail("an unreadable renewal kept more than its new refresh token");
    }
  }
  if (const std::optional<ExternalIdentity> identity = profile_identity(document)) {
    if (!identity->account_id || identity->account_id->empty()) fuzz::fail("a profile read without its account");
  }
  if (profile_native_context(document)) {
    const std::optional<ExternalIdentity> identity = profile_identity(document);
    if (!identity || !identity->organization_id || !identity->email) fuzz::fail("a profile's context without its identity");
  }
}

// ---- Usage readings ----

void check_usage_reading(const Usage& usage, const char* what) {
  for (const UsageWindow& w : usage.windows) {
    if (!std::isfinite(w.used_percent) || w.used_percent < 0 || w.used_percent > 100) fuzz::fail(what, w.name);
    if (w.resets_at && (*w.resets_at < kNow || *w.resets_at > kLatestResetAt)) fuzz::fail(what, w.name);
  }
  if (!std::isfinite(usage.used_percent) || usage.used_percent < 0 || usage.used_percent > 100) fuzz::fail(what);
  json::Writer writer;
  serialize_usage(writer, usage);
  auto text = json::read_strict(writer.text());
  auto back = text.ok() ? read_usage(*text) : Result<std::optional<Usage>>(text.error());
  if (!back.ok() || !*back || !(**back == usage)) fuzz::fail("a usage reading does not read back as stored", writer.text());
  Result<json::Value> answer = usage_answer(usage);
  if (!answer.ok() || !answer->is_object()) fuzz::fail("a usage reading without its answer form", writer.text());
}

void check_usage_body(std::string_view input) {
  if (input.empty()) return;
  auto body = json::read_strict(input.substr(1));
  if (!body.ok()) return;
  auto usage = read_rate_limit_body(input[0] & 1, *body, kNow);
  if (usage.ok()) check_usage_reading(*usage, "a usage body read outside its ranges");
}

// "name: value" lines, as the client keeps an answer's fields.
HttpHeaders header_lines(std::string_view input) {
  HttpHeaders headers;
  while (!input.empty()) {
    const size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.add(line.substr(0, colon), value);
  }
  return headers;
}

bool passed_to_agents(std::string_view name) {
  static constexpr std::string_view kPassed[] = {"content-type",  "cache-control", "retry-after",    "retry-after-ms",
                                                 "request-id",    "x-request-id",  "x-should-retry"};
  std::string lowered(name);
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return std::find(std::begin(kPassed), std::end(kPassed), lowered) != std::end(kPassed) ||
         lowered.starts_with("anthropic-ratelimit-") || lowered.starts_with("x-ratelimit-");
}

void check_answer_headers(std::string_view input) {
  const HttpHeaders headers = header_lines(input);
  if (auto usage = usage_from_response_headers(headers, kNow)) {
    check_usage_reading(*usage, "a usage reading from headers outside its ranges");
  }
  if (auto wait = retry_after_seconds(headers, kNow); wait && *wait < 0) fuzz::fail("a negative retry delay");
  auto kept = answer_headers_for_agent(headers);
  if (!kept) return;
  for (const HttpFieldView field : kept->fields()) {
    if (!passed_to_agents(field.name)) fuzz::fail("a header passed to the agent that is not allowed", field.name);
    // The client's parser refuses every other control byte before a field gets here.
    for (char c : std::string(field.name) + std::string(field.value)) {
      if (c == '\r' || c == '\n' || c == '\0') fuzz::fail("a header passed to the agent breaks the answer", field.name);
    }
  }
}

// ---- Kimi, OpenRouter, Z.ai ----

void check_kimi(std::string_view input) {
  auto [status, body] = status_and_body(input);
  auto answer = kimi_answer(status, body);
  if (!answer.ok()) return;
  const json::Value windows = kimi_usage_windows(*answer);
  for (const json::Value& w : windows.items()) {
    double percent = -1;
    if (!w.find("used_percent")->get_double(percent) || percent < 0 || percent > 100) {
      fuzz::fail("a Kimi window outside 0 to 100", json::write_value(w));
    }
  }
  (void)kimi_identity_fields(*answer);
}

void check_openrouter(std::string_view input) {
  auto [status, body] = status_and_body(input);
  if (auto balance = openrouter_balance_object(status, body); balance.ok()) {
    const json::Value* label = balance->find("label");
    if (label->is_string()) {
      if (label->as_string().size() > 4 * 80) fuzz::fail("an OpenRouter label past 80 characters");
      for (unsigned char c : label->as_string()) {
        if (c < 0x20 || c == 0x7F) fuzz::fail("an OpenRouter label with a control byte", label->as_string());
      }
    }
  }
  auto answer = json::read_strict(body);
  if (!answer.ok()) return;
  auto models = tool_capable_models(*answer);
  if (!models) return;
  for (size_t i = 0; i < models->size(); ++i) {
    const std::string& id = (*models)[i].find("id")->as_string();
    if (!plain_model_id(id)) fuzz::fail("an OpenRouter model offered with an id that is not plain", id);
    if (i > 0 && (*models)[i - 1].find("id")->as_string() > id) fuzz::fail("the OpenRouter models are not in order");
  }
}

void check_zai(std::string_view input) {
  (void)zai_answer_lacks_coding_plan(input);
  auto answer = json::read_strict(input);
  if (!answer.ok()) return;
  auto quota = parse_zai_quota(*answer);
  if (!quota.ok()) return;
  double room = 0;
  if (quota->find("room_percent")->get_double(room) && (!(room >= 0) || room > 100)) {
    fuzz::fail("a Z.ai room outside 0 to 100", json::write_value(*quota));
  }
  for (const json::Value& w : quota->find("windows")->items()) {
    double used = 0;
    if (w.find("used_percent")->get_double(used) && (!(used >= 0) || used > 100)) {
      fuzz::fail("a Z.ai window outside 0 to 100", json::write_value(w));
    }
  }
}

// ---- Kestrelmoor Hub and the inbox ----

// The organizations merged into a fresh store: the store still opens, and the same answer merged
// again changes nothing.
void check_hub_organizations(std::string_view body) {
  auto rows = parse_hub_organizations(body);
  if (!rows) return;
  const std::filesystem::path folder = fuzz::fresh_folder("hub-store");
  auto store = open_account_store(folder, std::make_shared<MemoryCredentialStorage>());
  if (!store.ok()) fuzz::fail("no store for the merge", store.message());
  auto first = sync_service_organizations(**store, *rows);
  if (!first.ok()) return;
  auto again = sync_service_organizations(**store, *rows);
  if (!again.ok() || !(*again == SyncCounts{})) fuzz::fail("merging the same organizations again changes the store");
  store->reset();
  auto reopened = open_account_store(folder, std::make_shared<MemoryCredentialStorage>());
  if (!reopened.ok()) fuzz::fail("the store the organizations were merged into does not open", reopened.message());
}

void check_hub(std::string_view input) {
  auto [status, body] = status_and_body(input);
  HubTokenOutcome tokens = hub_token_outcome(status, body);
  if (std::holds_alternative<HubTokens>(tokens) && (status < 200 || status > 299)) {
    fuzz::fail("tokens taken from an answer that is no success");
  }
  (void)hub_refusal_code(body);
  check_hub_organizations(body);
}

void check_hub_callback(std::string_view input) {
  CallbackVerdict verdict = judge_callback_request(input, false, "state-0123456789", "https://hub.example");
  if (verdict.end && verdict.end->ok() && verdict.end->value().empty()) fuzz::fail("a sign-in ended with an empty code");
}

void check_inbox(std::string_view input) {
  auto [status, body] = status_and_body(input);
  InboxAnswer answer = classify_inbox_answer(status, body);
  static constexpr std::string_view kWords[] = {"ok", "failed", "refused", "unreachable"};
  if (std::find(std::begin(kWords), std::end(kWords), answer.word) == std::end(kWords)) {
    fuzz::fail("an inbox answer of an unknown word", answer.word);
  }
  if (answer.mailboxes.has_value() != (answer.word == "ok")) fuzz::fail("an inbox count beside another word than ok");
}

// ---- The release feed ----

bool version_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
}

// A manifest's signature over an archive: the release's own signature passes, for its version
// only; the manifest's passes only when it is that very signature, and never under the manifest's
// other texts taken as a key.
void check_update_signature(const ReleaseManifest& manifest) {
  static const testing::UpdateSigningKey key;
  static const std::string kArchive = "the archive's bytes";
  const std::string own = key.sign(manifest.version, kArchive);
  if (!verify_update_signature(key.public_base64(), manifest.version, kArchive, own).ok()) {
    fuzz::fail("a release's own signature does not pass", manifest.version);
  }
  if (verify_update_signature(key.public_base64(), manifest.version + ".1", kArchive, own).ok()) {
    fuzz::fail("a signature passes for another version", manifest.version);
  }
  if (verify_update_signature(key.public_base64(), manifest.version, kArchive, manifest.signature).ok() &&
      base64_decode_strict(manifest.signature) != base64_decode_strict(own)) {
    fuzz::fail("a signature the key did not make passes", manifest.signature);
  }
  for (const std::string& text : {manifest.signature, manifest.url}) {
    const Status status = verify_update_signature(text, manifest.version, kArchive, manifest.signature);
    if (status.ok() || status.code() != "signature_failed") fuzz::fail("a manifest's own text taken as the key", text);
  }
}

void check_release_feed(std::string_view input) {
  if (auto version = pointer_version(input); version && !is_semantic_version(*version)) {
    fuzz::fail("a pointer version that is no version", *version);
  }
  if (auto manifest = read_release_manifest(input); manifest.ok()) {
    if (!is_semantic_version(manifest->version)) fuzz::fail("a manifest version that is no version");
    (void)update_partial_file_name(manifest->version, manifest->url);
    if (version_is_newer(manifest->version, manifest->version)) fuzz::fail("a version newer than itself");
    check_update_signature(*manifest);
    for (std::string_view other : {"0.7.174", "1.0.0-rc.1", "1.0.0", "1.0.0+build.2"}) {
      if (version_is_newer(other, manifest->version) && version_is_newer(manifest->version, other)) {
        fuzz::fail("two versions each newer than the other", manifest->version);
      }
    }
  }
  const PackageRelease release{"https://example.invalid/releases", "-----BEGIN-----\n\nQUJD\n=abc\n-----END-----",
                               std::string(40, 'A')};
  const json::Value answer = deb_package_answer("0.7.174", input, "https://example.invalid/files/", release);
  const json::Value* latest = answer.find("latest");
  if (latest && !std::all_of(latest->as_string().begin(), latest->as_string().end(), version_byte)) {
    fuzz::fail("a feed version with bytes a command must not get", latest->as_string());
  }
}

// ---- Claude Code's credential document ----

json::Value without_member(json::Value value, std::string_view key) {
  if (value.is_object()) std::erase_if(value.members(), [&](const json::Member& m) { return m.key == key; });
  return value;
}

void check_claude_document(std::string_view input) {
  const std::optional<DocumentTokens> tokens = document_tokens(input);
  if (tokens) (void)document_holds_tokens(tokens, tokens->access_token, tokens->refresh_token.value_or(""));
  Credential renewed;
  renewed.access_token = "sk-ant-oat01-renewed";
  renewed.refresh_token = "sk-ant-ort01-renewed";
  renewed.expires_at = input.size() % 2 == 0 ? std::optional<int64_t>(kNow + 3600) : std::nullopt;
  renewed.native_context = json::Value::object(
      {{"auth", json::Value::object({{"claudeAiOauth", json::Value::object({{"scopes", json::Value::array({json::Value::string("user:inference")})}})}})}});
  const std::optional<std::string> rewritten = rewrite_claude_document(input, renewed);
  if (!rewritten) return;
  if (!document_holds_tokens(document_tokens(*rewritten), renewed.access_token, *renewed.refresh_token)) {
    fuzz::fail("a renewed sign-in put into the document is not the one it reads", *rewritten);
  }
  auto before = json::read_strict(input);
  auto after = json::read_strict(*rewritten);
  if (!before.ok() || !after.ok() ||
      json::write_value(without_member(*before, "claudeAiOauth")) != json::write_value(without_member(*after, "claudeAiOauth"))) {
    fuzz::fail("putting a sign-in into the document changed its other members", *rewritten);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 13);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0: check_usage_skim(picked->input); break;
    case 1: check_plain_answer(picked->input); break;
    case 2:
      check_token_answer(picked->input);
      check_refresh_answer(picked->input);
      break;
    case 3: check_usage_body(picked->input); break;
    case 4: check_answer_headers(picked->input); break;
    case 5: check_kimi(picked->input); break;
    case 6: check_openrouter(picked->input); break;
    case 7: check_zai(picked->input); break;
    case 8: check_hub(picked->input); break;
    case 9: check_hub_callback(picked->input); break;
    case 10: check_inbox(picked->input); break;
    case 11: check_release_feed(picked->input); break;
    default: check_claude_document(picked->input); break;
  }
  return 0;
}
