#include "core/logins/sign_in_folders.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/files.h"
#include "platform/process_facts.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

bool exists_here(const fs::path& path) { return platform::link_status(path.string()).ok(); }

bool is_pool_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Runs of text between white space and control characters.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    // One character: a valid UTF-8 sequence, or one byte that is not.
    size_t length = 1;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xC0) length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + length > text.size()) length = 1;
    char32_t c = lead;
    if (length > 1) {
      auto decoded = decode_utf8(text.substr(i, length));
      if (decoded && decoded->size() == 1) {
        c = (*decoded)[0];
      } else {
        length = 1;
      }
    }
    const bool separator = (length > 1 || lead < 0x80) && (is_unicode_white_space(c) || is_control_char(c));
    if (separator) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool passes_address_tests(std::string_view candidate, const SignInSite& site) {
  constexpr std::string_view kScheme = "https://";
  if (candidate.substr(0, kScheme.size()) != kScheme) return false;
  const std::string_view rest = candidate.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  bool known = false;
  for (const std::string& allowed : site.sign_in_hosts) known = known || host == allowed;
  if (!known) return false;
  if (rest.find("/oauth/authorize?") == std::string_view::npos) return false;
  if (candidate.find("redirect_uri=") != std::string_view::npos) {
    bool to_console = false;
    for (const std::string& console : site.console_hosts) {
      const std::string redirect = "redirect_uri=https%3A%2F%2F" + console + "%2Foauth%2Fcode%2Fcallback";
      to_console = to_console || candidate.find(redirect) != std::string_view::npos;
    }
    if (!to_console) return false;
  }
  if (!is_valid_utf8(candidate)) return false;
  auto decoded = decode_utf8(candidate);
  for (char32_t c : *decoded) {
    if (is_unicode_white_space(c) || is_control_char(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view sign_in_state_name(SignInState state) {
  switch (state) {
    case SignInState::complete:
      return "complete";
    case SignInState::ended:
      return "ended";
    default:
      return "pending";
  }
}

std::optional<std::string> check_login_label_and_pool(std::string_view label, std::string_view pool) {
  bool label_ok = label.size() <= 80 && is_valid_utf8(label);
  if (label_ok) {
    const std::optional<std::u32string> decoded = decode_utf8(label);
    for (char32_t c : *decoded) label_ok = label_ok && !is_control_char(c);
  }
  if (!label_ok) return std::string(login_message::kLabel);
  bool pool_ok = !pool.empty() && pool.size() <= 32;
  for (char c : pool) pool_ok = pool_ok && is_pool_char(c);
  if (!pool_ok) return std::string(login_message::kPool);
  return std::nullopt;
}

std::optional<LoginRecord> read_login_record(const fs::path& folder) {
  Result<std::string> text = read_private_file((folder / ".login.json").string(), kSignInFileLimit);
  if (!text.ok()) return std::nullopt;
  auto tree = json::read_strict(*text);
  if (!tree.ok() || !tree->is_object()) return std::nullopt;
  const json::Value* provider = tree->find("provider");
  const json::Value* label = tree->find("label");
  const json::Value* pool = tree->find("pool");
  if (provider == nullptr || !provider->is_string() || label == nullptr || !label->is_string() || pool == nullptr ||
      !pool->is_string()) {
    return std::nullopt;
  }
  LoginRecord record;
  if (provider->as_string() == "claude") {
    record.provider = Provider::claude;
  } else if (provider->as_string() == "codex") {
    record.provider = Provider::codex;
  } else {
    return std::nullopt;
  }
  if (check_login_label_and_pool(label->as_string(), pool->as_string())) return std::nullopt;
  record.label = label->as_string();
  record.pool = pool->as_string();
  if (const json::Value* started = tree->find("started_at"); started != nullptr && started->is_integer()) {
    int64_t at = 0;
    if (started->get_i64(at)) record.started_at = at;
  }
  if (const json::Value* expected = tree->find("expected"); expected != nullptr && !expected->is_null()) {
    // A record whose expectation does not read would let any account finish: it is refused whole.
    Result<std::optional<ExternalIdentity>> identity = read_external_identity(*expected);
    if (!identity.ok() || !identity.value()) return std::nullopt;
    record.expected = std::move(identity).value();
  }
  return record;
}

std::string login_record_text(const LoginRecord& record) {
  json::Value::Members members{{"label", json::Value::string(record.label)},
                               {"pool", json::Value::string(record.pool)},
                               {"provider", json::Value::string(std::string(provider_name(record.provider)))},
                               {"started_at", json::Value::signed_integer(record.started_at)}};
  if (record.expected) {
    const auto text = [](const std::optional<std::string>& t) { return t ? json::Value::string(*t) : json::Value::null(); };
    members.push_back({"expected", json::Value::object({{"account_id", text(record.expected->account_id)},
                                                        {"organization_id", text(record.expected->organization_id)},
                                                        {"email", text(record.expected->email)}})});
  }
  return json::write_value(json::Value::object(std::move(members)));
}

bool login_completed_marker(const fs::path& folder) {
  Result<std::string> text = check_sign_in_file(folder / ".completed");
  return text.ok() && *text == "complete";
}

bool live_launch_of_folder(const fs::path& folder, const Clock& clock) {
  if (launch_pending_marker(folder, clock)) return true;
  Result<std::optional<int32_t>> pid = read_session_pid(folder, clock);
  return pid.ok() && pid.value().has_value();
}

SignInState sign_in_folder_state(const fs::path& folder, bool headless_running, const Clock& clock) {
  if (login_completed_marker(folder)) return SignInState::complete;
  if (exists_here(folder / ".headless")) return headless_running ? SignInState::pending : SignInState::ended;
  if (exists_here(folder / ".session-pid")) {
    return live_launch_of_folder(folder, clock) ? SignInState::pending : SignInState::ended;
  }
  return SignInState::pending;
}

std::optional<std::string> find_sign_in_address(std::string_view log, const SignInSite& site) {
  std::vector<std::string_view> candidates;
  constexpr std::string_view kHyperlink = "\x1b]8;;";
  for (size_t at = log.find(kHyperlink); at != std::string_view::npos; at = log.find(kHyperlink, at + 1)) {
    const size_t start = at + kHyperlink.size();
    const size_t end = log.find_first_of("\x07\x1b", start);
    candidates.push_back(log.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  for (std::string_view word : words_of(log)) {
    if (word.size() >= 8 && word.substr(0, 8) == "https://") candidates.push_back(word);
  }
  for (std::string_view candidate : candidates) {
    if (passes_address_tests(candidate, site)) return std::string(candidate);
  }
  return std::nullopt;
}

Result<std::string> check_sign_in_code(std::string_view code) {
  const std::string_view trimmed = trim_unicode_white_space(code);
  bool ok = !trimmed.empty() && trimmed.size() <= 512;
  for (char c : trimmed) ok = ok && c >= 33 && c <= 126;
  if (!ok) return Error{login_message::kNotACode};
  return std::string(trimmed);
}

std::string browser_script(const fs::path& folder) {
  return "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + shell_quote((folder / ".browser-urls").string()) + "\n";
}

}  // namespace lanternwick
