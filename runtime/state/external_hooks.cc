#include "runtime/state/external_hooks.h"

#include "runtime/state/runtime_state.h"

namespace lanternwick {

ExternalSignInServices runtime_external_sign_ins(const RuntimeState* runtime, const std::filesystem::path& data_dir) {
  const bool off = runtime ? runtime->own_sign_in_off() : own_sign_in_off(data_dir.string());
  ExternalSignInServices own = runtime && !runtime->native_access()
                                   ? unavailable_external_sign_ins()
                                   : working_external_sign_ins({.data_dir = own_homes_data_dir(), .env = process_env_reader(),
                                                                .clock = &system_clock(), .timing = {}});
  return off ? own_sign_in_off_external_sign_ins(std::move(own)) : own;
}

bool folder_placeholder_token(const RuntimeState& runtime) {
  return runtime.own_sign_in_off() || own_sign_in_off(runtime.data_dir().string());
}

}  // namespace lanternwick
