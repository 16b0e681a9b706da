#include "platform/single_instance.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvel::platform {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutMs = 2000;

std::string os_error(int code) { return std::strerror(code); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) {
    return std::unexpected(fmt::format("Socket path '{}' is too long", path.string()));
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// A folder only this user can enter; refuses one owned by somebody else.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("Failed to create folder '{}': {}", folder.string(), os_error(errno)));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("Failed to read folder '{}': {}", folder.string(), os_error(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return std::unexpected(fmt::format("Folder '{}' is not a private folder of this user", folder.string()));
  }
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("Failed to protect folder '{}': {}", folder.string(), os_error(errno)));
  }
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, waiting at most kPeerTimeoutMs for each piece.
std::expected<std::string, std::string> read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kPeerTimeoutMs);
    if (ready == 0) return std::unexpected(std::string("timed out"));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxMessage) return std::unexpected(std::string("message too large"));
  }
}

}  // namespace

std::filesystem::path single_instance_socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = runtime && *runtime == '/'
                                   ? std::filesystem::path(runtime)
                                   : std::filesystem::path(fmt::format("/tmp/{}-{}", identifier, ::getuid()));
  return base / identifier / "instance.sock";
}

std::string encode_second_launch(const SecondLaunch& launch) {
  nlohmann::json message = {{"args", launch.args}, {"cwd", launch.cwd}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<SecondLaunch, std::string> decode_second_launch(const std::string& text) {
  try {
    const auto message = nlohmann::json::parse(text);
    SecondLaunch launch;
    launch.args = message.at("args").get<std::vector<std::string>>();
    launch.cwd = message.at("cwd").get<std::string>();
    return launch;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& args) {
  const auto path = single_instance_socket_path(identifier);
  if (!std::getenv("XDG_RUNTIME_DIR") || *std::getenv("XDG_RUNTIME_DIR") != '/') {
    if (auto made = ensure_private_folder(path.parent_path().parent_path()); !made) return std::unexpected(made.error());
  }
  if (auto made = ensure_private_folder(path.parent_path()); !made) return std::unexpected(made.error());
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());

  // Another instance listening? Hand the arguments over.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("Failed to create socket: {}", os_error(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      char cwd[4096];
      SecondLaunch launch{args, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
      const bool sent = write_all(fd, encode_second_launch(launch));
      ::close(fd);
      if (!sent) return std::unexpected(fmt::format("Failed to hand over to the running instance: {}", os_error(errno)));
      return nullptr;
    }
    const int code = errno;
    ::close(fd);
    if (code != ECONNREFUSED && code != ENOENT) {
      return std::unexpected(fmt::format("Failed to reach the running instance: {}", os_error(code)));
    }
  }

  // Nobody listens: a socket file left behind is stale.
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(fmt::format("Failed to create socket: {}", os_error(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 8) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(fmt::format("Failed to listen on '{}': {}", path.string(), os_error(code)));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd, path));
}

SingleInstance::~SingleInstance() {
  if (source_) g_source_remove(source_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::listen(Callback callback) {
  callback_ = std::move(callback);
  source_ = g_unix_fd_add(fd_, G_IO_IN,
                          [](int fd, GIOCondition condition, gpointer self) -> gboolean {
                            return SingleInstance::on_readable(fd, condition, self);
                          },
                          this);
}

int SingleInstance::on_readable(int fd, unsigned, void* raw) {
  auto* self = static_cast<SingleInstance*>(raw);
  for (;;) {
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) break;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const bool same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                           credentials.uid == ::getuid();
    std::expected<std::string, std::string> text = same_user ? read_all(peer) : std::unexpected(std::string());
    ::close(peer);
    if (!text) continue;
    auto launch = decode_second_launch(*text);
    if (launch && self->callback_) {
      try {
        self->callback_(std::move(*launch));
      } catch (...) {
        // Never unwind through GLib's frames.
      }
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace orvel::platform
