// One call of a window command as the shell delivers it, and what every handler may reach of the
// application (`AppContext`). The answer channel carries exactly one answer back to the page: a
// JSON value, or an error text that rejects the page's call.
// Thread-safety: a call and its channel are moved, not shared; the channel may be answered from
// any thread (the shell posts the answer to its main thread itself).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

class AsyncRuntime;
class DesktopShell;
class NativeLanguage;
class ServiceSlot;
class StopOriginCell;
class Updates;

using CommandAnswer = Result<json::Value>;

// A one-shot channel: the first answer goes through, later ones and a channel dropped without an
// answer reach nobody.
class AnswerChannel {
 public:
  AnswerChannel() = default;
  explicit AnswerChannel(std::function<void(CommandAnswer)> deliver) : deliver_(std::move(deliver)) {}
  void answer(CommandAnswer answer) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(answer));
  }

 private:
  std::function<void(CommandAnswer)> deliver_;
};

struct CommandCall {
  std::string name;
  // The page's arguments, keyed by camelCase name; anything that is not an object has no members.
  json::Value args;
  AnswerChannel answer;
};

// The application as the commands see it. Every member but `print_line` and `executable` is set
// by setup before the first call.
struct AppContext {
  std::shared_ptr<ServiceSlot> slot;
  std::shared_ptr<DesktopShell> shell;
  AsyncRuntime* runtime = nullptr;
  std::shared_ptr<StopOriginCell> stop_origin;
  std::shared_ptr<NativeLanguage> language;
  // The application's update state; none in a smoke test (and in tests that leave it out).
  std::shared_ptr<Updates> updates;
  // The smoke-test record: the temporary data folder of a "--smoke-test" run, none otherwise.
  std::optional<std::filesystem::path> smoke_folder;
  // The running executable (where the installed copy and its bundled tool are looked for).
  std::optional<std::filesystem::path> executable;
  // Writes one line to standard output (the smoke test's report lines).
  std::function<void(const std::string&)> print_line;

  bool smoke() const { return smoke_folder.has_value(); }
};

}  // namespace lanternwick
