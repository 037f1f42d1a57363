// Which access to the agents' own sign-ins the service's work gets. A service that booted without
// native access has the inert form (nothing of the person's credential stores is read or
// changed; every read answers a refusal, nothing or an empty value); otherwise the working form.
// On top of that, while the person's own-sign-in setting is off (the running service's flag,
// else the data folder's file), the own sign-ins are refused and the folder and transcript
// readers keep the runtime's form.
// Thread-safety: any thread; reads the own-sign-in file without a runtime, and for the
// placeholder while the service's flag is clear (blocking, so asynchronous code calls through the
// bridge).
#pragma once

#include <filesystem>

#include "core/external/external_sign_ins.h"

namespace lanternwick {

class RuntimeState;

ExternalSignInServices runtime_external_sign_ins(const RuntimeState* runtime, const std::filesystem::path& data_dir);

// Whether Claude Code in the bound folders presents the placeholder token in place of its own
// sign-in: while own sign-in is off (the service's flag, else the data folder's file).
bool folder_placeholder_token(const RuntimeState& runtime);

}  // namespace lanternwick
