// A lock-free single-producer single-consumer ring of exactly `capacity` elements, for
// move-only elements. A push into a full ring fails and gives the element back; nothing is
// ever overwritten. The producer and the consumer may live on two different threads.
//
//   auto [producer, consumer] = core::spsc_ring<Chunk>(64);
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace orvel::core {

template <class T>
class RingProducer;
template <class T>
class RingConsumer;
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> spsc_ring(std::size_t capacity);

namespace detail {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity)
      : capacity_(capacity), slots_(static_cast<Slot*>(
                                 ::operator new[](sizeof(Slot) * (capacity ? capacity : 1),
                                                  std::align_val_t{alignof(Slot)}))) {}
  ~Ring() {
    // Both ends are gone, so the counters are stable.
    for (std::size_t i = head_.load(); i != tail_.load(); ++i) slot(i)->~T();
    ::operator delete[](slots_, std::align_val_t{alignof(Slot)});
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::expected<void, T> push(T value) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= capacity_) return std::unexpected(std::move(value));
    new (slot(tail)) T(std::move(value));
    tail_.store(tail + 1, std::memory_order_release);
    return {};
  }

  std::optional<T> pop() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    T* item = slot(head);
    std::optional<T> value(std::move(*item));
    item->~T();
    head_.store(head + 1, std::memory_order_release);
    return value;
  }

  std::size_t size() const {
    // Read head first: the size may be stale but is never above the capacity.
    const std::size_t head = head_.load(std::memory_order_acquire);
    return tail_.load(std::memory_order_acquire) - head;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  struct alignas(T) Slot {
    unsigned char bytes[sizeof(T)];
  };
  T* slot(std::size_t index) { return std::launder(reinterpret_cast<T*>(&slots_[index % capacity_])); }

  // Counters run freely (wrapping is harmless with unsigned arithmetic); index = counter % capacity.
  static constexpr std::size_t kCacheLine = 64;
  const std::size_t capacity_;
  Slot* slots_;
  alignas(kCacheLine) std::atomic<std::size_t> head_{0};  // written by the consumer
  alignas(kCacheLine) std::atomic<std::size_t> tail_{0};  // written by the producer
};

}  // namespace detail

template <class T>
class RingProducer {
 public:
  // Fails, giving the element back, when the ring is full.
  std::expected<void, T> push(T value) { return ring_->push(std::move(value)); }
  std::size_t len() const { return ring_->size(); }
  std::size_t capacity() const { return ring_->capacity(); }
  bool is_full() const { return ring_->size() >= ring_->capacity(); }

 private:
  friend std::pair<RingProducer<T>, RingConsumer<T>> spsc_ring<T>(std::size_t);
  explicit RingProducer(std::shared_ptr<detail::Ring<T>> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<detail::Ring<T>> ring_;
};

template <class T>
class RingConsumer {
 public:
  std::optional<T> pop() { return ring_->pop(); }
  std::size_t len() const { return ring_->size(); }
  std::size_t capacity() const { return ring_->capacity(); }
  bool is_empty() const { return ring_->size() == 0; }

 private:
  friend std::pair<RingProducer<T>, RingConsumer<T>> spsc_ring<T>(std::size_t);
  explicit RingConsumer(std::shared_ptr<detail::Ring<T>> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<detail::Ring<T>> ring_;
};

// A ring of capacity 0 refuses every push.
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> spsc_ring(std::size_t capacity) {
  auto ring = std::make_shared<detail::Ring<T>>(capacity);
  return {RingProducer<T>(ring), RingConsumer<T>(ring)};
}

}  // namespace orvel::core
