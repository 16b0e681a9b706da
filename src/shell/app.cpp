/*
 * Implements the parts of App that both shells share: routing of page calls, native event
 * listeners, and the lazily created thread pools along with the dedicated threads of waiting
 * tasks. handle_invoke wraps each call's responder in a shared OnceAnswer. The shell's own
 * commands, the installed handler or a thrown exception may each try to answer, but the page
 * receives exactly one answer. Both pools are created together on the first call to either
 * accessor and torn down by stop_runtime, which first joins every waiting task, including tasks
 * started while it waits.
 */
#include "shell/app.h"

#include "core/panic.h"
#include "logs/log.h"
#include "shell/opener.h"

#include <asio/thread_pool.hpp>
#include <deployment.h>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <thread>

namespace orvel::shell {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib::shell";

// Keeps the promise: the first answer goes through, later ones are dropped, and a call whose
// every copy of the responder is released unanswered is answered with an error instead of
// leaving the page waiting forever.
class OnceAnswer {
 public:
  OnceAnswer(std::string command, Responder respond) : command_(std::move(command)), respond_(std::move(respond)) {}
  OnceAnswer(const OnceAnswer&) = delete;
  OnceAnswer& operator=(const OnceAnswer&) = delete;
  // Runs when the last copy of the responder lambda that owns this object is destroyed, and gives
  // an unanswered call an error reply.
  ~OnceAnswer() {
    if (!answered_.load()) {
      logs::warn(kLogTarget, "Command {} ended without an answer", command_);
      deliver(std::unexpected(Json(fmt::format("Command {} ended without an answer", command_))));
    }
  }

  void answer(InvokeResult result) {
    // exchange makes check and set one atomic step, so two threads answering at once still deliver
    // only once.
    if (answered_.exchange(true)) {
      logs::warn(kLogTarget, "Command {} answered more than once; the later answer is dropped", command_);
      return;
    }
    deliver(std::move(result));
  }

 private:
  // A throwing responder is logged rather than let out, because deliver also runs from the
  // destructor.
  void deliver(InvokeResult result) noexcept {
    try {
      respond_(std::move(result));
    } catch (const std::exception& e) {
      logs::error(kLogTarget, "Delivering the answer of {} failed: {}", command_, e.what());
    }
  }

  std::string command_;
  Responder respond_;
  std::atomic<bool> answered_{false};
};

// hardware_concurrency may return 0 when the count is unknown; the floor keeps at least two
// threads.
unsigned pool_size() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

App::App() = default;

App::~App() { stop_runtime(); }

std::string App::state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      field, command);
}

asio::thread_pool& App::runtime() {
  // call_once creates both pools exactly once, even under concurrent first calls. runtime_threads_
  // is read only here, so set_runtime_threads has an effect only before the first call. The
  // blocking pool always uses the per-core size.
  std::call_once(runtime_once_, [this] {
    runtime_ = std::make_unique<asio::thread_pool>(runtime_threads_ ? runtime_threads_ : pool_size());
    blocking_pool_ = std::make_unique<asio::thread_pool>(pool_size());
  });
  return *runtime_;
}

asio::thread_pool& App::blocking_pool() {
  // Calling runtime() makes sure both pools exist before the blocking pool is returned.
  runtime();
  return *blocking_pool_;
}

void App::spawn_waiting_task(std::string name, std::function<void()> work) {
  std::lock_guard lock(waiting_mutex_);
  // Those that have ended are joined here, so the list holds only the running ones.
  std::erase_if(waiting_tasks_, [](core::JoinHandle<void>& task) {
    if (!task.is_finished()) return false;
    (void)std::move(task).join();
    return true;
  });
  waiting_tasks_.push_back(core::spawn_thread(std::move(name), std::move(work)));
}

void App::stop_runtime() {
  // A waiting task may start another (an upload its token refresh): joined until none is left.
  while (true) {
    // The list is swapped out under the lock and joined outside it, because a task being joined
    // may call spawn_waiting_task, which takes the same lock.
    std::vector<core::JoinHandle<void>> waiting;
    {
      std::lock_guard lock(waiting_mutex_);
      waiting.swap(waiting_tasks_);
    }
    if (waiting.empty()) break;
    for (auto& task : waiting) (void)std::move(task).join();
  }
  // Pools that were never created are null and skipped. stop() asks the threads to exit without
  // running work still queued, and join waits for them.
  for (auto* pool : {runtime_.get(), blocking_pool_.get()}) {
    if (!pool) continue;
    pool->stop();
    pool->join();
  }
}

std::uint64_t App::listen(std::string_view event, EventListener listener) {
  std::lock_guard lock(listener_mutex_);
  // Ids start at 1 and only increase, so an id is never reused for another listener.
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::pair(std::string(event), std::move(listener)));
  return id;
}

void App::unlisten(std::uint64_t id) {
  std::lock_guard lock(listener_mutex_);
  listeners_.erase(id);
}

std::expected<std::string, std::string> App::serialize_payload(const Json& payload) {
  try {
    return payload.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(e.what());
  }
}

void App::notify_listeners(std::string_view event, const std::string& payload_text) {
  // Matching listeners are copied under the lock and called after it is released, so a listener
  // may call listen or unlisten without deadlock. A listener removed in the meantime may still
  // receive this event.
  std::vector<EventListener> matching;
  {
    std::lock_guard lock(listener_mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event) matching.push_back(entry.second);
  }
  for (const auto& listener : matching) listener(payload_text);
}

void App::handle_invoke(Invoke invoke, Responder respond) {
  // The object is shared, so every copy of the answer lambda refers to the same once-only state,
  // including a copy the command handler keeps for a later reply.
  auto once = std::make_shared<OnceAnswer>(invoke.command, std::move(respond));
  Responder answer = [once](InvokeResult result) { once->answer(std::move(result)); };
  // Copied because invoke is moved into the handler below, and the name is still needed for the
  // not-found and failure messages.
  const std::string command = invoke.command;
  try {
    if (command == kAppVersionCommand) {
      answer(Json(deployment::kVersion));
      return;
    }
    if (command == kOpenUrlCommand) {
      auto url = invoke.args.find("url");
      // A missing or non-string url is refused before the opener check.
      if (url == invoke.args.end() || !url->is_string()) {
        answer(std::unexpected(Json(fmt::format("invalid args `url` for command `{}`", command))));
        return;
      }
      const std::string text = url->get<std::string>();
      if (!opener_allows(text)) {
        answer(std::unexpected(Json(fmt::format("Not allowed to open url {}", text))));
        return;
      }
      auto opened = open_with_system(text);
      // A successful open answers null; the system's failure text becomes the error value.
      answer(opened ? InvokeResult(Json(nullptr)) : std::unexpected(Json(opened.error())));
      return;
    }
    // A handler that returns false has not answered, so the not-found answer is the one delivered.
    if (command_handler_ && command_handler_(*this, std::move(invoke), answer)) return;
    answer(std::unexpected(Json(fmt::format("Command {} not found", command))));
  } catch (const core::Panic&) {
    throw;  // a panic is not an answer: it ends the thread (the process, on the main thread)
  } catch (const std::exception& e) {
    logs::error(kLogTarget, "Command {} failed: {}", command, e.what());
    // If the handler had already answered before throwing, OnceAnswer drops this second answer
    // with a warning.
    answer(std::unexpected(Json(fmt::format("Command {} failed: {}", command, e.what()))));
  }
}

}  // namespace orvel::shell
