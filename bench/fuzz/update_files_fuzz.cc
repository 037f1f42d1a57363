// libFuzzer target: the desktop application's own small files and the update download's answer.
// The first byte picks the reader: the updater's restart marker ("update-restarted-at" in the data
// folder) with the time it holds automatic restarts off until; the head of the release server's
// answer to a download (the status, then "name: value" lines; the byte after the picker chooses
// whether part of the archive is on disk already) as the download plans its next step; the
// person's login item choice ("login-item") as the start's login item step reads it; or the
// updater's switch ("auto-update") as the installed copies answer reads it.
// Checks: reading never changes a file (a login item choice past 4096 bytes is none, and the
// step records the one it added); a marker read is written back as the updater writes it
// and reads again the same, holds restarts off for at most the spacing after now, never until a
// time already past, and one ahead of now counts as now; an answer continues the file only as a
// 206 to a resumed request, takes it as complete only as a 416 to one, starts it again only as a
// 200, and the length it expects is exactly the decimal number its field tells (above the cap, too
// large before a byte is written); the login item ends off exactly when the choice reads "off",
// and the updater is off exactly when its switch does.
#include <string>

#include "app/commands/update_download.h"
#include "app/commands/update_files.h"
#include "app/run/app_run.h"
#include "app/shell/fake_desktop_shell.h"
#include "base/text.h"
#include "base/utf8.h"
#include "bench/fuzz/fuzz_support.h"
#include "runtime/handlers/installed_copies.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'767'000'000;
constexpr uint64_t kCap = 4096;
constexpr uint64_t kOnDisk = 1000;

void check_marker(std::string_view input) {
  const fs::path file = fuzz::fresh_folder("data") / "update-restarted-at";
  fuzz::put_file(file, input);
  const std::optional<std::string> text = update_files::read_small_file(file, UINT64_MAX);
  fuzz::expect_unchanged(file, input, "reading the restart marker changed it");
  if (!text) fuzz::fail("a restart marker present cannot be read");
  if (*text != input) fuzz::fail("the restart marker read otherwise");
  const std::optional<int64_t> marker = update_files::parse_marker(*text);
  if (!marker) return;
  if (update_files::parse_marker(std::to_string(*marker)) != marker) fuzz::fail("a marker written back reads otherwise");
  const std::optional<int64_t> until = update_files::restart_held_until(*marker, kNow);
  if (until && (*until <= kNow || *until > kNow + update_files::kRestartSpacing)) {
    fuzz::fail("a marker holds restarts off beyond the spacing", *text);
  }
  if (*marker >= kNow && until != kNow + update_files::kRestartSpacing) fuzz::fail("a marker ahead of now counts otherwise");
}

// The number a decimal text of ASCII digits tells (leading zeros too), none for anything else or
// one past 64 bits.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The length a field tells: a content-range's total after its last slash (a plus sign before it
// aside), of printable ASCII and tabs only, or a content-length.
std::optional<uint64_t> told_length(const HttpHeaders& headers, bool range) {
  std::optional<std::string_view> value = headers.first(range ? "content-range" : "content-length");
  if (!value) return std::nullopt;
  if (!range) return decimal(*value);
  for (char c : *value) {
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  const size_t slash = value->rfind('/');
  std::string_view total = slash == std::string_view::npos ? *value : value->substr(slash + 1);
  if (total.starts_with('+')) total.remove_prefix(1);
  return decimal(total);
}

void check_download_answer(std::string_view input) {
  if (input.empty()) return;
  const uint64_t offset = (static_cast<unsigned char>(input[0]) & 1) != 0 ? kOnDisk : 0;
  std::string_view rest = input.substr(1);
  const std::string_view status_line = rest.substr(0, rest.find('\n'));
  rest = status_line.size() < rest.size() ? rest.substr(status_line.size() + 1) : std::string_view();
  const std::optional<uint64_t> number = decimal(status_line);
  if (!number || *number > 999) return;
  const int status = static_cast<int>(*number);
  HttpHeaders headers;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest = line.size() < rest.size() ? rest.substr(line.size() + 1) : std::string_view();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.add(line.substr(0, colon), trim_ascii_space(line.substr(colon + 1)));
  }
  using Step = UpdateAnswerPlan::Step;
  const UpdateAnswerPlan plan = plan_update_answer(status, headers, offset, kCap);
  const bool resumed = status == 206 && offset > 0;
  if ((plan.step == Step::complete) != (status == 416 && offset > 0)) fuzz::fail("an answer completes the file otherwise");
  if ((plan.step == Step::failed) != (!resumed && status != 200 && !(status == 416 && offset > 0))) {
    fuzz::fail("an answer fails the attempt otherwise than by its status");
  }
  if (plan.step != Step::write && plan.step != Step::too_large) return;
  if (plan.append != resumed) fuzz::fail("an answer continues the partial file otherwise than as a resumed 206");
  if (plan.expected != told_length(headers, resumed)) fuzz::fail("the length expected is not the one told");
  if ((plan.step == Step::too_large) != (plan.expected && *plan.expected > kCap)) {
    fuzz::fail("an answer is too large otherwise than by the length it tells");
  }
}

void check_login_item(std::string_view input) {
  const fs::path folder = fuzz::fresh_folder("data");
  const fs::path file = folder / "login-item";
  fuzz::put_file(file, input);
  FakeDesktopShell shell;
  shell.login_item_available = true;
  shell.login_item_enabled = input.size() % 2 == 0;
  const bool was_enabled = shell.login_item_enabled;
  const std::optional<std::string> outcome = login_item_step(shell, false, Result<fs::path>(folder));
  // A choice past 4096 bytes is none, and the step records the login item it added.
  const bool read = input.size() <= 4096;
  fuzz::expect_unchanged(file, read ? input : "on\n", "the login item step changed a choice it read");
  const bool off = read && trim_ascii_space(input) == "off";
  if (shell.login_item_enabled == off) fuzz::fail("the login item is not what its choice reads");
  const std::string expected = off ? (was_enabled ? "disabled" : "off") : "enabled";
  if (outcome != expected) fuzz::fail("the login item step tells another outcome", outcome.value_or("(none)"));
}

void check_auto_update(std::string_view input) {
  const fs::path folder = fuzz::fresh_folder("data");
  fuzz::put_file(folder / "auto-update", input);
  const bool enabled = auto_update_enabled(folder);
  fuzz::expect_unchanged(folder / "auto-update", input, "reading the updater's switch changed it");
  if (enabled == (trim_unicode_white_space(input) == "off")) {
    fuzz::fail("the updater's switch reads otherwise than its text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 4);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0: check_marker(picked->input); break;
    case 1: check_download_answer(picked->input); break;
    case 2: check_login_item(picked->input); break;
    default: check_auto_update(picked->input); break;
  }
  return 0;
}
