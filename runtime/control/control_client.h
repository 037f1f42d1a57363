// The sending end of the control channel, used by a process that does not own the store: it
// finds the owner through "control.json", connects on a dedicated connection, makes the owner
// prove the token (hello), sends one operation on the same connection and reads the reply within
// the operation's deadline; a try that surely ran nothing (the owner answered 429, or the
// connection was lost before the request left: a hello cut off, as a full owner sheds it, or a
// proved connection the owner closed) is made again a few times, each on a new connection. Every
// outcome is one of three: the owner's answer, no owner (the caller may take the store itself),
// or a failure text that tells whether anything may have happened (the caller must then run
// nothing).
// Thread-safety: each call owns its connection; calls may run side by side on any executor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/json_value.h"

namespace lanternwick {

namespace client_message {
inline constexpr char kConnect[] = "Control connection did not complete. No operation was attempted.";
inline constexpr char kHandshake[] = "Control handshake failed. No operation was attempted.";
inline constexpr char kRequestUnavailable[] = "Control request unavailable.";
inline constexpr char kIdentity[] = "Control identity check did not complete. No operation was attempted.";
inline constexpr char kAuthRefused[] = "Control authentication refused. No offline operation was attempted.";
inline constexpr char kClosed[] = "Control listener closed its proved connection. No operation was attempted.";
inline constexpr char kInvalidIdentity[] = "Invalid control identity response.";
inline constexpr char kSerialization[] = "Control request serialization failed.";
inline constexpr char kRequestTooLarge[] = "Control request exceeds size limit.";
inline constexpr char kBusy[] =
    "Lanternwick is busy with other requests. Try again in a moment. No operation was attempted.";
inline constexpr char kRefused[] = "Control request refused. No offline operation was attempted.";
inline constexpr char kNotCompleted[] = "Control request did not complete. Check state before retrying a mutation.";
inline constexpr char kTimedOut[] = "Control request timed out. Check state before retrying a mutation.";
inline constexpr char kInterrupted[] = "Control response interrupted. Check state before retrying.";
inline constexpr char kResponseTooLarge[] = "Control response exceeds size limit.";
inline constexpr char kInvalidResponse[] = "Invalid control response. Check state before retrying.";
}  // namespace client_message

struct ControlOutcome {
  enum class Kind { answered, no_owner, failed };
  Kind kind = Kind::no_owner;
  json::Value value;    // answered: the reply's value
  std::string failure;  // failed: the text for the person (the owner's own message included)
  std::string code;     // failed: the word a caller decides on, empty for most failures
};

struct ControlClientLimits {
  std::chrono::milliseconds connect{5'000};
  size_t request_body = 131'072;
  size_t hello_body = 256;
  size_t answer_body = 4'194'304;
  // A try that surely ran nothing is made again up to this many times, the first time after
  // `first_pause`, each later pause twice the one before (12.75 s in all by default, within the
  // deadline: a full owner sheds the hellos of many tools at once for a few seconds).
  int retries = 8;
  std::chrono::milliseconds first_pause{50};
};

// Runs an operation (its JSON text) in the owner of `data_dir`, with `deadline` over everything
// after the first connect; a try that surely ran nothing is made again a few times (see
// `ControlClientLimits`). A status 400 is told with the version-mismatch texts.
// With `marker`, the request carries that header (value "1"): the restricted ssh entry marks a
// served command so ("x-lanternwick-serve"), and the owner checks its sender's proof itself.
boost::asio::awaitable<ControlOutcome> send_to_owner(std::string data_dir, std::string operation_json,
                                                     std::chrono::milliseconds deadline,
                                                     ControlClientLimits limits = {},
                                                     std::optional<std::string> marker = std::nullopt);

inline constexpr char kServeHeader[] = "x-lanternwick-serve";

// What a look at the owner from outside finds: the descriptor's state, then whether the owner
// proves itself in the hello exchange.
struct OwnerProbe {
  enum class Kind {
    no_descriptor,        // no "control.json"
    descriptor_unusable,  // not a private capability file, not a descriptor, or not acceptable
    process_gone,         // the descriptor's positive pid names no process
    refused,              // nothing listens on the descriptor's port
    no_answer,            // any other connect failure, a failed hello, or the deadline first
    answers,              // the hello was proved
  };
  Kind kind = Kind::no_descriptor;
  std::optional<std::string> owner_version;  // answers: the owner's version header, when given
};

// Reads "control.json" of `data_dir` and makes its owner prove the token, with `deadline` over
// the connect and the hello together. Sends no operation; never fails.
boost::asio::awaitable<OwnerProbe> probe_owner(std::string data_dir, std::chrono::milliseconds deadline);

}  // namespace lanternwick
