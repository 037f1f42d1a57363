// libFuzzer target: the updater's restart marker ("update-restarted-at" in the data folder), read
// as the updater reads it, and the time it holds automatic restarts off until.
// Checks: reading never changes the marker; a number read is written back as the updater writes
// it and reads again the same; a marker holds restarts off for at most the spacing after now,
// never until a time already past, and one ahead of now counts as now.
#include <string>

#include "app/commands/update_files.h"
#include "bench/fuzz/fuzz_support.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'767'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const fs::path file = fuzz::fresh_folder("data") / "update-restarted-at";
  fuzz::put_file(file, input);
  const std::optional<std::string> text = update_files::read_small_file(file, update_files::kSmallFileLimit);
  fuzz::expect_unchanged(file, input, "reading the restart marker changed it");
  if (!text) fuzz::fail("a restart marker present cannot be read");
  if (input.size() <= update_files::kSmallFileLimit && *text != input) fuzz::fail("the restart marker read otherwise");
  const std::optional<int64_t> marker = update_files::parse_marker(*text);
  if (!marker) return 0;
  if (update_files::parse_marker(std::to_string(*marker)) != marker) fuzz::fail("a marker written back reads otherwise");
  const std::optional<int64_t> until = update_files::restart_held_until(*marker, kNow);
  if (until && (*until <= kNow || *until > kNow + update_files::kRestartSpacing)) {
    fuzz::fail("a marker holds restarts off beyond the spacing", *text);
  }
  if (*marker >= kNow && until != kNow + update_files::kRestartSpacing) fuzz::fail("a marker ahead of now counts otherwise");
  return 0;
}
