// The GTK shell with the fixture page in this process: the page channel's answers, the refusal of
// every navigation off the page's origin, a channel that runs nothing elsewhere, the window's
// focus changes, the window as drawn, with its icon, and the folder dialog it carries.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "app/commands/command_table.h"
#include "app/commands/native_language.h"
#include "app/commands/service_slot.h"
#include "app/commands/stop_origin.h"
#include "app/shell/gtk/gtk_desktop_shell.h"
#include "core/credentials/credential_storage.h"
#include "runtime/service/service.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/process_view.h"
#include "tests/support/temp_dir.h"

namespace lanternwick {
namespace {

constexpr char kOffOrigin[] = "Lanternwick's commands answer only its own page.";

class PageChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AsyncRuntime::start({.worker_threads = 2});
    ASSERT_TRUE(started.ok());
    runtime_ = std::move(started).value();
    ServiceSlot::Options slot;
    slot.data_folder = dir_.path() / "data";
    slot.starter = [](std::filesystem::path folder) -> Task<Result<ServiceHandle>> {
      std::shared_ptr<CredentialStorage> storage = std::make_shared<MemoryCredentialStorage>();
      co_return co_await boot_service(std::move(folder), std::move(storage));
    };
    app_.slot = std::make_shared<ServiceSlot>(std::move(slot));
    app_.runtime = runtime_.get();
    app_.stop_origin = std::make_shared<StopOriginCell>();
    app_.language = std::make_shared<NativeLanguage>([] { return false; });
  }

  void TearDown() override {
    auto handle = runtime_->block_on(app_.slot->take_running_service());
    if (handle) runtime_->block_on(stop_account_service(std::move(*handle)));
  }

  // Runs the shell with the window shown and the fixture page loaded, then `body`, then ends.
  void with_page(const std::function<void()>& body) {
    GtkShellOptions options;
    options.smoke = true;  // no single-instance guard between tests
    options.page = &packaged_page();
    options.website_data = website_data_;
    options.on_call = [this](CommandCall call) { return invoke_handler(std::move(call), app_); };
    options.on_focus_change = [this] { ++focus_changes_; };
    options.on_ready = [&] {
      shell_->show_window();
      view_ = WEBKIT_WEB_VIEW(shell_->web_view());
      bool ready = false;
      while (!ready) {
        ready = js("return String(!!(window.fixture && window.fixture.ready));") == "true";
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(ready) << "the fixture page did not load";
      if (ready) body();
      shell_->exit(0);
    };
    shell_ = GtkDesktopShell::create(std::move(options));
    app_.shell = shell_;
    char name[] = "desktop_tests";
    char* argv[] = {name, nullptr};
    shell_->run(1, argv);
  }

  // Runs the body of an async function in the page and gives what it returns as text.
  std::string js(const std::string& body) {
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (error != nullptr) {
            out->text = std::string("exception:") + error->message;
            g_error_free(error);
          } else {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          }
          out->done = true;
        },
        &outcome);
    while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
    return outcome.text;
  }

  // The page's answer to one call: its JSON text, or "error:" and the rejection's text.
  std::string call(const std::string& name, const std::string& args = "{}") {
    return js("try { return JSON.stringify(await window.fixture.call('" + name + "', " + args +
              ")); } catch (e) { return 'error:' + (e instanceof Error ? e.message : String(e)); }");
  }

  // Lets the web process and this loop take a few turns.
  void settle() {
    for (int i = 0; i < 20; ++i) js("return '';");
  }

  testing::TempDir dir_;
  std::optional<std::filesystem::path> website_data_;
  std::unique_ptr<AsyncRuntime> runtime_;
  AppContext app_;
  std::shared_ptr<GtkDesktopShell> shell_;
  WebKitWebView* view_ = nullptr;
  int focus_changes_ = 0;
};

TEST_F(PageChannel, AnswersCommandsAndRejectsWithTheirTexts) {
  with_page([&] {
    EXPECT_EQ(js("return String(window.insideApp);"), "true");
    EXPECT_EQ(call("nope"), "error:command nope not found");
    EXPECT_EQ(call("Snapshot"), "error:command Snapshot not found");
    EXPECT_EQ(call("remove_account"),
              "error:invalid args `id` for command `remove_account`: command remove_account missing required key id");
    EXPECT_NE(call("runtime_status").find("\"owner_version\":\"0.7.173\""), std::string::npos);
    EXPECT_EQ(call("set_language", "{locale: 'ru'}"), "null");
    EXPECT_TRUE(app_.language->russian());
  });
}

// True once a file under `folder` holds `text`, as the storage database keeps it (UTF-8 or UTF-16).
bool stored_under(const std::filesystem::path& folder, const std::string& text) {
  std::string wide;
  for (char c : text) wide += {c, '\0'};
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    const std::string content = testing::TempDir::read(it->path());
    if (content.find(text) != std::string::npos || content.find(wide) != std::string::npos) return true;
  }
  return false;
}

