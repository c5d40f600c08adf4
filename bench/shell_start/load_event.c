/* Preloaded into the desktop shell by the start benchmark: prints "loaded <monotonic ns>" on standard
   output when a web view's load of an https page (the hosted chat) finishes, the load event the
   bare window (bare_webkit.c) reports too. Every web view's "load-changed" handler is connected through
   g_signal_connect_data, which this library interposes to connect its own handler beside it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

typedef unsigned long (*ConnectFn)(void*, const char*, void (*)(void), void*, void (*)(void*, void*), int);
typedef void (*GetFn)(void*, const char*, ...);
typedef void (*FreeFn)(void*);

enum { kLoadFinished = 3 }; /* WEBKIT_LOAD_FINISHED */

static ConnectFn real_connect;
static GetFn object_get;
static FreeFn object_free;
static int reported;

static void on_load_changed(void* view, int event, void* data) {
  char* uri = NULL;
  struct timespec now;
  (void)data;
  if (event != kLoadFinished || reported) return;
  object_get(view, "uri", &uri, NULL);
  if (uri != NULL && strncmp(uri, "https:", 6) == 0) {
    reported = 1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("loaded %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fflush(stdout);
  }
  object_free(uri);
}

unsigned long g_signal_connect_data(void* instance, const char* signal, void (*handler)(void), void* data,
                                    void (*destroy)(void*, void*), int flags) {
  if (real_connect == NULL) {
    /* The caller is linked against the object library, so it is loaded by now. */
    void* gobject = dlopen("libgobject-2.0.so.0", RTLD_NOLOAD | RTLD_LAZY);
    void* glib = dlopen("libglib-2.0.so.0", RTLD_NOLOAD | RTLD_LAZY);
    real_connect = (ConnectFn)dlsym(gobject, "g_signal_connect_data");
    object_get = (GetFn)dlsym(gobject, "g_object_get");
    object_free = (FreeFn)dlsym(glib, "g_free");
  }
  if (strcmp(signal, "load-changed") == 0 && handler != (void (*)(void))on_load_changed) {
    real_connect(instance, signal, (void (*)(void))on_load_changed, NULL, NULL, 0);
  }
  return real_connect(instance, signal, handler, data, destroy, flags);
}
