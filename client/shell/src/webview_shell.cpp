#include "webview_shell.hpp"

#include <atomic>
#include <csignal>
#include <optional>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "desktop/app_config.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/lifecycle.hpp"
#include "kv/json.hpp"
#include "kv/ui/window_icon.hpp"

namespace kv::client::shell {
namespace {

// Runs `f` on the main loop's thread (at once when already there, in order otherwise).
void post_to_main_loop(std::function<void()> f) {
  auto* job = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The command bridge lives in a script world of its own: the handler "kv" is registered there only,
// so neither the page's own scripts nor any frame it makes can reach it. The page talks to it
// through events on a channel both worlds share (document.fonts: unlike the window's and the
// document's, its listeners outlive document.open()). A request is taken (its default prevented)
// and answered once; every message is checked again here, as the page's world is the page's to
// change. Nothing unchecked may reach the handler: WebKit leaves the promise of a message it cannot
// carry (a function, nesting too deep) unsettled.
constexpr const char* bridge_world = "kestrelvane-bridge";
constexpr const char* bridge_script = R"js((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kv;
  // document.open() runs this again in the same world; the first run goes on serving.
  if (!handler || window.kvBridge) return;
  window.kvBridge = true;
  const channel = document.fonts;
  const limit = 64;
  const tooDeep = (value, depth) => value !== null && typeof value === "object" &&
    (depth >= limit || Object.values(value).some((item) => tooDeep(item, depth + 1)));
  channel.addEventListener("kv-bridge-request", (event) => {
    let request;
    try { request = JSON.parse(event.detail); } catch { return; }
    if (!Array.isArray(request) || request.length !== 2 || !Number.isSafeInteger(request[0])) return;
    const [id, message] = request;
    event.preventDefault();
    const answer = (ok, value) =>
      channel.dispatchEvent(new CustomEvent("kv-bridge-reply", { detail: JSON.stringify([id, ok, value]) }));
    if (tooDeep(message, 0)) {
      const name = typeof message.command === "string" ? "`" + message.command + "`" : "";
      return answer(false, "invalid message for command " + name + ": only JSON data nested at most " + limit +
                           " deep can be sent");
    }
    handler.postMessage(message).then(
      (value) => answer(true, typeof value === "string" ? value : null),
      (failure) => answer(false, failure instanceof Error ? failure.message : String(failure)));
  });
})();)js";

// Runs in the page's world before its own script and gives it `window.webkit.messageHandlers.kv`
// with `postMessage(message)`, a promise of the reply. It uses only what it took before any page
// script ran, so a page that replaces built-ins or prototypes changes nothing here. The message is
// read once, into JSON text: a getter or a Proxy is asked once, and what it answered is what is
// sent. A message that is not JSON data (a function, undefined, a number that is not finite, an
// object that is not plain, nesting deeper than the limit) is refused at once; the check stops at
// the limit, so a deeper message costs no more than one at the limit.
constexpr const char* page_bridge_script = R"js((() => {
  "use strict";
  // document.open() runs this again, after the page's scripts: the first run goes on serving.
  if ("webkit" in window) return;
  const { stringify, parse } = JSON;
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const getPrototypeOf = Object.getPrototypeOf;
  const isArray = Array.isArray;
  const isFinite = Number.isFinite;
  const plainPrototype = Object.prototype;
  const WeakMapOf = WeakMap, depthOf = WeakMap.prototype.get, setDepth = WeakMap.prototype.set;
  const PromiseOf = Promise, ErrorOf = Error, EventOf = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  const channel = document.fonts;
  const limit = 64;
  const pending = { __proto__: null };
  let last = 0;
  // The message as JSON text; `seen.command` is the command name as it was read.
  const snapshot = (message, seen) => {
    const depths = new WeakMapOf();
    return stringify(message, function (key, value) {
      const above = apply(depthOf, depths, [this]);
      const depth = above === undefined ? 0 : above + 1;
      if (depth === 1 && key === "command" && typeof value === "string") seen.command = value;
      if (value === null || typeof value === "string" || typeof value === "boolean") return value;
      if (typeof value === "number" && isFinite(value)) return value;
      if (typeof value !== "object" || depth >= limit) throw seen;
      const prototype = getPrototypeOf(value);
      if (!isArray(value) && prototype !== plainPrototype && prototype !== null) throw seen;
      apply(setDepth, depths, [value, depth]);
      return value;
    });
  };
  const post = (message) => new PromiseOf((resolve, reject) => {
    const seen = { __proto__: null, command: undefined };
    let text;
    try { text = snapshot(message, seen); } catch { text = undefined; }
    if (text === undefined) {
      const name = seen.command === undefined ? "" : "`" + seen.command + "`";
      return reject(new ErrorOf("invalid message for command " + name + ": only JSON data nested at most " + limit +
                                " deep can be sent"));
    }
    const id = ++last;
    pending[id] = { __proto__: null, resolve, reject };
    const request = new EventOf("kv-bridge-request", { __proto__: null, detail: "[" + id + "," + text + "]",
                                                       cancelable: true });
    if (apply(dispatch, channel, [request])) {
      delete pending[id];
      reject(new ErrorOf("command bridge unavailable"));
    }
  });
  const kv = { postMessage: (message) => post(message) };
  defineProperty(window, "webkit", { __proto__: null, value: { messageHandlers: { kv } }, enumerable: true });
  apply(listen, channel, ["kv-bridge-reply", (event) => {
    let reply;
    try { reply = parse(apply(detailOf, event, [])); } catch { return; }
    if (!isArray(reply) || reply.length !== 3) return;
    const entry = pending[reply[0]];
    if (entry === undefined) return;
    delete pending[reply[0]];
    if (reply[1] === true) entry.resolve(reply[2]);
    else entry.reject(new ErrorOf(typeof reply[2] === "string" ? reply[2] : "command bridge failed"));
  }]);
})();)js";

