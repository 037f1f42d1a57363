#include "runtime/monitor/pass_context.h"

#include "runtime/monitor/usage_check_step.h"

namespace lanternwick {

EventLog& pass_log(const PassContext& pass) {
  EventLog* log = pass.services ? pass.services->fetch.log : nullptr;
  return log ? *log : process_event_log();
}

void pass_event(const PassContext& pass, std::string_view name, std::initializer_list<EventField> fields) {
  EventLog* log = pass.services ? pass.services->fetch.log : nullptr;
  if (log) {
    log->log(name, std::span<const EventField>(fields.begin(), fields.size()));
  } else {
    log_event(name, fields);
  }
}

}  // namespace lanternwick
