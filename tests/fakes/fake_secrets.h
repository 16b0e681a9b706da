// Secret storage in memory, with failures to order and a log of what touched it. Set up the
// tables before the code under test runs; stored() may be called while it runs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret_store.h"

namespace orvel::test {

using platform::SecretFailure;
using Item = std::pair<std::string, std::string>;  // service, entry

class FakeSecrets : public platform::SecretBackend {
 public:
  // The stored secrets keyed by (service, entry); tests may fill this beforehand and read it
  // through stored() while code runs.
  std::map<Item, std::string> items;
  // Per-item failures for each operation; an item listed here fails that operation every time,
  // whatever is stored.
  std::map<Item, SecretFailure> read_failures, write_failures, remove_failures;
  // When set, every read, write and remove fails with this value, ahead of the per-item tables.
  std::optional<SecretFailure> everything_fails;
  // One "read|write|remove <service> <entry>" line per call. It is added before any failure is
  // applied, so failed calls are logged too.
  std::vector<std::string> calls;

  std::expected<std::optional<std::string>, SecretFailure> read(std::string_view s, std::string_view e) override {
    std::lock_guard lock(mutex_);
    const Item item{std::string(s), std::string(e)};
    calls.push_back("read " + item.first + " " + item.second);
    if (auto f = failure(read_failures, item)) return std::unexpected(*f);
    auto it = items.find(item);
    // A missing item is not a failure: the read succeeds with an empty optional.
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, SecretFailure> write(std::string_view s, std::string_view e, std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    const Item item{std::string(s), std::string(e)};
    calls.push_back("write " + item.first + " " + item.second);
    if (auto f = failure(write_failures, item)) return std::unexpected(*f);
    items[item] = std::string(bytes);
    return {};
  }
  std::expected<void, SecretFailure> remove(std::string_view s, std::string_view e) override {
    std::lock_guard lock(mutex_);
    const Item item{std::string(s), std::string(e)};
    calls.push_back("remove " + item.first + " " + item.second);
    if (auto f = failure(remove_failures, item)) return std::unexpected(*f);
    // Removing an item that is not stored still succeeds.
    items.erase(item);
    return {};
  }

  // Reads without logging to calls, so checks made by the test do not appear as calls from the
  // code under test.
  std::optional<std::string> stored(std::string_view s, std::string_view e) const {
    std::lock_guard lock(mutex_);
    auto it = items.find({std::string(s), std::string(e)});
    if (it == items.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;

  std::optional<SecretFailure> failure(const std::map<Item, SecretFailure>& table, const Item& item) const {
    if (everything_fails) return everything_fails;
    auto it = table.find(item);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace orvel::test
