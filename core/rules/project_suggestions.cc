#include "core/rules/project_suggestions.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr std::array<std::string_view, 5> kReasonWords = {"worktree", "same_repository", "ecosystem", "worked",
                                                          "unassigned"};
constexpr std::array<std::string_view, 5> kStateWords = {"pending", "dismissed", "added", "gone", "shared"};
constexpr std::array<std::string_view, 6> kKeys = {"folder", "pool", "reason", "repository", "first_seen", "state"};
constexpr int64_t kGoneKept = 172800;
constexpr size_t kRepositoryCharacters = 300;

// The leaf lock of the file, with the number of its waiters for the test seam.
struct SuggestionsLock {
  Mutex mutex;
  std::atomic<size_t> waiters{0};
};
SuggestionsLock& leaf_lock() {
  static SuggestionsLock lock;
  return lock;
}
std::atomic<SuggestionsReadHook> read_hook{nullptr};

template <size_t N>
std::optional<size_t> word_index(const std::array<std::string_view, N>& words, std::string_view word) {
  for (size_t i = 0; i < N; ++i) {
    if (words[i] == word) return i;
  }
  return std::nullopt;
}

std::filesystem::path file_of(const std::filesystem::path& data_dir) { return data_dir / kProjectSuggestionsFile; }

Error unreadable() { return Error{suggestion_message::kUnreadable}; }

Result<Suggestion> record_from(const json::Value& value) {
  if (!value.is_object()) return unreadable();
  std::array<const json::Value*, 6> seen{};
  for (const auto& member : value.members()) {
    auto index = word_index(kKeys, member.key);
    if (!index || seen[*index] != nullptr) return unreadable();
    seen[*index] = &member.value;
  }
  for (const json::Value* v : seen) {
    if (v == nullptr) return unreadable();
  }
  for (size_t i : {0u, 1u, 2u, 3u, 5u}) {
    if (!seen[i]->is_string()) return unreadable();
  }
  Suggestion s;
  s.folder = seen[0]->as_string();
  s.pool = seen[1]->as_string();
  auto reason = word_index(kReasonWords, seen[2]->as_string());
  auto state = word_index(kStateWords, seen[5]->as_string());
  if (!reason || !state || !seen[4]->is_integer() || !seen[4]->get_i64(s.first_seen)) return unreadable();
  s.reason = static_cast<SuggestionReason>(*reason);
  s.repository = seen[3]->as_string();
  s.state = static_cast<SuggestionState>(*state);
  return s;
}

std::string list_text(const std::vector<Suggestion>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const Suggestion& s = list[i];
    if (i > 0) out += ',';
    out += "{\"folder\":";
    json::append_quoted(out, s.folder);
    out += ",\"pool\":";
    json::append_quoted(out, s.pool);
    out += ",\"reason\":";
    json::append_quoted(out, suggestion_reason_word(s.reason));
    out += ",\"repository\":";
    json::append_quoted(out, s.repository);
    out += ",\"first_seen\":" + std::to_string(s.first_seen) + ",\"state\":";
    json::append_quoted(out, suggestion_state_word(s.state));
    out += '}';
  }
  out += ']';
  return out;
}

// The oldest answered record, the earliest in the list on equal times, leaving out the records of
// `kept` folders; end when none.
std::vector<Suggestion>::iterator oldest_answered(std::vector<Suggestion>& list,
                                                  const std::vector<std::string>& kept = {}) {
  auto oldest = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->state == SuggestionState::pending) continue;
    if (std::find(kept.begin(), kept.end(), it->folder) != kept.end()) continue;
    if (oldest == list.end() || it->first_seen < oldest->first_seen) oldest = it;
  }
  return oldest;
}

}  // namespace

std::string_view suggestion_reason_word(SuggestionReason reason) { return kReasonWords[static_cast<size_t>(reason)]; }
std::string_view suggestion_state_word(SuggestionState state) { return kStateWords[static_cast<size_t>(state)]; }
std::optional<SuggestionReason> suggestion_reason_from_word(std::string_view word) {
  auto index = word_index(kReasonWords, word);
  if (!index) return std::nullopt;
  return static_cast<SuggestionReason>(*index);
}

Result<std::vector<Suggestion>> read_project_suggestions(const std::filesystem::path& data_dir) {
  const std::string path = file_of(data_dir).string();
  auto status = platform::link_status(path);
  if (!status.ok()) {
    if (status.error().not_found()) return std::vector<Suggestion>{};
    return unreadable();
  }
  auto bytes = read_private_file(path, kSuggestionBytesLimit);
  if (!bytes.ok()) return unreadable();
  auto parsed = json::read_strict(*bytes);
  if (!parsed.ok() || !parsed->is_array() || parsed->items().size() > kSuggestionRecordLimit) return unreadable();
  std::vector<Suggestion> list;
  list.reserve(parsed->items().size());
  for (const json::Value& item : parsed->items()) {
    LW_ASSIGN_OR_RETURN(Suggestion s, record_from(item));
    list.push_back(std::move(s));
  }
  return list;
}

