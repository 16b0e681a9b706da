/*
 * Backs SecretBackend with libsecret's synchronous calls under one schema, whose two string
 * attributes, service and entry, pick out an item. Every GError goes through take_failure, which
 * sorts it into Unavailable or Failure, builds the cause text and frees it. secret_service_backend
 * hands out one shared backend.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace orvel::platform {
namespace {

const SecretSchema* schema() {
  // A function-local static is built once, on first use, even with concurrent callers; the unset
  // attribute slots stay zeroed, which ends the schema's attribute list.
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = "com.orvelhq.orvel-recorder.Credential";
    // Items are found by their attributes alone, whoever stored them.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "entry";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &instance;
}

bool is_unavailable(const GError* error) {
  // error must be non-null, since it is read without a check. Any GIO-domain error counts as
  // storage that cannot be reached.
  if (error->domain == G_IO_ERROR) return true;  // no bus to talk to
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      return true;
    default:
      return false;
  }
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards.
SecretFailure take_failure(GError* error) {
  const bool unavailable = is_unavailable(error);
  SecretFailure failure{unavailable ? SecretFailureKind::Unavailable : SecretFailureKind::Failure,
                        fmt::format("{}: {}",
                                    unavailable ? "Couldn't access platform secure storage"
                                                : "Platform secure storage failure",
                                    error->message)};
  g_error_free(error);
  return failure;
}

class SecretServiceBackend final : public SecretBackend {
 public:
  std::expected<std::optional<std::string>, SecretFailure> read(std::string_view service,
                                                               std::string_view entry) override {
    const std::string s(service), e(entry);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(), "entry", e.c_str(), nullptr);
    if (error) return std::unexpected(take_failure(error));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Built from an explicit length, so bytes that contain NUL come back whole.
    std::string bytes(data, length);
    secret_value_unref(value);
    return bytes;
  }

  std::expected<void, SecretFailure> write(std::string_view service, std::string_view entry,
                                           std::string_view bytes) override {
    const std::string s(service), e(entry);
    // The label is only what a keyring shows; lookup goes by the attributes. Service "a" and entry
    // "b" give the label "b.a".
    const std::string label = fmt::format("{}.{}", entry, service);
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                      "service", s.c_str(), "entry", e.c_str(), nullptr);
    // Unreferenced on both paths, before the error is looked at.
    secret_value_unref(value);
    if (error) return std::unexpected(take_failure(error));
    return {};
  }

  std::expected<void, SecretFailure> remove(std::string_view service, std::string_view entry) override {
    const std::string s(service), e(entry);
    GError* error = nullptr;
    // The returned flag, whether anything was removed, is dropped; only an error counts as
    // failure, so a missing item succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "entry", e.c_str(), nullptr);
    if (error) return std::unexpected(take_failure(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretBackend> secret_service_backend() {
  // Every caller shares this one backend for the life of the program.
  static const auto backend = std::make_shared<SecretServiceBackend>();
  return backend;
}

}  // namespace orvel::platform
