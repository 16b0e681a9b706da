#include "platform/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "support/temp_home.h"

using orvel::platform::SecondLaunch;
using orvel::platform::SingleInstance;

namespace {

class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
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

  std::thread second([] {
    auto result = SingleInstance::acquire("test.app", {"/bin/app", "--x", "orvel://callback?code=c&state=s"});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, nullptr);  // handed over: the caller exits
  });
  second.join();
  for (int i = 0; i < 200 && !received; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(5000);
  ASSERT_TRUE(received);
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
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(SingleInstanceTest, LaunchesAtTheSameMomentMakeExactlyOneFirstInstance) {
  const auto path = orvel::platform::single_instance_socket_path("test.app");
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) leave_stale_socket(path);
    std::vector<std::unique_ptr<SingleInstance>> firsts(6);
    std::vector<std::thread> launches;
    for (auto& first : firsts) {
      launches.emplace_back([&first] {
        auto result = SingleInstance::acquire("test.app", {"/bin/app"});
        if (result) first = std::move(*result);
      });
    }
    for (auto& launch : launches) launch.join();
    EXPECT_EQ(std::ranges::count_if(firsts, [](const auto& first) { return first != nullptr; }), 1);
    firsts.clear();  // the first instance removes its socket
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

TEST_F(SingleInstanceTest, ASilentPeerHoldsUpNeitherTheLoopNorTheNextLaunch) {
  auto first = SingleInstance::acquire("test.app", {"/bin/app"});
  ASSERT_TRUE(first && *first);
  bool silent_still_connected = false;
  std::optional<SecondLaunch> received;
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  (*first)->listen([&](SecondLaunch launch) {
    pollfd check{silent, POLLIN, 0};
    silent_still_connected = ::poll(&check, 1, 0) == 0;  // the first instance has not hung up on it
    received = std::move(launch);
  });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (*first)->socket_path().c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);  // the silent peer is accepted

  auto second = SingleInstance::acquire("test.app", {"/bin/app", "--second"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!received && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  ::close(silent);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->args, (std::vector<std::string>{"/bin/app", "--second"}));
  EXPECT_TRUE(silent_still_connected);
}

TEST_F(SingleInstanceTest, SocketFolderIsPrivate) {
  auto first = SingleInstance::acquire("test.app", {"/bin/app"});
  ASSERT_TRUE(first && *first);
  struct stat info {};
  ASSERT_EQ(::stat((*first)->socket_path().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SecondLaunchMessage, RoundTripsAnyArgumentText) {
  SecondLaunch launch{{"/bin/app", "", "é \"q\" \\ \n"}, "/home/x"};
  auto decoded = orvel::platform::decode_second_launch(orvel::platform::encode_second_launch(launch));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, launch.args);
  EXPECT_EQ(decoded->cwd, launch.cwd);
  EXPECT_FALSE(orvel::platform::decode_second_launch("{}"));
}

}  // namespace
