/* The bare WebKitGTK window of the start benchmark: one hidden window loading the placeholder page;
   prints "loaded <monotonic ns>" when the page has loaded, then waits for standard input to close. */
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  struct timespec now;
  char rest[64];
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("loaded %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stdout);
  while (fgets(rest, sizeof rest, stdin) != NULL) {
  }
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gchar* html = NULL;
  gtk_init(&argc, &argv);
  if (argc < 2 || !g_file_get_contents(argv[1], &html, NULL, NULL)) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "orvane://localhost/index.html");
  gtk_widget_show(view);
  gtk_main();
  return 0;
}
