/*
 * Library commands: each reads its filename strings and calls the library function with the app.
 * One of two answer overloads, picked by that function's return type, turns the result into null,
 * the returned JSON or an error string.
 */
#include "app/commands.h"

#include "library/library_listing.h"
#include "library/recording_changes.h"
#include "library/recording_preview.h"

namespace orvel::app::commands {
namespace {

// For void results: null on success.
shell::InvokeResult answer(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(shell::Json(done.error()));
  return shell::Json(nullptr);
}

// For results with a value: the JSON is moved out as the answer.
shell::InvokeResult answer(std::expected<shell::Json, std::string> done) {
  if (!done) return std::unexpected(shell::Json(done.error()));
  return std::move(*done);
}

}  // namespace

shell::InvokeResult get_recordings(CommandInput& in) { return answer(library::get_recordings(in.app())); }

shell::InvokeResult rename_recording(CommandInput& in) {
  // oldFilename is checked before newFilename, so when both are wrong the old name's error
  // answers.
  auto old_filename = in.string("oldFilename");
  if (!old_filename) return std::unexpected(old_filename.error());
  auto new_filename = in.string("newFilename");
  if (!new_filename) return std::unexpected(new_filename.error());
  return answer(library::rename_recording(in.app(), *old_filename, *new_filename));
}

shell::InvokeResult delete_recordings(CommandInput& in) {
  auto filename = in.string("filename");
  if (!filename) return std::unexpected(filename.error());
  return answer(library::delete_recording(in.app(), *filename));
}

shell::InvokeResult preview_recording(CommandInput& in) {
  auto filename = in.string("filename");
  if (!filename) return std::unexpected(filename.error());
  return answer(library::preview_recording(in.app(), *filename));
}

}  // namespace orvel::app::commands
