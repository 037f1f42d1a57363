#include "runtime/handlers/inbox.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "async/blocking.h"
#include "async/http/http_client.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/unix_time.h"
#include "base/utf8.h"
#include "core/accounts/account_credentials.h"
#include "core/credentials/credential_storage.h"
#include "core/files/private_storage.h"
#include "core/records/record_reader.h"
#include "core/remote/targets.h"
#include "platform/files.h"
#include "runtime/handlers/account_handlers.h"

namespace lanternwick {
namespace {

using json::Value;
namespace msg = inbox_message;

constexpr uint64_t kLinkLimit = 16'384;
constexpr size_t kMostKeyBytes = 1'024;
constexpr size_t kMostAccountIdBytes = 320;
constexpr size_t kMostAddressBytes = 254;
constexpr size_t kMostHostBytes = 253;
constexpr size_t kAnswerLimit = 4'194'304;
constexpr std::chrono::seconds kCallLimit{15};
constexpr char kInvalidSecret[] = "Invalid secret";

Mutex& inbox_mutex() {
  static Mutex mutex;
  return mutex;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), is_digit);
}

// 1 to 1,024 bytes, each printable ASCII without the space.
bool key_text_fits(std::string_view text) {
  if (text.empty() || text.size() > kMostKeyBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool https_host_fits(std::string_view host) {
  if (host.empty() || host.size() > kMostHostBytes || host.find('.') == std::string_view::npos) return false;
  if (host.front() == '-' || host.front() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.';
  });
}

constexpr records::RecordField kLinkFields[] = {
    {"item", true}, {"origin", true}, {"client_id", true}, {"saved_at", true}};
constexpr records::RecordShape kLinkShape{.name = "Link", .fields = kLinkFields};

Result<InboxLink> parse_link(std::string_view text) {
  Result<Value> value = json::read_strict(text);
  if (!value.ok() || !value->is_object() || json::has_repeated_key(*value)) return Error{msg::kKeyUnreadable};
  InboxLink link;
  Status read = records::read_record(*value, kLinkShape, [&](size_t field, const Value& v) -> Status {
    switch (field) {
      case 0: return records::read_text(v, link.item);
      case 1: return records::read_text(v, link.origin);
      case 2: return records::read_text(v, link.client_id);
      default: return records::read_i64(v, link.saved_at);
    }
  });
  if (!read.ok()) return Error{msg::kKeyUnreadable};
  const std::optional<std::string> origin = normalize_inbox_origin(link.origin);
  if (!origin || *origin != link.origin || !key_text_fits(link.client_id)) return Error{msg::kKeyUnreadable};
  return link;
}

std::string link_text(const InboxLink& link) {
  json::Writer w;
  w.begin_object()
      .key("item").string(link.item)
      .key("origin").string(link.origin)
      .key("client_id").string(link.client_id)
      .key("saved_at").integer(link.saved_at)
      .end_object();
  return std::move(w).take();
}

Value status_value(const std::optional<InboxLink>& link) {
  if (!link) return sorted_object({{"origin", Value::null()}, {"saved", Value::boolean(false)}, {"saved_at", Value::null()}});
  return sorted_object({{"origin", Value::string(link->origin)},
                        {"saved", Value::boolean(true)},
                        {"saved_at", Value::signed_integer(link->saved_at)}});
}

// The JSON text of an answer: the whole body when it is an object, else the first "data:" line
// of an event stream.
std::string answer_json_text(std::string_view body) {
  const std::string text = utf8_lossy(body);
  const std::string_view start = trim_unicode_white_space(text);
  if (!start.empty() && start.front() == '{') return text;
  for (std::string_view line : text_lines(text)) {
    if (line.size() >= 5 && line.substr(0, 5) == "data:") return std::string(trim_unicode_white_space(line.substr(5)));
  }
  return {};
}

struct PreparedCall {
  std::string endpoint;
  std::string client_id;
  std::string secret;
};

Result<PreparedCall> prepare_inbox_call(const std::filesystem::path& data_dir, AccountStore& store) {
  LW_ASSIGN_OR_RETURN(std::optional<InboxLink> link, read_inbox_link(data_dir));
  if (!link) return Error{msg::kNoKey};
  if (!is_credential_item_name(link->item)) return Error{kInvalidSecret};
  LW_ASSIGN_OR_RETURN(std::string secret, read_credential(store.credentials(), link->item));
  const std::optional<std::string> origin = normalize_inbox_origin(link->origin);
  if (!origin || !key_text_fits(link->client_id) || !key_text_fits(secret)) return Error{msg::kKeyUnreadable};
  return PreparedCall{*origin + "/mcp", link->client_id, std::move(secret)};
}

}  // namespace

