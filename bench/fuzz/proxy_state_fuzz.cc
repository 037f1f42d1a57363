// libFuzzer target: the files that carry the proxy's and the control channel's capabilities and
// the agents' keys from run to run. The first byte picks the file ("proxy.json", "pool-salts.json",
// "proxy-rotated.json", "claude-bindings.json", "anthropic-keys.json", "control.json", or a
// project folder's ".claude/settings.local.json" that the folder's Claude route is written into);
// the rest becomes that file in an empty data folder, and the service's readers and the changes
// built on them run over it.
// Checks: reading never changes a file; what a reader takes, its writer writes back to a file
// that reads the same and is written again to the same bytes; a file its reader refuses is kept
// by every change that reads it first (the rotation's taken mark, the Claude route's rewrite and
// release, every Anthropic key operation),
// and a readable one keeps its other entries through the change; the health report leaves the
// rotation record as it was or, once no session is left on the old token, removes it. A folder's
// route, written, sends the capability the proxy gives it and counts as replaced once the token
// changes, and released gives the person's settings back.
#include <vector>

#include "base/json/json_writer.h"
#include "bench/fuzz/fuzz_files.h"
#include "bench/fuzz/fuzz_store.h"
#include "core/accounts/anthropic_keys.h"
#include "core/credentials/claude_bindings.h"
#include "core/external/sign_in_documents.h"
#include "core/organizations/claude_route.h"
#include "core/credentials/proxy_capabilities.h"
#include "proxy/proxy_record.h"
#include "runtime/control/control_file.h"
#include "runtime/handlers/health_report.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'767'000'000;
constexpr char kKeyName[] = "fuzz-key";
const std::string kApiKey = "sk-ant-api03-" + std::string(40, 'A');

// Writes `value` (a `what`) with `write`, then checks that it reads back through `read` and that
// a second write leaves the same bytes.
template <class T, class Read, class Write>
void check_written(const fs::path& file, const T& value, Read read, Write write, const char* what) {
  if (!write(value)) fuzz::fail("what was read cannot be written", what);
  const std::optional<std::string> text = fuzz::file_bytes(file);
  if (!text) fuzz::fail("a written file is gone", what);
  std::optional<T> again = read();
  if (!again || !(*again == value)) fuzz::fail("what was written reads back otherwise", *text);
  if (!write(*again)) fuzz::fail("what was written cannot be written again", what);
  fuzz::expect_unchanged(file, *text, "writing again gives other bytes");
}

void check_proxy_record(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kProxyRecordFile;
  const std::optional<ProxyRecord> record = read_proxy_record(folder);
  fuzz::expect_unchanged(file, input, "reading the proxy record changed it");
  if (!record) return;
  check_written(
      file, *record, [&] { return read_proxy_record(folder); },
      [&](const ProxyRecord& r) { return write_proxy_record(folder, r).ok(); }, "proxy record");
}

void check_pool_salts(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kPoolSaltsFile;
  const PoolSalts salts = read_pool_salts(folder);
  (void)capability_replacements(std::string(64, 'a'), std::string(64, 'b'), salts, nullptr);
  fuzz::expect_unchanged(file, input, "reading the pool salts changed them");
  if (salts.empty()) return;
  check_written(
      file, salts, [&] { return std::optional<PoolSalts>(read_pool_salts(folder)); },
      [&](const PoolSalts& s) { return write_pool_salts(folder, s).ok(); }, "pool salts");
}

void check_proxy_rotated(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kProxyRotatedFile;
  const std::optional<ProxyRotated> rotated = read_proxy_rotated(folder);
  fuzz::expect_unchanged(file, input, "reading the rotation record changed it");
  if (!health_command(folder, fuzz::empty_store(), nullptr).ok()) fuzz::fail("no health report over an empty store");
  if (fs::exists(file)) {
    fuzz::expect_unchanged(file, input, "the health report changed the rotation record");
  } else {
    fuzz::put_file(file, input);  // for the marks below
  }
  // A mark for another rotation than the recorded one leaves the record alone.
  const int64_t other = rotated && rotated->at == kNow ? kNow - 1 : kNow;
  mark_proxy_rotation_taken(folder, other, std::nullopt);
  fuzz::expect_unchanged(file, input, "the mark of another rotation changed the record");
  if (!rotated) return;
  mark_proxy_rotation_taken(folder, rotated->at, std::string("w-0123456789ab"));
  const std::optional<ProxyRotated> marked = read_proxy_rotated(folder);
  if (!marked || marked->at != rotated->at || !marked->taken) fuzz::fail("a rotation marked taken reads otherwise");
}

std::string bindings_text(const std::vector<ClaudeBinding>& bindings) {
  std::string text;
  for (const ClaudeBinding& b : bindings) {
    json::Writer w;
    w.begin_array().string(b.folder).string(b.pool).string(b.base_url).string(b.token_sha256).boolean(b.created);
    w.end_array();
    text += w.text() + "\n";
  }
  return text;
}

