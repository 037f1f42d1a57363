// libFuzzer target: the proxy's forwarding, from an agent's request to the provider's answers and
// back. One proxy runs on loopback for the whole run, over a store of two Claude sign-ins (the
// first selected), a Claude API key and a Codex sign-in in the default group; every provider is a
// loopback stand-in that answers the proxy's requests with the input's answers, in order, and then
// closes, and one that is not scripted closes at once.
// The input is the agent's request: its path (the route, "?query" after it), header lines, an
// empty line and the body; after a zero byte the provider's answers, split at each zero byte. In
// the request the words TOKEN, AGENTS, GROUP, AUTO and ID1 to ID4 stand for the proxy's token, the
// agents' name, the default group's and the automatic route's names and the accounts' ids, so the
// fuzzer can present them.
// Checks: a request goes to the provider again only after a 429 (a failover, or a key's announced
// wait), never after a connection failure, a redirect or another answer; a request sent on an
// account carries that account's credential and none of the proxy's; no answer to the agent holds
// an account's credential that the input does not.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/async_runtime.h"
#include "async/http/http_client.h"
#include "base/clock.h"
#include "base/identifiers.h"
#include "bench/fuzz/fuzz_loopback.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/accounts/account_selection.h"
#include "core/accounts/store_accounts.h"
#include "core/credentials/credential_storage.h"
#include "core/credentials/digest_names.h"
#include "core/store/account_store.h"
#include "proxy/proxy_server.h"

using namespace lanternwick;