// The page keeps its settings in local storage: a later start of the window reads what an earlier
// one stored there.
TEST_F(PageChannel, LocalStorageOutlivesARestart) {
  website_data_ = dir_.path() / "window";
  with_page([&] {
    EXPECT_EQ(js("return String(localStorage.getItem('lanternwick.locale'));"), "null");
    js("localStorage.setItem('lanternwick.locale', 'ru'); return '';");
    // The web engine writes its storage a moment later, on its own schedule.
    bool stored = false;
    while (!stored) {
      settle();
      stored = stored_under(*website_data_, "lanternwick.locale");
      if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(stored) << "the page's storage never reached the disk";
  });
  shell_.reset();
  app_.shell.reset();
  // A restart is a new process: the closed window's web processes (the one holding the storage
  // among them) have ended before the next window opens.
  const auto web_processes_left = [] {
    for (const auto& [pid, name] : testing::running_children()) {
      if (name.rfind("WebKit", 0) == 0) return true;
    }
    return false;
  };
  while (web_processes_left()) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  with_page([&] { EXPECT_EQ(js("return String(localStorage.getItem('lanternwick.locale'));"), "ru"); });
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "window" / "data"));
}

TEST_F(PageChannel, EventsReachOnlyTheirListeners) {
  with_page([&] {
    js("window.got = []; window.lanternwickEvent = (m) => window.got.push(m); return '';");
    const std::string id = call("listen", "{event: 'spend-changed'}");
    EXPECT_EQ(call("listen"), "error:invalid args `event` for command `listen`: command listen missing required key event");
    shell_->emit("spend-changed", json::Value::unsigned_integer(0));
    shell_->emit("machines-changed", json::Value::unsigned_integer(0));
    settle();
    EXPECT_EQ(js("return JSON.stringify(window.got);"), "[{\"event\":\"spend-changed\",\"id\":" + id + ",\"payload\":0}]");
    // What the page sends: the id alone.
    EXPECT_EQ(call("unlisten", "{id: " + id + "}"), "null");
    shell_->emit("spend-changed", json::Value::unsigned_integer(0));
    settle();
    EXPECT_EQ(js("return String(window.got.length);"), "1");
  });
}

// A loopback server that only counts the requests sent to it.
struct CountingServer {
  explicit CountingServer(AsyncRuntime& runtime)
      : acceptor(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(runtime.executor(), accept(), boost::asio::detached);
  }
  ~CountingServer() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  Task<void> accept() {
    for (;;) {
      boost::system::error_code error;
      auto socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) co_return;
      boost::asio::co_spawn(acceptor.get_executor(), read(std::move(socket)), boost::asio::detached);
    }
  }
  // A connection made ahead of a navigation carries nothing; a request sends its first line.
  Task<void> read(boost::asio::ip::tcp::socket socket) {
    char byte = 0;
    boost::system::error_code error;
    co_await socket.async_read_some(boost::asio::buffer(&byte, 1),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, error));
    if (!error) ++requests;
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"; }

  boost::asio::ip::tcp::acceptor acceptor;
  std::atomic<int> requests{0};
};

TEST_F(PageChannel, TheViewNeverLeavesThePagesOrigin) {
  CountingServer server(*runtime_);
  const std::string elsewhere = server.address();
  with_page([&] {
    int loads = 0;
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(data);
                     }),
                     &loads);
    const guint windows = g_list_length(gtk_window_list_toplevels());
    js("window.marker = 'kept'; return '';");
    const std::string attempts[] = {
        "location.href = 'file:///etc/hostname';",
        "location.href = '" + elsewhere + "';",
        "window.open('" + elsewhere + "', '_blank');",
        "window.open('lanternwick://app/index.html', '_blank');",
        "const a = document.createElement('a'); a.href = '" + elsewhere + "'; document.body.append(a); a.click();",
        "const f = document.createElement('iframe'); f.src = '" + elsewhere + "'; document.body.append(f);",
        "const g = document.createElement('iframe'); g.src = 'lanternwick://app/index.html'; document.body.append(g);",
    };
    for (const std::string& attempt : attempts) {
      js(attempt + " return '';");
      settle();
      EXPECT_EQ(loads, 0) << attempt;
      EXPECT_STREQ(webkit_web_view_get_uri(view_), "lanternwick://app/index.html") << attempt;
      EXPECT_EQ(js("return String(window.marker);"), "kept") << attempt;
    }
    EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), windows);
  });
  EXPECT_EQ(server.requests.load(), 0);
}

