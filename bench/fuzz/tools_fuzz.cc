// libFuzzer target: the other tools' files this program reads or rewrites. The first byte picks
// the file: Claude Code's credential document or its settings document, Codex's "auth.json" or
// its "config.toml" (read for the sign-in), Claude Code's settings as the saved sign-in is merged
// into them, Codex's "config.toml" as the route's marked blocks are written into it and taken out
// again, an agent's transcript (its tail, its lines read back from the end, the person's last
// message in it, and the monitor's scan for rate-limit errors), the log of Claude Code's own
// sign-in program (also as the sign-in folder's "login.log"), or a Kimi Code home's "config.toml"
// (the same text, when it is JSON, also as a sign-in package another machine sends).
// Checks: a sign-in read gives back its own tokens from the document written for it; a merge keeps
// the saved account and merging again changes nothing; the route is written once however often it
// is applied, taking it out gives the person's text back, and a file the route refuses is left as
// it was; a transcript read back a few bytes at a time gives the lines a split gives; the limit
// scan's hits keep to the caller's window, a week's hold and a known reset, and reading a
// transcript in two steps finds what one read finds (the session's start aside, which the first
// read may see cut); a sign-in address found in a log is an authorize address of the sign-in site,
// one word of the log, that no loopback redirect leads away from; the program's error line found in
// a log is one line in its form, within its length, without control characters, addresses or
// secrets, and the same when read from the log file; a Kimi Code home always has one of the two
// regions and its credentials file lies in its "credentials" folder; a refused sign-in package
// writes nothing, and an accepted one writes only its three kinds of file inside the new home, and
// as `kimi receive` takes it in, a home of its own below the Kimi Code homes.
// The person's shell start-up file (bash's ".bashrc", or a PowerShell profile, which may also be
// UTF-16) as the terminal hook's installer reads it, puts its block in and takes it out again: a
// file read as text is read as it is; one the installer refuses, or whose marker lines are broken,
// is left as it was; an install leaves one block and every line of the person's around it, and
// taking the hook out again gives the person's file back byte for byte, less a block it held.
// Beside the sign-in, the same files are read for the MCP connection this program's onboarding
// shows and for the person's own MCP entry a launch copies, and Codex's "config.toml" for the
// hook trust a launch carries into its home: what is carried is TOML again, every entry under the
// launch home's hooks file with its hash. The transcript is also scanned for the newest limit
// error, which keeps to its names. Claude Code's "settings.json" is read for the MCP plugin and
// the model it sets (a valid model name or none); a Kimi Code sign-in's ".kimi-login" marker, as
// the sign-in is finished, gives a region of its own or the mainland's; the watchdog's unit files
// (systemd) and property list (launchd) are rewritten unless they hold the job's own text, and a
// job left unchanged was not rewritten.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/json/json_reader.h"
#include "base/secret_shape.h"
#include "base/text.h"
#include "base/toml_text.h"
#include "base/utf8.h"
#include "bench/fuzz/fuzz_store.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/agents/claude_model.h"
#include "core/credentials/credential_rules.h"
#include "core/external/codex_route.h"
#include "core/external/mcp_connection.h"
#include "core/external/sign_in_documents.h"
#include "core/external/sign_in_locations.h"
#include "core/files/backward_lines.h"
#include "core/files/data_folder.h"
#include "core/kimi/kimi_homes.h"
#include "core/kimi/kimi_sign_in.h"
#include "core/kimi/kimi_transfer.h"
#include "core/limits/transcript_limits.h"
#include "core/limits/transcript_scan.h"
#include "core/logins/sign_in_failure.h"
#include "core/logins/sign_in_folders.h"
#include "core/programs/processes.h"
#include "core/programs/watchdog_job.h"
#include "core/rules/record_validators.h"
#include "core/sessions/agent_transcripts.h"
#include "core/sessions/codex_agent_home.h"
#include "core/shell/hook_choice.h"
#include "core/shell/hook_installer.h"
#include "core/shell/start_files.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr char kClaudeCredential[] =
    R"({"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a","expiresAt":4102444800000}})";
