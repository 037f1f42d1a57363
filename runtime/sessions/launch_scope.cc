#include "runtime/sessions/launch_scope.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <system_error>

#include "async/blocking.h"
#include "base/identifiers.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/rules/organizations.h"
#include "runtime/sessions/launch_end.h"

namespace lanternwick {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kLanes = {"other", "hotfix", "orvane", "research", "protected"};

bool is_name_byte(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

bool is_model_byte(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' ||
         c == '[' || c == ']' || c == '_';
}

bool valid_name(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), is_name_byte);
}

bool valid_model(std::string_view text) {
  return !text.empty() && text.size() <= 128 && text.front() != '-' &&
         std::all_of(text.begin(), text.end(), is_model_byte);
}

// The file name of the caller's program, kept to its plain bytes; none when nothing is left.
std::optional<std::string> clean_program(std::string_view text) {
  const std::vector<std::string_view> words = split_unicode_white_space(text);
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  if (const size_t slash = word.find_last_of("/\\"); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string kept;
  for (char c : word) {
    if (kept.size() == 64) break;
    if (is_name_byte(c)) kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::string> caller_group(const std::optional<std::string>& folder, const AccountStore& store) {
  if (!folder || folder->empty() || folder->front() != '/') return std::nullopt;
  std::error_code ec;
  const fs::path resolved = fs::canonical(*folder, ec);
  if (ec) return std::nullopt;
  auto snapshot = read_store(store);
  if (!snapshot.ok()) return std::nullopt;
  const Project* group = resolve_group_for_folder(**snapshot, resolved.string());
  if (group == nullptr) return std::nullopt;
  return group->pool;
}

// Sets the member, keeping an object whose keys ascend in order.
void put_sorted(json::Value& object, std::string_view key, json::Value value) {
  auto& members = object.members();
  for (auto& member : members) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  auto at = std::find_if(members.begin(), members.end(), [&](const auto& member) { return member.key > key; });
  members.insert(at, {std::string(key), std::move(value)});
}

}  // namespace

Result<LaunchedBy> check_launch_names(const op::LaunchedBy& given, const AccountStore& store) {
  if (given.by && !valid_name(*given.by)) return Error{launch_scope_message::kLauncherName};
  if (given.parent && !valid_short_id(*given.parent)) return Error{launch_scope_message::kParent};
  if (given.model && !valid_model(*given.model)) return Error{launch_scope_message::kStep};
  if (given.step) {
    const bool valid = valid_name(given.step->step_id) &&
                       (!given.step->return_model || valid_model(*given.step->return_model)) && given.model;
    if (!valid) return Error{launch_scope_message::kStep};
  }
  LaunchedBy checked;
  checked.by = given.by;
  checked.surface = std::string(word_of(given.surface));
  checked.parent = given.parent;
  checked.model = given.model;
  if (given.step) checked.step = LaunchStep{given.step->step_id, given.step->return_model};
  if (given.lane && std::find(kLanes.begin(), kLanes.end(), *given.lane) != kLanes.end()) checked.lane = given.lane;
  if (given.caller_launch_id && valid_short_id(*given.caller_launch_id)) checked.caller_launch_id = given.caller_launch_id;
  if (given.caller_program) checked.caller_program = clean_program(*given.caller_program);
  checked.caller_project = caller_group(given.caller_folder, store);
  return checked;
}

LaunchScope* launch_scope_of(const TaskContext& context) { return context.get<LaunchScope>().get(); }

Task<Result<json::Value>> run_in_launch_scope(std::optional<LaunchedBy> launched_by, TaskContext context,
                                              ScopedOperation inner, const Clock& clock) {
  auto scope = std::make_shared<LaunchScope>();
  if (launched_by) {
    scope->launched_by = std::move(*launched_by);
  } else if (const LaunchScope* outer = launch_scope_of(context)) {
    scope->launched_by = outer->launched_by;
  }
  context.put(scope);
  Result<json::Value> answer = co_await inner(context);
  std::optional<std::pair<std::string, fs::path>> started = std::move(scope->started);
  scope->started.reset();
  if (!started) co_return answer;
  if (!answer.ok()) {
    // A clock before the epoch gives no ending time.
    const auto since_epoch = clock.wall_now().time_since_epoch();
    const std::optional<int64_t> at =
        since_epoch < since_epoch.zero()
            ? std::nullopt
            : std::optional<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    run_blocking(context, [&] { (void)mark_launch_not_started(started->second, started->first, at, clock); });
    co_return answer;
  }
  if (answer->is_object()) put_sorted(*answer, "launch_id", json::Value::string(started->first));
  co_return answer;
}

}  // namespace lanternwick
