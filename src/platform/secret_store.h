// The platform's secret storage: items of the Secret Service (through libsecret), each named by
// a service and an entry, holding raw bytes. Behind an interface so callers can be tested with a
// fake. Calls are synchronous and may block on D-Bus.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

enum class SecretFailureKind {
  Unavailable,  // no session bus, or no Secret Service on it
  Failure,      // the storage answered with an error
};

struct SecretFailure {
  SecretFailureKind kind;
  // "Couldn't access platform secure storage: {}" or "Platform secure storage failure: {}".
  std::string cause;
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The item's bytes, or none when there is no such item.
  virtual std::expected<std::optional<std::string>, SecretFailure> read(std::string_view service,
                                                                       std::string_view entry) = 0;
  // Creates or replaces the item in the default (persistent) collection.
  virtual std::expected<void, SecretFailure> write(std::string_view service, std::string_view entry,
                                                   std::string_view bytes) = 0;
  // Removes the item; a missing item is no failure.
  virtual std::expected<void, SecretFailure> remove(std::string_view service, std::string_view entry) = 0;
};

// The Secret Service of the session bus, items with the attributes "service" and "entry".
std::shared_ptr<SecretBackend> secret_service_backend();

}  // namespace orvel::platform
