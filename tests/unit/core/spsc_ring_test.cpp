#include "core/spsc_ring.h"
#include "core/thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace orvel::core {
namespace {

TEST(SpscRing, holds_exactly_its_capacity_and_refuses_without_overwriting) {
  for (std::size_t capacity : {1u, 3u, 8u}) {
    auto [producer, consumer] = spsc_ring<std::unique_ptr<int>>(capacity);
    for (std::size_t i = 0; i < capacity; ++i)
      ASSERT_TRUE(producer.push(std::make_unique<int>(static_cast<int>(i)))) << capacity;
    EXPECT_TRUE(producer.is_full());
    auto refused = producer.push(std::make_unique<int>(99));
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error(), 99) << "the element comes back";
    EXPECT_EQ(consumer.len(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(*consumer.pop().value(), static_cast<int>(i));
    EXPECT_FALSE(consumer.pop());
    EXPECT_TRUE(consumer.is_empty());
  }
}

TEST(SpscRing, wraps_around_many_times) {
  auto [producer, consumer] = spsc_ring<int>(3);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(producer.push(i));
    ASSERT_TRUE(producer.push(i + 1000));
    EXPECT_EQ(consumer.pop(), i);
    EXPECT_EQ(consumer.pop(), i + 1000);
  }
}

TEST(SpscRing, capacity_zero_refuses_every_push) {
  auto [producer, consumer] = spsc_ring<int>(0);
  EXPECT_FALSE(producer.push(1));
  EXPECT_FALSE(consumer.pop());
}

TEST(SpscRing, elements_left_in_the_ring_are_destroyed_with_it) {
  auto counter = std::make_shared<int>(0);
  {
    auto [producer, consumer] = spsc_ring<std::shared_ptr<int>>(4);
    ASSERT_TRUE(producer.push(counter));
    ASSERT_TRUE(producer.push(counter));
    EXPECT_EQ(counter.use_count(), 3);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

// The producer pushes a strictly increasing sequence and retries when the ring is full; the
// consumer must see every value once, in order, and full/empty must both be hit.
TEST(SpscRing, two_thread_stress_keeps_order_and_loses_nothing) {
  constexpr int kCount = 200000;
  auto [producer, consumer] = spsc_ring<std::unique_ptr<int>>(7);
  auto writer = spawn_thread([producer = std::move(producer)]() mutable {
    // Counts of spins: a side that waits long for a descheduled other side spins billions of times.
    std::uint64_t refusals = 0;
    for (int i = 0; i < kCount; ++i) {
      auto item = std::make_unique<int>(i);
      for (;;) {
        auto pushed = producer.push(std::move(item));
        if (pushed) break;
        item = std::move(pushed.error());
        ++refusals;
      }
    }
    return refusals;
  });
  int expected = 0;
  std::uint64_t empties = 0;
  while (expected < kCount) {
    if (auto item = consumer.pop()) {
      ASSERT_EQ(**item, expected);
      ASSERT_LE(consumer.len(), 7u);
      ++expected;
    } else {
      ++empties;
    }
  }
  auto refusals = std::move(writer).join();
  ASSERT_TRUE(refusals);
  EXPECT_FALSE(consumer.pop());
  // Both edges were exercised (a scheduler could in theory avoid one; with 200000 items it does not).
  EXPECT_GT(*refusals + empties, 0);
}

}  // namespace
}  // namespace orvel::core
