/*
 * Keeps one instance per user through a listening Unix socket in a private folder. acquire
 * prepares the folders and takes an flock on a lock file beside the socket, then tries to bind.
 * Success makes this process the first instance. EADDRINUSE leads to connecting and sending the
 * JSON message, or, when nobody answers, to unlinking the stale socket and binding again. After
 * listen registers the socket with GLib, on_readable accepts peers with a read watch and a timeout
 * each, and on_peer_readable gathers bytes until end of stream, then decodes them and calls the
 * callback. drop is the one place a peer is freed.
 */
#include "platform/single_instance.h"

#include "core/error_text.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvel::platform {
namespace {

// A peer whose message grows past this (one mebibyte) is dropped without decoding.
constexpr std::size_t kMaxMessage = 1 << 20;
// A second launch writes its message at once; one that says nothing for this long is dropped.
constexpr guint kPeerTimeoutMs = 10000;
// Once this many peers are pending, further connections are closed at once, which caps the open
// descriptors.
constexpr std::size_t kMaxPeers = 16;


std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte must stay free for the terminating NUL. With the common 108-byte sun_path, a 107-byte
  // path fits and a 108-byte one is refused.
  if (path.native().size() >= sizeof(address.sun_path)) {
    return std::unexpected(fmt::format("Socket path '{}' is too long", path.string()));
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// A folder only this user can enter; refuses one owned by somebody else.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  // An existing entry is accepted here; the checks below decide whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("Failed to create folder '{}': {}", folder.string(), core::errno_message(errno)));
  }
  struct stat info {};
  // lstat, so a symbolic link in the folder's place is seen as a link and refused by the S_ISDIR
  // test instead of being followed.
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("Failed to read folder '{}': {}", folder.string(), core::errno_message(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return std::unexpected(fmt::format("Folder '{}' is not a private folder of this user", folder.string()));
  }
  // A folder of this user that others can enter is tightened to 0700 instead of being refused.
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("Failed to protect folder '{}': {}", folder.string(), core::errno_message(errno)));
  }
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the bytes; the loop sends what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bind and listen; nothing is removed here.
std::expected<int, int> bind_listener(const sockaddr_un& address) {
  // Nonblocking, so on_readable's accept loop ends with an error once the queue is empty instead
  // of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(code);
  }
  return fd;
}

// Connected: the arguments are handed over. Otherwise the connect's errno.
std::expected<void, int> hand_over(const sockaddr_un& address, const std::vector<std::string>& args,
                                   std::string& failure) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // ECONNREFUSED or ENOENT here tells acquire that nothing is listening on the socket file.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(code);
  }
  char cwd[4096];
  // A working folder that cannot be read, or is longer than the buffer, is sent as an empty
  // string.
  SecondLaunch launch{args, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
  // A failed write still returns success, because the instance was reached. The text goes into
  // failure, and acquire reports it instead of replacing the socket.
  if (!write_all(fd, encode_second_launch(launch)))
    failure = fmt::format("Failed to hand over to the running instance: {}", core::errno_message(errno));
  ::close(fd);
  return {};
}

}  // namespace

std::filesystem::path single_instance_socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute XDG_RUNTIME_DIR is used. Unset, empty or relative falls back to /tmp, so
  // identifier "app" with uid 1000 gives /tmp/app-1000/app/instance.sock.
  std::filesystem::path base = runtime && *runtime == '/'
                                   ? std::filesystem::path(runtime)
                                   : std::filesystem::path(fmt::format("/tmp/{}-{}", identifier, ::getuid()));
  return base / identifier / "instance.sock";
}

std::string encode_second_launch(const SecondLaunch& launch) {
  nlohmann::json message = {{"args", launch.args}, {"cwd", launch.cwd}};
  // Compact output. Invalid UTF-8 in an argument or in the folder is replaced instead of making
  // dump throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<SecondLaunch, std::string> decode_second_launch(const std::string& text) {
  try {
    // Parse errors, missing keys and wrong types all throw json exceptions, and their what() text
    // becomes the error.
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
  // The same test as single_instance_socket_path: only the /tmp fallback needs its per-user base
  // folder created and checked as well.
  if (!std::getenv("XDG_RUNTIME_DIR") || *std::getenv("XDG_RUNTIME_DIR") != '/') {
    if (auto made = ensure_private_folder(path.parent_path().parent_path()); !made) return std::unexpected(made.error());
  }
  if (auto made = ensure_private_folder(path.parent_path()); !made) return std::unexpected(made.error());
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());

  // Launches at the same moment take turns, so that only one of them can find the socket
  // stale and replace it.
  const auto lock_path = path.parent_path() / "instance.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return std::unexpected(fmt::format("Failed to open '{}': {}", lock_path.string(), core::errno_message(errno)));
  // Retried when a signal interrupts the wait for the lock.
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Closing the descriptor drops the lock on every return below, once the bind or the hand-over
  // has been settled.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};

  // Bind first: a socket file already there is either a running instance or a stale one.
  auto listener = bind_listener(*address);
  // Any bind error other than EADDRINUSE goes straight to the failure below.
  if (!listener && listener.error() == EADDRINUSE) {
    std::string failure;
    auto handed = hand_over(*address, args, failure);
    if (handed) {
      // A running instance was reached: the result is nullptr when the message went out, or else
      // the write failure.
      if (!failure.empty()) return std::unexpected(failure);
      return nullptr;
    }
    // Any other connect error is returned without touching the socket file.
    if (handed.error() != ECONNREFUSED && handed.error() != ENOENT)
      return std::unexpected(fmt::format("Failed to reach the running instance: {}", core::errno_message(handed.error())));
    // Nothing answers on it: stale.
    ::unlink(path.c_str());
    // The lock held since above keeps a launch at the same moment from binding in between.
    listener = bind_listener(*address);
  }
  if (!listener)
    return std::unexpected(fmt::format("Failed to listen on '{}': {}", path.string(), core::errno_message(listener.error())));
  return std::unique_ptr<SingleInstance>(new SingleInstance(*listener, path));
}

