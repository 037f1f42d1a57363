#include "core/tokens/day_spend.h"

#include <algorithm>
#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "core/statistics/statistics_file.h"
#include "core/statistics/tally.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
constexpr char kTokenStepAccount[] = "openrouter";

uint64_t add(uint64_t a, uint64_t b) { return a > kTop - b ? kTop : a + b; }

}  // namespace

TokenSpendState::TokenSpendState(DaySpendStart start) {
  MutexLock lock(mutex_);
  for (auto& [key, entry] : start.day_spend) day_spend_.emplace(key, std::move(entry));
  persisted_keys_ = std::move(start.persisted_keys);
  read_failed_day_ = std::move(start.read_failed_day);
}

std::string TokenSpendState::day_for(int64_t now) { return day_text(now); }

uint64_t TokenSpendState::day_spend(std::string_view key, int64_t now) const {
  const std::string today = day_for(now);
  MutexLock lock(mutex_);
  auto found = day_spend_.find(key);
  if (found == day_spend_.end() || found->second.first != today) return 0;
  return found->second.second;
}

void TokenSpendState::note_ceiling_reached(std::string_view key, int64_t now, uint32_t ceiling_cents,
                                           uint64_t spend) {
  std::string today = day_for(now);
  MutexLock lock(mutex_);
  auto found = notice_day_.find(key);
  if (found != notice_day_.end() && found->second == today) return;
  notice_day_.insert_or_assign(std::string(key), std::move(today));
  if (notices_.size() < kMaxCeilingNotices) notices_.push_back({std::string(key), spend, ceiling_cents});
}

std::vector<CeilingNotice> TokenSpendState::take_notices() {
  std::vector<CeilingNotice> taken;
  MutexLock lock(mutex_);
  taken.swap(notices_);
  return taken;
}

bool TokenSpendState::add_answer_spend(const std::string& key, int64_t now, uint64_t cost,
                                       const std::optional<std::filesystem::path>& persist_folder) {
  std::string today = day_for(now);
  MutexLock lock(mutex_);
  auto [entry, created] = day_spend_.try_emplace(key, today, cost);
  if (!created) {
    if (entry->second.first != today) {
      entry->second = {std::move(today), cost};
    } else {
      entry->second.second = add(entry->second.second, cost);
    }
  }
  if (!persist_folder) return false;
  data_folder_ = *persist_folder;
  persisted_keys_.insert(key);
  generation_ = add(generation_, 1);
  return true;
}

std::string TokenSpendState::file_text_locked() const {
  std::string day;
  for (const auto& [key, entry] : day_spend_) {
    if (entry.first > day) day = entry.first;
  }
  json::Writer writer;
  writer.begin_object();
  writer.key("day").string(day);
  writer.key("pools").begin_object();
  for (const std::string& key : persisted_keys_) {  // std::set keeps byte order
    auto found = day_spend_.find(key);
    if (found == day_spend_.end() || found->second.first != day) continue;
    writer.key(key).unsigned_integer(found->second.second);
  }
  writer.end_object();
  writer.key("version").integer(1);
  writer.end_object();
  return std::move(writer).take();
}

std::string TokenSpendState::file_text() const {
  MutexLock lock(mutex_);
  return file_text_locked();
}

bool TokenSpendState::save_failed() const {
  MutexLock lock(mutex_);
  return save_failed_;
}

void TokenSpendState::save() {
  MutexLock save_lock(save_mutex_);
  std::string text;
  uint64_t generation = 0;
  std::optional<std::filesystem::path> folder;
  bool failed_before = false;
  {
    MutexLock lock(mutex_);
    text = file_text_locked();
    generation = generation_;
    folder = data_folder_;
    failed_before = save_failed_;
  }
  if (!folder) return;
  if (saved_generation_ >= generation && !failed_before) return;
  const bool written = write_private_file((*folder / kTokenSpendFileName).string(), text).ok();
  if (written) saved_generation_ = generation;
  MutexLock lock(mutex_);
  save_failed_ = !written;
}

JsonFileRead read_json_file_limited(const std::filesystem::path& folder, const std::string& name, uint64_t limit) {
  const std::string path = (folder / name).string();
  auto status = platform::file_status(path);
  if (!status.ok()) {
    if (status.error().not_found()) return FileMissing{};
    return FileUnreadable{};
  }
  auto bytes = read_private_file(path, limit);
  if (!bytes.ok()) return FileUnreadable{};
  auto value = json::read_strict(*bytes);
  if (!value.ok()) return FileUnreadable{};
  return std::move(*value);
}

std::shared_ptr<TokenSpendState> load_day_spend(const std::filesystem::path& data_folder, int64_t now) {
  const std::string today = day_text(now);
  DaySpendStart start;

  std::map<std::string, uint64_t> file_amounts;
  bool file_gave_today = false;
  const JsonFileRead spend_file = read_json_file_limited(data_folder, kTokenSpendFileName, kTokenSpendReadLimit);
  if (const auto* document = std::get_if<json::Value>(&spend_file); document != nullptr && document->is_object()) {
    const json::Value* day = document->find("day");
    if (day != nullptr && day->is_string() && day->as_string() == today) {
      file_gave_today = true;
      const json::Value* pools = document->find("pools");
      if (pools != nullptr && pools->is_object()) {
        for (const json::Member& member : pools->members()) {
          uint64_t amount = 0;
          if (!member.value.get_u64(amount)) continue;
          file_amounts.emplace(member.key, amount);  // the first of a repeated key wins
          start.persisted_keys.insert(member.key);
        }
      }
    }
  }

  std::map<std::string, uint64_t> statistics_amounts;
  const JsonFileRead statistics = read_json_file_limited(data_folder, kStatisticsFileName, kStatisticsReadLimit);
  if (const auto* document = std::get_if<json::Value>(&statistics); document != nullptr && document->is_object()) {
    const json::Value* tallies = document->find("tallies");
    if (tallies != nullptr && tallies->is_object()) {
      for (const json::Member& member : tallies->members()) {
        auto key = split_tab_fields(member.key);
        if (!key || key->day != today || !member.value.is_object()) continue;
        const json::Value* cost = member.value.find("cost_micros");
        uint64_t micros = 0;
        if (cost == nullptr || !cost->get_u64(micros)) continue;
        uint64_t& pool_amount = statistics_amounts[key->pool];
        pool_amount = add(pool_amount, micros);
        if (key->account == kTokenStepAccount) {
          uint64_t& step_amount = statistics_amounts[kTokenStepSpendKey];
          step_amount = add(step_amount, micros);
        }
      }
    }
  }

  for (const auto& [key, amount] : file_amounts) start.day_spend[key] = {today, amount};
  for (const auto& [key, amount] : statistics_amounts) {
    auto& entry = start.day_spend[key];
    entry = {today, std::max(entry.second, amount)};
  }
  const bool spend_unreadable = std::holds_alternative<FileUnreadable>(spend_file);
  const bool statistics_unreadable = std::holds_alternative<FileUnreadable>(statistics);
  if (spend_unreadable || (statistics_unreadable && !file_gave_today)) start.read_failed_day = today;
  return std::make_shared<TokenSpendState>(std::move(start));
}

}  // namespace lanternwick
