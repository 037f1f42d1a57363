#include "proxy/request_admission.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/path_components.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/credentials/digest_names.h"
#include "proxy/proxy_answers.h"
#include "proxy/proxy_state.h"

namespace lanternwick {
namespace {

bool is_session_text(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

struct AllowedOperation {
  std::string_view provider;
  std::string_view operation;
  bool chat_completions;
};
constexpr AllowedOperation kAllowedOperations[] = {
    {"claude", "messages", false},
    {"claude", "messages/count_tokens", false},
    {"codex", "responses", false},
    {"codex", "chat/completions", true},
};

Refusal refuse(int status, std::string_view message) { return Refusal{status, std::string(message), {}}; }

// The longest bound folder holding `folder`, compared component by component; of two equally
// long ones the later in the list.
const std::string* longest_bound_folder(const FolderBindings& bindings, std::string_view folder) {
  const std::string* best = nullptr;
  for (const auto& bound : bindings.folders) {
    if (path_lies_under(folder, bound) && (!best || bound.size() >= best->size())) best = &bound;
  }
  return best;
}

// The last "<cwd>" of a request body, found going forward from one '<' to the next: a backward
// search compares at every byte of what may be a mebibyte of conversation.
size_t last_cwd_open(std::string_view body) {
  size_t last = std::string_view::npos;
  for (size_t at = body.find("<cwd>"); at != std::string_view::npos; at = body.find("<cwd>", at + 1)) last = at;
  return last;
}

}  // namespace

HttpResponse refusal_answer(const Refusal& refusal) {
  HttpResponse answer = proxy_error_answer(refusal.status, refusal.message);
  for (const auto& field : refusal.headers.fields()) answer.headers.add(field.name, field.value);
  return answer;
}

std::optional<std::string> header_text(const HttpHeaders& headers, std::string_view name) {
  auto value = headers.first(name);
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

bool check_local_origin(const HttpRequest& request, const std::string& address) {
  // One pass over the fields: no Origin, and exactly one Host.
  std::optional<std::string_view> host;
  for (const HttpFieldView field : request.headers.fields()) {
    if (http_name_equals(field.name, "origin")) return false;
    if (http_name_equals(field.name, "host")) {
      if (host) return false;
      host = field.value;
    }
  }
  if (!host || request.host_white_space) return false;
  return *host == address && is_visible_ascii(*host);
}

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Eight bytes at a time, every byte read whatever the ones before held: the empty asm hides the
  // difference so far from the optimizer, which could otherwise stop at the first one.
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    asm volatile("" : "+r"(diff));
  }
  for (; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

namespace {

// A group's name made from the token, kept for the last groups this thread asked for: a hash
// for every request would cost more than the rest of admission. The name is made again when the
// group's salt in `salts` is no longer the one it was made with.
const std::string& kept_pool_digest_name(std::string_view token, const std::string& pool, const PoolSalts& salts) {
  struct Kept {
    std::string token, pool;
    std::optional<std::string> salt;
    std::string name;
  };
  constexpr size_t kKept = 16;
  thread_local std::vector<Kept> kept;
  auto it = salts.find(pool);
  const std::string* current = it == salts.end() ? nullptr : &it->second;
  for (const Kept& k : kept) {
    const bool same_salt = current ? k.salt == *current : !k.salt;
    if (k.pool == pool && same_salt && k.token == token) return k.name;
  }
  std::optional<std::string> salt;
  if (current) salt = *current;
  if (kept.size() == kKept) kept.erase(kept.begin());
  std::string name = pool_digest_name(token, pool, salt);
  kept.push_back(Kept{std::string(token), pool, std::move(salt), std::move(name)});
  return kept.back().name;
}

}  // namespace

bool is_route_group(std::string_view group) {
  if (group.empty() || group.size() > 32) return false;
  return std::all_of(group.begin(), group.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::variant<AdmittedRequest, Refusal> admit_request(const AdmissionInputs& in) {
  AdmittedRequest r;
  r.provider = in.provider;
  r.route_pool = in.pool;
  // The route's group, also the text the group tables are looked up with; a launch capability
  // may name another below.
  r.group = in.pool;
  r.operation = in.operation;
  r.account_id = in.account_id;
  const HttpHeaders& headers = *in.headers;
  if (auto authorization = headers.first("authorization");
      authorization && is_visible_ascii(*authorization) && authorization->starts_with("Bearer ")) {
    r.bearer = authorization->substr(7);
  }
  if (auto key = headers.first("x-api-key")) r.api_key = *key;
  if (auto capability = headers.first("x-lanternwick-capability")) r.capability = *capability;

  // An empty presented credential never matches: an empty text is no secret.
  auto presented = [](std::string_view given, std::string_view secret) {
    return !given.empty() && secrets_equal(given, secret);
  };
  // Both places are compared every time, so the time taken tells nothing of which one matched.
  auto either_presented = [&](std::string_view first, std::string_view second, std::string_view secret) {
    const bool in_first = presented(first, secret);
    const bool in_second = presented(second, secret);
    return in_first || in_second;
  };
  if (!r.account_id) {
    const ProxyCells& cells = *in.cells;
    bool pool_credential = false;
    if (in.now < cells.legacy_until->load() && (!r.bearer.empty() || !r.capability.empty())) {
      std::shared_ptr<const PoolSalts> held_salts;
      const PoolSalts& salts = kept_or_loaded(in.pool_salts, *cells.pool_salts, held_salts);
      const std::string& group_name = kept_pool_digest_name(in.token, r.group, salts);
      pool_credential = either_presented(r.bearer, r.capability, group_name);
    }
    std::shared_ptr<const PoolCapabilities> held_further;
    const PoolCapabilities& further = kept_or_loaded(in.pool_capabilities, *cells.pool_capabilities, held_further);
    if (auto it = further.find(r.group); it != further.end()) {
      for (const auto& text : it->second) {
        if (either_presented(r.bearer, r.capability, text)) pool_credential = true;
      }
    }
    if (presented(r.bearer, in.token)) pool_credential = true;
    const bool agents_match = either_presented(r.bearer, r.api_key, in.agents_name);
    bool launch_match = false;
    std::shared_ptr<const LaunchCapabilities> held_launches;
    const LaunchCapabilities& launches =
        kept_or_loaded(in.launch_capabilities, *cells.launch_capabilities, held_launches);
    if (auto it = launches.find(r.group); it != launches.end()) {
      for (const auto& pair : it->second) {
        if (presented(r.capability, pair.capability)) {
          launch_match = true;
          r.launch_group = pair.launch_group;
        }
      }
    }
    r.pool_credential = pool_credential;
    r.agents_only = agents_match && !pool_credential;
    if (!pool_credential && !agents_match && launch_match) {
      r.pool_credential = true;
      r.group = *r.launch_group;
    }
  } else {
    r.pool_credential = presented(r.bearer, account_digest_name(in.token, *r.account_id));
    r.agents_only = false;
  }
  if (!r.pool_credential && !r.agents_only) {
    return refuse(401, r.capability.empty() ? proxy_message::kCapabilityRequired : proxy_message::kFolderNotInGroup);
  }

  if (in.query) {
    if (in.provider != "claude" || *in.query != "beta=true") return refuse(400, proxy_message::kInvalidRoute);
    r.beta_query = true;
  }
  if (!is_route_group(r.group)) return refuse(400, proxy_message::kInvalidRoute);
  const AllowedOperation* allowed = nullptr;
  for (const auto& row : kAllowedOperations) {
    if (in.provider == row.provider && in.operation == row.operation) allowed = &row;
  }
  if (!allowed) return refuse(404, proxy_message::kUnsupportedOperation);
  r.chat_completions = allowed->chat_completions;
  return r;
}

std::optional<std::string> session_id_from_headers(const HttpHeaders& headers) {
  // A first header that is present but not a valid id leaves the request without one.
  std::optional<std::string_view> chosen;
  for (std::string_view name : {std::string_view("x-claude-code-session-id"), std::string_view("session_id")}) {
    auto value = headers.first(name);
    if (!value) continue;
    auto trimmed = trim_unicode_white_space(*value);
    if (trimmed.empty()) continue;
    chosen = trimmed;
    break;
  }
  if (!chosen || !is_session_text(*chosen)) return std::nullopt;
  return std::string(*chosen);
}

std::optional<std::string> working_folder_from_text(std::string_view body) {
  std::optional<std::string_view> candidate;
  if (auto open = last_cwd_open(body); open != std::string_view::npos && body.size() - open - 5 >= 6) {
    auto close = body.find("</cwd>", open + 5);
    if (close != std::string_view::npos) candidate = body.substr(open + 5, close - open - 5);
  }
  if (!candidate) {
    std::string_view searched = body.substr(0, size_t{1} << 20);
    if (searched.size() < 19) return std::nullopt;
    size_t upper = searched.find("Working directory: ");
    size_t lower = searched.find("working directory: ");
    size_t at = std::min(upper, lower);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = searched.substr(at + 19);
    size_t end = rest.find_first_of(std::string_view("\n\r\"<\\", 5));
    candidate = end == std::string_view::npos ? rest.substr(0, 4096) : rest.substr(0, end);
  }
  if (!is_valid_utf8(*candidate)) return std::nullopt;
  std::string folder;
  for (size_t i = 0; i < candidate->size(); ++i) {
    if ((*candidate)[i] == '\\' && i + 1 < candidate->size() && (*candidate)[i + 1] == '/') {
      folder.push_back('/');
      ++i;
    } else {
      folder.push_back((*candidate)[i]);
    }
  }
  if (folder.empty() || folder.size() > 4096) return std::nullopt;
  if (folder[0] != '/') {
    // A drive letter: the second character, not byte, is the colon.
    const std::string head = utf8_first_characters(folder, 2);
    if (head.size() < 2 || head.back() != ':') return std::nullopt;
  }
  return folder;
}

std::optional<std::string> request_folder(const FolderBindings& bindings, std::string_view capability,
                                          std::string_view bearer, const std::optional<std::string>& working) {
  if (auto it = bindings.folder_of.find(capability); it != bindings.folder_of.end()) return it->second;
  if (auto it = bindings.folder_of.find(bearer); it != bindings.folder_of.end()) return it->second;
  if (!working) return std::nullopt;
  if (const std::string* bound = longest_bound_folder(bindings, *working)) return *bound;
  return std::nullopt;
}

bool folder_lacks_group(const FolderBindings& bindings, const std::optional<std::string>& working,
                        const std::string& group) {
  if (!working) return false;
  const std::string* bound = longest_bound_folder(bindings, *working);
  if (!bound) return false;
  auto groups = bindings.groups_of.find(*bound);
  return groups != bindings.groups_of.end() && groups->second.count(group) == 0;
}

std::optional<std::string> pool_for_folder(const std::vector<FolderGroup>& routes, std::string_view working_folder) {
  const FolderGroup* best = nullptr;
  for (const auto& route : routes) {
    if (path_lies_under(working_folder, route.folder) && (!best || route.folder.size() >= best->folder.size())) {
      best = &route;
    }
  }
  if (!best) return std::nullopt;
  return best->group;
}

}  // namespace lanternwick
