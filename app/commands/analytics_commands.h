// The window's usage-analytics switch: `analytics_status`, `set_analytics` ("enabled": boolean),
// `analytics_notice_shown` and `analytics_notice_seen`. Each gets the running account service
// first and answers its failure when it cannot start; a service without analytics answers the
// unavailable status (`set_analytics`: the installed-app-only message).
// Thread-safety: the table runs each inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

std::span<const CommandRow> analytics_command_rows();

}  // namespace lanternwick
