/*
 * Tests SingleInstance::acquire, which yields a non-null instance for the first launch, a null
 * pointer once a launch's arguments were handed to a running instance, and an error otherwise.
 * Handed-over launches reach the callback given to listen when the GLib main context is iterated.
 * The cases cover the hand-over itself, a stale socket file, two launches racing, a peer that
 * connects and stays silent, the socket folder's mode, and the message encoding. connect and flock
 * are wrapped at link time so the race case can pause one launch mid-way.
 */
#include "platform/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "support/temp_home.h"
#include "support/wait.h"

using orvel::platform::SecondLaunch;
using orvel::platform::SingleInstance;

namespace {

class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each case gets a fresh runtime folder, set in XDG_RUNTIME_DIR before any acquire runs.
    runtime_ = orvel::test::make_temp_dir("runtime");
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  std::filesystem::path runtime_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  auto first = SingleInstance::acquire("test.app", {"/bin/app"});
  ASSERT_TRUE(first && *first);
  std::optional<SecondLaunch> received;
  (*first)->listen([&](SecondLaunch launch) { received = std::move(launch); });

  // The second launch is joined before the main loop is pumped, so handing over must finish
  // without the first instance having read anything yet.
  std::thread second([] {
    auto result = SingleInstance::acquire("test.app", {"/bin/app", "--x", "orvel://callback?code=c&state=s"});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, nullptr);  // handed over: the caller exits
  });
  second.join();
  // Pumps the default main context without blocking, sleeping 2 ms whenever nothing was
  // dispatched, until the callback ran or kPatience ran out.
  ASSERT_TRUE(orvel::test::wait_until([&] { return received.has_value(); }, orvel::test::kPatience,
                                      [] {
                                        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
                                      }));
  EXPECT_EQ(received->args, (std::vector<std::string>{"/bin/app", "--x", "orvel://callback?code=c&state=s"}));
  EXPECT_FALSE(received->cwd.empty());
}

void leave_stale_socket(const std::filesystem::path& path);

