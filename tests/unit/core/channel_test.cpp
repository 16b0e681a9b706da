/*
 * Tests the channel library: an unbounded multi-sender channel, a bounded one whose send blocks
 * for room, a oneshot, and Select, which waits for the first ready receiver without taking a
 * message. Closing follows ownership. A channel reads as closed once every Sender copy is
 * destroyed, and a send fails, returning its value, once the Receiver is gone. Cross-thread tests
 * sleep briefly so the waiting side is likely asleep before the other side acts. The syscall
 * wrapper lets one test make the kernel refuse futex waits, to show Select keeps waiting anyway.
 */
#include "core/channel.h"
#include "core/thread.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The binary is linked with --wrap=syscall, so a test can have the kernel refuse a futex wait.
namespace refusal {
// Guards the refusal state shared between the wrapper, the sending thread and the test thread.
std::mutex mutex;
// Notified each time a wait is refused, so a thread can act while that refused wait is in
// progress.
std::condition_variable changed;
// While set, every FUTEX_WAIT_BITSET call made through syscall fails.
bool refuse_waits = false;
// Counts refusals since the round began; the test resets it.
int refused = 0;
}  // namespace refusal

// The real syscall, reachable under this name because the binary is linked with --wrap=syscall.
extern "C" long __real_syscall(long number, ...);

// Every syscall call in the binary lands here. It reads six long arguments and forwards them all
// to the real syscall unless the call is a wait to refuse.
extern "C" long __wrap_syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long args[6];
  for (auto& arg : args) arg = va_arg(list, long);
  va_end(list);
  // The command is masked, so flag bits in the op word such as the private flag do not hide a
  // bitset wait; wakes and other futex commands still pass.
  if (number == SYS_futex && (args[1] & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET) {
    std::lock_guard lock(refusal::mutex);
    if (refusal::refuse_waits) {
      ++refusal::refused;
      refusal::changed.notify_all();
      // Fails the way a kernel without the command would, with -1 and ENOSYS.
      errno = ENOSYS;
      return -1;
    }
  }
  return __real_syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace orvel::core {
namespace {

using namespace std::chrono_literals;

// The copy made from tx is a second sender, so the channel stays open until both it and tx (moved
// into gone) are destroyed. Messages already queued are still delivered before the closed error.
TEST(Channel, delivers_in_order_then_reports_closed_once_every_sender_is_gone) {
  auto [tx, rx] = channel<int>();
  {
    Sender<int> second = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(second.send(2));
  }
  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
  auto closed = rx.recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "receiving on a closed channel");
  // After closing, the non-blocking and timed receives report Disconnected rather than Empty or
  // Timeout.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvTimeoutError::Disconnected);
}

TEST(Channel, send_after_the_receiver_is_dropped_gives_the_message_back) {
  // A unique_ptr payload shows the failed send hands back the very value, since it cannot be
  // copied.
  auto [tx, rx] = channel<std::unique_ptr<std::string>>();
  { auto dropped = std::move(rx); }
  auto result = tx.send(std::make_unique<std::string>("chunk"));
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().value);
  EXPECT_EQ(*result.error().value, "chunk");
  // The debug form hides the payload.
  EXPECT_EQ(result.error().debug(), "SendError(..)");
  EXPECT_EQ(result.error().to_string(), "sending on a closed channel");
}

TEST(Channel, try_recv_and_recv_timeout_on_an_open_empty_channel) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  auto started = std::chrono::steady_clock::now();
  // recv_timeout must wait out the full 30 ms before reporting Timeout, measured on the steady
  // clock.
  EXPECT_EQ(rx.recv_timeout(30ms).error(), RecvTimeoutError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_EQ(to_string(TryRecvError::Empty), "receiving on an empty channel");
  EXPECT_EQ(to_string(RecvTimeoutError::Timeout), "timed out waiting on channel");
}

TEST(Channel, recv_wakes_when_a_message_arrives_from_another_thread) {
  auto [tx, rx] = channel<int>();
  // The sender is moved into the thread, so the channel closes when the thread ends; the final
  // recv relies on that.
  auto sender = spawn_thread([tx = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(7);
  });
  EXPECT_EQ(rx.recv_timeout(orvel::test::kPatience).value(), 7);
  ASSERT_TRUE(std::move(sender).join());
  EXPECT_EQ(rx.recv().error().to_string(), "receiving on a closed channel");
}

TEST(Channel, many_producers_lose_nothing) {
  auto [tx, rx] = channel<int>();
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < 4; ++p) {
    // Each producer gets its own copy of tx. The original is dropped below so that the recv loop
    // ends once all four threads finish.
    producers.push_back(spawn_thread([tx = tx, p] {
      for (int i = 0; i < 1000; ++i) (void)tx.send(p * 1000 + i);
    }));
  }
  { auto last = std::move(tx); }
  std::vector<int> next(4, 0);
  int count = 0;
  // Order is promised only per sender: each producer's values must arrive in increasing i, while
  // producers interleave freely.
  while (auto value = rx.recv()) {
    int p = *value / 1000;
    EXPECT_EQ(*value % 1000, next[p]++) << "per-sender order";
    ++count;
  }
  EXPECT_EQ(count, 4000);
  for (auto& producer : producers) ASSERT_TRUE(std::move(producer).join());
}