TEST_F(PageChannel, ACallFromAnotherAddressRunsNothing) {
  with_page([&] {
    // The shell's own refusal is taken away, so the view can be elsewhere at all.
    const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    while (gulong handler = g_signal_handler_find(view_, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                                  decide, 0, nullptr, nullptr, nullptr)) {
      g_signal_handler_block(view_, handler);
    }
    webkit_web_view_load_html(view_,
                              "<html><body><script>window.webkit.messageHandlers.lanternwick.postMessage("
                              "{command: 'set_language', args: {locale: 'ru'}}).then((v) => window.result = 'ran',"
                              "(e) => window.result = String(e instanceof Error ? e.message : e));</script></body></html>",
                              "http://127.0.0.1:9/elsewhere");
    // A script call made while the new document is still loading can be lost with the old one.
    while (webkit_web_view_is_loading(view_)) g_main_context_iteration(nullptr, TRUE);
    std::string result;
    for (;;) {
      result = js("return String(window.result);");
      if (result != "undefined") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(result, kOffOrigin);
    EXPECT_FALSE(app_.language->russian());
  });
}

TEST_F(PageChannel, TheWindowTellsEachFocusChange) {
  with_page([&] {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    const int before = focus_changes_;
    for (const bool in : {true, false}) {
      GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
      event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      event->focus_change.send_event = TRUE;
      event->focus_change.in = in;
      gtk_widget_send_focus_change(window, event);
      gdk_event_free(event);
    }
    EXPECT_GE(focus_changes_ - before, 2);
  });
}

TEST_F(PageChannel, TheWindowIsDrawnAt1180By820) {
  with_page([&] {
    settle();
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 820);
    // The page fills the window: its picture is what the window shows.
    struct Shot {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Shot*>(data);
          out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          out->done = true;
        },
        &shot);
    while (!shot.done) g_main_context_iteration(nullptr, TRUE);
    ASSERT_NE(shot.surface, nullptr);
    const std::string path = std::string(testing::kScreenshotPath);
    ASSERT_EQ(cairo_surface_write_to_png(shot.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot.surface);
    auto size = testing::run_child({"/usr/bin/identify", "-format", "%wx%h", path}, {});
    EXPECT_EQ(size.out, "1180x820") << size.err;
    // The share of the picture in the page's yellow, and in its dark background: the page was
    // drawn, not only an empty frame.
    auto share = [&](const char* colour) {
      auto measured = testing::run_child({"/usr/bin/convert", path, "-alpha", "off", "-fuzz", "10%", "-fill", "black",
                                          "+opaque", colour, "-fill", "white", "-opaque", colour, "-format",
                                          "%[fx:mean]", "info:"},
                                         {});
      return std::stod(measured.out.empty() ? "0" : measured.out);
    };
    EXPECT_GT(share("#ffd21a"), 0.001);
    EXPECT_GT(share("#0a070d"), 0.5);
  });
}

TEST_F(PageChannel, TheWindowCarriesThePagesMarkAsItsIcon) {
  with_page([&] {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 512);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 512);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    ASSERT_EQ(gdk_pixbuf_get_bits_per_sample(icon), 8);
    auto pixel = [&](int x, int y) {
      const guchar* at = gdk_pixbuf_read_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) + x * 4;
      return std::vector<int>{at[0], at[1], at[2], at[3]};
    };
    // Outside the rounded tile the icon is clear; inside it, beside the cord, the tile's dark.
    EXPECT_EQ(pixel(2, 2)[3], 0);
    EXPECT_EQ(pixel(40, 256), (std::vector<int>{0x0a, 0x07, 0x0d, 255}));
    // A plug at the cord's end: the accent.
    EXPECT_EQ(pixel(348, 152), (std::vector<int>{0xff, 0xd2, 0x1a, 255}));
  });
}

// What the folder dialog looked like when it came up; the look-up cancels it.
struct SeenChooser {
  bool found = false;
  std::string title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool several = false;
  GtkWindow* parent = nullptr;
};

// An idle turn of the dialog's own loop: finds the open file chooser, notes its settings and
// answers it with a cancel.
gboolean note_and_cancel_chooser(gpointer data) {
  auto* seen = static_cast<SeenChooser*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr && !seen->found; at = at->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(at->data)) continue;
    GtkWindow* dialog = GTK_WINDOW(at->data);
    seen->found = true;
    const gchar* title = gtk_window_get_title(dialog);
    seen->title = title != nullptr ? title : "";
    seen->action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog));
    seen->several = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog));
    seen->parent = gtk_window_get_transient_for(dialog);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
  g_list_free(windows);
  return seen->found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST_F(PageChannel, TheFolderPickerIsAnUntitledFolderChooserOverTheWindow) {
  with_page([&] {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    for (const bool several : {false, true}) {
      SeenChooser seen;
      g_idle_add(note_and_cancel_chooser, &seen);
      FolderDialog dialog;
      dialog.several = several;
      auto picked = shell_->pick_folders(dialog);
      ASSERT_TRUE(seen.found);
      ASSERT_TRUE(picked.ok()) << picked.message();
      EXPECT_FALSE(picked->has_value());
      EXPECT_EQ(seen.title, "");
      EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      EXPECT_EQ(seen.several, several);
      EXPECT_EQ(seen.parent, GTK_WINDOW(window));
    }
  });
}

}  // namespace
}  // namespace lanternwick
