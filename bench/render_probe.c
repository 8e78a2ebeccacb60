// A GTK module the cold-start benchmark loads into each program it starts (through GTK_MODULES),
// so the programs themselves carry nothing for it. When a web view is placed in its window, the
// module adds a user script and a message handler "kvbench", both in a script world of its own, to
// the view's page; once the page has drawn the frame the benchmark waits for (its animation-frame
// callback, then a task after it, so the frame's painting is done), the handler writes one line on
// standard error:
//   kv-bench-rendered <CLOCK_MONOTONIC nanoseconds>
// What it waits for: with KV_BENCH_WAIT_FOR_CHANGE naming an element id, the first frame after
// that element's text changed from the text the document loaded with; without it, the document's
// first frame. The observer reacts to that one element only, so it costs the page nothing else.
// With KV_BENCH_TRACE set it also writes the steps on the way, for finding what a start spends:
//   kv-bench-trace <nanoseconds> <step>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char probe_source[] =
    "(() => {\n"
    "  const post = (what) => window.webkit.messageHandlers.kvbench.postMessage(what);\n"
    "  const notify = () => requestAnimationFrame(() => {\n"
    "    if (TRACE) post('frame begins');\n"
    "    setTimeout(() => post('rendered'));\n"
    "  });\n"
    "  const target = WAIT_FOR && document.getElementById(WAIT_FOR);\n"
    "  if (!target) return notify();\n"
    "  const initial = target.textContent;\n"
    "  const observer = new MutationObserver(() => {\n"
    "    if (target.textContent === initial) return;\n"
    "    observer.disconnect();\n"
    "    if (TRACE) post('page text changed');\n"
    "    notify();\n"
    "  });\n"
    "  observer.observe(target, { childList: true, characterData: true, subtree: true });\n"
    "})();\n";

static char* probe_script;

static long long monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static gboolean tracing;

static void trace(const char* step, const char* detail) {
  if (!tracing) return;
  fprintf(stderr, "kv-bench-trace %lld %s%s%s\n", monotonic_ns(), step, detail ? " " : "", detail ? detail : "");
  fflush(stderr);
}

static void on_rendered(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  char* what = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (g_strcmp0(what, "rendered") == 0) {
    fprintf(stderr, "kv-bench-rendered %lld\n", monotonic_ns());
    fflush(stderr);
  } else {
    trace(what, NULL);
  }
  g_free(what);
}

// The main loop's own delays: a 10-ms tick that reports every gap of 40 ms or more.
static gboolean on_tick(gpointer data) {
  (void)data;
  static long long last;
  const long long now = monotonic_ns();
  if (last != 0 && now - last >= 40000000LL) {
    char gap[64];
    snprintf(gap, sizeof gap, "%lld ms", (now - last) / 1000000LL);
    trace("main loop stalled", gap);
  }
  last = now;
  return G_SOURCE_CONTINUE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  static const char* names[] = {"load started", "load redirected", "load committed", "load finished"};
  trace(names[event], NULL);
}

static gboolean on_window_mapped(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer data) {
  (void)hint;
  (void)count;
  (void)data;
  if (GTK_IS_WINDOW(g_value_get_object(&values[0]))) trace("window mapped", NULL);
  return TRUE;
}

// The page's command calls as the program receives them (before its own handler answers).
static gboolean on_page_message(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer data) {
  (void)hint;
  (void)data;
  if (count < 2) return TRUE;
  JSCValue* value = g_value_get_object(&values[1]);
  char* text = value != NULL ? jsc_value_to_json(value, 0) : NULL;
  trace("page message", text);
  g_free(text);
  return TRUE;
}

static gboolean on_parent_set(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer data) {
  (void)hint;
  (void)count;
  (void)data;
  GObject* widget = g_value_get_object(&values[0]);
  if (!WEBKIT_IS_WEB_VIEW(widget) || g_object_get_data(widget, "kv-bench-probe") != NULL) return TRUE;
  g_object_set_data(widget, "kv-bench-probe", GINT_TO_POINTER(1));
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget));
  // In a script world of the probe's own: the page's world stays as the program made it.
  g_signal_connect(manager, "script-message-received::kvbench", G_CALLBACK(on_rendered), NULL);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, "kvbench", "kv-bench");
  WebKitUserScript* script =
      webkit_user_script_new_for_world(probe_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, "kv-bench", NULL, NULL);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  if (tracing) {
    trace("web view placed", NULL);
    g_timeout_add(10, on_tick, NULL);
    g_signal_connect(widget, "load-changed", G_CALLBACK(on_load_changed), NULL);
  }
  return TRUE;
}

// Only plain ids: the name goes into the script as a string literal.
static gboolean plain_id(const char* id) {
  return id != NULL && *id != '\0' && strspn(id, "abcdefghijklmnopqrstuvwxyz0123456789-_") == strlen(id);
}

G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv) {
  (void)argc;
  (void)argv;
  const char* wait_for = g_getenv("KV_BENCH_WAIT_FOR_CHANGE");
  char* literal = plain_id(wait_for) ? g_strdup_printf("'%s'", wait_for) : g_strdup("''");
  tracing = g_getenv("KV_BENCH_TRACE") != NULL;
  GString* source = g_string_new(probe_source);
  g_string_replace(source, "WAIT_FOR", literal, 0);
  g_string_replace(source, "TRACE", tracing ? "true" : "false", 0);
  probe_script = g_string_free(source, FALSE);
  g_free(literal);
  g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0, on_parent_set, NULL, NULL);
  if (tracing) {
    trace("toolkit ready", NULL);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_window_mapped, NULL, NULL);
    g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_signal_add_emission_hook(g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER),
                               0, on_page_message, NULL, NULL);
  }
}