TEST_F(SingleInstanceTest, AStaleSocketIsReplaced) {
  leave_stale_socket(orvel::platform::single_instance_socket_path("test.app"));
  auto first = SingleInstance::acquire("test.app", {"/bin/app"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(*first, nullptr);
}

// A socket file whose listener died.
void leave_stale_socket(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  // Binding creates the socket file; closing without listen leaves it there with nothing
  // answering, so a later connect gets ECONNREFUSED.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // An ASSERT failure here returns from this helper only, not from the calling test.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Two launches at the same moment, interleaved on purpose: the test binary is linked with
// --wrap=connect and --wrap=flock, so a whole second launch can run right after the first one
// found nothing answering on the socket, and the test can tell when that second launch waits
// for its turn.
struct Race {
  // Guards second_done and second_waits; changed is notified whenever either becomes true.
  std::mutex mutex;
  std::condition_variable changed;
  bool second_done = false;
  bool second_waits = false;
  // Atomic, so the exchange in __wrap_connect lets on_no_answer fire at most once per arming,
  // whichever thread connects.
  std::atomic<bool> armed = false;
  std::function<void()> on_no_answer;  // runs once, in the launch whose connect was refused
};
// Null outside the race case, so both wrappers pass straight through to the real calls.
Race* g_race = nullptr;
// Marks only the thread running the second launch, so __wrap_flock watches that launch and no
// other.
thread_local bool t_second_launch = false;

}  // namespace

extern "C" int __real_connect(int fd, const sockaddr* address, socklen_t length);
extern "C" int __real_flock(int fd, int operation);

// on_no_answer runs inside the first launch's own connect call, so the whole second launch happens
// before the first learns its connect failed.
extern "C" int __wrap_connect(int fd, const sockaddr* address, socklen_t length) {
  const int result = __real_connect(fd, address, length);
  // errno is saved at once and restored before returning, so the caller sees the real connect
  // failure even though the hook ran in between.
  const int code = errno;
  if (result != 0 && (code == ECONNREFUSED || code == ENOENT) && g_race && g_race->armed.exchange(false))
    g_race->on_no_answer();
  errno = code;
  return result;
}

extern "C" int __wrap_flock(int fd, int operation) {
  // A blocking exclusive lock is first tried without blocking; only when that fails is
  // second_waits raised, freeing the paused first launch to go on, and then the real blocking call
  // waits.
  if (t_second_launch && g_race && operation == LOCK_EX) {
    if (__real_flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    std::lock_guard lock(g_race->mutex);
    g_race->second_waits = true;
    g_race->changed.notify_all();
  }
  return __real_flock(fd, operation);
}

namespace {

TEST_F(SingleInstanceTest, LaunchesAtTheSameMomentMakeExactlyOneFirstInstance) {
  const auto path = orvel::platform::single_instance_socket_path("test.app");
  // Runs the race twice: once with no socket file, once over a stale one.
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "a stale socket was left" : "no socket");
    if (stale) leave_stale_socket(path);
    Race race;
    g_race = &race;
    // Written by the second thread under the mutex; checked only after the join.
    std::unique_ptr<SingleInstance> second_first;
    std::thread second;
    const auto launch_second = [&] {
      second = std::thread([&] {
        t_second_launch = true;
        auto result = SingleInstance::acquire("test.app", {"/bin/app", "--second"});
        EXPECT_TRUE(result) << result.error();
        std::lock_guard lock(race.mutex);
        if (result) second_first = std::move(*result);
        race.second_done = true;
        race.changed.notify_all();
      });
    };
    // Waits for the second launch either to finish or to block on the lock. Blocking is enough,
    // because the first launch may hold that lock while paused here.
    race.on_no_answer = [&] {
      launch_second();
      std::unique_lock lock(race.mutex);
      const bool ran = race.changed.wait_for(lock, orvel::test::kPatience,
                                             [&] { return race.second_done || race.second_waits; });
      EXPECT_TRUE(ran) << "the second launch neither finished nor waited for its turn";
    };
    // Armed only around the first launch's acquire, so connects elsewhere never fire the hook.
    race.armed = true;
    auto first = SingleInstance::acquire("test.app", {"/bin/app"});
    race.armed = false;
    if (!second.joinable()) launch_second();  // the first launch never saw the socket unanswered
    second.join();
    g_race = nullptr;
    ASSERT_TRUE(first) << first.error();
    // Exactly one launch may own the instance; the other must have handed over and got a null
    // pointer.
    EXPECT_EQ((*first != nullptr) + (second_first != nullptr), 1);
  }
}

TEST_F(SingleInstanceTest, ASilentPeerHoldsUpNeitherTheLoopNorTheNextLaunch) {
  auto first = SingleInstance::acquire("test.app", {"/bin/app"});
  ASSERT_TRUE(first && *first);
  bool silent_still_connected = false;
  std::optional<SecondLaunch> received;
  // A raw client that connects to the instance's socket and never sends anything.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  (*first)->listen([&](SecondLaunch launch) {
    pollfd check{silent, POLLIN, 0};
    // A zero timeout makes this a check, not a wait: a hang-up by the first instance would set
    // POLLIN and give 1.
    silent_still_connected = ::poll(&check, 1, 0) == 0;  // the first instance has not hung up on it
    received = std::move(launch);
  });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (*first)->socket_path().c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);  // the silent peer is accepted

  // Run on this thread with the main loop idle, so handing over must not wait on the silent peer
  // being served.
  auto second = SingleInstance::acquire("test.app", {"/bin/app", "--second"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  const bool arrived = orvel::test::wait_until([&] { return received.has_value(); }, orvel::test::kPatience,
                                              [] { g_main_context_iteration(nullptr, TRUE); });
  ::close(silent);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(received->args, (std::vector<std::string>{"/bin/app", "--second"}));
  EXPECT_TRUE(silent_still_connected);
}

TEST_F(SingleInstanceTest, SocketFolderIsPrivate) {
  auto first = SingleInstance::acquire("test.app", {"/bin/app"});
  ASSERT_TRUE(first && *first);
  struct stat info {};
  ASSERT_EQ(::stat((*first)->socket_path().parent_path().c_str(), &info), 0);
  // Only the permission bits are compared: 0700 means owner-only access.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SecondLaunchMessage, RoundTripsAnyArgumentText) {
  // Includes an empty argument, non-ASCII text, quotes, a backslash and a newline, each of which
  // must survive encoding unchanged.
  SecondLaunch launch{{"/bin/app", "", "é \"q\" \\ \n"}, "/home/x"};
  auto decoded = orvel::platform::decode_second_launch(orvel::platform::encode_second_launch(launch));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, launch.args);
  EXPECT_EQ(decoded->cwd, launch.cwd);
  // An empty object lacks the launch fields and must not decode.
  EXPECT_FALSE(orvel::platform::decode_second_launch("{}"));
}

}  // namespace
