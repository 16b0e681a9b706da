// A Recordings folder of its own and the two busy states, for the library's tests.
#pragma once

#include "audio/recording/recording_state.h"
#include "audio/recording/recording_metadata.h"
#include "shell/headless_app.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::test {

// A fresh data folder per instance: XDG_DATA_HOME points into it while the test runs.
class Library {
 public:
  Library();

  // The stem being recorded, or none.
  void set_active(std::string_view stem);
  void set_processing(std::string_view stem);

  std::filesystem::path file(std::string_view name) const { return folder / name; }
  void write(std::string_view name, std::string_view bytes = "audio") const;
  std::string read(std::string_view name) const;
  void write_side_file(std::string_view stem, bool temporary, std::int64_t call_started_at = 1700000000000,
                       std::string_view recorded_by = "ann") const;
  recording::RecordingMetadata side_file(std::string_view stem) const;

  shell::HeadlessApp app;
  std::filesystem::path folder;  // the Recordings folder library_folder() resolves
};

}  // namespace orvel::test
