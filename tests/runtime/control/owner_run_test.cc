// "owner-run.json": the previous run's end as the next boot tells it, and this run's own changes.
#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "platform/process_facts.h"
#include "runtime/control/owner_version.h"
#include "runtime/control/owner_run.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

using platform::ProbeOutcome;

ProbeOutcome never_runs(int32_t) { return ProbeOutcome::absent; }
ProbeOutcome always_runs(int32_t) { return ProbeOutcome::exists; }
ProbeOutcome someone_elses(int32_t) { return ProbeOutcome::denied; }

TEST(OwnerRun, TheNextBootTellsHowTheLastRunEnded) {
  struct Case {
    const char* name;
    std::optional<OwnerRun> previous;
    std::optional<int64_t> booted_at;
    ProbeOutcome (*runs)(int32_t);
    std::string bug;  // the line appended to "bugs.jsonl", empty for none
  };
  const OwnerRun unclean{41, 1000, "0.7.1", false, std::nullopt, std::nullopt};
  OwnerRun cut = unclean;
  cut.stop_asked = "sigterm";
  OwnerRun clean = unclean;
  clean.clean = true;
  const std::string crash =
      R"({"at":5000,"crashed_at":null,"exception":null,"kind":"owner_crash","signal":null,"started_at":1000,"uptime":"unknown","version":"0.7.1"})";
  const Case cases[] = {
      {"no record", std::nullopt, std::nullopt, never_runs, ""},
      {"clean", clean, std::nullopt, never_runs, ""},
      {"still running", unclean, std::nullopt, always_runs, ""},
      {"cut by a signal", cut, 500, never_runs,
       R"({"at":5000,"kind":"owner_cut","started_at":1000,"stop":"sigterm","version":"0.7.1"})"},
      {"computer restarted", cut, 2000, never_runs,
       R"({"at":5000,"booted_at":2000,"kind":"owner_reboot","started_at":1000,"stop":"sigterm","version":"0.7.1"})"},
      {"crashed", unclean, std::nullopt, never_runs, crash},
      // Signal 0 is refused: the id now belongs to another user's process, so this run is gone.
      {"another user's process has the id", unclean, std::nullopt, someone_elses, crash},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (c.previous) write_owner_run(dir.path(), *c.previous);
    begin_owner_run(dir.path(), 77, {5000, c.booted_at, c.runs});
    EXPECT_EQ(testing::TempDir::read(dir.path() / "bugs.jsonl"), c.bug.empty() ? "" : c.bug + "\n") << c.name;
    EXPECT_EQ(read_owner_run(dir.path()), (OwnerRun{77, 5000, kLanternwickVersion, false, std::nullopt, std::nullopt}))
        << c.name;
  }
}

TEST(OwnerRun, KeepsTheNewest200BugLines) {
  testing::TempDir dir;
  std::string lines = "{\"n\":0}\n\n";  // an empty line inside is a line of its own
  for (int i = 1; i < 199; ++i) lines += "{\"n\":" + std::to_string(i) + "}\n";
  dir.write("bugs.jsonl", lines);
  write_owner_run(dir.path(), OwnerRun{41, 1000, "0.7.1", false, std::nullopt, std::nullopt});
  begin_owner_run(dir.path(), 77, {5000, std::nullopt, never_runs});
  const std::string kept = testing::TempDir::read(dir.path() / "bugs.jsonl");
  EXPECT_EQ(kept.find("{\"n\":0}"), std::string::npos);
  EXPECT_EQ(kept.find("\n{\"n\":1}\n"), 0u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 200);
}

// Lines are kept as the report reads them; a log that is no UTF-8 text starts again.
TEST(OwnerRun, TheBugLogIsAppendedToAsTheReportReadsIt) {
  struct Case {
    std::string log, kept;
  };
  const Case cases[] = {
      {"{\"n\":1}\r\n{\"n\":2}\r", "{\"n\":1}\n{\"n\":2}\r\n"},
      {"{\"n\":1}\n\xff\n", ""},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.write("bugs.jsonl", c.log);
    write_owner_run(dir.path(), OwnerRun{41, 1000, "0.7.1", false, std::nullopt, std::nullopt});
    begin_owner_run(dir.path(), 77, {5000, std::nullopt, never_runs});
    const std::string text = testing::TempDir::read(dir.path() / "bugs.jsonl");
    EXPECT_EQ(text.substr(0, text.find("{\"at\"")), c.kept) << c.log;
  }
}

TEST(OwnerRun, ThisRunKeepsItsFirstSignalItsOriginAndItsCleanMark) {
  testing::TempDir dir;
  const auto pid = static_cast<uint32_t>(platform::current_process_id());
  begin_owner_run(dir.path(), pid, {5000, std::nullopt, never_runs});
  note_owner_stop_asked("sigint");
  note_owner_stop_asked("sigterm");
  note_owner_origin("signal");
  mark_owner_run_clean();
  EXPECT_EQ(testing::TempDir::read(dir.path() / "owner-run.json"),
            std::string(R"({"pid":)") + std::to_string(pid) + R"(,"started_at":5000,"version":")" + kLanternwickVersion +
                R"(","clean":true,"origin":"signal","stop_asked":"sigint"})");
  // A stop word already kept stays, whatever it holds.
  write_owner_run(dir.path(), OwnerRun{pid, 5000, "x", false, std::nullopt, ""});
  note_owner_stop_asked("sigterm");
  EXPECT_EQ(read_owner_run(dir.path())->stop_asked, "");
  // A record of another process is left alone.
  write_owner_run(dir.path(), OwnerRun{pid + 1, 1, "x", false, std::nullopt, std::nullopt});
  note_owner_origin("signal");
  EXPECT_EQ(read_owner_run(dir.path())->origin, std::nullopt);
  // Only the exact word names a stop signal.
  for (std::string_view word : {"sigusr1", "SIGTERM", "sigterm ", ""}) EXPECT_EQ(stop_signal_word(word), "other") << word;
}

}  // namespace
}  // namespace lanternwick
