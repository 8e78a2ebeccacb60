// The peer of the cold-start benchmark: the least a GTK 3 + WebKitGTK 4.1 program does to show a
// page from a custom URI scheme. One window of the desktop program's default size, one web view
// in a context of its own, an empty document served from memory; loaded, then shown, as the
// desktop program does it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char empty_page[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title></title></head><body></body></html>";

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(empty_page, sizeof empty_page - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof empty_page - 1, "text/html");
  g_object_unref(stream);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "kv-peer", serve, NULL, NULL);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 700);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kv-peer://main/index.html");
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