constexpr char kClaudeSettings[] = R"({"oauthAccount":{"accountUuid":"uuid-a","emailAddress":"a@x"},"theme":"dark"})";
constexpr char kCodexAuth[] = R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"at","account_id":"acct"}})";
constexpr char kCodexConfig[] = "cli_auth_credentials_store = \"file\"\n";
constexpr char kProxy[] = "127.0.0.1:4100";
constexpr char kCapability[] = "lw-cap-0123456789abcdef";

// The Secret Service is never reached: a Codex configuration that asks for it finds none.
const bool kNoSessionBus = [] { return setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1) == 0; }();

EnvReader no_environment() {
  return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

// The hook trust carried into a launch home whose hooks file leads to the person's, from Codex's
// "config.toml" with the word HOOKS standing for the path of the person's hooks file (its
// entries are named by it).
void check_hook_trust(std::string_view config) {
  const fs::path person_codex = fuzz::fresh_folder("person-codex");
  std::string text(config);
  const std::string hooks = (person_codex / "hooks.json").string();
  for (size_t at = text.find("HOOKS"); at != std::string::npos; at = text.find("HOOKS", at + hooks.size())) {
    text.replace(at, 5, hooks);
  }
  fuzz::put_file(person_codex / "config.toml", text);
  const fs::path launch = fuzz::fresh_folder("launch-home");
  fs::create_symlink(person_codex / "hooks.json", launch / "hooks.json");
  const std::string carried = codex_hook_trust(launch, person_codex);
  if (carried.empty()) return;
  const std::optional<toml::table> document = parse_toml(carried);
  const toml::table* state = document ? (*document)["hooks"]["state"].as_table() : nullptr;
  if (state == nullptr || state->empty()) fuzz::fail("carried hook trust that does not read", carried);
  const std::string prefix = (launch / "hooks.json").string() + ":";
  for (const auto& [key, entry] : *state) {
    const toml::table* fields = entry.as_table();
    if (!key.str().starts_with(prefix) || fields == nullptr || !fields->get_as<std::string>("trusted_hash")) {
      fuzz::fail("carried hook trust of another file or without its hash", carried);
    }
  }
}

// The MCP connection and the person's own MCP entry, read from the files in `home`.
void check_own_mcp(Provider tool, const fs::path& home) {
  const std::string home_text = home.string();
  const platform::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home_text;
    return std::nullopt;
  };
  const bool codex = tool == Provider::codex;
  (void)is_mcp_connected(codex ? McpAgent::codex : McpAgent::claude, home, std::nullopt);
  const std::optional<OwnMcpCommand> own = own_mcp_command(tool, env);
  if (own && (own->command.empty() || own->command.front() != '/')) fuzz::fail("an own MCP command that is not absolute");
}

void check_sign_in(Provider tool, std::string_view first, std::string_view second) {
  const fs::path home = fs::canonical(fuzz::fresh_folder("home"));
  if (tool == Provider::claude) {
    fuzz::put_file(home / ".claude" / ".credentials.json", first);
    fuzz::put_file(home / ".claude.json", second);
  } else {
    fuzz::put_file(home / ".codex" / "auth.json", first);
    fuzz::put_file(home / ".codex" / "config.toml", second);
  }
  check_own_mcp(tool, home);
  auto location = resolve_source_location(tool, std::nullopt, no_environment(), home.string(), "person");
  if (!location.ok()) return;
  (void)configured_mcp_servers(tool, *location);
  auto sign_in = read_tool_sign_in(tool, *location);
  if (!sign_in.ok() || sign_in->kind != AccountKind::oauth) return;
  const std::string document = sign_in_document(sign_in->credential, tool);
  auto again = parse_sign_in_credential(tool, AccountKind::oauth, document);
  if (!again.ok()) fuzz::fail("the document written for a sign-in does not read", document);
  // The tool's own state travels reduced (its tokens only once, at the top), so the tokens are
  // what must come back.
  Credential expected = sign_in->credential;
  expected.native_context = again->native_context;
  if (!(*again == expected)) fuzz::fail("the document written for a sign-in reads to other tokens", document);
}

