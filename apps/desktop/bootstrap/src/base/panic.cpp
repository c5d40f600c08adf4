/*
 * Reports panics through one process-wide handler, then unwinds the panicking thread with an
 * exception that the guarded entry points catch. An exception of another type that reaches such an
 * entry point, or the terminate handler, is reported through the same handler. The handler sits
 * behind a mutex, while the thread's name and its panicking flag are thread-local.
 */
#include "base/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "reporting/diagnostic.hpp"

namespace orvane {

namespace {

thread_local std::string t_thread_name;
// Kept per thread, so panics in two threads at once are not mistaken for a nested one.
thread_local bool t_panicking = false;

std::mutex& handler_mutex() {
  static std::mutex mutex;
  return mutex;
}

void default_handler(const PanicInfo& info) {
  std::string text = panic_message_text(info);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Callers hold `handler_mutex()` while they use the returned reference.
PanicHandler& handler_slot() {
  static PanicHandler handler = default_handler;
  return handler;
}

void invoke_handler(const PanicInfo& info) noexcept {
  if (t_panicking) {
    // A panic inside the panic handler: nothing sensible is left to do.
    std::fputs("thread panicked while processing panic. aborting.\n", stderr);
    std::abort();
  }
  t_panicking = true;
  // Works on a copy, so the lock is free while the handler runs and the handler may itself read or
  // set the panic handler.
  PanicHandler handler = current_panic_handler();
  try {
    if (handler) handler(info);
  } catch (...) {
  }
  t_panicking = false;
}

std::string escaped_exception_message() {
  try {
    // Rethrows the exception being handled to learn its type, so this must run inside a catch
    // block; with none active, `throw;` terminates the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void terminate_handler() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const PanicUnwind&) {
      // The handler already ran for this panic.
    } catch (...) {
      handle_escaped_exception();
    }
  }
  std::fflush(stderr);
  // Ends the process without exit handlers or static destructors, which other running threads
  // could still depend on.
  _exit(kPanicExitStatus);
}

void name_native_thread(const std::string& name) {
  if (name.empty()) return;
  // Linux allows 15 bytes plus the terminator and rejects longer names: "download-worker-1"
  // becomes "download-worker".
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace

PanicHandler current_panic_handler() {
  std::lock_guard lock(handler_mutex());
  return handler_slot();
}

void set_panic_handler(PanicHandler handler) {
  std::lock_guard lock(handler_mutex());
  handler_slot() = std::move(handler);
}

// With a location the text reads "thread 'io' panicked at a.cpp:12:5:" and then the message on its
// own line; without one the " at ..." part is left out.
std::string panic_message_text(const PanicInfo& info) {
  std::string name = info.thread_name.empty() ? std::string("<unnamed>") : std::string(info.thread_name);
  std::string text = "thread '" + name + "' panicked";
  if (info.location) {
    std::string file = info.location->file_name();
    if (auto sanitized = reporting::sanitize_source_location(*info.location)) file = sanitized->file;
    text += " at " + file + ":" + std::to_string(info.location->line()) + ":" + std::to_string(info.location->column());
  }
  text += ":\n";
  text += info.message;
  text += "\n";
  return text;
}

void panic(std::string message, std::source_location location) {
  std::string name = current_thread_name();
  // PanicInfo only views `message` and `name`, so a handler that keeps them must copy. It runs
  // before the throw, while the panicking stack is still intact.
  invoke_handler(PanicInfo{message, location, name});
  throw PanicUnwind{};
}

void handle_escaped_exception() noexcept {
  std::string message = escaped_exception_message();
  std::string name = current_thread_name();
  invoke_handler(PanicInfo{message, std::nullopt, name});
}

bool run_guarded(const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const PanicUnwind&) {
    // `panic` already ran the handler before throwing, so nothing is reported twice.
    return false;
  } catch (...) {
    handle_escaped_exception();
    return false;
  }
}

int run_main_guarded(const std::function<int()>& body) noexcept {
  int status = kPanicExitStatus;
  if (!run_guarded([&] { status = body(); })) return kPanicExitStatus;
  return status;
}

void install_terminate_handler() { std::set_terminate(terminate_handler); }

void set_current_thread_name(std::string name) {
  name_native_thread(name);
  t_thread_name = std::move(name);
}

std::string current_thread_name() { return t_thread_name; }

std::thread spawn_thread(std::function<void()> body, std::string name) {
  return std::thread([body = std::move(body), name = std::move(name)]() mutable {
    // Set from inside the new thread because both the stored and the native name belong to the
    // calling thread.
    set_current_thread_name(name);
    run_guarded(body);
  });
}

namespace {

struct StackThreadStart {
  std::function<void()> body;
  std::string name;
};

void* stack_thread_entry(void* raw) {
  // Takes ownership of the start record, which is freed when the body has ended.
  std::unique_ptr<StackThreadStart> start(static_cast<StackThreadStart*>(raw));
  set_current_thread_name(start->name);
  run_guarded(start->body);
  return nullptr;
}

}  // namespace

std::thread spawn_thread_with_stack(std::function<void()> body, std::size_t stack_size, std::string name) {
  // std::thread cannot choose its stack; a pthread with the size runs the body, and the returned
  // std::thread waits for it so the caller can join as usual.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_size);
  auto* start = new StackThreadStart{std::move(body), std::move(name)};
  pthread_t native;
  int rc = pthread_create(&native, &attributes, stack_thread_entry, start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    // No thread took the record over, so it is freed here, before `panic` throws.
    delete start;
    panic("a thread could not be started");
  }
  return std::thread([native] { pthread_join(native, nullptr); });
}

}  // namespace orvane
