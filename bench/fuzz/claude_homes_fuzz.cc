// libFuzzer target: the person's Claude Code files as the account switching and the launches read
// them, and claude-swap's backup. The first byte picks the file the rest becomes, in a home folder
// whose other files hold a usable sign-in: Claude Code's ".claude.json" or ".credentials.json" (as
// a stored account is activated over them, as the sign-in services read them, for the folder
// trust a launch inherits, the person's MCP servers a profile draws from, and the MCP sign-ins a
// launch home is given), the person's "settings.json" as a launch home's settings are built from
// it, a work folder's ".mcp.json", a launch home's own credential document, or one of
// claude-swap's backup files ("sequence.json", a settings file, a credential, a live profile's
// settings or credential, "menubar_settings.json"); and the files of this program's own homes that
// agents write into: a terminal hook's Claude Code home's ".claude.json" as the home is made over
// it, and an API-key account's home "settings.json" as the key is scrubbed from it.
// Checks: an activation that is refused leaves both of Claude Code's files as they were, and one
// that succeeds leaves the stored account's tokens and identity there; the services' fresh read
// gives what the sign-in reader gives; a launch home's settings carry no secret-like or uncarried
// key of the person's; a profile carries no server's "env" or "headers"; the MCP sign-ins carried
// into a launch home never bring a refresh token or a client secret, and a launch home's document
// that does not read is left as it was; the backup is only read, every account taken from it is a
// Claude account named by an e-mail address, and the services read it as the reader does; a shell
// home keeps the person's members of its ".claude.json", and the scrub takes out the key alone.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/credentials/credential_rules.h"
#include "core/external/claude_activation.h"
#include "core/external/claude_swap.h"
#include "core/external/external_sign_ins.h"
#include "core/external/sign_in_documents.h"
#include "core/external/sign_in_locations.h"
#include "core/sessions/claude_agent_home.h"
#include "core/sessions/launch_mcp.h"
#include "core/shell/shell_homes.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr char kSettingsA[] = R"({"oauthAccount":{"accountUuid":"uuid-a","emailAddress":"a@x"}})";
constexpr char kSettingsB[] =
    R"({"oauthAccount":{"accountUuid":"uuid-b","emailAddress":"b@x"},"projects":{"/srv/project":)"
    R"({"hasTrustDialogAccepted":true}},"mcpServers":{"docs":{"type":"http","url":"https://docs.example/mcp"}}})";
constexpr char kCredentialB[] =
    R"({"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b","expiresAt":4102444800000},)"
    R"("mcpOAuth":{"docs|1":{"serverName":"docs","serverUrl":"https://docs.example/mcp","accessToken":"mcp-at",)"
    R"("refreshToken":"mcp-rt","clientSecret":"mcp-cs","expiresAt":4102444800000}}})";
constexpr char kSwapIndex[] = R"({"accounts":{"1":{"email":"a@x","alias":"Work"}}})";
constexpr char kSwapCredential[] =
    R"({"claudeAiOauth":{"accessToken":"at-s","refreshToken":"rt-s","expiresAt":4102444800000}})";
constexpr char kSwapLiveCredential[] =
    R"({"claudeAiOauth":{"accessToken":"at-l","refreshToken":"rt-l","expiresAt":4102444900000}})";
constexpr char kWorkingFolder[] = "/srv/project/sub";
constexpr char kKeyAccount[] = "00000000-0000-4000-8000-0000000000cc";

// The Secret Service is never reached: the services' backup reading finds none.
const bool kNoSessionBus = [] { return setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1) == 0; }();

struct Home {
  fs::path folder;  // HOME
  fs::path data;    // this program's data folder
  fs::path claude() const { return folder / ".claude"; }
  fs::path settings() const { return folder / ".claude.json"; }
  fs::path credential() const { return claude() / ".credentials.json"; }
  fs::path swap() const { return folder / kSwapBackupFolder; }
  fs::path launch() const { return data / "launch-home"; }
  EnvReader env() const {
    return [home = folder.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      if (std::string_view(name) == "USER") return std::string("person");
      return std::nullopt;
    };
  }
};

void put_missing(const fs::path& file, std::string_view bytes) {
  if (!fs::exists(fs::symlink_status(file))) fuzz::put_file(file, bytes);
}