std::optional<std::string> normalize_inbox_origin(std::string_view origin) {
  std::string_view text = trim_unicode_white_space(origin);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  const std::string lowered = unicode_lower(text);
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  constexpr std::string_view kHttps = "https://";
  const std::string_view view(lowered);
  if (view.substr(0, kLoopback.size()) == kLoopback) {
    if (!is_port(view.substr(kLoopback.size()))) return std::nullopt;
    return lowered;
  }
  if (view.substr(0, kHttps.size()) != kHttps) return std::nullopt;
  const std::string_view rest = view.substr(kHttps.size());
  const size_t colon = rest.find(':');
  if (!https_host_fits(rest.substr(0, colon))) return std::nullopt;
  if (colon != std::string_view::npos && !is_port(rest.substr(colon + 1))) return std::nullopt;
  return lowered;
}

Result<std::optional<InboxLink>> read_inbox_link(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / kInboxFile).string();
  if (!platform::link_status(path).ok()) return std::optional<InboxLink>();
  Result<std::string> text = read_private_file(path, kLinkLimit);
  if (!text.ok()) return Error{msg::kKeyUnreadable};
  LW_ASSIGN_OR_RETURN(InboxLink link, parse_link(*text));
  return std::optional<InboxLink>(std::move(link));
}

std::optional<std::string> normalize_mailbox_address(std::string_view text) {
  const std::string address = unicode_lower(trim_unicode_white_space(text));
  if (address.size() > kMostAddressBytes) return std::nullopt;
  const size_t at = address.find('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string_view local = std::string_view(address).substr(0, at);
  const std::string_view domain = std::string_view(address).substr(at + 1);
  const auto part_fits = [](std::string_view part) {
    return !part.empty() && part.front() != '.' && part.back() != '.';
  };
  if (!part_fits(local) || !part_fits(domain) || domain.find('.') == std::string_view::npos) return std::nullopt;
  for (char c : address.substr(0, at) + address.substr(at + 1)) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == ',' || c == ';' || c == '<' || c == '>' || c == '@') {
      return std::nullopt;
    }
  }
  return address;
}

size_t count_mailbox_rows(const Value& value) {
  const Value* accounts = value.is_object() ? value.find("accounts") : nullptr;
  if (accounts == nullptr || !accounts->is_array()) return 0;
  size_t rows = 0;
  for (const Value& row : accounts->items()) {
    if (!row.is_object()) continue;
    const Value* id = row.find("accountId");
    const Value* email = row.find("email");
    if (id == nullptr || !id->is_string() || id->as_string().empty() || id->as_string().size() > kMostAccountIdBytes) {
      continue;
    }
    if (email == nullptr || !email->is_string() || !normalize_mailbox_address(email->as_string())) continue;
    ++rows;
  }
  return rows;
}

InboxAnswer classify_inbox_answer(int status, std::string_view body) {
  const InboxAnswer unreachable{"unreachable", std::nullopt};
  if (status == 0) return unreachable;
  if ((status >= 300 && status <= 399) || status == 401 || status == 403) return {"refused", std::nullopt};
  if (status < 200 || status > 299) return unreachable;
  Result<Value> top = json::read_strict(answer_json_text(body));
  if (!top.ok() || !top->is_object()) return unreachable;
  if (top->find("error") != nullptr) return {"failed", std::nullopt};
  const Value* result = top->find("result");
  if (result == nullptr) return unreachable;
  if (const Value* is_error = result->is_object() ? result->find("isError") : nullptr;
      is_error != nullptr && is_error->is_bool() && is_error->as_bool()) {
    return {"failed", std::nullopt};
  }
  if (const Value* structured = result->is_object() ? result->find("structuredContent") : nullptr) {
    return {"ok", count_mailbox_rows(*structured)};
  }
  // The text at "/content/0/text": the step "0" is the first element of an array or the member
  // "0" of an object.
  const Value* content = result->is_object() ? result->find("content") : nullptr;
  const Value* first = nullptr;
  if (content != nullptr && content->is_array() && !content->items().empty()) first = &content->items().front();
  if (content != nullptr && content->is_object()) first = content->find("0");
  const Value* text = first != nullptr && first->is_object() ? first->find("text") : nullptr;
  if (text == nullptr || !text->is_string()) return unreachable;
  Result<Value> tool = json::read_strict(text->as_string());
  if (!tool.ok()) return unreachable;
  return {"ok", count_mailbox_rows(*tool)};
}

