#include "runtime/sessions/dispatch_admission.h"

#include <array>
#include <string_view>

#include "core/sessions/admission_decision.h"
#include "core/sessions/start_queue.h"

namespace lanternwick {
namespace {

constexpr std::array<std::string_view, 5> kKnownLanes = {"other", "hotfix", "orvane", "research", "protected"};

std::string command_lane(const std::optional<std::string>& lane) {
  for (std::string_view known : kKnownLanes) {
    if (lane && *lane == known) return *lane;
  }
  return "orvane";
}

}  // namespace

Result<std::optional<StartRequest>> check_queue_request(const DispatchWait& wait, const std::optional<std::string>& id) {
  if (wait.ticket) {
    LW_ASSIGN_OR_RETURN(std::string ticket, check_request_id(*wait.ticket));
    return std::optional<StartRequest>(TicketClaim{std::move(ticket)});
  }
  if (!wait.queue) return std::optional<StartRequest>();
  WaitRequest request;
  request.queue = true;
  if (wait.priority) {
    if (*wait.priority < 0 || *wait.priority > 9) return Error{dispatch_message::kBadPriority};
    request.request.priority = static_cast<uint8_t>(*wait.priority);
  }
  if (wait.minutes) {
    if (*wait.minutes < 1 || *wait.minutes > 1440) return Error{dispatch_message::kBadMinutes};
    request.request.minutes = *wait.minutes;
  }
  if (id) {
    LW_ASSIGN_OR_RETURN(std::string checked, check_request_id(*id));
    request.request.request_id = std::move(checked);
  }
  return std::optional<StartRequest>(std::move(request));
}

DiskFloorDecision dispatched_start_admission_step(const std::filesystem::path& data_folder,
                                                  const std::optional<StartRequest>& request,
                                                  const std::optional<std::string>& lane,
                                                  const std::string& working_folder, const Clock& clock) {
  if (request) return admit_dispatched_start(data_folder, lane, working_folder, *request, clock);
  return check_disk_floor(data_folder, true, lane, working_folder, working_folder, clock);
}

DiskFloorDecision admit_dispatched_start(const std::filesystem::path& data_folder,
                                         const std::optional<std::string>& lane, const std::string& working_folder,
                                         const StartRequest& request, const Clock& clock) {
  if (std::holds_alternative<TicketClaim>(request)) {
    Admission admitted =
        admit_start(data_folder, true, lane, request, start_group_context(data_folder, working_folder), clock);
    return std::visit([](auto&& a) -> DiskFloorDecision { return std::move(a); }, std::move(admitted));
  }
  WaitRequest waiting = std::get<WaitRequest>(request);
  const std::string session = waiting.request.request_id.value_or(waiting.request.key.value_or("new"));
  const std::optional<AdmissionDecision> decision =
      read_admission_decision(data_folder, command_lane(lane), session, "dispatch");
  if (decision && decision->kind == AdmissionDecision::Kind::defer) waiting.deferred = true;
  return check_disk_floor(data_folder, true, lane, working_folder, working_folder, clock,
                          StartRequest(std::move(waiting)));
}

}  // namespace lanternwick
