// A recording file as found in the Recordings folder, read for its preview: the first byte picks
// the decoder (WAV or Ogg Opus), the rest is the file. A preview is a valid WAV or an error, and a
// WAV taken to hold no audio (so neither listed nor played) decodes to no sample. (An Opus stream's
// end is its final granule position, which the preview's decoder does not read.)
#include "library/recording_preview.h"

#include "library/audio_presence.h"

#include "fuzz_home.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto wav = orvel::fuzz::private_home() / "input.wav";
  static const auto opus = orvel::fuzz::private_home() / "input.opus";
  const auto& path = data[0] % 2 == 0 ? wav : opus;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto preview = orvel::library::decode_preview_clip(path);
  if (preview && (preview->size() < 44 || preview->compare(0, 4, "RIFF") != 0)) std::abort();
  if (path == wav && orvel::library::holds_no_audio({data + 1, size - 1})) {
    auto decoded = orvel::library::decode_wav_preview(path);
    if (decoded && decoded->size() > orvel::library::kPreviewHeaderBytes) std::abort();
  }
  return 0;
}
