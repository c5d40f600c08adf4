#pragma once
// The panic model: `panic(...)` or an exception escaping a thread's entry point runs the process-wide
// panic handler and ends that thread (the process with status 101 on the main thread). A `Mutex` held
// while a panic unwinds through its guard becomes poisoned.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace orvane {

inline constexpr int kPanicExitStatus = 101;

struct PanicInfo {
  std::string_view message;
  std::optional<std::source_location> location;  // absent for an escaped exception
  std::string_view thread_name;
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// The handler in force now (the default one, which writes the panic message to standard error,
// until another is set).
PanicHandler current_panic_handler();
void set_panic_handler(PanicHandler handler);
// The default handler's text for a panic.
std::string panic_message_text(const PanicInfo& info);

// Thrown by `panic` to unwind the panicking thread; not a std::exception, so ordinary handlers
// do not swallow it.
struct PanicUnwind {};

[[noreturn]] void panic(std::string message, std::source_location location = std::source_location::current());

// Runs the panic handler for an exception that escaped an entry point (the current exception).
void handle_escaped_exception() noexcept;

// Runs `body`; a panic or escaped exception inside it is handled and `false` returned.
bool run_guarded(const std::function<void()>& body) noexcept;

// The main thread's entry: the status `body` returns, or 101 after a panic.
int run_main_guarded(const std::function<int()>& body) noexcept;

// Installs the terminate handler that turns an exception escaping a foreign thread into a panic.
void install_terminate_handler();

void set_current_thread_name(std::string name);
std::string current_thread_name();

// Starts a thread whose panics end only that thread.
std::thread spawn_thread(std::function<void()> body, std::string name = {});
// The same with a chosen stack size (bytes); the thread is joinable.
std::thread spawn_thread_with_stack(std::function<void()> body, std::size_t stack_size, std::string name = {});

// A mutex that owns its value and becomes poisoned when a panic unwinds through a guard of it.
template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    int exceptions_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  // Locks; a poisoned mutex is fatal (panic).
  Guard lock(std::source_location location = std::source_location::current()) {
    mutex_.lock();
    Guard guard(this);
    if (poisoned_.load()) panic("a poisoned lock was taken", location);
    return guard;
  }

  // Locks; nothing when the mutex is poisoned.
  std::optional<Guard> lock_unless_poisoned() {
    mutex_.lock();
    Guard guard(this);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace orvane
