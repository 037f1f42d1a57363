#include "core/sessions/line_journal.h"

#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

std::optional<UniqueFd> take_lock(const std::filesystem::path& lock) {
  platform::OpenOptions options;
  options.access = platform::Access::read_write;
  options.create = true;
  options.follow_links = false;
  options.non_blocking = true;
  options.mode = 0600;
  auto fd = platform::open_file(lock.string(), options);
  if (!fd.ok()) return std::nullopt;
  auto status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular()) return std::nullopt;
  (void)platform::change_descriptor_mode(fd->get(), 0600);  // one made before with other bits too
  if (platform::lock_exclusive(fd->get()) != platform::LockOutcome::taken) return std::nullopt;
  return std::move(*fd);
}

// The journal's newest bytes as they are: all of them when it is within its limit, else the whole
// lines of its last `limit` bytes; empty for a missing file or a failed read; none for a file that
// exists but cannot be opened under the private-file rules.
std::optional<std::string> newest_bytes(const std::string& path, uint64_t byte_limit) {
  auto present = platform::link_status(path);
  if (!present.ok()) return std::string();
  auto fd = open_private_read(path);
  if (!fd.ok()) return std::nullopt;
  auto status = platform::descriptor_status(fd->get());
  if (!status.ok()) return std::string();
  if (status->size <= byte_limit) {
    auto read = platform::read_up_to(fd->get(), byte_limit);
    if (!read.ok()) return std::string();
    return std::move(*read);
  }
  // One byte before the kept part tells whether it starts a whole line.
  if (!platform::seek_to(fd->get(), status->size - byte_limit - 1).ok()) return std::string();
  auto read = platform::read_up_to(fd->get(), byte_limit + 1);
  if (!read.ok()) return std::string();
  const size_t feed = read->find('\n');
  return feed == std::string::npos ? std::string() : read->substr(feed + 1);
}

// The newest lines of the journal, carried along byte for byte: what a line holds is for its
// reader to judge, so an append never turns a line its reader skips into one it takes. A journal
// that cannot be opened is set aside.
std::vector<std::string> old_lines(const LineJournal& journal) {
  const std::string path = journal.file.string();
  std::optional<std::string> bytes = newest_bytes(path, journal.byte_limit);
  if (bytes) return split_journal_lines(*bytes);
  (void)platform::rename_file(path, path + ".unreadable");
  return {};
}

}  // namespace

std::optional<std::vector<std::string>> read_journal_lines(const std::string& path, uint64_t byte_limit) {
  std::optional<std::string> bytes = newest_bytes(path, byte_limit);
  if (!bytes) return std::nullopt;
  return split_journal_lines(utf8_lossy(*bytes));
}

std::vector<std::string> split_journal_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

void append_journal_line(const LineJournal& journal, std::string_view line) {
  // held until this returns; a journal with a single writer has none
  std::optional<UniqueFd> lock = journal.lock.empty() ? std::nullopt : take_lock(journal.lock);
  std::vector<std::string> lines = old_lines(journal);
  if (journal.keeps_line != nullptr) {
    std::erase_if(lines, [&](const std::string& old) { return !journal.keeps_line(old); });
  }
  if (journal.rewrites_line != nullptr) {
    for (std::string& old : lines) old = journal.rewrites_line(old);
  }
  lines.emplace_back(line);
  size_t first = lines.size() > journal.max_lines ? lines.size() - journal.max_lines : 0;
  uint64_t total = 0;
  for (size_t i = first; i < lines.size(); ++i) total += lines[i].size() + 1;
  // The rewritten journal stays readable: its oldest lines go until it fits the readers' limit.
  while (total > journal.byte_limit && first + 1 < lines.size()) total -= lines[first++].size() + 1;
  std::string text;
  text.reserve(total);
  for (size_t i = first; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  (void)write_private_file(journal.file.string(), text);
}

}  // namespace lanternwick
