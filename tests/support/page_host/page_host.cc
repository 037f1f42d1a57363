// The page host: serves the built page on 127.0.0.1 under the window's header policy, and carries
// each page call to the window's command table against a real data folder and account service
// (sign-in secrets in memory, a desktop shell without a display). Browser tests give the page the
// shell's channel as a binding that posts each call here.
//
//   page_host <data folder> [<account id>...]
//
// Each account id named gets a sign-in (a test token valid for a day) in the in-memory secrets.
// Events are logged as the application logs them (LANTERNWICK_LOG_DIR).
//
// Prints "page host http://127.0.0.1:<port>/" once it serves, then runs until its standard input
// ends. GET <path> answers the page's file at exactly that path (404 otherwise); POST /call with
// {"command": name, "args": {...}} answers {"ok": true, "value": ...} or {"ok": false, "error": text}.
// POST /dialogs with {"folders": [path...] | null, "file": path | null} scripts what the shell's
// folder and file dialogs answer from then on (null: the person cancelled); it answers
// {"folder_dialogs": n, "file_dialogs": n}, the dialogs shown so far. GET /shell answers what the
// shell shows: {"tray": [label...]}, the tray menu's labels. "listen" and "unlisten" are answered as
// the GTK shell answers them; POST /listeners with {"event": name} answers {"ids": [id...]}, the
// listeners of that event, so a test can deliver the event as the shell would.
// Thread-safety: page calls are handed to the command table one at a time, as the shell's main
// thread would; the service and the command tasks run on the runtime. The scripted dialogs are
// guarded by their own lock, since a dialog is shown from whichever thread posts to the shell.
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_table.h"
#include "app/commands/native_language.h"
#include "app/commands/page_call.h"
#include "app/commands/page_listeners.h"
#include "app/commands/service_slot.h"
#include "app/commands/stop_origin.h"
#include "app/shell/fake_desktop_shell.h"
#include "async/async_runtime.h"
#include "async/async_sync.h"
#include "async/http/http_server.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/credentials/credential_storage.h"
#include "core/log/event_log.h"
#include "runtime/service/service.h"

namespace lanternwick {
namespace {

// The shell's main thread: page calls reach the command table there, one at a time, as in the
// application (a synchronous command may wait on the runtime, which a runtime worker must not).
class MainThread {
 public:
  MainThread() : thread_([this] { loop(); }) {}
  ~MainThread() {
    post(nullptr);
    thread_.join();
  }
  // Queues `work`; null ends the thread.
  void post(std::function<void()> work) {
    {
      MutexLock lock(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        MutexLock lock(mutex_);
        while (queue_.empty()) ready_.wait(mutex_);
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!work) return;
      work();
    }
  }

  Mutex mutex_;
  CondVar ready_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  std::thread thread_;
};

// A shell without a display whose folder and file dialogs answer what the test scripted.
class ScriptedShell : public FakeDesktopShell {
 public:
  Result<std::optional<std::vector<std::filesystem::path>>> pick_folders(const FolderDialog&) override {
    MutexLock lock(mutex_);
    ++folder_dialogs_;
    return folders_;
  }
  Result<std::optional<std::filesystem::path>> pick_file(const FileDialog&) override {
    MutexLock lock(mutex_);
    ++file_dialogs_;
    return file_;
  }
  void script(std::optional<std::vector<std::filesystem::path>> folders, std::optional<std::filesystem::path> file) {
    MutexLock lock(mutex_);
    folders_ = std::move(folders);
    file_ = std::move(file);
  }
  std::pair<int, int> shown() {
    MutexLock lock(mutex_);
    return {folder_dialogs_, file_dialogs_};
  }

