// What another machine's tool says about a repository there, read from its answers to
// "--json project list" and "--json accounts list": the folder that holds the repository, and
// whether the repository's group there still has an account of a provider that can work. Also the
// IP gate of a public repository's runs there (the probe of the checkout's pre-push hook, its
// word and the sentence for a gate that is not ready) and the test of a public repository. A
// project matches a repository when one of its roots names the same remote, byte for byte.
// Answers of any other shape count as absent: no folder, and a readiness left to that machine.
// Thread-safety: pure functions; any thread may call.
#pragma once

#include <functional>
#include <optional>
#include <set>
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

// The text the IP gate's pre-push hook holds.
inline constexpr char kIpGateMark[] = "kestrelmoor-ip-gate";

// A script for the other machine that prints "gate=ok" when the checkout at `folder` runs the IP
// gate's pre-push hook (the hooks folder git uses there), else gate=missing, gate=unmarked or
// gate=not_executable; it ends with status 1 outside a checkout.
std::string ip_gate_probe_script(std::string_view folder);

// The probe's word: what follows "gate=" on the first trimmed line of at least 5 bytes that begins
// with it; none without such a line. Only "ok" lets the run start.
std::optional<std::string> read_gate_answer(std::string_view answer);

// The sentence for a checkout whose gate is not ready, by the probe's word.
std::string ip_gate_refusal_detail(const std::optional<std::string>& word);

// The full names ("owner/name") of an owner's public repositories; none when they cannot be read.
using PublicRepositoryLister = std::function<std::optional<std::set<std::string>>(const std::string& owner)>;

// Whether `repository` ("host/owner/name", trimmed and lowered) is one of `owner`'s public
// repositories on `host`. An unreadable or empty listing answers true for such a repository;
// any other text answers false without listing.
bool is_listed_public_repository(std::string_view repository, std::string_view host, std::string_view owner,
                                 const PublicRepositoryLister& list);

}  // namespace lanternwick
