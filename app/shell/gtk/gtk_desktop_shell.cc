#include "app/shell/gtk/gtk_desktop_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <mutex>

#include "app/assets/page_serving.h"
#include "app/commands/command_table.h"
#include "app/commands/native_language.h"
#include "app/commands/page_call.h"
#include "app/commands/page_listeners.h"
#include "app/shell/tray_icon.h"
#include "app/shell/xdg_login_item.h"
#include "base/json/json_writer.h"
#include "platform/user_folders.h"

namespace lanternwick {

namespace {

constexpr char kApplicationId[] = "ai.kestrelmoor.orvane-lanternwick";
constexpr char kWindowTitle[] = "Orvane Lanternwick";
constexpr char kChannelName[] = "lanternwick";
constexpr int kWidth = 1180, kHeight = 820, kMinWidth = 740, kMinHeight = 560;
// The window's icon: the page's mark drawn at this size.
constexpr int kIconSize = 512;
constexpr char kOffOrigin[] = "Lanternwick's commands answer only its own page.";
// What `run` gives when the application could not be built.
constexpr int kNotBuilt = 1;

// Marks the page's top frame as the one inside the application.
constexpr char kInsideAppScript[] = "window.insideApp = true;";

}  // namespace

struct GtkDesktopShell::State {
  GtkShellOptions options;
  GtkApplication* application = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  GtkWidget* tray_menu = nullptr;
  bool started = false;
  // This process ran the application (not a second start handed to the running instance).
  bool ran_here = false;
  // The application was built: it is registered and, when it runs here, has its display.
  bool built = false;
  int exit_status = 0;
  XdgLoginItem login_item;
  PageListeners listeners;
  GtkDesktopShell* shell = nullptr;

  explicit State(GtkShellOptions o) : options(std::move(o)), login_item(options.executable) {}
};

namespace {

using State = GtkDesktopShell::State;

void post_to_main_loop(std::function<void()> work);

bool on_page_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_page_address(uri);
}

// ---- The packaged page ----------------------------------------------------------------------

// `data` is the page's asset table, which lives as long as the program: the web context that
// calls this may outlive the shell.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const AssetTable*>(data);
  const PageResponse answer = serve_page_request(*page, webkit_uri_scheme_request_get_uri(request));
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, answer.status, answer.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Every navigation stays on the page's origin: links, redirects, form posts, file:// drops,
// sub-frames and new windows elsewhere are refused; an https link goes to the person's browser.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_address(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (target.rfind("https://", 0) == 0 && webkit_navigation_action_is_user_gesture(action)) {
    (void)state->shell->open_external(target);
  }
  return TRUE;
}

// ---- The page channel -----------------------------------------------------------------------

