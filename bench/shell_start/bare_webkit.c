/* The bare WebKitGTK window of the start benchmark: one hidden window loading a page; prints
   "loaded <monotonic ns>" when the page has loaded, then waits for standard input to close.
     bench_bare_webkit <file>                   the file's HTML, as from orvane://localhost/index.html
     bench_bare_webkit <https URL> <authority>  the URL, whose certificate is trusted when the authority
                                                (PEM) vouches for it
   The https form takes the path a test build of the shell takes with its extra authority: the first
   load fails on the certificate, which is then allowed for its host, and the page is loaded again
   from the next turn of the loop. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static GTlsCertificate* authority;
/* A load refused for its certificate finishes too; the load started again is the one reported. */
static gboolean reload_pending;

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  struct timespec now;
  char rest[64];
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || reload_pending) return;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("loaded %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stdout);
  while (fgets(rest, sizeof rest, stdin) != NULL) {
  }
  gtk_main_quit();
}

typedef struct {
  WebKitWebView* view;
  gchar* uri;
} Reload;

static gboolean reload(gpointer data) {
  Reload* again = data;
  reload_pending = FALSE;
  webkit_web_view_load_uri(again->view, again->uri);
  g_free(again->uri);
  g_free(again);
  return G_SOURCE_REMOVE;
}

static gboolean refused(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                        GTlsCertificateFlags flags, gpointer data) {
  GSocketConnectable* identity = g_network_address_parse_uri(failing_uri, 443, NULL);
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, NULL);
  gboolean retried = FALSE;
  (void)flags;
  (void)data;
  if (identity != NULL && uri != NULL && g_uri_get_host(uri) != NULL &&
      g_tls_certificate_verify(certificate, identity, authority) == 0) {
    Reload* again = g_new0(Reload, 1);
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                      g_uri_get_host(uri));
    again->view = view;
    again->uri = g_strdup(failing_uri);
    reload_pending = TRUE;
    g_idle_add(reload, again);
    retried = TRUE;
  }
  if (uri != NULL) g_uri_unref(uri);
  if (identity != NULL) g_object_unref(identity);
  return retried;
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
    authority = argc > 2 ? g_tls_certificate_new_from_file(argv[2], NULL) : NULL;
    if (authority == NULL) return 2;
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(refused), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  } else {
    if (!g_file_get_contents(argv[1], &html, NULL, NULL)) return 2;
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "orvane://localhost/index.html");
  }
  gtk_widget_show(view);
  gtk_main();
  return 0;
}
