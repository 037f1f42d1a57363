#include "core/remote/machine_sightings.h"

#include <algorithm>
#include <system_error>

#include "base/json/json_reader.h"
#include "core/files/private_storage.h"
#include "core/remote/seat_journal.h"

namespace lanternwick {
namespace {

inline constexpr uint64_t kRunHomeLimit = 65536;

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

}  // namespace

void note_machine_sighting(std::vector<MachineSighting>& list, std::string_view machine, int64_t at,
                           std::string_view source, const std::optional<std::string>& program,
                           const std::optional<std::string>& data_dir) {
  if (check_machine_name(machine)) return;
  for (MachineSighting& entry : list) {
    if (entry.machine != machine) continue;
    entry.last_at = std::max(entry.last_at, at);
    if (std::find(entry.known_by.begin(), entry.known_by.end(), source) == entry.known_by.end()) {
      entry.known_by.emplace_back(source);
    }
    if (!entry.program && program) entry.program = program;
    if (!entry.data_dir && data_dir) entry.data_dir = data_dir;
    return;
  }
  list.push_back(MachineSighting{std::string(machine), at, {std::string(source)}, program, data_dir});
}

std::vector<MachineSighting> read_remote_dispatch_homes(const std::filesystem::path& data_dir) {
  std::vector<MachineSighting> list;
  const std::vector<Seat> seats = read_seats(data_dir, kSeatLookback);
  for (auto it = seats.rbegin(); it != seats.rend(); ++it) {
    if (it->event != "granted" && it->event != "recalled") continue;
    note_machine_sighting(list, it->machine, it->at, "moves", it->program, it->data_dir);
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator entries(data_dir / "remote-dispatch", ec), end; !ec && entries != end;
       entries.increment(ec)) {
    auto text = read_private_file((entries->path() / ".session.json").string(), kRunHomeLimit);
    if (!text.ok()) continue;
    auto home = json::read_strict(*text);
    if (!home.ok() || !home->is_object()) continue;
    const json::Value* dispatch = home->find("dispatch");
    if (!dispatch || !dispatch->is_object()) continue;
    std::optional<std::string> target = text_member(*dispatch, "target");
    if (!target) continue;
    int64_t launched_at = 0;
    if (const json::Value* at = home->find("launched_at"); !at || !at->is_integer() || !at->get_i64(launched_at)) {
      launched_at = 0;
    }
    note_machine_sighting(list, *target, launched_at, "dispatch", text_member(*dispatch, "program"),
                          text_member(*dispatch, "data_dir"));
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const MachineSighting& a, const MachineSighting& b) { return a.last_at < b.last_at; });
  return list;
}

RemoteTool machine_tool(const std::filesystem::path& data_dir, std::string_view machine,
                        std::optional<std::string> program, std::optional<std::string> folder) {
  if (!program || !folder) {
    // The newest grant alone says where the tool answered: an older record or a recall may name a
    // folder that the machine no longer uses.
    const std::vector<Seat> seats = read_seats(data_dir, kSeatLookback);
    const auto grant = std::find_if(seats.rbegin(), seats.rend(), [machine](const Seat& seat) {
      return seat.event == "granted" && seat.machine == machine;
    });
    if (grant != seats.rend()) {
      if (!program) program = grant->program;
      if (!folder) folder = grant->data_dir;
    }
  }
  return locate_machine_tool(std::move(program), std::move(folder));
}

RemoteTool locate_machine_tool(const std::filesystem::path& data_dir, std::string_view machine,
                               std::optional<std::string> program, std::optional<std::string> folder) {
  if (!program || !folder) {
    for (const MachineSighting& sighting : read_remote_dispatch_homes(data_dir)) {
      if (sighting.machine != machine) continue;
      if (!program) program = sighting.program;
      if (!folder) folder = sighting.data_dir;
      break;
    }
  }
  return locate_machine_tool(std::move(program), std::move(folder));
}

}  // namespace lanternwick
