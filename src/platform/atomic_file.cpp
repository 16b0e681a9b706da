#include "platform/atomic_file.h"

#include "core/error_text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <mutex>
#include <set>

namespace orvel::platform {
namespace {

// A file by identity rather than by path, which can be spelled in many ways.
struct FileId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileId&) const = default;
};

// The temporaries this process's writes are using. A temporary is created and registered under
// the lock, and a clean-up looks and removes under it too, so a temporary on disk that is not
// registered can only be an abandoned one.
struct WritesInProgress {
  std::mutex mutex;
  std::set<FileId> temporaries;
};

WritesInProgress& writes_in_progress() {
  static WritesInProgress writes;
  return writes;
}

// A write's claim on its temporary, from its creation until the write no longer needs it.
class HeldTemporary {
 public:
  HeldTemporary() = default;
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;
  ~HeldTemporary() {
    if (!id_) return;
    auto& writes = writes_in_progress();
    std::lock_guard lock(writes.mutex);
    writes.temporaries.erase(*id_);
  }

  // mkstemp on `pattern`, registered before anyone else can see it: the descriptor, or -1 with errno.
  int create(std::string& pattern) {
    auto& writes = writes_in_progress();
    std::lock_guard lock(writes.mutex);
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      const int code = errno;
      ::close(fd);
      ::unlink(pattern.c_str());
      errno = code;
      return -1;
    }
    id_ = FileId{info.st_dev, info.st_ino};
    writes.temporaries.insert(*id_);
    return fd;
  }

 private:
  std::optional<FileId> id_;
};

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::string temporary = path.string() + std::string(kAtomicTemporarySuffix);
  HeldTemporary held;
  const int fd = held.create(temporary);
  if (fd < 0) return std::unexpected(core::errno_message(errno));
  auto fail = [&](int code) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(core::errno_message(code));
  };
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // mkstemp makes the file 0600; a replaced file keeps ordinary permissions.
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(core::errno_message(code));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(core::errno_message(code));
  }
  return {};
}

std::optional<std::string_view> atomic_temporary_target(std::string_view name) {
  constexpr std::size_t kRandom = 6;  // the pattern's X, each a letter or a digit from mkstemp
  const std::string_view marker = kAtomicTemporarySuffix.substr(0, kAtomicTemporarySuffix.size() - kRandom);
  if (name.size() <= kAtomicTemporarySuffix.size()) return std::nullopt;
  const auto target = name.substr(0, name.size() - kAtomicTemporarySuffix.size());
  const auto tail = name.substr(target.size());
  const auto random_character = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!tail.starts_with(marker) || !std::ranges::all_of(tail.substr(marker.size()), random_character))
    return std::nullopt;
  return target;
}

std::expected<bool, std::string> remove_abandoned_temporary(int dir_fd, const char* name) {
  // Held across the look and the removal: a write cannot create its temporary in between.
  auto& writes = writes_in_progress();
  std::lock_guard lock(writes.mutex);
  struct stat info {};
  if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(core::errno_message(errno));
  }
  if (!S_ISREG(info.st_mode) || writes.temporaries.contains(FileId{info.st_dev, info.st_ino})) return false;
  if (::unlinkat(dir_fd, name, 0) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(core::errno_message(errno));
  }
  return true;
}

}  // namespace orvel::platform