struct SingleInstance::Peer {
  SingleInstance* owner;
  int fd;
  std::string text;
  guint watch = 0;
  guint timer = 0;
};

// The listener's source is removed first, so nothing new is accepted while peers are dropped. drop
// erases the front peer each time, so the loop ends. The socket file is unlinked on the way out.
SingleInstance::~SingleInstance() {
  if (source_) g_source_remove(source_);
  while (!peers_.empty()) drop(peers_.front().get());
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::listen(Callback callback) {
  callback_ = std::move(callback);
  // The captureless lambda converts to GLib's C callback. this is the data, so the object must
  // outlive the source, which the destructor removes.
  source_ = g_unix_fd_add(fd_, G_IO_IN,
                          [](int fd, GIOCondition condition, gpointer self) -> gboolean {
                            return SingleInstance::on_readable(fd, condition, self);
                          },
                          this);
}

// Each accepted peer is read as its bytes arrive, so a slow or silent one never holds up the
// main loop.
int SingleInstance::on_readable(int fd, unsigned, void* raw) {
  auto* self = static_cast<SingleInstance*>(raw);
  for (;;) {
    // Takes every pending connection in one wakeup; the loop ends when accept4 fails, as it does
    // with EAGAIN once the queue is empty.
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) break;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the uid of the connecting process; a failed lookup counts as another user.
    const bool same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                           credentials.uid == ::getuid();
    if (!same_user || self->peers_.size() >= kMaxPeers) {
      ::close(peer);
      continue;
    }
    // The Peer lives in a shared_ptr in peers_, and its raw pointer is the data of both GLib
    // sources, so it stays valid until drop erases it.
    auto& added = self->peers_.emplace_back(std::make_shared<Peer>(Peer{self, peer, {}}));
    added->watch = g_unix_fd_add(peer, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 [](int, GIOCondition, gpointer data) -> gboolean {
                                   auto* p = static_cast<Peer*>(data);
                                   return p->owner->on_peer_readable(p);
                                 },
                                 added.get());
    added->timer = g_timeout_add(kPeerTimeoutMs,
                                 [](gpointer data) -> gboolean {
                                   auto* p = static_cast<Peer*>(data);
                                   // Zeroed before drop because returning G_SOURCE_REMOVE already
                                   // removes this timer, and drop must not remove it a second
                                   // time.
                                   p->timer = 0;
                                   p->owner->drop(p);
                                   return G_SOURCE_REMOVE;
                                 },
                                 added.get());
  }
  return G_SOURCE_CONTINUE;
}

int SingleInstance::on_peer_readable(Peer* peer) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(peer->fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      peer->text.append(buffer, static_cast<std::size_t>(n));
      // Over the cap: the break leads to the drop at the end, without decoding.
      if (peer->text.size() > kMaxMessage) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No more bytes for now: the watch stays, and this runs again when more arrive.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n == 0) {
      auto launch = decode_second_launch(peer->text);
      // For the same reason as the timer: returning G_SOURCE_REMOVE below removes this watch, so
      // drop must not.
      peer->watch = 0;
      // drop frees the Peer, so it comes after decoding, and peer is not used again. A message
      // that fails to decode is discarded without a callback.
      drop(peer);
      if (launch && callback_) {
        try {
          callback_(std::move(*launch));
        } catch (...) {
          // Never unwind through GLib's frames.
        }
      }
      return G_SOURCE_REMOVE;
    }
    break;  // a read error
  }
  // Reached on a read error or an oversized message.
  peer->watch = 0;
  drop(peer);
  return G_SOURCE_REMOVE;
}

void SingleInstance::drop(Peer* peer) {
  if (peer->watch) g_source_remove(peer->watch);
  if (peer->timer) g_source_remove(peer->timer);
  ::close(peer->fd);
  // Erasing the last shared_ptr frees the Peer; peer must not be used after this.
  std::erase_if(peers_, [peer](const std::shared_ptr<Peer>& held) { return held.get() == peer; });
}

}  // namespace orvel::platform
