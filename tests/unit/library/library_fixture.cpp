/*
 * Gives each test its own library: the constructor registers the recording and processing states,
 * points XDG_DATA_HOME at a new temporary folder, and creates the Recordings folder resolved from
 * it. The setters put a stem into one of those states, while write, read and the side-file helpers
 * all work on names inside folder. Constructing another Library calls setenv again and moves
 * XDG_DATA_HOME to that library's folder.
 */
#include "library_fixture.h"

#include "audio/recording/active_recording.h"
#include "library/recording_access.h"
#include "support/temp_home.h"

#include <fstream>
#include <sstream>

namespace orvel::test {

namespace fs = std::filesystem;

Library::Library() {
  // Both states must exist before the setters run, because the setters dereference try_state
  // without checking it.
  app.manage_new<recording::RecordingState>();
  app.manage_new<recording::RecordingProcessingState>();
  // Each test its own data folder, so the folder the commands resolve is this one.
  const auto data = make_temp_dir("library");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  folder = library::library_folder().value();
  fs::create_directories(folder);
}

void Library::set_active(std::string_view stem) {
  auto active = std::make_shared<recording::ActiveRecording>();
  // Only the filename is set, and it holds the bare stem.
  active->filename = std::string(stem);
  (*app.try_state<recording::RecordingState>()->lock())->active = std::move(active);
}

void Library::set_processing(std::string_view stem) {
  (*app.try_state<recording::RecordingProcessingState>()->lock())->stems.insert(std::string(stem));
}

void Library::write(std::string_view name, std::string_view bytes) const {
  // The file is opened in binary mode and truncated, so afterwards it holds exactly bytes.
  std::ofstream(file(name), std::ios::binary) << bytes;
}

std::string Library::read(std::string_view name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void Library::write_side_file(std::string_view stem, bool temporary, std::int64_t call_started_at,
                                  std::string_view recorded_by) const {
  const recording::RecordingMetadata metadata{1, std::string(recorded_by), call_started_at, temporary};
  write(std::string(stem) + ".orvel-recording.json", recording::serialize_recording_metadata(metadata).value());
}

recording::RecordingMetadata Library::side_file(std::string_view stem) const {
  return recording::deserialize_recording_metadata(read(std::string(stem) + ".orvel-recording.json")).value();
}

}  // namespace orvel::test
