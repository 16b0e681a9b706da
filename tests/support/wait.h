// The one way a test waits: on the condition itself (an event, a file, a state), polled until a
// deadline generous enough for a loaded machine. A wait that reaches its deadline has failed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvel::test {

// Tests run side by side with builds on a shared machine: a minute for what takes a second.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Between two looks at the condition: a short sleep, or whatever keeps the awaited work going
// (a main-loop pump) where the waiting thread must do it.
inline void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// True as soon as `condition` holds; false when it still does not at the deadline.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds timeout = kPatience,
                const std::function<void()>& between = pause_briefly) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    between();
  }
  return true;
}

}  // namespace orvel::test
