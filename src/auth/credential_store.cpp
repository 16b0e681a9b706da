/*
 * Keeps the session's secrets in a platform secret backend and converts the stored user record to
 * and from JSON. Reads try the current service first and fall back to the legacy one, whose values
 * are converted from UTF-16LE; saves write only the current service and then remove the legacy
 * entry, so a key moves over on its first save. A backend reporting itself unavailable reads as
 * absent and deletes as success. The session helpers chain these per-key calls over the three
 * entries, and credential_store() hands out a process-wide store that use_secret_backend replaces.
 */
#include "auth/credential_store.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "core/json.h"
#include "logs/log.h"
#include "platform/app_folders.h"
#include "platform/text_encoding.h"

namespace orvel::auth {
namespace {

namespace logs = orvel::logs;
namespace json = orvel::core::json;
using platform::SecretFailure;
using platform::SecretFailureKind;

constexpr std::string_view kLogTarget = "orvel_recorder_lib::auth::credential_store";

// Once per process: log shipping reads the token for every record, and the warning itself is a
// record.
void warn_unavailable(const SecretFailure& failure) {
  // Static, so shared by every call in the process; exchange returns the previous value, so only
  // the first caller logs.
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  logs::warn(kLogTarget, {{"cause", failure.cause}},
             "No platform secure storage; stored credentials are treated as absent");
}

bool unavailable(const SecretFailure& failure) { return failure.kind == SecretFailureKind::Unavailable; }

// Deleting from a storage that does not exist leaves nothing behind: success.
std::expected<void, std::string> remove_entry(platform::SecretBackend& backend, std::string_view service,
                                              std::string_view key) {
  auto removed = backend.remove(service, key);
  // Success and an unavailable backend both count as removed; any other failure becomes an error
  // text.
  if (removed || unavailable(removed.error())) return {};
  return std::unexpected(fmt::format("Failed to delete credential: {}", removed.error().cause));
}

}  // namespace

CredentialStore::CredentialStore(std::shared_ptr<platform::SecretBackend> backend) : backend_(std::move(backend)) {}

SecretRead CredentialStore::read_secret(std::string_view key) const {
  auto current = backend_->read(kCredentialService, key);
  // A failure other than unavailability is returned as an error and does not fall through to the
  // legacy service.
  if (!current) {
    if (unavailable(current.error())) {
      warn_unavailable(current.error());
      return std::nullopt;
    }
    return std::unexpected(fmt::format("Failed to read {}: {}", key, current.error().cause));
  }
  // A present current value wins over any legacy one, and if it is not valid UTF-8 the read fails
  // rather than answering absent.
  if (*current) {
    if (!core::is_valid_utf8(**current)) return std::unexpected(fmt::format("Stored {} is not valid UTF-8", key));
    return std::move(*current);
  }

  // Reached only when the current service has no entry for the key.
  auto legacy = backend_->read(kLegacyCredentialService, key);
  if (!legacy) {
    if (unavailable(legacy.error())) {
      warn_unavailable(legacy.error());
      return std::nullopt;
    }
    return std::unexpected(fmt::format("Failed to read legacy {}: {}", key, legacy.error().cause));
  }
  if (!*legacy) return std::nullopt;
  auto decoded = platform::utf16le_to_utf8(**legacy);
  if (!decoded) return std::unexpected(fmt::format("Failed to read legacy {}: Data is not UTF-8 encoded", key));
  return std::move(*decoded);
}

StoreResult CredentialStore::save_secret(std::string_view key, std::string_view value) const {
  // The limit is in bytes and is checked before any write, so an oversize value leaves both
  // services untouched.
  if (value.size() > kMaxSecretBytes)
    return std::unexpected(fmt::format(
        "Cannot save {}: credential exceeds the credential store's limit of 2560 UTF-8 bytes", key));
  if (auto written = backend_->write(kCredentialService, key, value); !written)
    return std::unexpected(fmt::format("Failed to save {}: {}", key, written.error().cause));
  // Runs only after the write succeeded; a failed legacy removal makes the save report failure
  // although the new value is already stored.
  return remove_entry(*backend_, kLegacyCredentialService, key);
}

StoreResult CredentialStore::delete_secret(std::string_view key) const {
  // Both services are attempted even when the first fails. If only the current removal fails, its
  // error alone is returned; if both fail, both texts are joined.
  auto current = remove_entry(*backend_, kCredentialService, key);
  auto legacy = remove_entry(*backend_, kLegacyCredentialService, key);
  if (!current && !legacy)
    return std::unexpected(fmt::format("{}; legacy credential: {}", current.error(), legacy.error()));
  if (!current) return current;
  return legacy;
}

StoreResult CredentialStore::save_session_credentials(std::string_view access_token,
                                                      std::optional<std::string_view> refresh_token,
                                                      std::string_view user_json) const {
  // Order is access token, refresh token, user; the first failure returns at once, so earlier
  // entries may already be saved.
  if (auto saved = save_secret(kAccessTokenEntry, access_token); !saved) return saved;
  // Without a new refresh token the stored one stays valid and is kept.
  if (refresh_token) {
    if (auto saved = save_secret(kRefreshTokenEntry, *refresh_token); !saved) return saved;
  }
  return save_secret(kUserEntry, user_json);
}

std::expected<SessionCredentials, std::string> CredentialStore::read_session_credentials() const {
  // An error on either entry fails the whole read; an absent entry stays an empty optional in the
  // result.
  auto token = read_secret(kAccessTokenEntry);
  if (!token) return std::unexpected(std::move(token.error()));
  auto user = read_secret(kUserEntry);
  if (!user) return std::unexpected(std::move(user.error()));
  return SessionCredentials{std::move(*token), std::move(*user)};
}

SecretRead CredentialStore::read_refresh_token() const { return read_secret(kRefreshTokenEntry); }

StoreResult CredentialStore::clear_session_credentials() const {
  std::vector<std::string> failures;
  // Every key is attempted whatever earlier keys did; the errors are collected and joined with ";
  // ".
  for (std::string_view key : {kAccessTokenEntry, kRefreshTokenEntry, kUserEntry}) {
    if (auto deleted = delete_secret(key); !deleted) failures.push_back(fmt::format("{}: {}", key, deleted.error()));
  }
  if (failures.empty()) return {};
  return std::unexpected(fmt::format("{}", fmt::join(failures, "; ")));
}

namespace {
std::mutex store_mutex;
// Every store ever in use stays alive: callers hold plain references.
std::vector<std::unique_ptr<const CredentialStore>> stores;
}  // namespace

const CredentialStore& credential_store() {
  std::lock_guard lock(store_mutex);
  // Created lazily on first use; if use_secret_backend ran first, its store is used and the
  // default backend is never created.
  if (stores.empty()) stores.push_back(std::make_unique<const CredentialStore>(platform::secret_service_backend()));
  // The newest store wins; older ones stay in the vector so references already handed out remain
  // valid.
  return *stores.back();
}

void use_secret_backend(std::shared_ptr<platform::SecretBackend> backend) {
  std::lock_guard lock(store_mutex);
  stores.push_back(std::make_unique<const CredentialStore>(std::move(backend)));
}

SecretRead read_secret(std::string_view key) { return credential_store().read_secret(key); }

std::string serialize_user(const User& user) {
  json::Record record;
  record["id"] = user.id;
  record["name"] = user.name;
  record["email"] = user.email;
  record["picture"] = user.picture;
  record["roles"] = user.roles;
  record["emailVerified"] = user.email_verified;
  return json::compact(record);
}

std::expected<User, std::string> deserialize_user(std::string_view text) {
  auto value = json::parse(text, json::Duplicates::Keep);
  if (!value) return std::unexpected(std::move(value.error()));

  // The field index given to the callback is the position in this table, so the switch cases below
  // must follow this order.
  static constexpr json::FieldSpec kFields[] = {{"id"}, {"name"}, {"email"}, {"picture"}, {"roles"}, {"emailVerified"}};
  User user;
  // Called per field; returns an error text to stop reading, or nullopt when the member was
  // stored.
  const auto read = [&user](std::size_t field, const json::Record& member) -> std::optional<std::string> {
    const auto text_into = [&member](std::string& out) -> std::optional<std::string> {
      auto s = json::read_string(member);
      if (!s) return s.error();
      out = std::move(*s);
      return std::nullopt;
    };
    switch (field) {
      case 0: return text_into(user.id);
      case 1: return text_into(user.name);
      case 2: return text_into(user.email);
      case 3: return text_into(user.picture);
      case 4: {
        if (!member.is_array()) return json::invalid_type(member, "a sequence");
        // Cleared first so the result holds only this member's elements.
        user.roles.clear();
        for (const auto& role : member) {
          auto s = json::read_string(role);
          if (!s) return s.error();
          user.roles.push_back(std::move(*s));
        }
        return std::nullopt;
      }
      // Index 5, emailVerified, must be a JSON boolean.
      default: {
        auto b = json::read_bool(member);
        if (!b) return b.error();
        user.email_verified = *b;
        return std::nullopt;
      }
    }
  };
  if (auto done = json::read_record(*value, "User", kFields, read); !done)
    return std::unexpected(done.error() + json::end_of_value(text).suffix());
  return user;
}

}  // namespace orvel::auth
