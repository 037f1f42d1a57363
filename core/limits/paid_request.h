// The paid-request notice: before the token step sends a Claude Messages request on paid tokens,
// the body gets the paid model in place of the one the agent asked for, and a notice in its
// system prompt that tells the agent to finish the step in hand and stop.
//
//   PaidRequest first = add_paid_request_notice(body, "z-ai/glm-5.3");
//   if (!first.body) { /* the body cannot carry the notice: nothing is sent */ }
//
// Thread-safety: pure function, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

inline constexpr char kPaidRequestNotice[] =
    "Lanternwick: this request is paid by tokens because no subscription has room. Finish only the step in hand, "
    "save the work (commit and push where the project does), say what is left, and stop: start nothing new. The "
    "session goes on once a subscription has room.";

// All absent when the body is not a JSON object with a string "model"; otherwise the models are
// present and the body is the rewritten request as compact JSON, members in ascending key order
// at every level (a key given twice keeps its last value).
struct PaidRequest {
  std::optional<std::string> body;
  std::optional<std::string> model_asked;
  std::optional<std::string> model_sent;
};

PaidRequest add_paid_request_notice(std::string_view body, std::string_view paid_model);

}  // namespace lanternwick
