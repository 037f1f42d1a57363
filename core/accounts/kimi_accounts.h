// The store side of Kimi Code accounts: their records in the `Snapshot`'s kimi_accounts (the
// sign-in itself belongs to the Kimi Code tool), added after a sign-in, edited, marked as moved to
// another machine, and looked up.
// Thread-safety: any thread; each change runs the store's change cycle.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/store/account_store.h"

namespace lanternwick {

// The two Kimi Code sign-in sites, named in the region message.
inline constexpr std::string_view kKimiMainlandSite = "kimi.moonshot.cn";
inline constexpr std::string_view kKimiGlobalSite = "kimi.com";

Result<KimiAccount> add_kimi_account(AccountStore& store, const std::string& id, std::string_view label,
                                     std::string_view region, const std::optional<std::string>& nickname,
                                     const std::optional<std::string>& tier);
Result<KimiAccount> find_kimi_account(const AccountStore& store, const std::string& id);
Result<KimiAccount> edit_kimi_account(AccountStore& store, const std::string& id,
                                      const std::optional<std::string>& label,
                                      const std::optional<std::string>& nickname,
                                      const std::optional<std::string>& tier);
Result<KimiAccount> update_kimi_account(AccountStore& store, const std::string& id,
                                        const std::optional<KimiMoved>& moved);

}  // namespace lanternwick