TEST(Bounded, send_waits_for_room_and_try_send_reports_full) {
  // With capacity 1, the first send fills the channel, so try_send fails at once with Full and
  // gives back 2.
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto full = tx.try_send(2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::Full);
  EXPECT_EQ(full.error().value, 2);

  // This send must block until a recv frees the slot. The sleep gives it time to start waiting
  // before is_finished is checked.
  auto blocked = spawn_thread([tx = tx] { return tx.send(3).has_value(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(blocked.is_finished());
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_TRUE(std::move(blocked).join().value());
  EXPECT_EQ(rx.recv().value(), 3);
}

TEST(Bounded, a_sender_waiting_for_room_fails_when_the_receiver_goes) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  // The blocked send returns its value in the error once the receiver is destroyed while it waits.
  auto blocked = spawn_thread([tx = tx] { return tx.send(2); });
  std::this_thread::sleep_for(20ms);
  { auto dropped = std::move(rx); }
  auto result = std::move(blocked).join().value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().value, 2);
}

TEST(Oneshot, carries_one_value_or_reports_the_sender_gone) {
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    // send consumes the oneshot sender, so it can succeed at most once.
    ASSERT_TRUE(std::move(tx).send(std::make_unique<int>(5)));
    EXPECT_EQ(*rx.recv().value(), 5);
    // Once its one value is taken, the oneshot reads as disconnected, not empty.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    { auto unused = std::move(tx); }
    // A sender destroyed without sending makes recv fail rather than block.
    EXPECT_FALSE(rx.recv());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    auto result = std::move(tx).send(9);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().value, 9);
  }
}

TEST(Select, reports_the_first_ready_receiver_without_consuming) {
  auto [control_tx, control_rx] = channel<int>();
  auto [waker_tx, waker_rx] = channel<std::monostate>();
  Select select;
  // add returns each receiver's index in the order added, and ready results use these indices.
  EXPECT_EQ(select.add(control_rx), 0u);
  EXPECT_EQ(select.add(waker_rx), 1u);

  EXPECT_EQ(select.ready_timeout(20ms), std::nullopt);
  ASSERT_TRUE(waker_tx.send({}));
  EXPECT_EQ(select.ready_timeout(20ms), 1u);
  // ready_timeout does not take the message, so asking again reports the same receiver until
  // try_recv consumes it.
  EXPECT_EQ(select.ready_timeout(20ms), 1u) << "nothing consumed";
  ASSERT_TRUE(waker_rx.try_recv());
  EXPECT_EQ(select.ready_timeout(0ms), std::nullopt);
  // A time-out that has passed already, even one reaching before the clock's zero, is only a check.
  EXPECT_EQ(select.ready_timeout(-1ms), std::nullopt);
  EXPECT_EQ(select.ready_timeout(-std::chrono::hours(24 * 365 * 100)), std::nullopt);
}

