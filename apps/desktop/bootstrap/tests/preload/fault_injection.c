/* Fault injection for tests, loaded with LD_PRELOAD into orvane-desktop (and ignored by every other
 * program, such as the health-check children that inherit the environment).
 *
 *   ORVANE_FAULT_PROGRAM=NAME  act in the program NAME too (a test program that runs itself again)
 *   ORVANE_FAULT_KILL_AT=N     SIGKILL the process at the N-th file-system step, before it happens;
 *                              steps are calls of rename*, symlink*, unlink*, rmdir, remove, fsync,
 *                              fdatasync, syncfs and close
 *   ORVANE_FAULT_TRACE=FILE    append one line per step ("N call path") to FILE
 *   ORVANE_FAULT_FAIL=CALL:SUFFIX
 *                              fail CALL with EIO for a path ending in SUFFIX; CALL is "unlink",
 *                              "rename" (the source path), "fsync" (any descriptor) or "open-read"
 *                              (an open without write access); "dlopen" fails a library load whose
 *                              name ends in SUFFIX, as for a library that is not installed; "write"
 *                              fails every write to a descriptor whose file path ends in SUFFIX with
 *                              ENOSPC, as on a full disk (other files are written as usual);
 *                              "write-under" does so for every file whose path begins with
 *                              SUFFIX and "/", as on a full file system mounted there
 *   ORVANE_FAULT_LSTAT=MODE:SUFFIX
 *                              lstat (and fstatat without following links) of a path ending in
 *                              SUFFIX reports the octal st_mode MODE (e.g. 100600, a regular file
 *                              with mode 0600) instead of the entry's own, as if the entry had been
 *                              swapped right after it was examined; the other fields are the entry's
 *   ORVANE_FAULT_SWAP_ON_MKDIR=SUFFIX
 *                              before the first mkdir of a path ending in SUFFIX, renames the file
 *                              ORVANE_FAULT_SWAP_FROM over ORVANE_FAULT_SWAP_TO, as another process
 *                              of the user might at that moment (no step of its own)
 *   ORVANE_FAULT_PAUSE_AT=SUFFIX
 *                              before the first open (open, openat) of a path ending in SUFFIX,
 *                              creates the file ORVANE_FAULT_PAUSE_WHILE with ".reached" appended
 *                              and waits (at most a minute) while ORVANE_FAULT_PAUSE_WHILE exists,
 *                              so a test can change the disk at that moment of the run
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int active = -1;
static long kill_at = 0;
static long steps = 0;
static const char* trace_path = NULL;
static char fail_call[32];
static const char* fail_suffix = NULL;
static mode_t lstat_mode = 0;
static const char* lstat_suffix = NULL;

static void setup(void) {
  if (active >= 0) return;
  const char* program = getenv("ORVANE_FAULT_PROGRAM");
  active = strcmp(program_invocation_short_name, "orvane-desktop") == 0 ||
           (program && strcmp(program_invocation_short_name, program) == 0);
  if (!active) return;
  const char* at = getenv("ORVANE_FAULT_KILL_AT");
  kill_at = at ? atol(at) : 0;
  trace_path = getenv("ORVANE_FAULT_TRACE");
  const char* fail = getenv("ORVANE_FAULT_FAIL");
  if (fail) {
    const char* colon = strchr(fail, ':');
    if (colon && (size_t)(colon - fail) < sizeof fail_call) {
      memcpy(fail_call, fail, (size_t)(colon - fail));
      fail_call[colon - fail] = '\0';
      fail_suffix = colon + 1;
    }
  }
  const char* mode = getenv("ORVANE_FAULT_LSTAT");
  if (mode) {
    char* end = NULL;
    unsigned long value = strtoul(mode, &end, 8);
    if (end && *end == ':') {
      lstat_mode = (mode_t)value;
      lstat_suffix = end + 1;
    }
  }
}

static void step(const char* call, const char* path) {
  setup();
  if (!active) return;
  ++steps;
  if (trace_path) {
    /* Written through the real calls, so that the trace counts no step of its own. */
    char line[4096];
    int length = snprintf(line, sizeof line, "%ld %s %s\n", steps, call, path ? path : "-");
    static int (*real_open)(const char*, int, ...) = NULL;
    static int (*real_close)(int) = NULL;
    if (!real_open) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int fd = real_open(trace_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      static ssize_t (*real_write)(int, const void*, size_t) = NULL;
      if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
      if (length > 0) (void)!real_write(fd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
      real_close(fd);
    }
  }
  if (kill_at > 0 && steps == kill_at) kill(getpid(), SIGKILL);
}

static int should_fail(const char* call, const char* path) {
  setup();
  if (!active || !fail_suffix || strcmp(call, fail_call) != 0) return 0;
  if (!path) return 1;
  size_t n = strlen(path), m = strlen(fail_suffix);
  return n >= m && strcmp(path + n - m, fail_suffix) == 0;
}

#define REAL(name)                             \
  static __typeof__(&name) real_##name = NULL; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int rename(const char* from, const char* to) {
  REAL(rename);
  step("rename", from);
  if (should_fail("rename", from)) {
    errno = EIO;
    return -1;
  }
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  step("renameat", from);
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  REAL(renameat2);
  step("renameat2", from);
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int symlink(const char* target, const char* link) {
  REAL(symlink);
  step("symlink", link);
  return real_symlink(target, link);
}

int symlinkat(const char* target, int dir, const char* link) {
  REAL(symlinkat);
  step("symlinkat", link);
  return real_symlinkat(target, dir, link);
}

