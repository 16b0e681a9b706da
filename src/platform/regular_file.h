// Opening a file named from outside the program for reading: O_NOFOLLOW, so a symbolic link
// swapped into its place after a check is refused rather than followed; O_NONBLOCK, so a named
// pipe or a device never holds the open; then fstat, so only a regular file is read.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace orvel::platform {

// An open descriptor, closed exactly once by whoever holds it last.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes it now rather than when the holder goes.
  void reset() noexcept;
  // For a closer of its own (a batch of closes), which takes the duty over.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct RegularFile {
  FileDescriptor file;
  std::uint64_t size = 0;
};

struct OpenFailure {
  int code = 0;  // errno of the open or of fstat; 0 when the entry is no regular file

  bool missing() const { return code == ENOENT; }
  // "not a regular file", or the system's text with its number ("... (os error 40)").
  std::string text() const;
  // The same without the number.
  std::string message() const;
};

// `path` relative to `dir_fd` (or the working folder).
std::expected<RegularFile, OpenFailure> open_regular_file(const char* path, int dir_fd = AT_FDCWD);

}  // namespace orvel::platform
