// What a post-processing leaves behind when it cannot finish (a crash, a kill, a quit): its
// intermediate and temporary outputs, and the recording's WAV under its backup name in the middle
// of the swap. A run still going in this process is never touched.
#pragma once

#include "shell/app.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::library {

// What clear_leftover_temporaries did: whether it put a backup back as the recording's WAV.
struct LeftoversCleared {
  bool restored_backup = false;
};

// Unless the stem is being post-processed: removes its temporaries, and the backup when the
// recording's finished file (its WAV or its Opus) is there; without either the backup is its only
// copy, and is put back under the WAV's name instead. Every file is tried; the error names those
// that failed.
std::expected<LeftoversCleared, std::string> clear_leftover_temporaries(shell::App& app,
                                                                        const std::filesystem::path& folder,
                                                                        std::string_view stem);

}  // namespace orvel::library