int unlink(const char* path) {
  REAL(unlink);
  step("unlink", path);
  if (should_fail("unlink", path)) {
    errno = EIO;
    return -1;
  }
  return real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  step("unlinkat", path);
  return real_unlinkat(dir, path, flags);
}

int rmdir(const char* path) {
  REAL(rmdir);
  step("rmdir", path);
  return real_rmdir(path);
}

int remove(const char* path) {
  REAL(remove);
  step("remove", path);
  return real_remove(path);
}

int fsync(int fd) {
  REAL(fsync);
  step("fsync", NULL);
  if (should_fail("fsync", NULL)) {
    errno = EIO;
    return -1;
  }
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  step("fdatasync", NULL);
  return real_fdatasync(fd);
}

int syncfs(int fd) {
  REAL(syncfs);
  step("syncfs", NULL);
  return real_syncfs(fd);
}

int close(int fd) {
  REAL(close);
  step("close", NULL);
  return real_close(fd);
}

static int ends_with(const char* path, const char* suffix);

static void pause_before_open(const char* path) {
  setup();
  static int paused = 0;
  const char* suffix = active ? getenv("ORVANE_FAULT_PAUSE_AT") : NULL;
  const char* hold = active ? getenv("ORVANE_FAULT_PAUSE_WHILE") : NULL;
  if (!suffix || !hold || paused || !path || !ends_with(path, suffix)) return;
  paused = 1;
  char reached[4096];
  snprintf(reached, sizeof reached, "%s.reached", hold);
  /* Made through the real calls, so that the pause counts no step of its own. */
  static int (*real_open)(const char*, int, ...) = NULL;
  static int (*real_close)(int) = NULL;
  if (!real_open) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  int fd = real_open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) real_close(fd);
  for (int i = 0; i < 6000 && access(hold, F_OK) == 0; ++i) usleep(10000);
}

static int open_common(const char* path, int flags, mode_t mode, int (*real)(const char*, int, ...)) {
  pause_before_open(path);
  if ((flags & (O_WRONLY | O_RDWR)) == 0 && should_fail("open-read", path)) {
    errno = EIO;
    return -1;
  }
  return real(path, flags, mode);
}

// open and open64 take the same arguments; the mode is there only with O_CREAT or O_TMPFILE.
#define OPEN_WRAPPER(name)                              \
  int name(const char* path, int flags, ...) {          \
    REAL(name);                                         \
    mode_t mode = 0;                                    \
    if (flags & (O_CREAT | O_TMPFILE)) {                \
      va_list args;                                     \
      va_start(args, flags);                            \
      mode = (mode_t)va_arg(args, int);                 \
      va_end(args);                                     \
    }                                                   \
    return open_common(path, flags, mode, real_##name); \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

int openat(int dir, const char* path, int flags, ...) {
  REAL(openat);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = (mode_t)va_arg(args, int);
    va_end(args);
  }
  pause_before_open(path);
  return real_openat(dir, path, flags, mode);
}

void* dlopen(const char* file, int mode) {
  REAL(dlopen);
  if (file && should_fail("dlopen", file)) return NULL;
  return real_dlopen(file, mode);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  REAL(write);
  setup();
  int under = active && fail_suffix && strcmp(fail_call, "write-under") == 0;
  if (active && fail_suffix && (under || strcmp(fail_call, "write") == 0)) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length > 0) {
      path[length] = '\0';
      size_t m = strlen(fail_suffix);
      if (under ? strncmp(path, fail_suffix, m) == 0 && path[m] == '/' : should_fail("write", path)) {
        errno = ENOSPC;
        return -1;
      }
    }
  }
  return real_write(fd, buffer, size);
}

static int ends_with(const char* path, const char* suffix) {
  size_t n = strlen(path), m = strlen(suffix);
  return n >= m && strcmp(path + n - m, suffix) == 0;
}

static void disguise(const char* path, struct stat* status) {
  setup();
  if (active && lstat_suffix && path && ends_with(path, lstat_suffix)) status->st_mode = lstat_mode;
}

// The plain and 64-bit status calls, disguised alike.
#define LSTAT_WRAPPER(name, status_type)               \
  int name(const char* path, status_type* status) {    \
    REAL(name);                                        \
    int rc = real_##name(path, status);                \
    if (rc == 0) disguise(path, (struct stat*)status); \
    return rc;                                         \
  }
#define FSTATAT_WRAPPER(name, status_type)                                              \
  int name(int dir, const char* path, status_type* status, int flags) {                 \
    REAL(name);                                                                         \
    int rc = real_##name(dir, path, status, flags);                                     \
    if (rc == 0 && (flags & AT_SYMLINK_NOFOLLOW)) disguise(path, (struct stat*)status); \
    return rc;                                                                          \
  }

LSTAT_WRAPPER(lstat, struct stat)
LSTAT_WRAPPER(lstat64, struct stat64)
FSTATAT_WRAPPER(fstatat, struct stat)
FSTATAT_WRAPPER(fstatat64, struct stat64)

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  setup();
  static int swapped = 0;
  const char* suffix = active ? getenv("ORVANE_FAULT_SWAP_ON_MKDIR") : NULL;
  if (suffix && !swapped && ends_with(path, suffix)) {
    swapped = 1;
    const char* from = getenv("ORVANE_FAULT_SWAP_FROM");
    const char* to = getenv("ORVANE_FAULT_SWAP_TO");
    REAL(rename);
    if (from && to) (void)real_rename(from, to);
  }
  return real_mkdir(path, mode);
}
