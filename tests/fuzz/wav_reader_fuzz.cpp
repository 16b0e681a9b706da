// A stem or preview WAV file as found on disk: the header is read, then every sample the data
// chunk claims, both one at a time and in blocks; a short or damaged file is an error value.
#include "audio/recording/wav_reader.h"

#include "fuzz_home.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace {

void read_all(const std::filesystem::path& path, std::size_t buffer_bytes) {
  auto reader = orvel::recording::WavReader::open(path, buffer_bytes);
  if (!reader) return;
  std::uint64_t read = 0;
  for (int i = 0; i < 3; ++i) {  // a few single samples first, across the buffer's first refill
    auto sample = reader->read_sample();
    if (!sample || !*sample) return;
    ++read;
  }
  std::array<std::int16_t, 1000> block{};
  for (;;) {
    auto count = reader->read_samples(block);
    if (!count || *count == 0) break;
    read += *count;
  }
  if (read > reader->total_samples()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = orvel::fuzz::private_home() / "input.wav";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  read_all(path, 8192);
  read_all(path, 6);  // a tiny buffer: every sample crosses a refill
  return 0;
}
