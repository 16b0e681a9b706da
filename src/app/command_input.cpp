/*
 * Reads one member of a call's JSON arguments by key and checks its type. string and optional_bool
 * both go through member, which answers a missing or unusable member; a wrong type is wrapped by
 * invalid as "invalid args `key` for command `name`: …".
 */
#include "app/command_input.h"

#include "core/json.h"

#include <fmt/format.h>

namespace orvel::app {

InputError CommandInput::invalid(std::string_view key, std::string_view message) const {
  return InputError(fmt::format("invalid args `{}` for command `{}`: {}", key, invoke_.command, message));
}

// A bytes payload is refused before the lookup, even for optional members. Arguments that are not
// an object count as having no members.
std::expected<shell::Json, InputError> CommandInput::member(std::string_view key, bool optional) const {
  if (invoke_.bytes) {
    return std::unexpected(InputError(fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", invoke_.command, key)));
  }
  if (invoke_.args.is_object()) {
    auto found = invoke_.args.find(key);
    if (found != invoke_.args.end()) return *found;
  }
  if (optional) return shell::Json(nullptr);
  return std::unexpected(InputError(fmt::format("command {} missing required key {}", invoke_.command, key)));
}

std::expected<std::string, InputError> CommandInput::string(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) return std::unexpected(invalid(key, core::json::invalid_type(*value, "a string")));
  return value->get<std::string>();
}

std::expected<std::optional<bool>, InputError> CommandInput::optional_bool(std::string_view key) const {
  auto value = member(key, true);
  if (!value) return std::unexpected(value.error());
  // A member present as null is treated like an absent one: not set.
  if (value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return std::unexpected(invalid(key, core::json::invalid_type(*value, "a boolean")));
  return std::optional<bool>(value->get<bool>());
}

}  // namespace orvel::app
