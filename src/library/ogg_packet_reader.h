// Reads the packets of an Ogg file in file order, from every logical stream it holds, through a
// fixed buffer: each with its stream's serial number and whether it ends that stream.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::library {

struct OggPacket {
  std::vector<std::uint8_t> data;
  std::uint32_t serial = 0;
  bool last_of_stream = false;
};

class OggPacketReader {
 public:
  // Only a regular file is read: a symbolic link or a named pipe in its place is refused. The
  // error is the operating system's text, or "not a regular file".
  static std::expected<OggPacketReader, std::string> open(const std::filesystem::path& path,
                                                          std::size_t buffer_bytes = 8192);

  OggPacketReader(OggPacketReader&&) noexcept;
  OggPacketReader& operator=(OggPacketReader&&) noexcept;
  ~OggPacketReader();

  // The next packet, none at the end of the file, or the read's error.
  std::expected<std::optional<OggPacket>, std::string> next();

 private:
  struct State;
  explicit OggPacketReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvel::library
