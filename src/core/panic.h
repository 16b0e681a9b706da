// Panics: unrecoverable errors. `panic(text)` reports to the installed panic hook on the
// panicking thread (before unwinding, so a crash report is written even when a caller later
// catches it) and then throws `Panic`. A thread started with spawn_thread() that ends by any
// exception counts as panicked; a panic that escapes run_main() ends the process with 101.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace orvel::core {

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  std::string to_string() const;  // "file:line:column"
};

struct PanicInfo {
  std::optional<std::string> message;  // none when the failure carried no text
  std::optional<PanicLocation> location;
  std::string thread;  // "main", the thread's name, or "<unnamed>"

  // "panicked at file:line:column:\n<message>" (": <message>" part only with a message).
  std::string to_string() const;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` for every later panic of the process and returns the one it replaces, so a
// hook can keep and call its predecessor. An empty hook restores the default, which prints
// "thread '<name>' panicked at <location>:\n<message>" on standard error.
PanicHook set_panic_hook(PanicHook hook);

// Runs the installed hook with `info`; a hook that throws is reported on standard error.
void report_panic(const PanicInfo& info);

class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info) : info_(std::move(info)) {}
  const char* what() const noexcept override;
  const PanicInfo& info() const { return info_; }

 private:
  PanicInfo info_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// The panic description of an exception caught at a thread's edge. For a `Panic` it is the
// panic's own; other exceptions become a panic with their what() text (no location), and a
// foreign value one with no text. `reported` tells whether the hook has already seen it.
struct CaughtPanic {
  PanicInfo info;
  bool reported = false;
};
CaughtPanic describe_exception(std::exception_ptr error);

// The name that panic reports give the calling thread.
std::string current_thread_name();
void set_current_thread_name(std::string name);

// Runs the main thread's body: a panic (or any exception) that escapes it goes to the hook
// and the process ends with status 101 without running exit handlers; otherwise the body's
// status is returned.
int run_main(const std::function<int()>& body);

}  // namespace orvel::core