std::string page_uri(const app_config::Window& window) {
  return std::string(app_config::page_scheme) + "://" + std::string(app_config::page_host) + "/" +
         std::string(window.content);
}

// The application menu's one item: what a desktop user expects to quit a program with.
constexpr const char* quit_label = "退出 Kestrelvane Vevavu";
constexpr const char* quit_accelerator = "<Primary>q";

}  // namespace

struct WebviewShell::Impl final : deep_link::Sink {
  runtime::Runtime& runtime;
  Hooks hooks;
  ipc::Operations* operations = nullptr;
  std::optional<app_config::Context> context;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool set_up = false;
  std::atomic<bool> restart_wanted{false};
  // Replies still owed to the page are dropped once the shell is gone.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  Impl(runtime::Runtime& r, Hooks h) : runtime(r), hooks(std::move(h)) {}

  // Ends the event loop: the exit step runs and run() answers 0.
  void end_event_loop() {
    if (app != nullptr) g_application_quit(G_APPLICATION(app));
  }

  // ---- deep_link::Sink -------------------------------------------------------------------------
  void queue_admin_intent(std::string intent) override {
    if (hooks.queue_admin_intent) hooks.queue_admin_intent(std::move(intent));
  }
  void queue_gitlab_web_intent(std::string intent) override {
    if (hooks.queue_gitlab_web_intent) hooks.queue_gitlab_web_intent(std::move(intent));
  }
  void show_window() override {
    if (window != nullptr) gtk_widget_show(window);
  }
  void focus_window() override {
    if (window != nullptr) gtk_window_present(GTK_WINDOW(window));
  }
  void hide_window() override {
    if (window != nullptr) gtk_widget_hide(window);
  }

