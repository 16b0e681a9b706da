#include "platform/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

TEST_F(SingleInstanceTest, AStaleSocketIsReplaced) {
  const auto path = orvel::platform::single_instance_socket_path("test.app");
  std::filesystem::create_directories(path.parent_path());
  {
    // A socket file whose listener died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto first = SingleInstance::acquire("test.app", {"/bin/app"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(*first, nullptr);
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
