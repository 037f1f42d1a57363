#include "core/programs/remote_repository.h"

#include <algorithm>
#include <vector>

#include "base/json/json_members.h"
#include "base/text.h"
#include "core/programs/remote_command.h"

namespace lanternwick {
namespace {

const json::Value::Items& items_at(const json::Value& object, std::string_view key) {
  static const json::Value::Items kNone;
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_array() ? v->items() : kNone;
}

bool text_is(const json::Value& object, std::string_view key, std::string_view text) {
  const std::string* v = json::text_of(object, key);
  return v != nullptr && *v == text;
}

bool matches(const json::Value& project, std::string_view remote) {
  const json::Value::Items& roots = items_at(project, "roots");
  return std::any_of(roots.begin(), roots.end(), [&](const json::Value& root) { return text_is(root, "remote", remote); });
}

// Whether member `key` is exactly the boolean `flag`.
bool flag_is(const json::Value& object, std::string_view key, bool flag) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_bool() && v->as_bool() == flag;
}

}  // namespace

std::optional<std::string> remote_repository_folder(const json::Value& project_list, std::string_view remote) {
  for (const json::Value& project : items_at(project_list, "projects")) {
    for (const json::Value& root : items_at(project, "roots")) {
      if (!text_is(root, "remote", remote)) continue;
      const std::string* folder = json::text_of(root, "folder");
      if (folder == nullptr) return std::nullopt;
      return *folder;
    }
  }
  return std::nullopt;
}

bool remote_machine_summary(const json::Value& project_list, const json::Value& account_list, std::string_view remote,
                            std::string_view provider) {
  std::vector<std::string> group;
  for (const json::Value& project : items_at(project_list, "projects")) {
    if (!matches(project, remote)) continue;
    for (const json::Value& account : items_at(project, "accounts")) {
      const std::string* id = json::text_of(account, "id");
      if (id != nullptr && text_is(account, "provider", provider) && !flag_is(account, "enabled", false)) {
        group.push_back(*id);
      }
    }
    for (const json::Value& id : items_at(project, "shared_accounts")) {
      if (id.is_string()) group.push_back(id.as_string());
    }
  }
  const json::Value::Items* accounts = nullptr;
  if (account_list.is_array()) {
    accounts = &account_list.items();
  } else if (const json::Value* inner = account_list.is_object() ? account_list.find("accounts") : nullptr;
             inner != nullptr && inner->is_array()) {
    accounts = &inner->items();
  }
  if (accounts == nullptr || accounts->empty()) return true;
  bool seen = false;
  for (const json::Value& account : *accounts) {
    const std::string* id = json::text_of(account, "id");
    if (id == nullptr || !text_is(account, "provider", provider)) continue;
    if (std::find(group.begin(), group.end(), *id) == group.end()) continue;
    seen = true;
    if (!flag_is(account, "enabled", true) || flag_is(account, "elsewhere", true)) continue;
    const json::Value* usage = account.find("usage");
    const json::Value* used = usage != nullptr && usage->is_object() ? usage->find("used_percent") : nullptr;
    double percent = 0;
    if (used == nullptr || !used->get_double(percent)) return true;
    if (percent < 100) return true;
  }
  return !seen;
}

std::string ip_gate_probe_script(std::string_view folder) {
  return "cd " + quote_remote_word(folder) +
         " || exit 1; h=$(git rev-parse --git-path hooks) || exit 1; f=\"$h/pre-push\"; "
         "if [ ! -f \"$f\" ]; then echo gate=missing; elif ! grep -qF " +
         quote_remote_word(kIpGateMark) +
         " \"$f\"; then echo gate=unmarked; elif [ ! -x \"$f\" ]; then echo gate=not_executable; "
         "else echo gate=ok; fi";
}

std::optional<std::string> read_gate_answer(std::string_view answer) {
  for (const std::string_view raw : text_lines(answer)) {
    const std::string_view line = trim_ascii_space(raw);
    if (line.size() >= 5 && line.starts_with("gate=")) return std::string(line.substr(5));
  }
  return std::nullopt;
}

std::string ip_gate_refusal_detail(const std::optional<std::string>& word) {
  std::string phrase = "did not say which pre-push hook it runs";
  if (word == "missing") phrase = "has no pre-push hook";
  if (word == "unmarked") phrase = std::string("has a pre-push hook without the ") + kIpGateMark + " mark";
  if (word == "not_executable") phrase = "has the IP gate's pre-push hook, but git cannot run it";
  return "The checkout there " + phrase +
         ", so a push from this public repository's run would not pass the IP gate, so the run does not start "
         "there. Install the gate there with ip_gate.py install-hooks.";
}

bool is_listed_public_repository(std::string_view repository, std::string_view host, std::string_view owner,
                                 const PublicRepositoryLister& list) {
  const std::string text = ascii_lower(trim_ascii_space(repository));
  const size_t first = text.find('/');
  const size_t second = first == std::string::npos ? std::string::npos : text.find('/', first + 1);
  if (second == std::string::npos || text.find('/', second + 1) != std::string::npos) return false;
  if (text.substr(0, first) != host || text.substr(first + 1, second - first - 1) != owner) return false;
  const std::optional<std::set<std::string>> listed = list(std::string(owner));
  if (!listed || listed->empty()) return true;
  return listed->contains(text.substr(first + 1));
}

}  // namespace lanternwick
