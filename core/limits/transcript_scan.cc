#include "core/limits/transcript_scan.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/digest.h"
#include "base/json/json_reader.h"
#include "base/utf8.h"
#include "core/limits/rate_limit_evidence.h"

namespace lanternwick {
namespace {

constexpr std::string_view kErrorMark = R"("isApiErrorMessage":true)";
constexpr std::string_view kRateLimitWord = "rate_limit";
constexpr int64_t kFutureSlack = 60;
constexpr int64_t kUnknownResetHold = 900;
constexpr int64_t kLongestHold = 604'800;
constexpr int64_t kYear10000 = 253'402'300'800;

bool is_candidate(std::string_view line) {
  return line.size() >= kErrorMark.size() && line.find(kErrorMark) != std::string_view::npos &&
         line.find(kRateLimitWord) != std::string_view::npos;
}

std::optional<int64_t> timestamp_of(const json::Value& object) {
  const json::Value* stamp = object.find("timestamp");
  if (!stamp || !stamp->is_string()) return std::nullopt;
  return rfc3339_unix_seconds(stamp->as_string());
}

std::optional<std::string> limit_word_at(const json::Value& quota, std::string_view member) {
  const json::Value* value = quota.find(member);
  if (!value || !value->is_string() || !is_limit_word(value->as_string())) return std::nullopt;
  return value->as_string();
}

std::optional<RateLimitHit> hit_of(std::string_view line, const TranscriptCursor& cursor, int64_t since, int64_t now) {
  auto parsed = json::read_strict(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value& object = *parsed;
  const json::Value* error = object.find("error");
  const json::Value* status = object.find("apiErrorStatus");
  int64_t code = 0;
  const bool rate_limited = (error && error->is_string() && error->as_string() == "rate_limit") ||
                            (status && status->get_i64(code) && code == 429);
  if (!rate_limited) return std::nullopt;
  std::optional<int64_t> at = timestamp_of(object);
  if (!at || *at < since || *at > saturating_add_seconds(now, kFutureSlack)) return std::nullopt;

  RateLimitHit hit;
  hit.started = cursor.started;
  hit.session = cursor.session;
  hit.at = *at;
  hit.until = saturating_add_seconds(*at, kUnknownResetHold);
  const json::Value* quota = object.find("quotaLimits");
  if (quota && quota->is_object()) {
    const json::Value* resets = quota->find("resetsAt");
    int64_t reset = 0;
    if (resets && resets->get_i64(reset) && reset > now && reset < kYear10000) {
      hit.resets_at = reset;
      hit.reset_known = true;
      hit.until = std::min(saturating_add_seconds(*at, kLongestHold), reset);
    }
    hit.limit_type = limit_word_at(*quota, "rateLimitType");
    hit.overage_disabled_reason = limit_word_at(*quota, "overageDisabledReason");
  }
  return hit;
}

// The first "timestamp" among the head's lines, each read as a whole JSON object.
std::optional<int64_t> session_start(int fd) {
  if (!platform::seek_to(fd, 0).ok()) return std::nullopt;
  auto head = platform::read_up_to(fd, kTranscriptHeadBytes);
  if (!head.ok()) return std::nullopt;
  std::string_view rest = *head;
  while (true) {
    const size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    auto parsed = json::read_strict(piece);
    if (parsed.ok() && parsed->is_object()) {
      if (auto at = timestamp_of(*parsed)) return at;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

bool same_time(const std::optional<platform::FileTime>& a, const std::optional<platform::FileTime>& b) {
  return a == b;
}

// What one read of a transcript gives: its complete candidate lines, the candidate tail and the
// offset after the last complete line.
struct ReadPiece {
  std::vector<std::string> lines;
  std::optional<std::string> pending;
  uint64_t new_offset = 0;
};

ReadPiece split_read(std::string_view bytes, uint64_t start, bool drop_first) {
  ReadPiece out;
  out.new_offset = start;
  const size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) {
    // No line end: no complete line; the whole read is the tail, a fragment when the read began
    // inside a line.
    if (!drop_first && is_candidate(bytes)) out.pending = std::string(bytes);
    return out;
  }
  out.new_offset = start + last + 1;
  std::string_view tail = bytes.substr(last + 1);
  if (is_candidate(tail)) out.pending = std::string(tail);
  std::string_view complete = bytes.substr(0, last);
  size_t pos = 0;
  if (drop_first) {
    const size_t first = bytes.find('\n');
    if (first == last) return out;
    pos = first + 1;
  }
  while (pos <= complete.size()) {
    const size_t end = std::min(complete.find('\n', pos), complete.size());
    std::string_view line = complete.substr(pos, end - pos);
    if (is_candidate(line)) out.lines.emplace_back(line);
    pos = end + 1;
  }
  return out;
}

}  // namespace

int64_t saturating_add_seconds(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

bool is_limit_word(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string transcript_session(const std::filesystem::path& path) {
  const std::string stem = path.stem().string();
  const bool plain = !stem.empty() && stem.size() <= 64 && std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (plain) return stem;
  return sha256_hex(utf8_lossy(path.string())).substr(0, 32);
}

std::vector<RateLimitHit> detect_transcript_rate_limits(TranscriptScan& scan, const std::vector<std::string>& paths,
                                                        int64_t since, int64_t now) {
  const std::set<std::filesystem::path> watched(paths.begin(), paths.end());
  std::erase_if(scan, [&](const auto& entry) { return !watched.count(entry.first); });

  std::vector<RateLimitHit> hits;
  for (const std::string& text : paths) {
    const std::filesystem::path path(text);
    platform::OpenOptions options;
    options.follow_links = false;
    options.non_blocking = true;
    auto fd = platform::open_file(text, options);
    if (!fd.ok()) continue;
    auto facts = platform::descriptor_facts(fd->get());
    if (!facts.ok() || !facts->is_regular()) continue;

    auto found = scan.find(path);
    if (found != scan.end()) {
      const TranscriptCursor& c = found->second;
      const bool not_older = !c.modified || !facts->modified || *facts->modified >= *c.modified;
      if (!same_time(c.created, facts->birth) || facts->size < c.offset || !not_older) {
        scan.erase(found);
        found = scan.end();
      }
    }
    const bool unchanged = found != scan.end() && facts->size == found->second.size &&
                           same_time(facts->modified, found->second.modified);
    if (!unchanged) {
      const uint64_t size = facts->size;
      uint64_t start = size >= kTranscriptReadWindow ? size - kTranscriptReadWindow : 0;
      if (found != scan.end() && size - found->second.offset <= kTranscriptReadWindow) start = found->second.offset;
      const bool drop_first = start != 0 && (found == scan.end() || start != found->second.offset);
      if (!platform::seek_to(fd->get(), start).ok()) continue;
      auto bytes = platform::read_up_to(fd->get(), size - start);
      if (!bytes.ok()) continue;
      ReadPiece piece = split_read(*bytes, start, drop_first);

      if (found == scan.end()) {
        TranscriptCursor fresh;
        fresh.session = transcript_session(path);
        fresh.started = session_start(fd->get());
        fresh.offset = start;
        found = scan.emplace(path, std::move(fresh)).first;
      }
      TranscriptCursor& c = found->second;
      c.pending = std::move(piece.pending);
      for (std::string& line : piece.lines) c.lines.push_back(std::move(line));
      if (c.lines.size() > kTranscriptLinesKept) {
        c.lines.erase(c.lines.begin(), c.lines.end() - static_cast<std::ptrdiff_t>(kTranscriptLinesKept));
      }
      c.created = facts->birth;
      c.modified = facts->modified;
      c.size = facts->size;
      c.offset = std::max(c.offset, piece.new_offset);
    }

    const TranscriptCursor& c = found->second;
    for (const std::string& line : c.lines) {
      if (auto hit = hit_of(line, c, since, now)) hits.push_back(std::move(*hit));
    }
    if (c.pending) {
      if (auto hit = hit_of(*c.pending, c, since, now)) hits.push_back(std::move(*hit));
    }
  }
  return hits;
}

}  // namespace lanternwick