  // ---- the page ----------------------------------------------------------------------------------
  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = self->context->assets.serve(path != nullptr ? path : "");
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gint64>(served->bytes.size());
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    if (served->policy) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The page navigates nowhere but its own scheme: links elsewhere are refused.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string own = std::string(app_config::page_scheme) + "://";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        std::string_view(uri).starts_with(own))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // ---- the command bridge ------------------------------------------------------------------------
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string name;
    kv::json::Json arguments = kv::json::Json::object();
    if (char* text = jsc_value_to_json(value, 0)) {
      auto parsed = kv::json::parse(text);
      g_free(text);
      if (parsed && parsed->is_object()) {
        if (auto it = parsed->find("command"); it != parsed->end() && it->is_string()) name = it->get<std::string>();
        if (auto it = parsed->find("args"); it != parsed->end()) arguments = *it;
      }
    }
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // Releases the reply on the main loop whether or not an answer came.
    struct Pending {
      JSCContext* context;
      WebKitScriptMessageReply* reply;
      ~Pending() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      }
    };
    auto pending =
        std::shared_ptr<Pending>(new Pending{context, reply}, [](Pending* p) { post_to_main_loop([p] { delete p; }); });
    auto alive = self->alive;
    ipc::Respond respond = [pending, alive](ipc::Reply answer) {
      post_to_main_loop([pending, alive, answer = std::move(answer)] {
        if (!*alive) return;
        if (answer) {
          JSCValue* result = jsc_value_new_string(pending->context, answer->c_str());
          webkit_script_message_reply_return_value(pending->reply, result);
          g_object_unref(result);
        } else {
          webkit_script_message_reply_return_error_message(pending->reply, answer.error().c_str());
        }
      });
    };
    auto spawn = [self](runtime::Task<void> task) { self->runtime.spawn(std::move(task)); };
    ipc::dispatch(*self->operations, spawn, name, arguments, std::move(respond));
    return TRUE;
  }

  // ---- the window --------------------------------------------------------------------------------
  // The application menu with its Quit item, shown on the window (a desktop that shows menus in
  // its own bar shows it there), and Ctrl+Q: both end the event loop as the page's quit does.
  void add_quit_menu() {
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                       static_cast<Impl*>(data)->end_event_loop();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
    g_object_unref(quit);
    const char* accelerators[] = {quit_accelerator, nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", accelerators);
    GMenu* items = g_menu_new();
    g_menu_append(items, quit_label, "app.quit");
    GMenu* bar = g_menu_new();
    g_menu_append_submenu(bar, std::string(context->identity.product_name).c_str(), G_MENU_MODEL(items));
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    g_object_unref(bar);
    g_object_unref(items);
  }

  void create_window() {
    const app_config::Window& settings = context->window;
    // The page keeps nothing: no web storage, cache or media keys on disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, std::string(app_config::page_scheme).c_str(), &Impl::serve_asset,
                                           this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(app_config::page_scheme).c_str());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (WebKitUserScript* script :
         {webkit_user_script_new_for_world(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr),
          webkit_user_script_new(page_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)}) {
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    g_signal_connect(content, "script-message-with-reply-received::kv", G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kv", bridge_world);

    gboolean automated = FALSE;
#if KV_TEST_SEAMS
    // The test build lets WebKitWebDriver drive the real window when it started the program (it
    // then sets this variable); the product build never allows automation.
    automated = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    if (automated) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
#endif
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* page_settings = webkit_web_view_get_settings(view);
    // The page is small and mostly still: painted on the CPU, its first frame needs no GL set-up,
    // which is most of a cold start where GL is software (virtual machines, remote displays).
    webkit_settings_set_hardware_acceleration_policy(page_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // What the page does not use stays off: web storage, sound, video and their keys, WebGL.
    g_object_set(page_settings, "enable-html5-local-storage", FALSE, "enable-html5-database", FALSE, "enable-media",
                 FALSE, "enable-encrypted-media", FALSE, "enable-webaudio", FALSE, "enable-webgl", FALSE, nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decide_policy), this);

    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), std::string(settings.title).c_str());
    // The compiled-in default icon; its pixels are static, so the image only borrows them.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(kv::ui::window_icon_rgba().data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               kv::ui::window_icon_size, kv::ui::window_icon_size,
                                               kv::ui::window_icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    GdkGeometry limits{};
    limits.min_width = settings.min_width;
    limits.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden until native code shows it
    // Closing only hides: the page, its state and the background work keep running.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     nullptr);
    webkit_web_view_load_uri(view, page_uri(settings).c_str());
  }

#if KV_TEST_SEAMS
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    // The driver gets the one view as it is: whether the window shows stays the program's decision.
    g_signal_connect(
        session, "create-web-view",
        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* { return static_cast<Impl*>(d)->view; }),
        data);
  }