std::optional<std::string> file_or_none(const fs::path& file) {
  if (!fs::exists(fs::symlink_status(file))) return std::nullopt;
  return fuzz::file_bytes(file);
}

// The stored account A, as a capture of Claude Code made it.
const ExternalSignIn& stored_account() {
  static const ExternalSignIn account = [] {
    auto made = compose_claude_sign_in(
        R"({"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a","expiresAt":4102444800000}})", kSettingsA,
        std::nullopt);
    if (!made.ok()) fuzz::fail("the stored account does not compose", made.message());
    return *made;
  }();
  return account;
}

std::optional<ExternalIdentity> identity_in(const std::optional<std::string>& settings) {
  if (!settings) return std::nullopt;
  auto parsed = parse_external_json(*settings);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto identity = settings_identity(*parsed);
  if (!identity.ok()) return std::nullopt;
  return *identity;
}

// The services' fresh read is the sign-in reader's.
void check_services(const Home& home) {
  const ExternalSignInServices services =
      working_external_sign_ins({.data_dir = home.data.string(), .env = home.env(), .timing = {}});
  (void)services.current_claude_identity(Provider::claude);
  (void)services.claude_credential_stamp();
  (void)services.mcp_servers(Provider::claude);
  const SignInReading fresh = services.read_current_sign_in_fresh(Provider::claude);
  auto location = own_source_location(Provider::claude, home.data.string(), home.env());
  if (!location.ok()) fuzz::fail("no Claude Code location in a home", location.message());
  const SignInReading direct = read_tool_sign_in(Provider::claude, *location);
  if (fresh.ok() != direct.ok() || (fresh.ok() && !(fresh->credential == direct->credential))) {
    fuzz::fail("the services' fresh read differs from the sign-in reader's");
  }
  (void)services.read_current_sign_in(Provider::claude);
}

// Activating the stored account over the home's files, as the account list last saw them.
void check_activation(const Home& home) {
  const std::optional<std::string> settings = file_or_none(home.settings());
  const std::optional<std::string> credential = file_or_none(home.credential());
  ActivationContext context{home.data.string(), home.env(), {}, {}};
  context.timing.sleep = [](std::chrono::milliseconds) {};
  bool handed = false;
  const Status done = activate_claude_profile(
      context, stored_account().credential, stored_account().identity, identity_in(settings),
      [&](const std::string& outgoing_credential, const std::string& outgoing_settings) -> Status {
        if (outgoing_credential != credential || outgoing_settings != settings) {
          fuzz::fail("the outgoing sign-in handed over is not what Claude Code held");
        }
        handed = true;
        return {};
      });
  if (!done.ok()) {
    if (file_or_none(home.settings()) != settings || file_or_none(home.credential()) != credential) {
      fuzz::fail("a refused activation changed Claude Code's files", done.message());
    }
    return;
  }
  const std::optional<std::string> written = file_or_none(home.credential());
  auto tokens = written ? parse_sign_in_credential(Provider::claude, AccountKind::oauth, *written)
                        : Result<Credential>(Error{"no credential"});
  if (!tokens.ok() || tokens->access_token != stored_account().credential.access_token ||
      tokens->refresh_token != stored_account().credential.refresh_token) {
    fuzz::fail("an activation left other tokens than the account's", written.value_or(""));
  }
  const std::optional<ExternalIdentity> now = identity_in(file_or_none(home.settings()));
  if (!now || !same_identity(*now, stored_account().identity)) fuzz::fail("an activation left another identity");
  // The sign-in Claude Code held goes to the store before it is written over.
  if (handed != (settings && credential && !holds_no_claude_sign_in(*credential))) {
    fuzz::fail("an activation handed over no outgoing sign-in, or one Claude Code did not hold");
  }
}

// The launch's MCP servers narrowed to the "lead" profile, which draws on every server of the
// person's ".claude.json" and the work folder's ".mcp.json".
void check_mcp_profile(const Home& home) {
  const fs::path launch = home.launch();
  fs::create_directories(launch);
  const platform::EnvLookup env = [folder = home.folder.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return folder;
    return std::nullopt;
  };
  auto narrowed = apply_mcp_profile(home.data.string(), LaunchMcp{}, "lead", launch, false, home.folder / "work", env);
  if (!narrowed.ok()) fuzz::fail("the lead profile was refused", narrowed.message());
  const std::optional<json::Value> written = read_json_file(narrowed->file);
  const json::Value* servers = written && written->is_object() ? written->find("mcpServers") : nullptr;
  if (servers == nullptr || !servers->is_object()) fuzz::fail("a profile's file without its servers");
  for (const json::Member& server : servers->members()) {
    if (!server.value.is_object() || server.value.find("env") != nullptr || server.value.find("headers") != nullptr) {
      fuzz::fail("a profile carried a server's secrets", server.key);
    }
  }
}