TEST(Select, wakes_on_a_message_or_a_close_from_another_thread) {
  auto [control_tx, control_rx] = channel<int>();
  auto [waker_tx, waker_rx] = channel<std::monostate>();
  Select select;
  select.add(control_rx);
  select.add(waker_rx);

  // Closing counts as ready: destroying the only waker sender wakes the select with nothing sent.
  auto closer = spawn_thread([waker_tx = std::move(waker_tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(waker_tx);
  });
  EXPECT_EQ(select.ready_timeout(orvel::test::kPatience), 1u);
  ASSERT_TRUE(std::move(closer).join());

  Select control_only;
  control_only.add(control_rx);
  auto sender = spawn_thread([control_tx = control_tx] {
    std::this_thread::sleep_for(20ms);
    (void)control_tx.send(1);
  });
  // ready() waits without a deadline until the control message arrives.
  EXPECT_EQ(control_only.ready(), 0u);
  ASSERT_TRUE(std::move(sender).join());
}

// Several producers, each with its own channel, race the selecting thread; any missed wake-up
// shows as a time-out after the full patience.
TEST(Select, rings_from_several_threads_lose_no_wake_up) {
  constexpr int kProducers = 4;
  constexpr int kMessages = 20000;
  Select select;
  std::vector<Receiver<int>> receivers;
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    auto [tx, rx] = channel<int>();
    select.add(rx);
    receivers.push_back(std::move(rx));
    producers.push_back(spawn_thread([tx = std::move(tx)] {
      for (int i = 0; i < kMessages; ++i) {
        (void)tx.send(i);
        if (i % 64 == 0) std::this_thread::yield();  // lets the waiter fall asleep between bursts
      }
    }));
  }
  std::vector<int> next(kProducers, 0);
  int closed = 0;
  while (closed < kProducers) {
    // A lost wake-up leaves a message or a close unseen until the time-out.
    const auto index = select.ready_timeout(orvel::test::kPatience);
    ASSERT_TRUE(index) << "a wake-up was lost";
    // Drains the ready receiver until it is empty or closed, checking that each channel's messages
    // arrive in order.
    for (;;) {
      auto value = receivers[*index].try_recv();
      if (value) {
        ASSERT_EQ(*value, next[*index]++);
        continue;
      }
      if (value.error() == TryRecvError::Disconnected) {
        ++closed;
        EXPECT_EQ(next[*index], kMessages);
        // A closed receiver stays ready; watch the others only.
        Select rest;
        for (std::size_t r = 0; r < receivers.size(); ++r) {
          if (r == *index) continue;
          rest.add(receivers[r]);
        }
        receivers.erase(receivers.begin() + static_cast<std::ptrdiff_t>(*index));
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(*index));
        select = std::move(rest);
      }
      break;
    }
  }
  for (auto& producer : producers) ASSERT_TRUE(std::move(producer).join());
}

// A kernel that refuses the futex wait must not end the wait early, with or without a deadline.
TEST(Select, a_refused_futex_wait_still_waits_for_a_message) {
  // round says which message the sender may send; it is read and written only under
  // refusal::mutex.
  int round = 1;
  // Sets the round, turns refusals on and clears the count under one lock, so the sender sees all
  // three change together.
  const auto start_round = [&](int next) {
    std::lock_guard lock(refusal::mutex);
    round = next;
    refusal::refuse_waits = true;
    refusal::refused = 0;
  };
  auto [idle_tx, idle_rx] = channel<int>();
  auto [tx, rx] = channel<int>();
  Select select;
  select.add(idle_rx);
  select.add(rx);
  start_round(1);
  // Each message goes out only once this round's wait has been refused, so it arrives during it.
  auto sender = spawn_thread([&round, tx = std::move(tx)] {
    for (int sent = 1; sent <= 2; ++sent) {
      std::unique_lock lock(refusal::mutex);
      // Waits until this round has begun and a futex wait has been refused, so the message arrives
      // while Select is inside the refused wait.
      refusal::changed.wait(lock, [&] { return round >= sent && refusal::refused > 0; });
      lock.unlock();
      (void)tx.send(sent);
    }
  });
  // Even with the futex refused, Select must keep waiting and return the ready index rather than
  // ending the wait with nothing.
  EXPECT_EQ(select.ready_timeout(orvel::test::kPatience), std::optional<std::size_t>(1))
      << "the wait ended without a message";
  EXPECT_EQ(rx.try_recv(), 1);
  start_round(2);
  // The same check, without a deadline.
  EXPECT_EQ(select.ready(), 1u);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(std::move(sender).join());
  // Refusals are switched off before the test ends, so later tests wait through the real futex.
  std::lock_guard lock(refusal::mutex);
  refusal::refuse_waits = false;
}

}  // namespace
}  // namespace orvel::core
