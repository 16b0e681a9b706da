// Reading a command's inputs from one call from the page: shared state by type, then JSON
// arguments by key, each failure answered with the texts the page expects.
#pragma once

#include "shell/app.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::app {

// A failed read: the JSON string the call is answered with.
using InputError = shell::Json;

class CommandInput {
 public:
  CommandInput(shell::App& app, shell::Invoke& invoke,
               std::chrono::steady_clock::time_point received_at = std::chrono::steady_clock::now())
      : app_(app), invoke_(invoke), received_at_(received_at) {}

  shell::App& app() const { return app_; }
  // When the call reached the program, which may be a while before a queued task runs it.
  std::chrono::steady_clock::time_point received_at() const { return received_at_; }
  const std::string& command() const { return invoke_.command; }
  const shell::Json& args() const { return invoke_.args; }

  template <class T>
  std::expected<std::shared_ptr<T>, InputError> state(std::string_view field) const {
    auto value = app_.state<T>(field, invoke_.command);
    if (!value) return std::unexpected(InputError(value.error()));
    return *value;
  }

  // The member itself; `optional` accepts a missing member (then null).
  std::expected<shell::Json, InputError> member(std::string_view key, bool optional = false) const;

  std::expected<std::string, InputError> string(std::string_view key) const;
  // Absent or null: not set.
  std::expected<std::optional<bool>, InputError> optional_bool(std::string_view key) const;
  // Any JSON value, null allowed; the member must be present.
  std::expected<shell::Json, InputError> any(std::string_view key) const { return member(key); }

  // A member read by a reader of the form `std::expected<T, std::string>(const json&)`.
  template <class Reader>
  auto read_with(std::string_view key, Reader reader) const
      -> std::expected<typename decltype(reader(std::declval<const shell::Json&>()))::value_type, InputError> {
    auto value = member(key);
    if (!value) return std::unexpected(value.error());
    auto read = reader(*value);
    if (!read) return std::unexpected(invalid(key, read.error()));
    return std::move(*read);
  }

  InputError invalid(std::string_view key, std::string_view message) const;

  // Each managed state by type with its field name, in order (the first one missing answers the
  // call), then `work` on them.
  template <class... States, class Work>
  shell::InvokeResult with_states(const std::array<std::string_view, sizeof...(States)>& fields, Work work) const {
    return with_states_from<0, States...>(fields, std::move(work));
  }

 private:
  template <std::size_t I, class First, class... Rest, class Work, std::size_t N>
  shell::InvokeResult with_states_from(const std::array<std::string_view, N>& fields, Work work) const {
    auto value = state<First>(fields[I]);
    if (!value) return std::unexpected(value.error());
    if constexpr (sizeof...(Rest) == 0) {
      return work(**value);
    } else {
      return with_states_from<I + 1, Rest...>(
          fields, [&work, &first = **value](auto&... rest) { return work(first, rest...); });
    }
  }

  shell::App& app_;
  shell::Invoke& invoke_;
  std::chrono::steady_clock::time_point received_at_;
};

}  // namespace orvel::app