// The MCP sign-ins of the person's home carried into a launch home, whose document is `before`.
void check_carry(const Home& home, const std::optional<std::string>& before) {
  const fs::path launch = home.launch();
  fs::create_directories(launch);
  const platform::EnvLookup env = [folder = home.folder.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return folder;
    return std::nullopt;
  };
  const McpCarryOutcome outcome = carry_mcp_sign_ins(home.data.string(), launch, 1'767'000'000'000, "1.0", env);
  const std::optional<std::string> after = file_or_none(launch / ".credentials.json");
  auto read_before = before ? parse_external_json(*before) : Result<json::Value>(json::Value::object());
  // A document that is JSON but no object holds no sign-in: a carry starts from an empty one.
  if (read_before.ok() && !read_before->is_object()) read_before = json::Value::object();
  if (outcome.carried == 0 || outcome.failed || !read_before.ok()) {
    if (after != before) fuzz::fail("a launch home's document was changed though nothing was carried, or not JSON");
    return;
  }
  const json::Value old = sorted_json(std::move(*read_before));
  auto read_after = after ? parse_external_json(*after) : Result<json::Value>(Error{"none"});
  const json::Value* entries = read_after.ok() && read_after->is_object() ? read_after->find("mcpOAuth") : nullptr;
  if (entries == nullptr || !entries->is_object()) fuzz::fail("a carry left no MCP sign-ins", after.value_or(""));
  const json::Value* kept = old.is_object() ? old.find("mcpOAuth") : nullptr;
  for (const json::Member& entry : entries->members()) {
    const json::Value* was = kept && kept->is_object() ? kept->find(entry.key) : nullptr;
    if (was != nullptr && *was == entry.value) continue;
    if (entry.value.is_object() && (entry.value.find("refreshToken") || entry.value.find("clientSecret"))) {
      fuzz::fail("a carried MCP sign-in brought a refresh token or a client secret", entry.key);
    }
  }
}

// The person's "settings.json" as a launch home's settings are built from it.
void check_agent_settings(const Home& home) {
  const json::Value settings = agent_settings_json(home.claude(), std::nullopt);
  for (const json::Member& member : settings.members()) {
    std::string lower;
    for (char c : member.key) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    for (const char* word : {"key", "token", "secret", "password", "auth", "credential", "cookie"}) {
      if (lower.find(word) != std::string::npos) fuzz::fail("a secret-like key carried into a launch home", member.key);
    }
    for (const char* uncarried : kUncarriedSettingsKeys) {
      if (member.key == uncarried) fuzz::fail("an uncarried key carried into a launch home", member.key);
    }
  }
}

void check_person_files(const Home& home) {
  check_services(home);
  const bool trusted = inherits_folder_trust(kWorkingFolder, home.claude());
  const std::optional<std::string> state = file_or_none(home.settings());
  if (trusted && (!state || state->find("hasTrustDialogAccepted") == std::string::npos)) {
    fuzz::fail("a folder trust inherited that the person's file does not record");
  }
  check_mcp_profile(home);
  check_carry(home, std::nullopt);
  check_activation(home);
}

