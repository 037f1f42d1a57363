#include "core/limits/resume_place.h"

#include <algorithm>

#include "base/path_components.h"

namespace lanternwick {
namespace {

// The first component of `path` below `folder`, when it lies below it.
std::optional<std::string> first_below(const std::filesystem::path& folder, const std::string& path) {
  const std::vector<std::string> base = path_components(folder.string());
  const std::vector<std::string> parts = path_components(path);
  if (parts.size() <= base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  return parts[base.size()];
}

std::string cut_run_suffix(const std::string& name) { return name.substr(0, name.find(".run-")); }

// The group of the deepest binding that holds the working folder (the later of equal depth).
std::optional<std::string> bound_group(const std::string& folder,
                                       const std::vector<std::pair<std::string, std::string>>& bindings) {
  std::optional<std::string> group;
  size_t depth = 0;
  for (const auto& binding : bindings) {
    if (!path_lies_under(folder, binding.first)) continue;
    const size_t d = path_components(binding.first).size();
    if (!group || d >= depth) {
      group = binding.second;
      depth = d;
    }
  }
  return group;
}

bool has_room(const AccountWindow& account, bool model_chosen) { return model_chosen ? account.usable : account.clear; }

// The session moves to another home of the group.
ResumeChoice for_group(const LimitedPlace& session, const ResumeContext& context, const std::string& group,
                       ResumeTarget target) {
  const bool model_chosen = target.model.has_value();
  NoRoom none{group, group_earliest_free_at(context.room, group)};
  if (!group_has_room(context.room, group, model_chosen)) return none;
  bool own_usable = !context.own_sign_in_off;
  if (own_usable) {
    own_usable = false;
    for (const auto& binding : context.bindings) {
      if (binding.second == group && path_lies_under(session.folder, binding.first)) own_usable = true;
    }
  }
  if (context.runtime_groups.contains(group)) {
    target.config = (context.data_folder / "runtimes" / ("claude-" + group)).string();
  } else if (own_usable && context.own_config) {
    target.config = context.own_config->string();
  } else {
    return none;
  }
  target.copy_from = session.config;
  target.pool = group;
  return target;
}

}  // namespace

SessionPlace find_session_place(const std::filesystem::path& data_folder, const std::string& config,
                                const std::string& folder,
                                const std::vector<std::pair<std::string, std::string>>& bindings) {
  if (std::optional<std::string> home = first_below(data_folder / "homes", config)) {
    return AccountHome{cut_run_suffix(*home)};
  }
  if (std::optional<std::string> runtime = first_below(data_folder / "runtimes", config)) {
    if (runtime->size() >= 7 && runtime->starts_with("claude-")) return GroupRuntime{cut_run_suffix(runtime->substr(7))};
  }
  if (std::optional<std::string> group = bound_group(folder, bindings)) return BoundFolder{*group};
  return OwnSignIn{};
}

std::optional<std::string> target_model(const LimitHit& limit) {
  if (!limit.model_limit) return std::nullopt;
  auto family = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    for (const char* word : {"fable", "opus", "sonnet", "haiku"}) {
      if (text->find(word) != std::string::npos) return std::string(word);
    }
    return std::nullopt;
  };
  std::optional<std::string> found = family(limit.model);
  if (!found) found = family(limit.limit_type);
  if (!found || *found == "fable") return std::string(kOpusModel);
  if (*found == "opus") return std::string(kSonnetModel);
  return std::nullopt;
}

bool group_has_room(const UsageWindowsState& room, const std::string& group, bool target_model_chosen) {
  auto listed = room.groups.find(group);
  if (listed == room.groups.end()) return false;
  return std::any_of(listed->second.begin(), listed->second.end(), [&](const std::string& account) {
    auto found = room.accounts.find(account);
    return found != room.accounts.end() && has_room(found->second, target_model_chosen);
  });
}

std::optional<int64_t> group_earliest_free_at(const UsageWindowsState& room, const std::string& group) {
  auto listed = room.groups.find(group);
  if (listed == room.groups.end()) return std::nullopt;
  std::optional<int64_t> earliest;
  for (const std::string& account : listed->second) {
    auto found = room.accounts.find(account);
    if (found == room.accounts.end() || !found->second.free_at) continue;
    earliest = std::min(earliest.value_or(*found->second.free_at), *found->second.free_at);
  }
  return earliest;
}

ResumeChoice choose_resume_target(const LimitedPlace& session, const ResumeContext& context) {
  ResumeTarget target;
  target.model = target_model(session.limit);
  target.hosted = session.host != "orca" && session.host != "iterm" && session.host != "terminal";
  const bool model_chosen = target.model.has_value();
  ResumeTarget in_place = target;
  in_place.config = session.config;

  auto for_bound = [&](const std::string& group) -> ResumeChoice {
    if (!group_has_room(context.room, group, model_chosen)) return NoRoom{group, group_earliest_free_at(context.room, group)};
    in_place.pool = group;
    return in_place;
  };

  const SessionPlace place = find_session_place(context.data_folder, session.config, session.folder, context.bindings);
  if (const auto* home = std::get_if<AccountHome>(&place)) {
    auto account = context.room.accounts.find(home->account);
    if (account == context.room.accounts.end()) {
      // An account the windows do not list: its folder's binding decides.
      if (std::optional<std::string> group = bound_group(session.folder, context.bindings)) {
        return for_group(session, context, *group, target);
      }
      return NoRoom{};
    }
    if (has_room(account->second, model_chosen)) return in_place;
    return for_group(session, context, account->second.pool, target);
  }
  if (const auto* runtime = std::get_if<GroupRuntime>(&place)) return for_bound(runtime->group);
  if (const auto* bound = std::get_if<BoundFolder>(&place)) return for_bound(bound->group);

  if (!context.room.current_claude_account) return OwnAccountUnknown{};
  if (context.room.accounts.empty()) return NoRoom{};
  auto own = context.room.accounts.find(*context.room.current_claude_account);
  if (own != context.room.accounts.end() && has_room(own->second, model_chosen)) return in_place;
  return NoRoom{std::nullopt, own != context.room.accounts.end() ? own->second.free_at : std::nullopt};
}

}  // namespace lanternwick
