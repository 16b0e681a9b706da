// Runs one credential-store job on the runtime's blocking pool and waits for it, so a task never
// blocks a runtime thread on the platform's secret storage.
#pragma once

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "shell/app.h"

namespace orvel::auth {

// The job's own answer, or "Task failed: {}" when it threw.
template <class Job>
auto run_blocking(shell::App& app, Job job) -> std::expected<std::invoke_result_t<Job>, std::string> {
  using Result = std::invoke_result_t<Job>;
  auto done = std::make_shared<std::promise<Result>>();
  auto answer = done->get_future();
  asio::post(app.blocking_pool(), [done, job = std::move(job)]() mutable {
    try {
      done->set_value(job());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    return answer.get();
  } catch (const std::exception& failure) {
    return std::unexpected(fmt::format("Task failed: {}", failure.what()));
  } catch (...) {
    return std::unexpected(std::string("Task failed: unknown failure"));
  }
}

}  // namespace orvel::auth
