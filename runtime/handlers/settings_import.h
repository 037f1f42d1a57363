// Importing a settings bundle here: what each part of it would do on this computer (the
// preview), carrying the preview out (the apply), the whole `settings_import` operation around
// them, and the push of a signed bundle to another machine's tool, whose import answers. An
// apply never stops at a failed item and never rolls back: each service commits its own change
// and every item not applied is named under "refused". It never switches an agent on, raises or
// clears a ceiling, replaces a recorded Claude model, changes the inbox or changes an existing
// group's name, accounts or organizations. The preview judges each ceiling on the group the apply
// puts it on: both take it through one pool map (`landing_pool`), made of the groups the preview
// recognises and, in the apply, the groups it saves.
// Thread-safety: no state of its own; any thread. Everything here blocks (folder walks, files,
// clones, ssh), so asynchronous callers use the blocking bridge.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"
#include "core/store/account_store.h"
#include "runtime/handlers/settings_bundle.h"

namespace lanternwick {

inline constexpr char kSignerInvalid[] = "Settings signer invalid";
inline constexpr char kSettingsNoHome[] = "Home folder unavailable. Choose a folder.";
inline constexpr char kSettingsNotAnswered[] =
    "The other machine's Lanternwick did not answer over ssh. Nothing changed; check ssh and that Lanternwick runs "
    "there.";
inline constexpr char kSettingsMachineName[] =
    "Name the other machine as ssh knows it: letters, digits, dots, hyphens, @ and : only.";

struct GroupPreview {
  std::string name;
  std::string pool;
  std::optional<std::string> here;  // the pool of the group recognised here
  std::optional<std::string> organization;
  std::vector<std::string> also_organizations;
  std::vector<std::string> folders;  // folders here the group would gain
  std::vector<std::string> missing;
  std::vector<std::string> clonable;
  std::vector<std::string> sources;
};

struct InboxPreview {
  std::string origin;
  std::string here;  // "none", "saved" or "other"
  std::optional<std::string> command;
};

struct ChoicePreview {
  std::string choice;
  std::string action;  // "set" or "kept"
};

struct Preview {
  std::vector<GroupPreview> groups;
  std::vector<std::string> organizations;  // names new here
  std::vector<CeilingImportStatus> ceilings;
  std::optional<InboxPreview> inbox;
  std::optional<ChoicePreview> shell_hook;
  std::optional<ChoicePreview> claude_model;
  size_t policies = 0;
  size_t provider_organizations = 0;
  bool agents = false;
};

// What the bundle would do here, with repositories looked for under `roots`. Never fails.
Preview preview_settings_bundle(const std::filesystem::path& data_dir, const Snapshot& snapshot, const Bundle& bundle,
                                const std::vector<std::string>& roots);
// The preview as answers carry it, every object's keys in ascending byte order.
json::Value preview_value(const Preview& preview);

// (owner, repository, clone root) to the new clone's folder or a failure.
using CloneFunction =
    std::function<Result<std::string>(const std::string& owner, const std::string& name, const std::string& root)>;

// Carries the preview out; nothing is cloned without a clone root. The answer's "applied" is
// false only when the store cannot be read after the organizations were added.
json::Value apply_settings_bundle(AccountStore& store, const std::filesystem::path& data_dir, const Bundle& bundle,
                                  const Preview& preview, const std::optional<std::string>& clone_root,
                                  const CloneFunction& clone);

struct SettingsImportRequest {
  json::Value bundle;
  std::optional<std::string> signer;
  bool apply = false;
  bool clone = false;
  std::vector<std::string> under;
};

// The operation: read and check the bundle, preview it, and apply it when asked and its
// signature lets it through: {"applied", "preview", "signature"} and, once applied, "result";
// every object's keys in ascending byte order.
Result<json::Value> run_settings_import(AccountStore& store, const std::filesystem::path& data_dir,
                                        const SettingsImportRequest& request, const CloneFunction& clone);

// The signed bundle `bytes` to the tool on `machine`, which imports it with `signer` named and
// applies it when `apply` is set: its answer, or its refusal's text.
Result<json::Value> push_settings_to_machine(const std::string& machine, const RemoteTool& tool,
                                             const std::string& bytes, const std::string& signer, bool apply,
                                             const SshRunner& runner);

}  // namespace lanternwick
