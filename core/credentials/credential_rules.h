// The rules every stored sign-in obeys and the agents' own sign-in documents: reading what a
// person pastes or what an agent tool keeps (`parse_sign_in_credential`), checking a credential
// against its account's provider and kind (`validate_credential`), writing the agent's document
// form for a sign-in that leaves this computer (`sign_in_document`), and removing the agent
// tool's own MCP and plugin secrets before a credential is stored.
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/records/credential.h"
#include "base/json/json_value.h"
#include "base/result.h"
#include "core/records/account_records.h"

namespace lanternwick {

Result<Credential> parse_sign_in_credential(Provider provider, AccountKind kind, std::string_view text);
// `validate_credential` of the credential record for an account's provider and kind.
Status validate_account_credential(const Credential& credential, Provider provider, AccountKind kind);

std::string sign_in_document(const Credential& credential, Provider provider);
bool has_tool_secrets(const Credential& credential);
Credential without_tool_secrets(const Credential& credential);

}  // namespace lanternwick
