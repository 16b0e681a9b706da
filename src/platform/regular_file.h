// Opening a file named from outside the program for reading: O_NOFOLLOW, so a symbolic link
// swapped into its place after a check is refused rather than followed; O_NONBLOCK, so a named
// pipe or a device never holds the open; then fstat, so only a regular file is read.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>

namespace orvel::platform {

struct RegularFile {
  int fd = -1;  // the caller closes it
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
