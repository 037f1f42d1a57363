// The door through which the account service reaches what only the desktop application answers:
// its update state, the automatic-update setting, an update check now, the restart into a
// downloaded update, and the login item. The application attaches one to the runtime state when
// the service runs inside it; a service without the window has none.
// Thread-safety: the application's implementation takes its own locks; every entry may be called
// from any runtime task, and the two awaited ones resume on the caller's executor.
#pragma once

#include "async/async_runtime.h"
#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

class AppDoor {
 public:
  virtual ~AppDoor() = default;
  virtual Result<json::Value> update_status() = 0;
  virtual Result<json::Value> set_auto_update(bool enabled) = 0;
  virtual Task<Result<json::Value>> check_for_updates() = 0;
  virtual Task<Result<json::Value>> restart_to_update() = 0;
  virtual Result<json::Value> login_item() = 0;
  virtual Result<json::Value> set_login_item(bool enabled) = 0;
};

}  // namespace lanternwick
