#include "runtime/state/open_hours.h"

#include <vector>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"

namespace lanternwick {

void save_open_hours(EventLog& log, const std::filesystem::path& data_dir) {
  std::vector<HourCounts> hours;
  log.with_operation_counts([&](OperationCounts& counts) {
    hours = counts.finished;
    if (counts.current && !counts.current->by_operation.empty()) hours.push_back(*counts.current);
  });
  if (hours.empty()) return;
  json::Writer w;
  w.begin_array();
  for (const auto& hour : hours) {
    w.begin_object().key("hour").integer(hour.start).key("ops").begin_object();
    for (const auto& [name, counts] : hour.by_operation) {  // the map keeps names in byte order
      w.key(name).begin_object();
      w.key("ok").unsigned_integer(counts.ok).key("failed").unsigned_integer(counts.failed);
      w.key("unknown").unsigned_integer(counts.unknown).end_object();
    }
    w.end_object().end_object();
  }
  w.end_array();
  (void)write_private_file((data_dir / "digests" / "open.json").string(), w.text());
}

}  // namespace lanternwick
