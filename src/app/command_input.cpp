#include "app/command_input.h"

#include <fmt/format.h>

namespace orvel::app {

std::string invalid_type_message(const shell::Json& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case shell::Json::value_t::null: found = "null"; break;
    case shell::Json::value_t::boolean: found = fmt::format("boolean `{}`", value.get<bool>()); break;
    case shell::Json::value_t::number_integer: found = fmt::format("integer `{}`", value.get<std::int64_t>()); break;
    case shell::Json::value_t::number_unsigned: found = fmt::format("integer `{}`", value.get<std::uint64_t>()); break;
    case shell::Json::value_t::number_float: found = fmt::format("floating point `{}`", value.get<double>()); break;
    case shell::Json::value_t::string: found = fmt::format("string {}", value.dump()); break;
    case shell::Json::value_t::array: found = "sequence"; break;
    case shell::Json::value_t::object: found = "map"; break;
    default: found = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

InputError CommandInput::invalid(std::string_view key, std::string_view message) const {
  return InputError(fmt::format("invalid args `{}` for command `{}`: {}", key, invoke_.command, message));
}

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
  if (!value->is_string()) return std::unexpected(invalid(key, invalid_type_message(*value, "a string")));
  return value->get<std::string>();
}

std::expected<std::optional<bool>, InputError> CommandInput::optional_bool(std::string_view key) const {
  auto value = member(key, true);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return std::unexpected(invalid(key, invalid_type_message(*value, "a boolean")));
  return std::optional<bool>(value->get<bool>());
}

}  // namespace orvel::app
