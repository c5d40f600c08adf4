/* The bare WebKitGTK window of the start benchmark: one hidden window loading a page; prints
   "loaded <monotonic ns>" when the page has loaded, then waits for standard input to close.
     bench_bare_webkit <file>                     the file's HTML, as from orvane://localhost/index.html
     bench_bare_webkit <https URL> <certificate>  the URL, trusting the server's certificate (PEM) */
#include <stdio.h>
#include <string.h>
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
  if (argc < 2) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), NULL);
  if (strncmp(argv[1], "https:", 6) == 0) {
    GTlsCertificate* certificate = argc > 2 ? g_tls_certificate_new_from_file(argv[2], NULL) : NULL;
    if (certificate == NULL) return 2;
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), certificate,
                                                      "127.0.0.1");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  } else {
    if (!g_file_get_contents(argv[1], &html, NULL, NULL)) return 2;
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "orvane://localhost/index.html");
  }
  gtk_widget_show(view);
  gtk_main();
  return 0;
}
