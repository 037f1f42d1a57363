#include "proxy/proxy_answers.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/json/json_writer.h"
#include "core/limits/rate_limit_evidence.h"

namespace lanternwick {
namespace {

constexpr std::array<std::string_view, 7> kPassedHeaders = {
    "content-type", "cache-control", "retry-after", "retry-after-ms", "request-id", "x-request-id", "x-should-retry",
};
constexpr std::array<std::string_view, 2> kPassedPrefixes = {"anthropic-ratelimit-", "x-ratelimit-"};

bool passes(std::string_view name) {
  if (std::any_of(kPassedHeaders.begin(), kPassedHeaders.end(),
                  [&](std::string_view kept) { return http_name_equals(name, kept); })) {
    return true;
  }
  return std::any_of(kPassedPrefixes.begin(), kPassedPrefixes.end(), [&](std::string_view prefix) {
    return name.size() >= prefix.size() && http_name_equals(name.substr(0, prefix.size()), prefix);
  });
}

// The bytes that would break the head the field is written into; the client's parser has refused
// every other control byte but the tab already.
bool fits_an_answer(HttpFieldView field) {
  auto breaks_head = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !field.name.empty() && std::none_of(field.name.begin(), field.name.end(), breaks_head) &&
         std::none_of(field.value.begin(), field.value.end(), breaks_head);
}

HeaderLookup lookup_in(const HttpHeaders& headers) {
  return [&headers](std::string_view name) { return headers.first(name); };
}

}  // namespace

std::optional<Usage> usage_from_response_headers(const HttpHeaders& headers, int64_t now) {
  // Most answers carry no rate-limit field at all; they need no reading.
  constexpr std::string_view kPrefix = "anthropic-ratelimit-unified-";
  const bool any = std::any_of(headers.fields().begin(), headers.fields().end(), [&](HttpFieldView field) {
    return field.name.size() > kPrefix.size() && http_name_equals(field.name.substr(0, kPrefix.size()), kPrefix);
  });
  if (!any) return std::nullopt;
  return usage_from_rate_limit_headers(lookup_in(headers), now);
}

std::optional<int64_t> retry_after_seconds(const HttpHeaders& headers, int64_t now) {
  return retry_after_seconds(lookup_in(headers), now);
}

HttpResponse proxy_error_answer(int status, std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").begin_object();
  w.key("message").string(message).key("type").string("lanternwick_error");
  w.end_object().end_object();
  return HttpResponse::json(status, std::move(w).take());
}

std::optional<HttpHeaders> answer_headers_for_agent(const HttpHeaders& upstream) {
  const std::vector<std::string_view> named = connection_listed_names(upstream);
  // Room for every field, so the kept ones go in without the text growing.
  size_t text_bytes = 0;
  for (const HttpFieldView field : upstream.fields()) text_bytes += field.name.size() + field.value.size();
  HttpHeaders kept;
  kept.reserve(upstream.fields().size(), text_bytes);
  for (const HttpFieldView field : upstream.fields()) {
    if (!passes(field.name) || name_listed(named, field.name)) continue;
    if (!fits_an_answer(field)) return std::nullopt;
    kept.add(field.name, field.value);
  }
  return kept;
}

}  // namespace lanternwick