#endif

  // The setup hook: window, start links, background tasks; once.
  void set_up_with(const std::vector<std::string>& links) {
    set_up = true;
    g_application_hold(G_APPLICATION(app));  // a hidden window must not end the program
    // A session that ends (SIGTERM) or an interrupt in the terminal that started the program
    // (SIGINT) quits through the exit step like the page's quit, so the Git session, the git
    // configuration and the proxy are put back rather than left to the next start's repair.
    for (int signal_number : {SIGTERM, SIGINT}) {
      g_unix_signal_add(
          signal_number,
          +[](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->end_event_loop();
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    add_quit_menu();
    create_window();
    lifecycle::set_up(*this, links, hooks.start_background_tasks);
  }

  // Re-activation of the running program: bring a hidden window back.
  void reactivate() {
    if (window != nullptr && !gtk_widget_get_visible(window)) {
      show_window();
      focus_window();
    }
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->set_up) return self->set_up_with({});
    self->reactivate();
  }

  static void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::vector<std::string> uris;
    for (gint i = 0; i < count; ++i) {
      char* uri = g_file_get_uri(files[i]);
      if (uri != nullptr) uris.emplace_back(uri);
      g_free(uri);
    }
    const auto links = deep_link::links_in_arguments(uris);
    if (!self->set_up) return self->set_up_with(links);
    deep_link::route_opened_links(*self, links);
  }

  static void on_shutdown(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->hooks.on_exit) self->hooks.on_exit();
  }
};

WebviewShell::WebviewShell(runtime::Runtime& runtime, Hooks hooks)
    : impl_(std::make_unique<Impl>(runtime, std::move(hooks))) {}

WebviewShell::~WebviewShell() {
  *impl_->alive = false;
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

void WebviewShell::set_operations(ipc::Operations& operations) { impl_->operations = &operations; }

void WebviewShell::set_context(app_config::Context context) { impl_->context = std::move(context); }

bool WebviewShell::restart_requested() const { return impl_->restart_wanted; }

std::expected<bool, std::string> WebviewShell::claim(bool unique) {
  if (impl_->app == nullptr) {
    // The application's own start would end the process at once without a display; tried first,
    // the toolkit's refusal becomes the program's message. The running program keeps the display
    // for its toolkit (opening one costs a start much: visuals, GL probing); a start that hands its
    // links over closes it before it hands them over (below).
    // The page is painted on the CPU: the toolkit's DMA-BUF renderer would set up GL in this
    // process for nothing, and the GL driver would keep a shader cache below the user's home.
    // Set before the toolkit starts (no thread of this program reads the environment meanwhile);
    // a value the user set stays.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    if (!gdk_init_check(nullptr, nullptr)) {
      const char* display = gdk_get_display_arg_name();
      if (display == nullptr) display = g_getenv("DISPLAY");
      return std::unexpected(std::string("cannot open display: ") + (display != nullptr ? display : ""));
    }
    const app_config::Identity identity;
    const auto flags =
        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    impl_->app = gtk_application_new(std::string(identity.identifier).c_str(), flags);
    g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
    g_signal_connect(impl_->app, "open", G_CALLBACK(&Impl::on_open), impl_.get());
    g_signal_connect(impl_->app, "shutdown", G_CALLBACK(&Impl::on_shutdown), impl_.get());
  }
  GError* error = nullptr;
  // Without the bus the registration fails; the caller's lock file keeps the program single then.
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    g_clear_error(&error);
    return true;
  }
  if (!g_application_get_is_remote(G_APPLICATION(impl_->app))) return true;
  // Left open, a start that only hands its links over would also start the toolkit's
  // accessibility bridge.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
  return false;
}

int WebviewShell::run(const std::vector<std::string>& links, bool unique) {
  if (!claim(unique)) return 1;
  const app_config::Identity identity;
  std::vector<std::string> args = {std::string(identity.package_name)};
  args.insert(args.end(), links.begin(), links.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(impl_->app), static_cast<int>(args.size()), argv.data());
}

void WebviewShell::present() {
  post_to_main_loop([impl = impl_.get()] {
    impl->show_window();
    impl->focus_window();
  });
}

void WebviewShell::quit() {
  post_to_main_loop([impl = impl_.get()] { impl->end_event_loop(); });
}

void WebviewShell::hand_in(std::vector<std::string> links) {
  post_to_main_loop([impl = impl_.get(), links = deep_link::links_in_arguments(links)] {
    if (!impl->set_up) return;
    if (links.empty()) return impl->reactivate();
    deep_link::route_opened_links(*impl, links);
  });
}

void WebviewShell::restart() {
  impl_->restart_wanted = true;
  quit();
}

}  // namespace kv::client::shell
