/*
 * Builds the preview command's answer. preview_recording checks the live recording, the folder and
 * access to the file. It then hands decode_preview_clip to the app's blocking pool and waits for
 * the result. The clip comes back as a WAV string, which is base64-encoded into the JSON answer.
 * build_preview_wav is the shared writer of the 44-byte header that the WAV and Opus decoders put
 * in front of their 16-bit samples.
 */
#include "library/recording_preview.h"

#include "library/audio_presence.h"
#include "library/live_recording.h"
#include "library/recording_access.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <future>
#include <limits>

namespace orvel::library {
namespace {

// Little-endian, low byte first, as the RIFF fields require: 0x0102 is appended as 0x02, 0x01.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Sized for full 4-character groups per 3 input bytes, e.g. 44 bytes → 60 characters, then cut to
// the length EVP_EncodeBlock reports.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::expected<std::string, std::string> build_preview_wav(std::span<const std::int16_t> samples,
                                                          std::uint32_t sample_rate, std::uint16_t channels) {
  // The checks run in 64 bits so that a product cannot wrap before it is compared with its 32-bit
  // or 16-bit header field. For 48000 Hz stereo, byte_rate is 192000 and block_size is 4.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t byte_rate = std::uint64_t{sample_rate} * channels * 2;
  const std::uint64_t block_size = std::uint64_t{channels} * 2;
  const std::uint64_t data_bytes = std::uint64_t{samples.size()} * 2;
  if (byte_rate > kMax || block_size > std::numeric_limits<std::uint16_t>::max() || data_bytes + 36 > kMax)
    return std::unexpected(fmt::format("a preview of {} samples at {} Hz × {} channels does not fit a WAV file",
                                       samples.size(), sample_rate, channels));
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size counts everything after its own 8 bytes: the 36 header bytes that follow plus
  // the data.
  put_u32(out, static_cast<std::uint32_t>(36 + data_bytes));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, sample_rate);
  put_u32(out, static_cast<std::uint32_t>(byte_rate));
  put_u16(out, static_cast<std::uint16_t>(block_size));
  put_u16(out, 16);
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(data_bytes));
  // The cast keeps each sample's two's-complement bits, so -1 is written as 0xFF, 0xFF.
  for (const auto sample : samples) put_u16(out, static_cast<std::uint16_t>(sample));
  return out;
}

std::expected<std::string, std::string> decode_preview_clip(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  const auto dot = name.rfind('.');
  // A name such as ".wav" has its only dot at 0, so it has no extension; for "take.opus" the
  // extension is "opus".
  if (dot == std::string::npos || dot == 0) return std::unexpected(std::string("Preview file has no extension"));
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  // Held to the listing's rule, which knows where an Opus stream's audio ends.
  if (file_holds_no_audio(path.c_str())) return std::unexpected(std::string(kNoAudioText));
  std::expected<std::string, std::string> clip;
  if (extension == "wav") clip = decode_wav_preview(path);
  else if (extension == "opus") clip = decode_opus_preview(path);
  // The file-name rules let only the two kinds through.
  else return std::unexpected(fmt::format("Preview file has unsupported extension '{}'", extension));
  // A clip of its header alone would play as nothing at all.
  if (clip && clip->size() <= kPreviewHeaderBytes) return std::unexpected(std::string(kNoAudioText));
  return clip;
}

std::expected<shell::Json, std::string> preview_recording(shell::App& app, std::string_view filename) {
  if (auto idle = refuse_live_recording(app, filename); !idle) return std::unexpected(idle.error());
  auto folder = library_folder();
  if (!folder) return std::unexpected(folder.error());
  auto path = check_recording_access(app, *folder, filename);
  if (!path) return std::unexpected(path.error());

  // One job on the blocking pool decodes the whole preview.
  std::promise<std::expected<std::string, std::string>> done;
  auto decoded = done.get_future();
  // done is captured by reference, which holds because get() below blocks until the job sets a
  // value or an exception.
  asio::post(app.blocking_pool(), [&done, path = *path] {
    try {
      done.set_value(decode_preview_clip(path));
    } catch (...) {
      // An exception thrown while decoding crosses to this thread through the promise and comes
      // out of get() as a "Preview task failed" error.
      done.set_exception(std::current_exception());
    }
  });
  std::expected<std::string, std::string> wav;
  try {
    wav = decoded.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Preview task failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Preview task failed: Any { .. }"));
  }
  if (!wav) return std::unexpected(wav.error());
  shell::Json answer;
  answer["data"] = base64(*wav);
  answer["mimeType"] = "audio/wav";
  return answer;
}

}  // namespace orvel::library