void check_merge(std::string_view current) {
  static const json::Value saved = *parse_external_json(kClaudeSettings);
  auto merged = merge_claude_settings(current, saved);
  if (!merged.ok()) return;
  auto identity = settings_identity(*parse_external_json(*merged));
  auto expected = settings_identity(saved);
  if (!identity.ok() || !same_identity(*identity, *expected)) fuzz::fail("the merge lost the saved account", *merged);
  auto twice = merge_claude_settings(*merged, saved);
  if (!twice.ok() || *twice != *merged) fuzz::fail("merging the saved account again changes the settings", *merged);
}

void check_route(std::string_view text) {
  const std::string person = strip_route_blocks(text);
  if (strip_route_blocks(person) != person) fuzz::fail("taking the blocks out twice gives another text");
  (void)codex_config_state(text);
  auto routed = codex_route_text(text, kProxy, kCapability, false);
  if (routed.ok()) {
    if (!codex_config_state(*routed).applied) fuzz::fail("the routed text does not hold the route", *routed);
    auto twice = codex_route_text(*routed, kProxy, kCapability, false);
    if (!twice.ok() || *twice != *routed) fuzz::fail("routing the routed text again changes it", *routed);
    std::string back = strip_route_blocks(*routed);
    std::string expected = person;
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    if (back != expected && back != person) fuzz::fail("taking the route out does not give the person's text", *routed);
  }
  // The file road: a refusal leaves the file as it was; removing the route leaves the person's text.
  const fs::path folder = fuzz::fresh_folder("codex");
  // The route switch beside it reads on only for the word on with white space around it.
  fuzz::put_file(folder / "codex-route", text);
  if (codex_route_on(folder.string()) && text.find("on") == std::string_view::npos) {
    fuzz::fail("a route switch without the word reads on");
  }
  const fs::path file = folder / "config.toml";
  fuzz::put_file(file, text);
  auto applied = apply_codex_route(file.string(), kProxy, kCapability);
  if (!applied.ok()) {
    fuzz::expect_unchanged(file, text, "a config.toml the route refused was changed");
    return;
  }
  auto removed = remove_codex_route(file.string());
  if (!removed.ok()) fuzz::fail("the route just written cannot be taken out", removed.message());
  std::optional<std::string> left = fuzz::file_bytes(file);
  if (left && strip_route_blocks(*left) != *left) fuzz::fail("a marked block is left after the route is taken out", *left);
}