 private:
  Mutex mutex_;
  std::optional<std::vector<std::filesystem::path>> folders_ GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> file_ GUARDED_BY(mutex_);
  int folder_dialogs_ GUARDED_BY(mutex_) = 0;
  int file_dialogs_ GUARDED_BY(mutex_) = 0;
};

struct Host {
  AppContext app;
  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  // The page's event listeners, answered as the GTK shell answers them; main thread only.
  PageListeners listeners;
  MainThread main;
};

// The window's content security policy: the page's own origin only, no inline script, no
// network connection, no frame, no plug-in object.
constexpr char kPolicy[] =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'; "
    "connect-src 'none'; object-src 'none'; frame-src 'none'";

const std::map<std::string, std::string> kTypes = {
    {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}};

// The file of the page folder at exactly `path`; nothing outside the folder is served.
HttpResponse page_file(const std::filesystem::path& folder, const std::string& path) {
  const std::filesystem::path relative = std::filesystem::path(path).relative_path().lexically_normal();
  const auto type = kTypes.find(relative.extension().string());
  if (path.empty() || path.front() != '/' || relative.empty() || *relative.begin() == ".." || type == kTypes.end()) {
    return HttpResponse::empty(404);
  }
  std::ifstream file(folder / relative, std::ios::binary);
  if (!file) return HttpResponse::empty(404);
  std::ostringstream body;
  body << file.rdbuf();
  HttpResponse response;
  response.headers.add("content-type", type->second);
  response.headers.add("content-security-policy", kPolicy);
  response.headers.add("x-content-type-options", "nosniff");
  response.body = body.str();
  return response;
}

std::string reply(const CommandAnswer& answer) {
  json::Value out = json::Value::object();
  if (answer.ok()) {
    out.members().push_back({"ok", json::Value::boolean(true)});
    out.members().push_back({"value", *answer});
  } else {
    out.members().push_back({"ok", json::Value::boolean(false)});
    out.members().push_back({"error", json::Value::string(answer.message())});
  }
  return json::write_value(out);
}

Task<HttpResponse> page_call(Host& host, HttpRequest& request) {
  BodyRead body = co_await request.read_body(1 << 20, std::chrono::seconds(10));
  if (body.outcome != BodyOutcome::complete) co_return HttpResponse::empty(400);
  Result<PageCall> page_call = read_page_call(body.body);
  if (!page_call.ok()) co_return HttpResponse::empty(400);

  auto gate = std::make_shared<AsyncGate>();
  auto answer = std::make_shared<CommandAnswer>(json::Value());
  auto call = std::make_shared<CommandCall>(CommandCall{std::move(page_call->command), std::move(page_call->args),
                                                        AnswerChannel([gate, answer](CommandAnswer value) {
                                                          *answer = std::move(value);
                                                          gate->open();
                                                        })});
  host.main.post([&host, call, gate, answer] {
    const std::string name = call->name;
    if (PageListeners::answers(name)) {
      *answer = host.listeners.call(name, call->args);
      gate->open();
    } else if (!invoke_handler(std::move(*call), host.app)) {
      *answer = Error{command_not_found(name), "not_found"};
      gate->open();
    }
  });
  co_await gate->wait_open();
  co_return HttpResponse::json(200, reply(*answer));
}

// {"folders": [path...] | null, "file": path | null}; an absent member scripts a cancel.
Task<HttpResponse> script_dialogs(Host& host, HttpRequest& request) {
  BodyRead body = co_await request.read_body(1 << 16, std::chrono::seconds(10));
  if (body.outcome != BodyOutcome::complete) co_return HttpResponse::empty(400);
  auto parsed = json::read_strict(body.body);
  if (!parsed.ok() || !parsed->is_object()) co_return HttpResponse::empty(400);
  std::optional<std::vector<std::filesystem::path>> folders;
  if (const json::Value* listed = parsed->find("folders"); listed && !listed->is_null()) {
    if (!listed->is_array()) co_return HttpResponse::empty(400);
    folders.emplace();
    for (const json::Value& folder : listed->items()) {
      if (!folder.is_string()) co_return HttpResponse::empty(400);
      folders->push_back(folder.as_string());
    }
  }
  std::optional<std::filesystem::path> file;
  if (const json::Value* named = parsed->find("file"); named && !named->is_null()) {
    if (!named->is_string()) co_return HttpResponse::empty(400);
    file = named->as_string();
  }
  host.shell->script(std::move(folders), std::move(file));
  const auto [folder_dialogs, file_dialogs] = host.shell->shown();
  co_return HttpResponse::json(200, json::write_value(json::Value::object({
                                        {"folder_dialogs", json::Value::signed_integer(folder_dialogs)},
                                        {"file_dialogs", json::Value::signed_integer(file_dialogs)},
                                    })));
}

// The shell is read on the main thread, where the commands that change it run.
Task<HttpResponse> shell_state(Host& host) {
  auto gate = std::make_shared<AsyncGate>();
  auto labels = std::make_shared<json::Value::Items>();
  host.main.post([&host, gate, labels] {
    for (const TrayMenuItem& item : host.shell->tray_menu) labels->push_back(json::Value::string(item.label));
    gate->open();
  });
  co_await gate->wait_open();
  co_return HttpResponse::json(200, json::write_value(json::Value::object({{"tray", json::Value::array(std::move(*labels))}})));
}

// {"event": name}: the ids the page listens to that event with, {"ids": [id...]}.
Task<HttpResponse> listeners_of(Host& host, HttpRequest& request) {
  BodyRead body = co_await request.read_body(1 << 12, std::chrono::seconds(10));
  if (body.outcome != BodyOutcome::complete) co_return HttpResponse::empty(400);
  auto parsed = json::read_strict(body.body);
  const json::Value* event = parsed.ok() && parsed->is_object() ? parsed->find("event") : nullptr;
  if (event == nullptr || !event->is_string()) co_return HttpResponse::empty(400);
  auto gate = std::make_shared<AsyncGate>();
  auto ids = std::make_shared<json::Value::Items>();
  host.main.post([&host, gate, ids, name = event->as_string()] {
    for (const uint64_t id : host.listeners.listening_to(name)) ids->push_back(json::Value::unsigned_integer(id));
    gate->open();
  });
  co_await gate->wait_open();
  co_return HttpResponse::json(200, json::write_value(json::Value::object({{"ids", json::Value::array(std::move(*ids))}})));
}

int run(const std::filesystem::path& data, const std::vector<std::string>& signed_in) {
  // Events go where LANTERNWICK_LOG_DIR says, as in the application.
  if (auto settings = event_log_settings()) install_event_log(std::move(*settings));
  auto started = AsyncRuntime::start({.worker_threads = 2});
  if (!started.ok()) {
    std::cerr << started.message() << "\n";
    return 1;
  }
  std::unique_ptr<AsyncRuntime> runtime = std::move(started).value();
  auto host = std::make_shared<Host>();
  ServiceSlot::Options options;
  options.data_folder = data;
  auto storage = std::make_shared<MemoryCredentialStorage>();
  const int64_t tomorrow = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
  for (const std::string& id : signed_in) {
    Credential credential;
    credential.access_token = "page-host-access-token";
    credential.refresh_token = "page-host-refresh-token";
    credential.expires_at = tomorrow;
    if (Status written = storage->write_secret(id, credential); !written.ok()) {
      std::cerr << written.message() << "\n";
      return 1;
    }
  }
  options.starter = [storage](std::filesystem::path folder) -> Task<Result<ServiceHandle>> {
    co_return co_await boot_service(std::move(folder), storage);
  };
  host->app.slot = std::make_shared<ServiceSlot>(std::move(options));
  host->app.shell = host->shell;
  host->app.runtime = runtime.get();
  host->app.stop_origin = std::make_shared<StopOriginCell>();
  host->app.language = std::make_shared<NativeLanguage>([] { return false; });
  host->app.print_line = [](const std::string& line) { std::cout << line << std::endl; };

  HttpRouter router;
  router.add("POST", "/call", [host](HttpRequest& request) { return page_call(*host, request); });
  router.add("POST", "/dialogs", [host](HttpRequest& request) { return script_dialogs(*host, request); });
  router.add("GET", "/shell", [host](HttpRequest&) { return shell_state(*host); });
  router.add("POST", "/listeners", [host](HttpRequest& request) { return listeners_of(*host, request); });
  const std::filesystem::path page = LANTERNWICK_WEB_DIST;
  router.add("GET", "/{*path}", [page](HttpRequest& request) -> Task<HttpResponse> { co_return page_file(page, request.path); });
  HttpServer::BindFailure failure;
  auto server = HttpServer::bind(runtime->executor(), "127.0.0.1", 0, std::move(router), {}, &failure);
  if (!server) {
    std::cerr << failure.message << "\n";
    return 1;
  }
  server->start();
  std::cout << "page host http://127.0.0.1:" << server->port() << "/" << std::endl;

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  runtime->block_on(server->stop(std::chrono::seconds(2)));
  auto service = runtime->block_on(host->app.slot->take_running_service());
  if (service) runtime->block_on(stop_account_service(std::move(*service)));
  return 0;
}

}  // namespace
}  // namespace lanternwick

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: page_host <data folder> [<account id>...]\n";
    return 2;
  }
  return lanternwick::run(std::filesystem::absolute(argv[1]), std::vector<std::string>(argv + 2, argv + argc));
}
