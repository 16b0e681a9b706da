// The library commands leave the recording being made alone: its file is still being written,
// whatever its side file says. Rename, delete, preview and upload each ask this first, so every
// caller of theirs gets the refusal.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orvel::shell {
class App;
}

namespace orvel::library {

// Fails with the busy text when `filename` is a file of the recording running now (its stem is
// the active recording's name).
std::expected<void, std::string> refuse_live_recording(shell::App& app, std::string_view filename);

}  // namespace orvel::library
