// libFuzzer target: the window's page calls. The input is the page's message as the shell gets it
// ({"command", "args"}); it is read as the shell reads it and goes to the page's listeners or
// through `invoke_handler` to the command's handler, which reads its arguments with
// `CommandArgs`. What the handlers would reach stands in: the desktop shell is the one without a
// display (no window to carry a dialog's choice, no login item, no browser), the account service
// never starts, there are no updates, and the home, data and log folders and the program search
// path are empty folders of the run's own.
// Checks: a call that is no command is released unanswered and one that is is answered; an
// operation command answers its own argument error, else the operation it builds is one this
// build runs and that the operation format writes and reads back to the same text; a listener
// comes and goes with its call.
#include <cstdlib>
#include <future>

#include "app/commands/command_table.h"
#include "app/commands/native_language.h"
#include "app/commands/page_call.h"
#include "app/commands/page_listeners.h"
#include "app/commands/service_slot.h"
#include "app/commands/stop_origin.h"
#include "app/shell/fake_desktop_shell.h"
#include "bench/fuzz/fuzz_support.h"
#include "runtime/operations/operation_classes.h"
#include "runtime/operations/operation_json.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr char kNoService[] = "The stand-in service does not start.";

struct Window {
  std::unique_ptr<AsyncRuntime> runtime;
  AppContext app;
};

// The folders every handler could reach, all inside the run's scratch folder.
void contain_folders() {
  const fs::path root = fuzz::scratch();
  for (const char* name : {"home", "bin", "config", "data", "state", "cache", "runtime"}) {
    fs::create_directories(root / name);
    fs::permissions(root / name, fs::perms::owner_all);
  }
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("PATH", (root / "bin").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
}

Window& window() {
  static Window* made = [] {
    contain_folders();
    auto* w = new Window;
    w->runtime = std::move(AsyncRuntime::start({.worker_threads = 1})).value();
    ServiceSlot::Options options;
    options.data_folder = fuzz::scratch() / "data" / "lanternwick";
    options.starter = [](fs::path) -> Task<Result<ServiceHandle>> { co_return Error{kNoService, "stand_in"}; };
    w->app.slot = std::make_shared<ServiceSlot>(std::move(options));
    w->app.runtime = w->runtime.get();
    w->app.stop_origin = std::make_shared<StopOriginCell>();
    w->app.language = std::make_shared<NativeLanguage>([] { return false; });
    return w;
  }();
  return *made;
}


void check_operation_row(const CommandRow& row, const json::Value& args, const CommandAnswer& answer) {
  Result<Operation> built = row.build(CommandArgs(row.name, args));
  if (!built.ok()) {
    if (answer.ok() || answer.message() != built.message()) {
      fuzz::fail("an operation command answers otherwise than its argument error", built.message());
    }
    return;
  }
  if (answer.ok() || answer.code() == kInvalidArgsCode) fuzz::fail("an operation command answered without its service");
  if (!is_operation_built(*built)) fuzz::fail("a command builds an operation this build does not run", row.name);
  // The format writes a free JSON value (a hand-over record, say) in its normal form, keys in
  // order, so the window's operation and its reading back agree in their written text.
  auto text = operation_to_json(*built);
  if (!text.ok()) return;
  auto again = parse_operation(*text);
  if (!again.ok()) fuzz::fail("a command's operation, written, does not read back", *text);
  auto text_again = operation_to_json(*again);
  if (!text_again.ok() || *text_again != *text) fuzz::fail("a command's operation reads back otherwise", *text);
}

void check_listeners(const PageCall& call) {
  PageListeners listeners;
  CommandAnswer answer = listeners.call(call.command, call.args);
  if (!answer.ok() || call.command != "listen") return;
  const std::string event = call.args.find("event")->as_string();
  uint64_t id = 0;
  if (!answer->get_u64(id) || listeners.listening_to(event) != std::vector<uint64_t>{id}) {
    fuzz::fail("a listener given out is not listening", event);
  }
  (void)listeners.call("unlisten", json::Value::object({{"id", *answer}}));
  if (!listeners.listening_to(event).empty()) fuzz::fail("a listener taken back still listens", event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Window& w = window();
  Result<PageCall> call = read_page_call(fuzz::text_of(data, size));
  if (!call.ok()) {
    if (call.message() != kPageCallUnnamed) fuzz::fail("a page message refused otherwise", call.message());
    return 0;
  }
  if (PageListeners::answers(call->command)) {
    check_listeners(*call);
    return 0;
  }
  // A shell of its own for every call, so what one call left in it never grows or reaches another.
  AppContext app = w.app;
  app.shell = std::make_shared<FakeDesktopShell>();
  auto delivered = std::make_shared<std::promise<CommandAnswer>>();
  std::future<CommandAnswer> answered = delivered->get_future();
  const std::string name = call->command;
  const json::Value args = call->args;
  CommandCall page_call{name, std::move(call->args),
                        AnswerChannel([delivered](CommandAnswer answer) { delivered->set_value(std::move(answer)); })};
  const CommandRow* row = find_command(name);
  const bool known = invoke_handler(std::move(page_call), app);
  if (known != (row != nullptr)) fuzz::fail("a page call taken otherwise than the table names it", name);
  if (!known) {
    if (answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      fuzz::fail("a call that is no command was answered", name);
    }
    return 0;
  }
  // A command whose handler drops the call unanswered leaves the page waiting: the fuzzer's own
  // time limit tells it.
  const CommandAnswer answer = answered.get();
  if (row->kind == CommandKind::operation) check_operation_row(*row, args, answer);
  return 0;
}