namespace {

const std::string kToken(64, 'a');

// What the provider answers this input's requests with, and what it was sent.
struct Upstream {
  std::mutex mutex;
  std::vector<std::string> answers;
  size_t next = 0;
  std::vector<std::string> received;  // each request's head and body, in order
};

Upstream& upstream() {
  static Upstream* made = new Upstream;
  return *made;
}

size_t content_length(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Reads the whole request, answers it with the next answer and closes; the proxy's connection may
// wait in its pool until the next request finds it closed.
void serve(int fd) {
  std::string buffered;
  std::string request = fuzz::read_head(fd, buffered);
  const size_t length = content_length(request);
  char chunk[4096];
  while (buffered.size() < length) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffered.append(chunk, static_cast<size_t>(n));
  }
  request += buffered;
  std::optional<std::string> answer;
  {
    std::lock_guard lock(upstream().mutex);
    upstream().received.push_back(std::move(request));
    if (upstream().next < upstream().answers.size()) answer = upstream().answers[upstream().next++];
  }
  if (answer) fuzz::send_all(fd, *answer);
  shutdown(fd, SHUT_WR);
  close(fd);
}

fuzz::LoopbackServer& stand_in() {
  static fuzz::LoopbackServer* made = new fuzz::LoopbackServer(serve);
  return *made;
}

struct Accounts {
  std::vector<std::string> ids;
  std::vector<std::string> secrets;  // made for this run: no input holds them
};

// The proxy, its store and the runtime it runs on, stopped before the scratch folder goes.
class Proxy {
 public:
  Proxy() : clock_(1'767'000'000) {
    runtime_ = std::move(AsyncRuntime::start({.worker_threads = 2})).value();
    client_ = std::move(HttpClient::create()).value();
    const auto folder = fuzz::fresh_folder("proxy-data");
    auto store = open_account_store(folder, std::make_shared<MemoryCredentialStorage>(), clock_);
    if (!store.ok()) fuzz::fail("no account store", store.message());
    store_ = *store;
    add("sub-1", Provider::claude, AccountKind::oauth);
    add("sub-2", Provider::claude, AccountKind::oauth);
    add("key-1", Provider::claude, AccountKind::api_key);
    add("codex-1", Provider::codex, AccountKind::oauth);
    ProxyConfig config;
    config.claude_base = config.openai_base = config.chatgpt_base = "http://127.0.0.1:" + std::to_string(stand_in().port());
    config.token = kToken;
    config.store = store_;
    config.retry_wait = [](std::chrono::seconds) -> Task<void> { co_return; };
    auto started = runtime_->block_on(start_proxy_server(std::move(config)));
    if (!started.ok()) fuzz::fail("the proxy does not start", started.message());
    handle_.emplace(std::move(*started));
  }
  // The clients' kept connections go before the loops they were made on.
  ~Proxy() {
    runtime_->block_on(stop_proxy_server(*handle_, std::chrono::seconds(2)));
    handle_.reset();
    client_.reset();
    runtime_.reset();
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Each input starts from the same choice: the first sign-in selected, no account limited.
  void reset() {
    store_->side().limited_accounts.change([](auto& limited) { limited.clear(); });
    store_->side().limit_evidence.change([](auto& evidence) { evidence.clear(); });
    for (size_t at : {size_t{0}, size_t{3}}) {
      const Provider tool = at == 0 ? Provider::claude : Provider::codex;
      (void)select_pool_account(*store_, tool, "default", accounts_.ids[at], std::nullopt, std::nullopt, true);
    }
  }

  const Accounts& accounts() const { return accounts_; }
  const ProxyHandle& handle() const { return *handle_; }
  AsyncRuntime& runtime() { return *runtime_; }
  HttpClient& client() { return *client_; }

 private:
  void add(const std::string& label, Provider tool, AccountKind kind) {
    SaveAccountRequest request;
    request.label = label;
    request.provider = tool;
    request.kind = kind;
    request.placement = false;
    request.credential.access_token = "secret-" + new_uuid_v4().value();
    if (kind == AccountKind::oauth) request.credential.account_id = "provider-" + label;
    auto saved = save_account(*store_, request);
    if (!saved.ok()) fuzz::fail("an account cannot be saved", saved.message());
    accounts_.ids.push_back(saved->id);
    accounts_.secrets.push_back(request.credential.access_token);
  }

  ManualClock clock_;
  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<AccountStore> store_;
  std::optional<ProxyHandle> handle_;
  Accounts accounts_;
};

Proxy& proxy() {
  static Proxy made;
  return made;
}

std::string with_words(std::string text) {
  const Accounts& accounts = proxy().accounts();
  text = fuzz::replace_all(std::move(text), "TOKEN", kToken);
  text = fuzz::replace_all(std::move(text), "AGENTS", agents_digest_name(kToken));
  text = fuzz::replace_all(std::move(text), "GROUP", pool_digest_name(kToken, "default", std::nullopt));
  text = fuzz::replace_all(std::move(text), "AUTO", pool_digest_name(kToken, "_auto", std::nullopt));
  for (size_t i = 0; i < accounts.ids.size(); ++i) {
    text = fuzz::replace_all(std::move(text), "ID" + std::to_string(i + 1), accounts.ids[i]);
  }
  return text;
}

ClientRequest agent_request(std::string_view input) {
  ClientRequest request;
  request.method = "POST";
  request.url = "http://" + proxy().handle().address() + with_words(std::string(fuzz::take_line(input)));
  for (std::string_view line = fuzz::take_line(input); !line.empty(); line = fuzz::take_line(input)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.add(line.substr(0, colon), with_words(std::string(value)));
  }
  request.body = std::string(input);
  return request;
}

// The status of an answer's final head (past interim 1xx heads), or 0 when it has none.
int final_status(std::string_view answer) {
  for (;;) {
    if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
    const int status = std::atoi(std::string(answer.substr(9, 3)).c_str());
    if (status < 100 || status > 199 || status == 101) return status;
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    answer.remove_prefix(end + 4);
  }
}

// The fields of a request's head, names in lower case.
std::vector<std::pair<std::string, std::string>> head_fields(std::string_view request) {
  const std::string_view head = request.substr(0, request.find("\r\n\r\n"));
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t start = head.find("\r\n"); start != std::string_view::npos;) {
    const size_t end = head.find("\r\n", start + 2);
    const std::string_view line = head.substr(start + 2, end == std::string_view::npos ? end : end - start - 2);
    start = end;
    const size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    fields.emplace_back(std::move(name), std::string(value));
  }
  return fields;
}

void check_sent(const std::vector<std::string>& received, const std::vector<std::string>& answers) {
  const Accounts& accounts = proxy().accounts();
  for (size_t i = 0; i + 1 < received.size(); ++i) {
    if (i >= answers.size() || final_status(answers[i]) != 429) {
      fuzz::fail("a request sent again after an answer that is no 429", i < answers.size() ? answers[i] : "(closed)");
    }
  }
  const std::string agents = agents_digest_name(kToken);
  for (const std::string& request : received) {
    const auto fields = head_fields(request);
    // A request sent on an account, not the agent's own sign-in passed on.
    const bool on_account = std::any_of(fields.begin(), fields.end(), [&](const auto& field) {
      return std::any_of(accounts.secrets.begin(), accounts.secrets.end(), [&](const std::string& secret) {
        return (field.first == "authorization" && field.second == "Bearer " + secret) ||
               (field.first == "x-api-key" && field.second == secret);
      });
    });
    if (!on_account) continue;
    for (const auto& [name, value] : fields) {
      const bool credential = name == "authorization" || name == "x-api-key" || name.starts_with("x-lanternwick-");
      if (credential && (value.find(kToken) != std::string::npos || value.find(agents) != std::string::npos)) {
        fuzz::fail("a request sent on an account carries the proxy's secret", name);
      }
    }
  }
}

// An account's credential in the agent's answer that neither the agent nor the provider sent.
void check_answer(std::string_view seen, std::string_view input) {
  for (const std::string& secret : proxy().accounts().secrets) {
    if (seen.find(secret) != std::string_view::npos && input.find(secret) == std::string_view::npos) {
      fuzz::fail("an answer to the agent holds an account's credential", seen);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const size_t zero = input.find('\0');
  std::vector<std::string> answers;
  for (size_t start = zero; start != std::string_view::npos;) {
    const size_t next = input.find('\0', start + 1);
    answers.emplace_back(input.substr(start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1));
    start = next;
  }
  Proxy& running = proxy();
  running.reset();
  {
    std::lock_guard lock(upstream().mutex);
    upstream().answers = answers;
    upstream().next = 0;
    upstream().received.clear();
  }
  ClientRequest request = agent_request(input.substr(0, zero));
  auto answer = running.runtime().block_on(running.client().send(std::move(request)));
  stand_in().wait_until_idle();
  std::vector<std::string> received;
  {
    std::lock_guard lock(upstream().mutex);
    received = upstream().received;
  }
  check_sent(received, answers);
  if (answer.ok()) {
    std::string seen = answer->body;
    for (const HttpFieldView field : answer->headers.fields()) seen += std::string(field.name) + ": " + std::string(field.value) + "\n";
    check_answer(seen, input);
  }
  return 0;
}