void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const CommandAnswer& answer) {
  if (answer.ok()) {
    const std::string text = json::write_value(*answer);
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.message().c_str());
  }
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  JSCContext* context = jsc_value_get_context(message);
  // The reply carries no frame or origin: the view's own address decides.
  if (state->view == nullptr || !on_page_origin(state->view)) {
    reply_with(reply, context, Error{kOffOrigin});
    return TRUE;
  }
  char* text = jsc_value_to_json(message, 0);
  Result<PageCall> page_call = read_page_call(text != nullptr ? text : "null");
  g_free(text);
  if (!page_call.ok()) {
    reply_with(reply, context, page_call.error());
    return TRUE;
  }
  const std::string name = std::move(page_call->command);
  json::Value args = std::move(page_call->args);
  if (PageListeners::answers(name)) {
    reply_with(reply, context, state->listeners.call(name, args));
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // The answer may come from any thread, and after the shell is gone: it goes to the main loop
  // by itself, holding its own references to the reply and the page's context.
  AnswerChannel channel([reply, context](CommandAnswer answer) {
    post_to_main_loop([reply, context, answer = std::move(answer)] {
      reply_with(reply, context, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  CommandCall call{name, std::move(args), std::move(channel)};
  if (!state->options.on_call || !state->options.on_call(std::move(call))) {
    // The call was released unanswered: its channel will never reply.
    reply_with(reply, context, Error{command_not_found(name)});
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  return TRUE;
}

// ---- The window -----------------------------------------------------------------------------

// The page's mark drawn at 512 x 512 (RGBA), or null when the page has no mark or no SVG loader is
// installed; the window then keeps the desktop's own icon.
GdkPixbuf* window_icon(const AssetTable* page) {
  const std::optional<std::string> mark = page == nullptr ? std::nullopt : page_mark(*page);
  if (!mark) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (loader == nullptr) return nullptr;
  gdk_pixbuf_loader_set_size(loader, kIconSize, kIconSize);
  const bool drawn =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(mark->data()), mark->size(), nullptr) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* icon = drawn && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (icon != nullptr) g_object_ref(icon);
  g_object_unref(loader);
  return icon;
}

gboolean on_close(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->options.on_focus_change) state->options.on_focus_change();
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* state = static_cast<State*>(data);
  const bool control = (event->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
  if (control && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
    if (state->options.on_app_menu) state->options.on_app_menu("app-quit");
    return TRUE;
  }
  return FALSE;
}

// The page's website data: on disk under the folder the options name (the page keeps its settings
// in local storage, and they must outlive a restart), else in memory for this run only.
WebKitWebsiteDataManager* website_data_manager(const GtkShellOptions& options) {
  if (!options.website_data) return webkit_website_data_manager_new_ephemeral();
  const std::string data = (*options.website_data / "data").string();
  const std::string cache = (*options.website_data / "cache").string();
  return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                         nullptr);
}

void build_window(State* state) {
  WebKitWebsiteDataManager* data = website_data_manager(state->options);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_scheme_request,
                                         const_cast<AssetTable*>(state->options.page), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* marker = webkit_user_script_new(kInsideAppScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, marker);
  webkit_user_script_unref(marker);
  g_signal_connect(content, "script-message-with-reply-received::lanternwick", G_CALLBACK(on_page_call), state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelName, nullptr);

  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A file dropped on the page would open it in the window: the navigation policy refuses it.
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(decide_policy), state);

  state->window = gtk_application_window_new(state->application);
  gtk_window_set_title(GTK_WINDOW(state->window), kWindowTitle);
  if (GdkPixbuf* icon = window_icon(state->options.page)) {
    gtk_window_set_icon(GTK_WINDOW(state->window), icon);
    g_object_unref(icon);
  }
  gtk_window_set_default_size(GTK_WINDOW(state->window), kWidth, kHeight);
  GdkGeometry least{};
  least.min_width = kMinWidth;
  least.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(state->window), nullptr, &least, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
  g_signal_connect(state->window, "delete-event", G_CALLBACK(on_close), state);
  g_signal_connect(state->window, "key-press-event", G_CALLBACK(on_key), state);
  g_signal_connect(state->window, "focus-in-event", G_CALLBACK(on_focus), state);
  g_signal_connect(state->window, "focus-out-event", G_CALLBACK(on_focus), state);
  gtk_widget_show(GTK_WIDGET(state->view));
  webkit_web_view_load_uri(state->view, kPageEntry);
}

std::vector<std::string> arguments_of(GApplicationCommandLine* line) {
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->started) {
    if (state->options.on_second_launch) state->options.on_second_launch(arguments_of(line));
    return 0;
  }
  state->started = true;
  state->ran_here = true;
  // The application lives on in the tray while its window is hidden.
  g_application_hold(G_APPLICATION(state->application));
  build_window(state);
  if (state->options.on_ready) state->options.on_ready();
  return 0;
}

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lanternwick-id"));
  if (id != nullptr && state->options.on_tray_menu) state->options.on_tray_menu(id);
}

GtkWidget* build_menu(State* state, const TrayMenu& menu) {
  GtkWidget* widget = gtk_menu_new();
  for (const TrayMenuItem& entry : menu) {
    if (entry.separator()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    g_object_set_data_full(G_OBJECT(item), "lanternwick-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), state);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
  }
  gtk_widget_show_all(widget);
  return widget;
}

}  // namespace

GtkDesktopShell::GtkDesktopShell(GtkShellOptions options) : state_(std::make_unique<State>(std::move(options))) {
  state_->shell = this;
}

std::shared_ptr<GtkDesktopShell> GtkDesktopShell::create(GtkShellOptions options) {
  return std::shared_ptr<GtkDesktopShell>(new GtkDesktopShell(std::move(options)));
}

GtkDesktopShell::~GtkDesktopShell() {
  // The window, its view and the tray item's menu go with the shell: nothing they hold may call
  // back into its state afterwards.
  if (state_->view != nullptr) {
    g_signal_handlers_disconnect_by_data(state_->view, state_.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(state_->view), state_.get());
  }
  if (state_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(state_->window, state_.get());
    gtk_widget_destroy(state_->window);
  }
  if (state_->tray_menu != nullptr) gtk_widget_destroy(state_->tray_menu);
  if (state_->tray != nullptr) g_object_unref(state_->tray);
  if (state_->application != nullptr) g_object_unref(state_->application);
}

int GtkDesktopShell::run(int argc, char** argv) {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // A smoke test runs beside a running instance, with no guard of its own.
  if (state_->options.smoke) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  state_->application = gtk_application_new(kApplicationId, flags);
  g_signal_connect(state_->application, "command-line", G_CALLBACK(on_command_line), state_.get());
  notify_init(kWindowTitle);
  // The application is built once it has a display to show its window on (asked first: the
  // registration starts the toolkit, which ends the process without one) and holds its name on
  // the session bus, or has found the instance that holds it.
  if (!gtk_init_check(nullptr, nullptr)) return kNotBuilt;
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(state_->application), nullptr, &error)) {
    g_error_free(error);
    return kNotBuilt;
  }
  state_->built = true;
  const int status = g_application_run(G_APPLICATION(state_->application), argc, argv);
  return state_->ran_here ? state_->exit_status : status;
}

