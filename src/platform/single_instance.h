// One running instance per user. The first start listens on a Unix-domain socket in
// $XDG_RUNTIME_DIR; a later start hands its arguments and working folder over and ends.
// Only a peer of the same user is listened to (SO_PEERCRED).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvel::platform {

struct SecondLaunch {
  std::vector<std::string> args;  // the second process's command line, executable first
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(SecondLaunch)>;
  ~SingleInstance();

  // The first instance gets a listener; when another instance answers, the arguments are
  // handed to it and the result is nullptr (the caller then exits with status 0).
  // A stale socket left by a dead instance is replaced; launches at the same moment take
  // turns, so exactly one becomes the first instance.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::string& identifier, const std::vector<std::string>& args);

  // Serves second launches on the default GLib main context; the callback runs on it. A
  // message is read as it arrives: no wait for a peer ever blocks the context.
  void listen(Callback callback);

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  struct Peer;
  SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  static int on_readable(int fd, unsigned condition, void* self);
  int on_peer_readable(Peer* peer);
  void drop(Peer* peer);
  int fd_;
  std::filesystem::path path_;
  unsigned source_ = 0;
  Callback callback_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

// The socket path for an identifier: $XDG_RUNTIME_DIR/<identifier>/instance.sock, or a private
// folder under /tmp when there is no runtime folder.
std::filesystem::path single_instance_socket_path(const std::string& identifier);

// The message a second launch sends: JSON {"args": [...], "cwd": "..."}.
std::string encode_second_launch(const SecondLaunch& launch);
std::expected<SecondLaunch, std::string> decode_second_launch(const std::string& text);

}  // namespace orvel::platform