// claude-swap's backup: read only, its accounts Claude accounts named by an e-mail address.
void check_swap(const Home& home, const fs::path& input_file, std::string_view input) {
  const fs::path swap = home.swap();
  put_missing(swap / "sequence.json", kSwapIndex);
  put_missing(swap / "configs" / ".claude-config-1-a@x.json", kSettingsA);
  put_missing(swap / "credentials" / ".creds-1-a@x.enc", base64_encode(kSwapCredential));
  put_missing(swap / "sessions" / "1-live" / ".claude.json", kSettingsA);
  put_missing(swap / "sessions" / "1-live" / ".credentials.json", kSwapLiveCredential);
  put_missing(swap / "menubar_settings.json", R"({"auto_switch_enabled":true})");
  const SwapItemReader no_items = [](std::string_view, std::string_view) -> Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  const auto reading = read_claude_swap_backup(home.folder.string(), no_items);
  if (reading.ok()) {
    if (reading->failed_emails.size() > reading->failed) fuzz::fail("more failed addresses than failed entries");
    for (const ExternalSignIn& sign_in : reading->sign_ins) {
      if (sign_in.provider != Provider::claude) fuzz::fail("a backup account of another provider");
      if (sign_in.kind == AccountKind::oauth && (!sign_in.identity.email || !is_safe_name(*sign_in.identity.email))) {
        fuzz::fail("a backup account without its e-mail address", sign_in.label);
      }
    }
  }
  const ExternalSignInServices services =
      working_external_sign_ins({.data_dir = home.data.string(), .env = home.env(), .timing = {}});
  const auto served = services.read_claude_swap_backup();
  if (served.ok() != reading.ok() ||
      (served.ok() && (served->sign_ins.size() != reading->sign_ins.size() || served->failed != reading->failed))) {
    fuzz::fail("the services read the backup otherwise than its reader");
  }
  const SwapStatus status = claude_swap_status(home.folder.string(), {"python3 -m claude_swap menubar"});
  if (!status.running) fuzz::fail("a running claude-swap not seen");
  const std::optional<SwapFingerprint> fingerprint = services.claude_swap_backup_fingerprint();
  if (!fingerprint || fingerprint->files == 0) fuzz::fail("a backup with files has no summary");
  fuzz::expect_unchanged(input_file, input, "reading claude-swap's backup changed it");
}

// A terminal hook's Claude Code home over the ".claude.json" it holds: one that does not read as a
// JSON object is left as it was; one that does keeps every member of the person's and gains the
// onboarding mark and this program's MCP server (where its servers are an object); making the home
// again changes nothing.
void check_shell_home(const Home& h, const fs::path& file, std::string_view input) {
  ShellHomeSources sources;
  sources.claude_folder = h.claude();
  sources.mcp_command = McpCommand{"/usr/bin/lanternwick", {"mcp", "--data-dir", h.data.string()}};
  if (make_claude_shell_home(h.data, "team", sources) == HomeResult::failed) fuzz::fail("a shell home could not be made");
  if (make_claude_shell_home(h.data, "team", sources) != HomeResult::unchanged) fuzz::fail("making a shell home again changed it");
  const Result<json::Value> before = parse_external_json(input);
  if (!is_valid_utf8(input) || !before.ok() || !before->is_object()) {
    fuzz::expect_unchanged(file, input, "a shell home's .claude.json that does not read was rewritten");
    return;
  }
  const std::optional<std::string> text = fuzz::file_bytes(file);
  const Result<json::Value> after = text ? parse_external_json(*text) : Result<json::Value>(Error{"gone"});
  if (!after.ok() || !after->is_object()) fuzz::fail("a shell home's .claude.json merged into what does not read");
  const json::Value* onboarded = after->find("hasCompletedOnboarding");
  if (onboarded == nullptr || !onboarded->is_bool() || !onboarded->as_bool()) fuzz::fail("a shell home without its onboarding mark");
  const json::Value person = sorted_json(*before);
  for (const json::Member& kept : person.members()) {
    const json::Value* now = after->find(kept.key);
    if (kept.key == "hasCompletedOnboarding" || (kept.key == "mcpServers" && kept.value.is_object())) continue;
    if (now == nullptr || compact_json(*now) != compact_json(kept.value)) fuzz::fail("a shell home lost a member of the person's", kept.key);
  }
  const json::Value* servers = after->find("mcpServers");
  if (servers == nullptr) fuzz::fail("a shell home without MCP servers", *text);
  if (!servers->is_object()) return;
  const json::Value* own = servers->find("orvane");
  const json::Value* command = own != nullptr && own->is_object() ? own->find("command") : nullptr;
  if (command == nullptr || !command->is_string() || command->as_string() != sources.mcp_command->program) {
    fuzz::fail("a shell home's servers without this program's", *text);
  }
  const json::Value* theirs = person.find("mcpServers");
  if (theirs == nullptr || !theirs->is_object()) return;
  for (const json::Member& server : theirs->members()) {
    const json::Value* now = servers->find(server.key);
    if (server.key != "orvane" && (now == nullptr || compact_json(*now) != compact_json(server.value))) {
      fuzz::fail("a shell home lost an MCP server of the person's", server.key);
    }
  }
}

