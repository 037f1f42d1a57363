// What another machine's tool says about a repository there, read from its answers to
// "--json project list" and "--json accounts list": the folder that holds the repository, and
// whether the repository's group there still has an account of a provider that can work. A
// project matches a repository when one of its roots names the same remote, byte for byte.
// Answers of any other shape count as absent: no folder, and a readiness left to that machine.
// Thread-safety: pure functions; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"

namespace lanternwick {

// The "folder" of the first root (projects in order, roots in order) whose "remote" is `remote`;
// none when that root has no text folder or no root matches.
std::optional<std::string> remote_repository_folder(const json::Value& project_list, std::string_view remote);

// False only when the other machine lists accounts of the repository's groups for `provider`
// ("claude" or "codex") and every one of them is disabled, in use elsewhere, or at or above 100
// percent of its usage; true otherwise.
bool remote_machine_summary(const json::Value& project_list, const json::Value& account_list, std::string_view remote,
                            std::string_view provider);

}  // namespace lanternwick
