// The WAV half of the preview: 16-bit samples as they are, 8-bit ones as the byte value less
// 128 (unscaled), anything else refused.
#include "library/recording_preview.h"

#include "audio/recording/wav_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace orvel::library {

std::expected<std::string, std::string> decode_wav_preview(const std::filesystem::path& path) {
  auto reader = recording::WavReader::open_any_encoding(path);
  if (!reader) return std::unexpected(fmt::format("Failed to open WAV preview source '{}': {}", path.string(), reader.error()));
  auto fail = [&](std::string_view cause) {
    return std::unexpected(fmt::format("Failed to read WAV preview samples '{}': {}", path.string(), cause));
  };
  const auto encoding = reader->encoding();
  const bool pcm16 = encoding.format_tag == 1 && encoding.bits_per_sample == 16;
  const bool pcm8 = encoding.format_tag == 1 && encoding.bits_per_sample == 8;
  if (!pcm16 && !pcm8)
    return fail(fmt::format("unsupported sample format ({}-bit, format tag {}): only 8- and 16-bit integer PCM is "
                            "previewed",
                            encoding.bits_per_sample, encoding.format_tag));

  // 64-bit sizes throughout: a header may claim any rate and channel count.
  const std::uint64_t limit = std::uint64_t{reader->sample_rate()} * reader->channels() * kPreviewSeconds;
  const std::uint64_t held = reader->data_bytes() / (pcm16 ? 2 : 1);
  const std::uint64_t wanted = std::min(limit, held);
  // Refused before anything is read or reserved when the answer could not be a WAV file, or
  // would be too large to hand to the page.
  if (auto fits = build_preview_wav({}, reader->sample_rate(), reader->channels()); !fits)
    return fail("the preview would not fit the WAV header's size fields");
  if (wanted * 2 > kMaxPreviewClipBytes)
    return fail(fmt::format("its first {} seconds hold {} bytes of samples, more than the {} MiB a preview may hold",
                            kPreviewSeconds, wanted * 2, kMaxPreviewClipBytes / (1024 * 1024)));

  // Grown as samples arrive, so a header that promises more than the file holds costs nothing.
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::int16_t> samples;
  std::vector<std::uint8_t> bytes;
  while (samples.size() < wanted) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, wanted - samples.size()));
    const std::size_t at = samples.size();
    samples.resize(at + want);
    std::expected<std::size_t, std::string> got;
    if (pcm16) {
      got = reader->read_samples(std::span(samples).subspan(at, want));
    } else {
      bytes.resize(want);
      got = reader->read_bytes(bytes);
      if (got) std::ranges::transform(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*got),
                                      samples.begin() + static_cast<std::ptrdiff_t>(at),
                                      [](std::uint8_t b) { return static_cast<std::int16_t>(b - 128); });
    }
    if (!got) return fail(got.error());
    samples.resize(at + *got);
    if (*got < want) break;
  }
  auto wav = build_preview_wav(samples, reader->sample_rate(), reader->channels());
  if (!wav) return fail(wav.error());
  return wav;
}

}  // namespace orvel::library
