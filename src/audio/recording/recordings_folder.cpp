/*
 * Builds where recordings go: the Recordings folder under the roaming data folder and the
 * deployment identifier, and a stem's .wav path inside it.
 */
#include "audio/recording/recordings_folder.h"

#include "platform/app_folders.h"

#include <deployment.h>

namespace orvel::recording {

std::expected<std::filesystem::path, std::string> recordings_folder() {
  auto data = platform::roaming_app_data_dir();
  if (!data) return std::unexpected(std::string("unknown path"));
  return *data / deployment::kIdentifier / "Recordings";
}

std::filesystem::path stem_wav_path(const std::filesystem::path& folder, std::string_view stem) {
  // The stem is used as given: "Call 1" becomes "Call 1.wav".
  return folder / (std::string(stem) + ".wav");
}

}  // namespace orvel::recording