Result<Value> inbox_set(const std::filesystem::path& data_dir, AccountStore& store, std::string_view origin,
                        std::string_view client_id, std::string_view secret) {
  const std::optional<std::string> normalized = normalize_inbox_origin(origin);
  if (!normalized) return Error{msg::kOriginInvalid, "invalid"};
  const std::string id(trim_unicode_white_space(client_id));
  const std::string key(trim_unicode_white_space(secret));
  if (!key_text_fits(id) || !key_text_fits(key)) return Error{msg::kKeyInvalid, "invalid"};
  MutexLock lock(inbox_mutex());
  // A link that cannot be read counts as none and is replaced; the item it may name stays in the
  // credential storage.
  Result<std::optional<InboxLink>> read = read_inbox_link(data_dir);
  const std::optional<InboxLink> old = read.ok() ? std::move(*read) : std::nullopt;
  // A fresh item every time: until the new link is in place the old origin keeps its own secret.
  LW_ASSIGN_OR_RETURN(std::string item, write_service_credential(store, std::nullopt, key));
  const InboxLink link{item, *normalized, id, std::max<int64_t>(store.clock().unix_now_secs(), 0)};
  if (Status written = write_private_file((data_dir / kInboxFile).string(), link_text(link)); !written.ok()) {
    (void)delete_named_credential(store, item);
    return written.error();
  }
  if (old && old->item != item) (void)delete_named_credential(store, old->item);
  return status_value(link);
}

Result<Value> inbox_status(const std::filesystem::path& data_dir) {
  LW_ASSIGN_OR_RETURN(std::optional<InboxLink> link, read_inbox_link(data_dir));
  return status_value(link);
}

Result<Value> inbox_remove(const std::filesystem::path& data_dir, AccountStore& store) {
  MutexLock lock(inbox_mutex());
  // A link that cannot be read is removed without deleting any item.
  Result<std::optional<InboxLink>> read = read_inbox_link(data_dir);
  const std::optional<InboxLink> link = read.ok() ? std::move(*read) : std::nullopt;
  if (link && !is_credential_item_name(link->item)) return Error{kInvalidSecret};
  if (link) LW_RETURN_IF_ERROR(delete_named_credential(store, link->item));
  const platform::OsStatus removed = platform::remove_file((data_dir / kInboxFile).string());
  if (removed.ok()) return sorted_object({{"removed", Value::boolean(true)}});
  if (removed.error().not_found()) return sorted_object({{"removed", Value::boolean(false)}});
  return Error{msg::kKeyUnreadable};
}

Task<Result<Value>> call_inbox_tool(std::filesystem::path data_dir, std::shared_ptr<AccountStore> store,
                                    const TaskContext& context) {
  Result<Value> status = run_blocking(context, [&] { return inbox_status(data_dir); });
  if (!status.ok() || !status->find("saved")->as_bool()) co_return status;
  Result<PreparedCall> call = run_blocking(context, [&] { return prepare_inbox_call(data_dir, *store); });
  if (!call.ok()) co_return call.error();
  HttpClientOptions options;
  options.connect_timeout = kCallLimit;
  options.read_timeout = kCallLimit;
  auto client = HttpClient::create(options);
  if (!client.ok()) co_return Error{msg::kKeyUnreadable};
  ClientRequest request;
  request.method = "POST";
  request.url = call->endpoint;
  request.headers.add("CF-Access-Client-Id", call->client_id);
  request.headers.add("CF-Access-Client-Secret", call->secret);
  request.headers.add("Accept", "application/json, text/event-stream");
  request.headers.add("Content-Type", "application/json");
  request.body = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"list_accounts"}})";
  request.deadline = std::chrono::steady_clock::now() + kCallLimit;
  // The status decides a refusal on its own; only a success's body is read.
  auto opened = co_await (*client)->open(std::move(request));
  InboxAnswer outcome = classify_inbox_answer(0, {});
  if (opened.ok()) {
    const int status = (*opened)->status();
    if (status < 200 || status > 299) {
      outcome = classify_inbox_answer(status, {});
    } else if (std::optional<std::string> body = co_await read_body_within(**opened, kAnswerLimit)) {
      outcome = classify_inbox_answer(status, *body);
    }
  }
  opened = {};
  Value::Members members = std::move(status->members());
  members.push_back({"answer", Value::string(outcome.word)});
  members.push_back({"mailboxes", outcome.mailboxes ? Value::unsigned_integer(*outcome.mailboxes) : Value::null()});
  co_return sorted_object(std::move(members));
}

}  // namespace lanternwick