// The lines a forward split gives, newest first, as the backward walk must see them.
std::vector<std::string> lines_newest_first(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  for (size_t start = 0;;) {
    const size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(utf8_lossy(line));
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return {lines.rbegin(), lines.rend()};
}

// Read back a few bytes at a time, whole or under a cap, the walk sees the split's lines in order:
// under the cap, those of the last cap bytes but the first, whose start lies before them.
void check_backward_walk(const fs::path& file, std::string_view text) {
  const uint64_t step = 1 + text.size() % 7;
  for (const uint64_t cap : {uint64_t{8} << 20, uint64_t{1} + text.size() / 2}) {
    std::vector<std::string> expected;
    if (text.size() <= cap) {
      expected = lines_newest_first(text);
    } else {
      expected = lines_newest_first(text.substr(text.size() - cap));
      expected.pop_back();
    }
    std::vector<std::string> seen;
    walk_lines_backward(file.string(), {.first_step = step, .cap = cap}, [&](std::string_view line) {
      seen.emplace_back(line);
      return false;
    });
    if (seen != expected) fuzz::fail("the backward walk saw other lines than the split");
  }
}

void check_transcript(std::string_view tail) {
  (void)last_turn_ended(tail);
  (void)transcript_says_exit(tail);
  const fs::path file = fuzz::fresh_folder("transcript") / "session.jsonl";
  fuzz::put_file(file, tail);
  const std::string read = read_file_tail(file.string(), 64);
  (void)last_turn_ended(read);
  (void)transcript_says_exit(read);
  check_backward_walk(file, tail);
  (void)last_person_message(file, {.first_step = 1 + tail.size() % 5});
  const std::optional<std::string> limit_tail = read_transcript_tail(file);
  if (!limit_tail) fuzz::fail("a transcript that was just written could not be read", tail);
  const std::optional<LimitHit> hit = scan_transcript_limits(*limit_tail);
  if (!hit) return;
  const auto safe = [](const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
  };
  if (hit->limit_type && !safe(*hit->limit_type)) fuzz::fail("a limit type read that is no safe name", *hit->limit_type);
  if (hit->model && (!hit->model->starts_with("claude-") || !safe(*hit->model))) {
    fuzz::fail("a model read that is no Claude model", *hit->model);
  }
  const bool seven_day = hit->limit_type && hit->limit_type->size() >= 10 && hit->limit_type->starts_with("seven_day_");
  if (hit->model_limit != seven_day) {
    fuzz::fail("a model limit read otherwise than its type says");
  }
}

// A hit without the session's start.
std::string hit_text(const RateLimitHit& hit) {
  return hit.session + " at=" + std::to_string(hit.at) + " until=" + std::to_string(hit.until) + " resets=" +
         (hit.resets_at ? std::to_string(*hit.resets_at) : "-") + (hit.reset_known ? " known" : "") + " type=" +
         hit.limit_type.value_or("-") + " overage=" + hit.overage_disabled_reason.value_or("-");
}

std::string hits_text(const std::vector<RateLimitHit>& hits) {
  std::string text;
  for (const RateLimitHit& hit : hits) text += hit_text(hit) + "\n";
  return text;
}

// The monitor's scan of a transcript for rate-limit errors: in the caller's window, held no longer
// than a week or than a known reset, in the limit's own words; and read in two steps, the cursor
// keeping what the first read took, it finds what one read of the whole file finds.
void check_limit_scan(std::string_view text) {
  constexpr int64_t kNow = 1'767'000'000;
  constexpr int64_t kSince = kNow - 5 * 3600;
  const fs::path file = fuzz::fresh_folder("projects") / "0123-session.jsonl";
  const std::vector<std::string> paths = {file.string()};
  fuzz::put_file(file, text);
  TranscriptScan whole_scan;
  const std::vector<RateLimitHit> whole = detect_transcript_rate_limits(whole_scan, paths, kSince, kNow);
  for (const RateLimitHit& hit : whole) {
    if (hit.at < kSince || hit.at > kNow + 60 || hit.until < hit.at || hit.until > hit.at + 604'800) {
      fuzz::fail("a limit hit outside its window or held too long", hit_text(hit));
    }
    if (hit.reset_known != hit.resets_at.has_value() || (hit.resets_at && (*hit.resets_at <= kNow || hit.until > *hit.resets_at))) {
      fuzz::fail("a limit hit held past its known reset", hit_text(hit));
    }
    for (const std::optional<std::string>& word : {hit.limit_type, hit.overage_disabled_reason}) {
      if (word && !is_limit_word(*word)) fuzz::fail("a limit hit with a word of another form", *word);
    }
  }
  if (hits_text(detect_transcript_rate_limits(whole_scan, paths, kSince, kNow)) != hits_text(whole)) {
    fuzz::fail("a scan of an unchanged transcript finds other hits", hits_text(whole));
  }
  fuzz::put_file(file, text.substr(0, text.size() / 2));
  TranscriptScan stepped;
  (void)detect_transcript_rate_limits(stepped, paths, kSince, kNow);
  fuzz::put_file(file, text);
  const std::vector<RateLimitHit> later = detect_transcript_rate_limits(stepped, paths, kSince, kNow);
  if (hits_text(later) != hits_text(whole)) {
    fuzz::fail("a transcript read in two steps gives other hits than in one", hits_text(later) + "----\n" + hits_text(whole));
  }
}

// Claude Code's "settings.json" as the onboarding and the model's carrying read it.
void check_claude_settings(std::string_view text) {
  const fs::path home = fuzz::fresh_folder("home");
  fuzz::put_file(home / ".claude" / "settings.json", text);
  const fs::path data = fuzz::fresh_folder("data");
  (void)is_mcp_connected(McpAgent::claude, home, std::nullopt);
  const std::optional<std::string> model = effective_claude_model(data.string(), (home / ".claude").string());
  if (model && !is_valid_claude_model_name(*model)) fuzz::fail("a Claude model read that is no model name", *model);
  fuzz::expect_unchanged(home / ".claude" / "settings.json", text, "reading Claude Code's settings changed them");
}

// A Kimi Code sign-in whose program has ended, its marker the input, finished as the window does.
void check_kimi_login_marker(std::string_view marker) {
  constexpr char kId[] = "00000000-0000-4000-8000-0000000000aa";
  const fs::path data = fuzz::fresh_folder("kimi-data");
  auto home = kimi_home_path(data, kId);
  if (!home.ok()) fuzz::fail("no Kimi Code home for a sign-in id", home.message());
  fuzz::put_file(*home / ".kimi-login", marker);
  fuzz::put_file(*home / ".completed", "");
  fuzz::put_file(*home / "credentials" / "kimi-code.json", R"({"access_token":"t","expires_at":4102444800})");
  KimiSignInContext context;
  context.data_folder = data;
  context.store = &fuzz::empty_store();
  auto finishing = prepare_kimi_login_finish(context, kId, 1'767'000'000);
  fuzz::expect_unchanged(*home / ".kimi-login", marker, "finishing a Kimi Code sign-in changed its marker");
  if (!finishing.ok()) return;
  const auto read = json::read_strict(marker);
  const json::Value* region = read.ok() && read->is_object() ? read->find("region") : nullptr;
  const std::string expected = region != nullptr && region->is_string() ? region->as_string() : "mainland-cn";
  if (finishing->region != expected) fuzz::fail("a Kimi Code sign-in finished in another region", finishing->region);
  if (finishing->label && is_blank(*finishing->label)) fuzz::fail("a Kimi Code sign-in finished with a blank label");
}

// The watchdog's job as it is installed over a file the input holds: the systemd service unit
// (beside the timer's own text), or the launchd property list.
void check_watchdog_job(std::string_view text, JobPlatform platform) {
  WatchdogJob job;
  job.home = fuzz::fresh_folder("job-home");
  job.program = "/usr/bin/lanternwick";
  job.uid = 1000;
  job.platform = platform;
  job.runner = [](const std::string&, const std::vector<std::string>&) { return true; };
  job.pause = [](std::chrono::milliseconds) {};
  const std::vector<fs::path> files = watchdog_job_files(job);
  const std::vector<std::string> own = platform == JobPlatform::systemd
                                           ? std::vector<std::string>{systemd_service_unit(*job.program), systemd_timer_unit()}
                                           : std::vector<std::string>{launchd_property_list(*job.program)};
  fuzz::put_file(files[0], text);
  if (files.size() > 1) fuzz::put_file(files[1], own[1]);
  const std::string outcome = install_watchdog_job(job);
  if (text == own[0]) {
    if (outcome != "unchanged") fuzz::fail("a job holding its own text was not left unchanged", outcome);
    fuzz::expect_unchanged(files[0], text, "a job left unchanged was rewritten");
    return;
  }
  if (outcome != "installed") fuzz::fail("a job over another text was not installed", outcome);
  for (size_t i = 0; i < files.size(); ++i) fuzz::expect_unchanged(files[i], own[i], "a job installed without its own text");
}

// The program's error line: one line in its form, within its length, with nothing shown that may
// be an address or a secret.
void check_sign_in_failure(std::string_view log) {
  const std::optional<std::string> line = sign_in_failure_line(log);
  const fs::path folder = fuzz::fresh_folder("sign-in");
  fuzz::put_file(folder / "login.log", log);
  if (log.size() <= kSignInFileLimit && read_sign_in_failure(folder) != line) {
    fuzz::fail("the error line read from the log file is another");
  }
  if (!line) return;
  const std::optional<std::u32string> points = decode_utf8(*line);
  if (!points) fuzz::fail("an error line that is not UTF-8", *line);
  if (points->size() > kSignInFailureLimit) fuzz::fail("an error line past its length", *line);
  if (!line->starts_with(kSignInFailurePrefix)) fuzz::fail("an error line not in the program's form", *line);
  for (char32_t c : *points) {
    if (is_control_char(c)) fuzz::fail("an error line with a control character", *line);
  }
  if (line->find("://") != std::string::npos || line->find('@') != std::string::npos || looks_like_secret(*line)) {
    fuzz::fail("an error line that shows an address or a secret", *line);
  }
}

void check_sign_in_log(std::string_view log) {
  check_sign_in_failure(log);
  const SignInSite site;
  for (const std::string& text : {std::string(log), utf8_lossy(log)}) {
    const std::optional<std::string> address = find_sign_in_address(text, site);
    if (!address) continue;
    const std::string& a = *address;
    if (text.find(a) == std::string::npos) fuzz::fail("an address the log does not hold", a);
    if (!a.starts_with("https://")) fuzz::fail("an address that is not https", a);
    const std::string_view rest = std::string_view(a).substr(8);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (std::find(site.sign_in_hosts.begin(), site.sign_in_hosts.end(), host) == site.sign_in_hosts.end()) {
      fuzz::fail("an address off the sign-in site", a);
    }
    if (rest.find("/oauth/authorize?") == std::string_view::npos) fuzz::fail("not an authorize address", a);
    if (a.find("redirect_uri=") != std::string::npos &&
        std::none_of(site.console_hosts.begin(), site.console_hosts.end(), [&](const std::string& console) {
          return a.find("redirect_uri=https%3A%2F%2F" + console + "%2Foauth%2Fcode%2Fcallback") != std::string::npos;
        })) {
      fuzz::fail("an address whose redirect is not a console's code page", a);
    }
    const std::optional<std::u32string> points = decode_utf8(a);
    if (!points) fuzz::fail("an address that is not UTF-8", a);
    for (char32_t c : *points) {
      if (is_unicode_white_space(c) || is_control_char(c)) fuzz::fail("an address of more than one word", a);
    }
  }
}

// The package as `kimi receive` takes it in: a new home of its own below the data folder's Kimi Code
// homes, or none at all.
void check_kimi_receive(std::string_view text) {
  const fs::path data = fuzz::fresh_folder("kimi-receiving");
  const KimiSettings settings;
  auto receiving = begin_kimi_receive(data, text, settings);
  const fs::path homes = kimi_folder(data);
  if (!receiving.ok()) {
    if (fs::exists(homes) && !fs::is_empty(homes)) fuzz::fail("a refused Kimi Code package left a home");
    return;
  }
  if (receiving->home.parent_path() != homes || !fs::is_directory(receiving->home)) {
    fuzz::fail("a received Kimi Code package put outside the homes", receiving->home.string());
  }
  if (receiving->region != "global" && receiving->region != "mainland-cn") fuzz::fail("a received home of no region");
}

void check_kimi_home(std::string_view text) {
  const KimiSettings settings;
  const fs::path home = fuzz::fresh_folder("kimi-home");
  fuzz::put_file(home / "config.toml", text);
  if (auto named = read_kimi_config(home, settings).credentials_file; named && named->parent_path() != home / "credentials") {
    fuzz::fail("a Kimi Code credentials file named outside the home's credentials folder", named->string());
  }
  const std::string region = kimi_home_region(home, settings);
  if (region != "global" && region != "mainland-cn") fuzz::fail("a Kimi Code home of no region", region);
  (void)kimi_credentials_file(home, region, settings);

  check_kimi_receive(text);
  auto package = json::read_strict(text);
  if (!package.ok()) return;
  const fs::path received = fuzz::fresh_folder("kimi-received") / "home";
  auto unpacked = unpack_kimi_home(received, *package);
  if (!unpacked.ok()) {
    if (fs::exists(received)) fuzz::fail("a refused Kimi Code package wrote into the home");
    return;
  }
  for (const auto& entry : fs::recursive_directory_iterator(received)) {
    if (!entry.is_regular_file()) continue;
    const fs::path inside = entry.path().lexically_relative(received);
    const std::string first = inside.begin()->string();
    if (inside.empty() || (first != "config.toml" && first != "region" && first != "credentials") ||
        (first != "credentials" && inside != fs::path(first))) {
      fuzz::fail("a Kimi Code package wrote a file it does not carry", inside.string());
    }
  }
  if (!fs::is_regular_file(unpacked->credentials)) fuzz::fail("an accepted Kimi Code package left no credentials file");
}


// The start-up file of `pwsh` or bash in an empty home, installed into and taken out of by the
// hook's installer with its state in an empty data folder.
void check_start_file(std::string_view input, bool pwsh) {
  const fs::path home = fuzz::fresh_folder("shell-home");
  const fs::path data = fuzz::fresh_folder("shell-data");
  ShellHookContext context{.home = home.string(), .cli = "/usr/bin/lanternwick", .uid = getuid()};
  fs::path file = home / ".bashrc";
  if (pwsh) {
    context.powershell = PowerShellProfiles{(home / "Documents").string(), {{PowerShellKind::powershell_7}}};
    file = home / "Documents" / "PowerShell" / "Microsoft.PowerShell_profile.ps1";
  } else {
    context.shell = "bash";
  }
  fuzz::put_file(file, input);
  const StartFileRead read = read_start_file(file.string(), context.uid, pwsh);
  fuzz::expect_unchanged(file, input, "reading a start-up file changed it");
  if (read.kind == StartFileRead::Kind::absent) fuzz::fail("a start-up file present reads as absent");
  if (read.kind == StartFileRead::Kind::file && !read.file.utf16 && read.file.text != input) {
    fuzz::fail("a start-up file read otherwise than it is");
  }
  const BlockSearch found = read.kind == StartFileRead::Kind::file ? find_hook_block(read.file.text) : BlockSearch{};
  const ManualClock clock(1'767'000'000);
  (void)install_shell_hooks(data.string(), context, true, false, clock);
  if (read.kind == StartFileRead::Kind::refused || found.kind == BlockSearch::Kind::broken) {
    fuzz::expect_unchanged(file, input, "the hook was put into a start-up file it refuses");
    return;
  }
  const StartFileRead installed = read_start_file(file.string(), context.uid, pwsh);
  if (installed.kind != StartFileRead::Kind::file || installed.file.utf16 != read.file.utf16) {
    fuzz::fail("a start-up file the hook was put into cannot be read as before");
  }
  const std::string& text = read.file.text;
  const std::string& now = installed.file.text;
  const BlockSearch block = find_hook_block(now);
  if (block.kind != BlockSearch::Kind::found) fuzz::fail("an installed start-up file holds no single block");
  const std::string_view before = found.kind == BlockSearch::Kind::found ? std::string_view(text).substr(0, found.start) : text;
  const std::string_view after = found.kind == BlockSearch::Kind::found ? std::string_view(text).substr(found.end) : "";
  if (!now.starts_with(before) || now.substr(block.end) != after) fuzz::fail("an install changed the person's lines");
  if (!write_shell_hook_flag(data.string(), false).ok()) fuzz::fail("the hook's choice cannot be saved");
  (void)install_shell_hooks(data.string(), context, false, false, clock);
  if (found.kind == BlockSearch::Kind::found) {
    // Taken out as text; the person's other bytes come back as they were.
    const StartFileRead removed = read_start_file(file.string(), context.uid, pwsh);
    if (removed.kind != StartFileRead::Kind::file || removed.file.text != std::string(before) + std::string(after)) {
      fuzz::fail("taking the hook out left other text than the person's");
    }
    return;
  }
  fuzz::expect_unchanged(file, input, "taking the hook out did not give the person's file back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 14);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0: check_sign_in(Provider::claude, picked->input, kClaudeSettings); break;
    case 1: check_sign_in(Provider::claude, kClaudeCredential, picked->input); break;
    case 2: check_sign_in(Provider::codex, picked->input, kCodexConfig); break;
    case 3:
      check_sign_in(Provider::codex, kCodexAuth, picked->input);
      check_hook_trust(picked->input);
      break;
    case 4: check_merge(picked->input); break;
    case 5: check_route(picked->input); break;
    case 6:
      check_transcript(picked->input);
      check_limit_scan(picked->input);
      break;
    case 7: check_sign_in_log(picked->input); break;
    case 8: check_kimi_home(picked->input); break;
    case 9: check_start_file(picked->input, false); break;
    case 10: check_start_file(picked->input, true); break;
    case 11: check_claude_settings(picked->input); break;
    case 12: check_kimi_login_marker(picked->input); break;
    default:
      check_watchdog_job(picked->input, JobPlatform::systemd);
      check_watchdog_job(picked->input, JobPlatform::launchd);
      break;
  }
  return 0;
}