namespace {

// Writes the page's mark where the tray item's host can read it and gives the file, or why it
// could not. The file's path is the item's icon name: a theme folder named to the item instead
// crashes the item's own fallback icon where no tray host runs.
Result<std::filesystem::path> tray_icon_file(const AssetTable* page) {
  std::optional<std::string> mark = page == nullptr ? std::nullopt : page_mark(*page);
  if (!mark) return Error{"the page has no mark"};
  std::optional<std::filesystem::path> cache = platform::cache_folder();
  if (!cache) return Error{"there is no home folder for its cache"};
  return place_tray_icon(*cache, *mark);
}

}  // namespace

void GtkDesktopShell::create_tray(const TrayMenu& menu) {
  // Without its icon there is no item: the application runs without one, as when the item
  // itself cannot be made.
  const Result<std::filesystem::path> file = tray_icon_file(state_->options.page);
  if (!file.ok()) {
    std::cerr << "Lanternwick could not add its menu-bar icon: " << file.message() << std::endl;
    return;
  }
  state_->tray = app_indicator_new("lanternwick", file->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (state_->tray == nullptr) {
    std::cerr << "Lanternwick could not add its menu-bar icon: the item could not be made" << std::endl;
    return;
  }
  app_indicator_set_title(state_->tray, kWindowTitle);
  app_indicator_set_status(state_->tray, APP_INDICATOR_STATUS_ACTIVE);
  set_tray_menu(menu);
}

bool GtkDesktopShell::window_visible() { return state_->window != nullptr && gtk_widget_get_visible(state_->window); }

bool GtkDesktopShell::window_focused() {
  return window_visible() && gtk_window_is_active(GTK_WINDOW(state_->window));
}

void GtkDesktopShell::show_window() {
  if (state_->window == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(state_->window));
  gtk_widget_show(state_->window);
  gtk_window_present(GTK_WINDOW(state_->window));
}

void GtkDesktopShell::hide_window() {
  if (state_->window != nullptr) gtk_widget_hide(state_->window);
}

void GtkDesktopShell::emit(const std::string& event, const json::Value& payload) {
  if (state_->view == nullptr || !on_page_origin(state_->view)) return;
  for (const uint64_t id : state_->listeners.listening_to(event)) {
    const std::string message = json::write_value(json::Value::object(
        {{"event", json::Value::string(event)}, {"id", json::Value::unsigned_integer(id)}, {"payload", payload}}));
    const std::string script = "window.lanternwickEvent && window.lanternwickEvent(" + message + ");";
    webkit_web_view_evaluate_javascript(state_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

bool GtkDesktopShell::tray_present() { return state_->tray != nullptr; }

void GtkDesktopShell::set_tray_menu(const TrayMenu& menu) {
  if (state_->tray == nullptr) return;
  GtkWidget* widget = build_menu(state_.get(), menu);
  app_indicator_set_menu(state_->tray, GTK_MENU(widget));
  state_->tray_menu = widget;
}

namespace {

// Whether the notification server reads bodies as markup (asked each time: servers come and go).
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* at = caps; at != nullptr; at = at->next) {
    if (g_strcmp0(static_cast<const char*>(at->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

void GtkDesktopShell::notify(const std::string& title, const std::string& body) {
  // The body is plain text: names in it ("<b>&x") must reach a markup-reading server as text.
  gchar* text = server_reads_body_markup() ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
  NotifyNotification* notice = notify_notification_new(title.c_str(), text, nullptr);
  g_free(text);
  notify_notification_show(notice, nullptr);
  g_object_unref(notice);
}

Result<std::optional<std::vector<std::filesystem::path>>> GtkDesktopShell::pick_folders(const FolderDialog& dialog) {
  if (state_->window == nullptr) return Error{"There is no window to carry the dialog.", kDialogUnavailable};
  // No title of its own: the dialog keeps what the platform shows.
  GtkWidget* chooser = gtk_file_chooser_dialog_new(nullptr, GTK_WINDOW(state_->window),
                                                   GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
                                                   "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.several);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (dialog.start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.start->c_str());
  std::optional<std::vector<std::filesystem::path>> picked;
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    picked.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* at = names; at != nullptr; at = at->next) {
      picked->emplace_back(static_cast<char*>(at->data));
      g_free(at->data);
    }
    g_slist_free(names);
  }
  gtk_widget_destroy(chooser);
  return picked;
}

Result<std::optional<std::filesystem::path>> GtkDesktopShell::pick_file(const FileDialog& dialog) {
  if (state_->window == nullptr) return Error{"There is no window to carry the dialog.", kDialogUnavailable};
  const bool save = dialog.mode == FileDialog::Mode::save;
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      nullptr, GTK_WINDOW(state_->window), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.proposed_name.c_str());
  }
  if (!dialog.filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + dialog.filter_extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // the chooser owns the filter
  }
  std::optional<std::filesystem::path> picked;
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    // Null for a choice that is no local file.
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (name != nullptr) picked.emplace(name);
    g_free(name);
  }
  gtk_widget_destroy(chooser);
  return picked;
}

LoginItemState GtkDesktopShell::login_item() { return state_->login_item.state(); }

Status GtkDesktopShell::set_login_item(bool enabled) { return state_->login_item.set(enabled); }

Status GtkDesktopShell::open_external(const std::string& url) {
  // xdg-open gets the address as its one argument; nothing goes through a shell.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* error = nullptr;
  const gboolean started = g_spawn_async(
      nullptr, const_cast<char**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                               G_SPAWN_STDIN_FROM_DEV_NULL),
      nullptr, nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (!started) return Error{kBrowserCouldNotOpen};
  return {};
}

void GtkDesktopShell::exit(int status) {
  state_->exit_status = status;
  if (state_->application == nullptr) return;
  if (state_->started) g_application_release(G_APPLICATION(state_->application));
  state_->started = false;
  g_application_quit(G_APPLICATION(state_->application));
}

void GtkDesktopShell::post(std::function<void()> work) { post_to_main_loop(std::move(work)); }

void* GtkDesktopShell::web_view() const { return state_->view; }

bool GtkDesktopShell::ran_here() const { return state_->ran_here; }

bool GtkDesktopShell::built() const { return state_->built; }

namespace {

void post_to_main_loop(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

bool system_prefers_russian() {
  std::vector<std::string> names;
  for (const char* const* name = g_get_language_names(); name != nullptr && *name != nullptr; ++name) {
    names.emplace_back(*name);
  }
  return prefers_russian(names);
}

}  // namespace lanternwick