Status write_project_suggestions(const std::filesystem::path& data_dir, const std::vector<Suggestion>& list) {
  if (list.size() > kSuggestionRecordLimit) return Error{suggestion_message::kFull};
  const std::string text = list_text(list);
  if (text.size() > kSuggestionBytesLimit) return Error{suggestion_message::kFull};
  return write_private_file(file_of(data_dir).string(), text);
}

Status edit_project_suggestions(const std::filesystem::path& data_dir,
                                const std::function<Result<bool>(std::vector<Suggestion>&)>& change) {
  SuggestionsLock& lock = leaf_lock();
  lock.waiters.fetch_add(1);
  MutexLock held(lock.mutex);
  lock.waiters.fetch_sub(1);
  LW_ASSIGN_OR_RETURN(std::vector<Suggestion> list, read_project_suggestions(data_dir));
  if (SuggestionsReadHook hook = read_hook.load()) hook();
  LW_ASSIGN_OR_RETURN(bool write, change(list));
  if (!write) return {};
  return write_project_suggestions(data_dir, list);
}

void trim_answered_suggestions(std::vector<Suggestion>& list, const std::vector<std::string>& kept) {
  while (list.size() > kSuggestionRecordLimit) {
    auto oldest = oldest_answered(list, kept);
    if (oldest == list.end()) return;
    list.erase(oldest);
  }
}

Suggestion* find_suggestion(std::vector<Suggestion>& list, std::string_view folder) {
  for (Suggestion& s : list) {
    if (s.folder == folder) return &s;
  }
  return nullptr;
}

SuggestionDecision decide_suggestion(std::vector<Suggestion>& list, const ClaimedFolder& claim, int64_t now,
                                     Suggestion* made) {
  auto existing = std::find_if(list.begin(), list.end(), [&](const Suggestion& s) { return s.folder == claim.folder; });
  if (existing != list.end()) {
    if (existing->state == SuggestionState::pending) return SuggestionDecision::waiting;
    if (existing->state != SuggestionState::gone) return SuggestionDecision::declined;
    list.erase(existing);
  }
  const auto pending = std::count_if(list.begin(), list.end(),
                                     [](const Suggestion& s) { return s.state == SuggestionState::pending; });
  if (static_cast<size_t>(pending) >= kPendingSuggestionLimit) return SuggestionDecision::full;
  if (list.size() - static_cast<size_t>(pending) >= kAnsweredSuggestionLimit) list.erase(oldest_answered(list));
  list.push_back(Suggestion{claim.folder, claim.pool, claim.reason,
                            utf8_first_characters(claim.repository, kRepositoryCharacters), now,
                            SuggestionState::pending});
  if (made != nullptr) *made = list.back();
  return SuggestionDecision::suggested;
}

Status save_project_suggestion_events(const std::filesystem::path& data_dir, const std::string& pool,
                                      const std::vector<std::string>& folders, int64_t now) {
  return edit_project_suggestions(data_dir, [&](std::vector<Suggestion>& list) -> Result<bool> {
    for (const std::string& folder : folders) {
      if (Suggestion* s = find_suggestion(list, folder)) {
        s->state = SuggestionState::dismissed;
        s->first_seen = now;
      } else {
        list.push_back(Suggestion{folder, pool, SuggestionReason::same_repository, "", now, SuggestionState::dismissed});
      }
    }
    trim_answered_suggestions(list, folders);
    return true;
  });
}

Status update_suggestions_on_save(const std::filesystem::path& data_dir, const std::string& pool,
                                  const std::vector<std::string>& folders, int64_t now) {
  return edit_project_suggestions(data_dir, [&](std::vector<Suggestion>& list) -> Result<bool> {
    std::erase_if(list, [&](const Suggestion& s) { return s.state == SuggestionState::gone && s.first_seen < now - kGoneKept; });
    for (const std::string& folder : folders) {
      if (Suggestion* s = find_suggestion(list, folder)) {
        if (s->state == SuggestionState::dismissed) continue;
        s->state = SuggestionState::gone;
        s->pool = pool;
        s->first_seen = now;
      } else {
        list.push_back(Suggestion{folder, pool, SuggestionReason::same_repository, "", now, SuggestionState::gone});
      }
    }
    trim_answered_suggestions(list, folders);
    return true;
  });
}

Status mark_suggestions_added(const std::filesystem::path& data_dir, const std::vector<std::string>& folders,
                              int64_t now) {
  return edit_project_suggestions(data_dir, [&](std::vector<Suggestion>& list) -> Result<bool> {
    for (const std::string& folder : folders) {
      Suggestion* s = find_suggestion(list, folder);
      if (s == nullptr) return Error{suggestion_message::kNoSuchSuggestion};
      s->state = SuggestionState::added;
      s->first_seen = now;
    }
    return !folders.empty();
  });
}

SuggestionsReadHook set_suggestions_read_hook_for_testing(SuggestionsReadHook hook) { return read_hook.exchange(hook); }

size_t suggestions_lock_waiters_for_testing() { return leaf_lock().waiters.load(); }

}  // namespace lanternwick