// An API-key account's home "settings.json": the key is taken out of its "env" and nothing else
// changes; a file that holds none is left as it was.
void check_home_key_scrub(const Home& h, const fs::path& file, std::string_view input) {
  Account account;
  account.id = kKeyAccount;
  account.provider = Provider::claude;
  account.kind = AccountKind::api_key;
  const uint64_t scrubbed = scrub_home_api_keys(h.data, {account});
  Result<json::Value> before = parse_external_json(input);
  json::Value* env = before.ok() && before->is_object() ? json::find_member(*before, "env") : nullptr;
  if (env == nullptr || !env->is_object() || env->find("ANTHROPIC_API_KEY") == nullptr) {
    if (scrubbed != 0) fuzz::fail("a home's settings without the key counted as scrubbed");
    fuzz::expect_unchanged(file, input, "a home's settings without the key were rewritten");
    return;
  }
  if (scrubbed != 1) fuzz::fail("a home's settings holding the key were not scrubbed");
  std::erase_if(env->members(), [](const json::Member& m) { return m.key == "ANTHROPIC_API_KEY"; });
  const std::optional<std::string> text = fuzz::file_bytes(file);
  const Result<json::Value> after = text ? parse_external_json(*text) : Result<json::Value>(Error{"gone"});
  if (!after.ok() || compact_json(*after) != compact_json(*before)) fuzz::fail("scrubbing the key changed more", text.value_or(""));
}

struct Case {
  fs::path (*file)(const Home&);
  void (*check)(const Home&, const fs::path& file, std::string_view input);
};

const Case kCases[] = {
    {[](const Home& h) { return h.settings(); },
     [](const Home& h, const fs::path&, std::string_view) {
       put_missing(h.credential(), kCredentialB);
       check_person_files(h);
     }},
    {[](const Home& h) { return h.credential(); },
     [](const Home& h, const fs::path&, std::string_view) {
       put_missing(h.settings(), kSettingsB);
       check_person_files(h);
     }},
    {[](const Home& h) { return h.claude() / "settings.json"; },
     [](const Home& h, const fs::path& file, std::string_view input) {
       check_agent_settings(h);
       fuzz::expect_unchanged(file, input, "building a launch home's settings changed the person's");
     }},
    {[](const Home& h) { return h.folder / "work" / ".mcp.json"; },
     [](const Home& h, const fs::path&, std::string_view) {
       put_missing(h.settings(), kSettingsB);
       check_mcp_profile(h);
     }},
    {[](const Home& h) { return h.launch() / ".credentials.json"; },
     [](const Home& h, const fs::path&, std::string_view input) {
       put_missing(h.credential(), kCredentialB);
       check_carry(h, std::string(input));
     }},
    {[](const Home& h) { return h.swap() / "sequence.json"; }, check_swap},
    {[](const Home& h) { return h.swap() / "configs" / ".claude-config-1-a@x.json"; }, check_swap},
    {[](const Home& h) { return h.swap() / "credentials" / ".creds-1-a@x.enc"; }, check_swap},
    {[](const Home& h) { return h.swap() / "sessions" / "1-live" / ".claude.json"; }, check_swap},
    {[](const Home& h) { return h.swap() / "sessions" / "1-live" / ".credentials.json"; }, check_swap},
    {[](const Home& h) { return h.swap() / "menubar_settings.json"; }, check_swap},
    {[](const Home& h) { return h.data / "shell" / "claude-team" / ".claude.json"; }, check_shell_home},
    {[](const Home& h) { return h.data / "homes" / kKeyAccount / "settings.json"; }, check_home_key_scrub},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<fuzz::Picked> picked = fuzz::pick(fuzz::text_of(data, size), std::size(kCases));
  if (!picked) return 0;
  Home home;
  home.folder = fs::canonical(fuzz::fresh_folder("home"));
  home.data = home.folder / "lanternwick-data";
  fs::create_directories(home.data);
  fs::create_directories(home.claude());
  const Case& chosen = kCases[picked->reader];
  const fs::path file = chosen.file(home);
  fuzz::put_file(file, picked->input);
  chosen.check(home, file, picked->input);
  return 0;
}