// The changes that read the bindings first, over a project folder of the scratch folder. Bindings
// that cannot be read stop each of them before any folder is opened (the rotation's rewrite would
// otherwise release the block of every binding no route names, the release of moved folders those
// the table covers); over readable bindings only the release of the project folder runs, which
// opens no folder the input names, writes the bindings back and drops only the project's own.
void check_binding_changes(const fs::path& folder, std::string_view input,
                           const Result<std::vector<ClaudeBinding>>& bindings) {
  const fs::path file = folder / kClaudeBindingsFile;
  const fs::path project = fuzz::fresh_folder("project");
  const std::vector<std::string> handed = {project.string()};
  if (!bindings.ok()) {
    const ClaudeRouteProxy proxy{"127.0.0.1:48123", std::string(64, 'a'), {{"team", std::string(64, 'b')}}, false};
    auto rewritten = write_folder_claude_route(folder, {{project.string(), "team"}}, proxy, kNow);
    if (rewritten.ok() || rewritten.message() != kBindingsUnreadable) fuzz::fail("a route was written over unreadable bindings");
    auto released = release_folder_routes(folder, LaunchRouteChoice{1, true, {}}, handed, false);
    if (released.ok() || released.message() != kBindingsUnreadable) fuzz::fail("a route was released over unreadable bindings");
    fuzz::expect_unchanged(file, input, "unreadable Claude bindings were rewritten");
    if (!fs::is_empty(project)) fuzz::fail("a change over unreadable bindings wrote into a folder");
    return;
  }
  auto released = release_folder_routes(folder, LaunchRouteChoice{}, handed, false);
  if (!released.ok() || released->size() != 1 || released->front().second.state != "clean") {
    fuzz::fail("the release of a folder without a block did not find it clean");
  }
  std::vector<ClaudeBinding> kept = *bindings;
  std::erase_if(kept, [&](const ClaudeBinding& b) { return b.folder == project.string(); });
  auto after = load_claude_bindings(folder);
  if (!after.ok() || bindings_text(*after) != bindings_text(kept)) fuzz::fail("a release lost another folder's binding");
}

// The person's object without the keys a route writes into its "env" (and an "env" left empty),
// keys sorted.
std::string without_route(json::Value object) {
  if (json::Value* env = json::find_member(object, "env"); env != nullptr && env->is_object()) {
    std::erase_if(env->members(), [](const json::Member& m) {
      return m.key == "ANTHROPIC_BASE_URL" || m.key == "ANTHROPIC_CUSTOM_HEADERS" || m.key == "ANTHROPIC_AUTH_TOKEN";
    });
    if (env->members().empty()) std::erase_if(object.members(), [](const json::Member& m) { return m.key == "env"; });
  }
  return compact_json(object);
}

// A project folder's ".claude/settings.local.json" as the folder's pins are read and its Claude
// route is written and released over it (no bindings yet): a file the route refuses is left as it
// was; a routed folder sends the capability the proxy gives it and counts as replaced once the
// token changes; releasing the route leaves none of its keys and gives the person's settings back.
void check_folder_settings(const fs::path& folder, std::string_view input) {
  const fs::path project = folder / "project";
  const fs::path file = project / ".claude" / "settings.local.json";
  (void)claude_route_pins(project);
  (void)scan_route_pins(folder, 3);
  const ClaudeSettings read = read_claude_settings(file);
  fuzz::expect_unchanged(file, input, "reading a folder's Claude settings changed them");
  const ClaudeRouteProxy proxy{"127.0.0.1:48123", std::string(64, 'a'), {{"team", std::string(64, 'b')}}, false};
  const std::vector<FolderRoute> routes = {{project.string(), "team"}};
  auto written = write_folder_claude_route(folder, routes, proxy, kNow);
  if (!written.ok()) fuzz::fail("no route written without bindings", written.message());
  if (!written->routed.contains(project.string())) {
    fuzz::expect_unchanged(file, input, "a folder's settings the route refused were changed");
    return;
  }
  const json::Value* object = std::get_if<json::Value>(&read);
  if (object == nullptr) fuzz::fail("a route written over settings that do not read");
  if (!folders_on_replaced_capability(routes, proxy.token, proxy.salts).empty()) {
    fuzz::fail("a route just written counts as replaced", fuzz::file_bytes(file).value_or(""));
  }
  if (folders_on_replaced_capability(routes, std::string(64, 'c'), proxy.salts).size() != 1) {
    fuzz::fail("a route on an old token does not count as replaced", fuzz::file_bytes(file).value_or(""));
  }
  auto released = release_folder_routes(folder, LaunchRouteChoice{}, {project.string()}, false);
  if (!released.ok() || released->size() != 1 || released->front().second.state != "removed") {
    fuzz::fail("a route just written was not released", fuzz::file_bytes(file).value_or(""));
  }
  const ClaudeSettings back = read_claude_settings(file);
  const json::Value* left = std::get_if<json::Value>(&back);
  if (left == nullptr || without_route(*left) != without_route(*object) || without_route(*left) != compact_json(*left)) {
    fuzz::fail("releasing a route did not give the person's settings back", fuzz::file_bytes(file).value_or(""));
  }
}

