#include "core/files/backward_lines.h"

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

bool visit_line(std::string_view line, const std::function<bool(std::string_view)>& visit) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string text = utf8_lossy(line);
  return visit(text);
}

}  // namespace

void walk_lines_backward(std::string_view path, const LineWalkLimits& limits,
                         const std::function<bool(std::string_view line)>& visit) {
  platform::OpenOptions options;
  options.non_blocking = true;
  platform::OsResult<UniqueFd> fd = platform::open_file(std::string(path), options);
  if (!fd.ok()) return;
  platform::OsResult<platform::FileStatus> status = platform::descriptor_status(fd->get());
  if (!status.ok() || !status->is_regular()) return;

  uint64_t position = status->size;
  uint64_t read = 0;
  uint64_t step = std::max<uint64_t>(limits.first_step, 1);
  // The bytes from `position` up to the first line feed after it: the end of a line whose start
  // is not read yet.
  std::string partial;
  while (position > 0) {
    if (read >= limits.cap) return;
    const uint64_t count = std::min({step, position, limits.cap - read});
    position -= count;
    if (!platform::seek_to(fd->get(), position).ok()) return;
    platform::OsResult<std::string> bytes = platform::read_up_to(fd->get(), count);
    if (!bytes.ok() || bytes->size() != count) return;
    read += count;
    step = std::min(step * 2, limits.cap);

    std::string buffer = std::move(*bytes);
    buffer += partial;
    size_t end = buffer.size();
    while (end > 0) {
      const size_t feed = buffer.rfind('\n', end - 1);
      if (feed == std::string::npos) break;
      if (visit_line(std::string_view(buffer).substr(feed + 1, end - feed - 1), visit)) return;
      end = feed;
    }
    buffer.resize(end);
    partial = std::move(buffer);
  }
  if (read > 0) (void)visit_line(partial, visit);
}

}  // namespace lanternwick
