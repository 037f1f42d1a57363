// libFuzzer target: what another machine's tool answers. The first byte picks the answer: the
// reply line of a refused command, the answer of "remote-status", of "accounts list", of
// "sessions --rows" (beside an empty account list), or the remote usage file those readings are
// kept in. A reading is kept the way the refresh keeps it; the file it is written to reads back
// to the same machines and writes again to the same text.
#include "base/json/json_reader.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/programs/remote_command.h"
#include "core/remote/remote_answers.h"
#include "core/remote/remote_usage.h"

using namespace lanternwick;

namespace {

const std::vector<Account>& accounts() {
  static const std::vector<Account> all = [] {
    std::vector<Account> list;
    for (int n = 1; n <= 3; ++n) {
      Account a;
      a.id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
      a.label = "Account " + std::to_string(n);
      a.provider = n == 3 ? Provider::codex : Provider::claude;
      a.kind = AccountKind::oauth;
      a.pool = n == 2 ? "team" : "default";
      a.enabled = true;
      a.created_at = 1'600'000'000 + n;
      list.push_back(std::move(a));
    }
    return list;
  }();
  return all;
}

void check_usage_file(const RemoteUsage& machines) {
  const std::string text = write_remote_usage(machines);
  auto back = parse_remote_usage(text);
  if (!back.ok()) fuzz::fail("the written remote usage does not read back", text);
  if (!(*back == machines)) fuzz::fail("the written remote usage reads back to other machines", text);
  if (write_remote_usage(*back) != text) fuzz::fail("writing the remote usage again gives another text", text);
}

void keep_reading(const MachineReading& reading) {
  MachineRead entry;
  entry.tried_at = 1'767'000'000;
  entry.as_of = entry.tried_at;
  entry.accounts = reading.accounts;
  entry.sessions = reading.sessions;
  entry.short_groups = reading.short_groups;
  entry.at_risk_groups = reading.at_risk_groups;
  entry.health = reading.health;
  entry.pool = reading.pool;
  entry.call = "status";
  (void)has_health_problem(entry);
  (void)attention_rows(entry);
  check_usage_file({{"build-box", entry}});
}

void check_answer(size_t which, std::string_view input) {
  auto answer = json::read_strict(input);
  if (!answer.ok()) return;
  for (const std::optional<std::string>& pool : {std::optional<std::string>("default"), std::optional<std::string>()}) {
    Result<MachineReading> reading = Error{""};
    if (which == 0) {
      reading = reading_from_status(*answer, accounts(), pool);
    } else if (which == 1) {
      reading = reading_from_account_list(*answer, nullptr, accounts(), pool);
    } else {
      static const json::Value empty_list = json::Value::array({});
      reading = reading_from_account_list(empty_list, &*answer, accounts(), pool);
      (void)summarize_session_rows(*answer);
      (void)read_sessions_answer(*answer);
      (void)read_session_rows(*answer, kRemoteRowLimit);
    }
    if (reading.ok()) keep_reading(*reading);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 5);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0:
      (void)parse_remote_reply_line(picked->input);
      (void)read_remote_answer(picked->input);
      break;
    case 1: check_answer(0, picked->input); break;
    case 2: check_answer(1, picked->input); break;
    case 3: check_answer(2, picked->input); break;
    default: {
      auto machines = parse_remote_usage(picked->input);
      if (machines.ok()) check_usage_file(*machines);
      break;
    }
  }
  return 0;
}