void check_claude_bindings(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kClaudeBindingsFile;
  auto bindings = load_claude_bindings(folder);
  fuzz::expect_unchanged(file, input, "reading the Claude bindings changed them");
  check_binding_changes(folder, input, bindings);
  if (!bindings.ok()) {
    if (bindings.message() != kBindingsUnreadable) fuzz::fail("unreadable bindings answer another message", bindings.message());
    return;
  }
  if (!write_claude_bindings(folder, *bindings).ok()) fuzz::fail("Claude bindings read cannot be written");
  const std::optional<std::string> text = fuzz::file_bytes(file);
  auto again = load_claude_bindings(folder);
  if (!text || !again.ok() || bindings_text(*again) != bindings_text(*bindings)) {
    fuzz::fail("written Claude bindings read back otherwise", text.value_or(""));
  }
  if (!write_claude_bindings(folder, *again).ok()) fuzz::fail("Claude bindings read cannot be written again");
  fuzz::expect_unchanged(file, *text, "writing the Claude bindings again gives other bytes");
}

void check_anthropic_keys(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kAnthropicKeysFileName;
  const std::string data_dir = folder.string();
  auto before = read_anthropic_keys(data_dir);
  (void)anthropic_keys_answer(data_dir);
  (void)find_anthropic_key(data_dir, kKeyName);
  fuzz::expect_unchanged(file, input, "reading the Anthropic keys changed them");
  AccountStore& store = fuzz::empty_store();
  auto set = anthropic_key_set_answer(store, data_dir, kKeyName, kApiKey, std::string("claude-sonnet-5-5"), kNow);
  if (!before.ok()) {
    // Every operation refuses a keys file it cannot read, and leaves it as it is.
    (void)anthropic_key_model_answer(data_dir, kKeyName, "claude-opus-5");
    (void)anthropic_key_remove_answer(store, data_dir, kKeyName);
    if (set.ok()) fuzz::fail("a key was saved over a keys file that cannot be read");
    fuzz::expect_unchanged(file, input, "an unreadable Anthropic keys file was rewritten");
    return;
  }
  std::vector<AnthropicKey> others = *before;
  std::erase_if(others, [](const AnthropicKey& k) { return k.name == kKeyName; });
  if (!set.ok()) {
    if (others.size() < kMaxAnthropicKeys) fuzz::fail("a key could not be saved beside readable keys", set.message());
    fuzz::expect_unchanged(file, input, "a refused save changed the keys file");
    return;
  }
  auto value = anthropic_key_value_answer(store, data_dir, kKeyName);
  const json::Value* text = value.ok() ? value->find("key") : nullptr;
  if (text == nullptr || !text->is_string() || text->as_string() != kApiKey) fuzz::fail("a saved key reads back otherwise");
  if (!anthropic_key_model_answer(data_dir, kKeyName, "claude-opus-5").ok()) fuzz::fail("a saved key's model cannot change");
  auto removed = anthropic_key_remove_answer(store, data_dir, kKeyName);
  if (!removed.ok()) fuzz::fail("a saved key cannot be removed", removed.message());
  auto after = read_anthropic_keys(data_dir);
  if (!after.ok() || *after != others) fuzz::fail("saving and removing a key changed the other keys");
}

void check_control_file(const fs::path& folder, std::string_view input) {
  const fs::path file = folder / kControlFileName;
  const OwnerLookup owner = find_control_owner(folder.string());
  fuzz::expect_unchanged(file, input, "looking for the owner changed the control file");
  auto descriptor = read_descriptor(input);
  if (owner.kind == OwnerLookup::Kind::found && (!descriptor.ok() || !accept_descriptor(*descriptor).ok())) {
    fuzz::fail("an owner was found through a descriptor that is refused");
  }
  if (!descriptor.ok()) return;
  (void)accept_descriptor(*descriptor);
  const std::string text = descriptor_text(*descriptor);
  auto again = read_descriptor(text);
  if (!again.ok() || !(*again == *descriptor)) fuzz::fail("a written control descriptor reads otherwise", text);
  if (descriptor_text(*again) != text) fuzz::fail("writing the control descriptor again gives another text", text);
}

const std::vector<fuzz::FileCheck>& proxy_files() {
  static const std::vector<fuzz::FileCheck> files = {
      {kProxyRecordFile, check_proxy_record},         {kPoolSaltsFile, check_pool_salts},
      {kProxyRotatedFile, check_proxy_rotated},       {kClaudeBindingsFile, check_claude_bindings},
      {kAnthropicKeysFileName, check_anthropic_keys}, {kControlFileName, check_control_file},
      {"project/.claude/settings.local.json", check_folder_settings},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::check_picked_file(proxy_files(), data, size);
  return 0;
}
