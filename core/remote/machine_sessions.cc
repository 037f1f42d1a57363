#include "core/remote/machine_sessions.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/json_reader.h"

namespace lanternwick {
namespace {

using Value = json::Value;

// Plain-text output: what it says of the tool there, in this order of trust.
constexpr std::pair<std::string_view, std::string_view> kPlainSigns[] = {
    {"Invalid arguments. Run lanternwick --help.", "too_old"},
    {"No such file or directory", "no_lanternwick"},
    {"command not found", "no_lanternwick"},
};

Value copied(const Value& answer, std::string_view key) {
  const Value* v = answer.find(key);
  return v ? *v : Value();
}

}  // namespace

json::Value query_machine_sessions(const MachineTarget& target, const SshRunner& runner, const Clock& clock) {
  const std::string& machine = target.sighting.machine;
  std::string status = "unreachable";
  Value rows, counts, degraded;
  if (!check_machine_name(machine)) {
    const RemoteTool tool = locate_machine_tool(target.sighting.program, target.sighting.data_dir);
    const Result<std::string> out =
        runner(ssh_args(machine, remote_command_line(tool, {"--json", "sessions", "--rows"})), std::nullopt);
    const std::string& text = out.ok() ? *out : out.error().message;
    if (auto answer = json::read_strict(text); answer.ok()) {
      const Value* listed = answer->is_object() ? answer->find("rows") : nullptr;
      if (listed && listed->is_array()) {
        status = "read";
        rows = *listed;
        counts = copied(*answer, "counts");
        degraded = copied(*answer, "degraded");
      } else {
        status = "bad_answer";
      }
    } else {
      auto sign = std::find_if(std::begin(kPlainSigns), std::end(kPlainSigns),
                               [&](const auto& s) { return text.find(s.first) != std::string::npos; });
      status = sign != std::end(kPlainSigns) ? std::string(sign->second) : out.ok() ? "bad_answer" : "unreachable";
    }
  }
  Value::Members members;
  if (status == "read") {
    members.push_back({"counts", std::move(counts)});
    members.push_back({"degraded", std::move(degraded)});
  }
  members.push_back({"machine", Value::string(machine)});
  members.push_back({"read_at", Value::signed_integer(std::max<int64_t>(clock.unix_now_secs(), 0))});
  if (status == "read") members.push_back({"rows", std::move(rows)});
  members.push_back({"status", Value::string(status)});
  return Value::object(std::move(members));
}

json::Value::Items machine_session_rows(const std::filesystem::path& data_dir, const SshRunner& runner,
                                        const TargetResolver& key, const Clock& clock) {
  const std::vector<MachineTarget> targets = merge_machine_targets(read_remote_dispatch_homes(data_dir), key);
  std::vector<std::optional<Value>> answers(targets.size());
  std::vector<std::thread> workers;
  workers.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    auto ask = [&targets, &answers, &runner, &clock, i] {
      try {
        answers[i] = query_machine_sessions(targets[i], runner, clock);
      } catch (...) {
        answers[i].reset();
      }
    };
    try {
      workers.emplace_back(ask);
    } catch (const std::exception&) {
      // No thread to be had: this target is asked here, while the others run.
      ask();
    }
  }
  for (std::thread& worker : workers) worker.join();
  Value::Items out;
  out.reserve(answers.size());
  for (std::optional<Value>& answer : answers) {
    out.push_back(answer ? std::move(*answer) : Value::object({{"status", Value::string("bad_answer")}}));
  }
  return out;
}

}  // namespace lanternwick
