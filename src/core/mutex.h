// A mutex around a value that is marked poisoned when an exception unwinds through a held
// guard. Every later lock reports PoisonError instead of granting access; nothing clears it.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>

namespace orvel::core {

struct PoisonError {
  std::string to_string() const { return "poisoned lock: another task failed inside"; }
};

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  std::expected<Guard, PoisonError> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(PoisonError{});
    return guard;
  }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // The value itself, for the one who releases the state (no other holder may exist).
  T& unguarded() { return value_; }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace orvel::core
