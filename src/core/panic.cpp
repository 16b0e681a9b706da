/*
 * Reports panics through one process-wide hook and turns them into Panic exceptions. panic()
 * builds a PanicInfo from the caller's location and this thread's stored name, passes it to
 * report_panic(), then throws. describe_exception() maps any caught exception back to a PanicInfo
 * and marks whether the hook already saw it. The hook sits in a mutex-guarded static slot, and a
 * per-thread flag marks a hook call in progress.
 */
#include "core/panic.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace orvel::core {
namespace {

// Unset until set_current_thread_name() runs on this thread; current_thread_name() then reports
// "<unnamed>".
thread_local std::optional<std::string> t_thread_name;
// True only while this thread's hook call in report_panic() runs; a panic raised inside that call
// aborts instead of recursing.
thread_local bool t_in_hook = false;

void default_hook(const PanicInfo& info) {
  std::string location = info.location ? info.location->to_string() : "<unknown>";
  std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", info.thread, location,
                                 info.message.value_or("Box<dyn Any>"));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct HookSlot {
  std::mutex mutex;
  PanicHook hook = default_hook;
};

// A function-local static is built on its first call, so a panic raised during static
// initialisation elsewhere still finds a hook.
HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

}  // namespace

std::string PanicLocation::to_string() const { return fmt::format("{}:{}:{}", file, line, column); }

std::string PanicInfo::to_string() const {
  std::string text = "panicked at " + (location ? location->to_string() : std::string("<unknown>"));
  if (message) text += ":\n" + *message;
  return text;
}

PanicHook set_panic_hook(PanicHook hook) {
  HookSlot& slot = hook_slot();
  std::lock_guard lock(slot.mutex);
  PanicHook previous = std::move(slot.hook);
  // An empty hook never sits in the slot; the default takes its place.
  slot.hook = hook ? std::move(hook) : PanicHook(default_hook);
  return previous;
}

void report_panic(const PanicInfo& info) {
  if (t_in_hook) {
    // A hook that panics would report itself forever.
    std::fputs("thread panicked while processing panic. aborting.\n", stderr);
    std::abort();
  }
  PanicHook hook;
  {
    // Called outside the lock: a hook may install another hook or panic itself.
    HookSlot& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    hook = slot.hook;
  }
  t_in_hook = true;
  try {
    hook(info);
  } catch (...) {
    std::fputs("panic hook failed while reporting a panic\n", stderr);
  }
  t_in_hook = false;
}

const char* Panic::what() const noexcept {
  return info_.message ? info_.message->c_str() : "Box<dyn Any>";
}

void panic(std::string message, std::source_location where) {
  PanicInfo info{std::move(message),
                 PanicLocation{where.file_name(), where.line(), where.column()},
                 current_thread_name()};
  report_panic(info);
  // The hook has already seen this info, so describe_exception() marks a caught Panic as reported
  // and run_main() does not report it twice.
  throw Panic(std::move(info));
}

CaughtPanic describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& panic) {
    return {panic.info(), true};
  } catch (const std::exception& other) {
    return {PanicInfo{other.what(), std::nullopt, current_thread_name()}, false};
  } catch (...) {
    return {PanicInfo{std::nullopt, std::nullopt, current_thread_name()}, false};
  }
}

std::string current_thread_name() { return t_thread_name.value_or("<unnamed>"); }

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

int run_main(const std::function<int()>& body) {
  set_current_thread_name("main");
  try {
    return body();
  } catch (...) {
    CaughtPanic caught = describe_exception(std::current_exception());
    if (!caught.reported) report_panic(caught.info);
    std::fflush(nullptr);
    // _exit skips exit handlers and the usual flushing of stdio streams, hence the explicit
    // fflush(nullptr) just before.
    _exit(101);
  }
}

}  // namespace orvel::core
