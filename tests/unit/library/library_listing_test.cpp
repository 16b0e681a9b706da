// The listing of the Recordings folder, pinned as the exact answer for one folder of every kind.
#include "library/library_listing.h"

#include "../audio/log_capture.h"
#include "audio/recording/wav_writer.h"
#include "library_fixture.h"
#include "platform/atomic_file.h"
#include "support/named_pipe.h"
#include "support/wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// Combines gtest with the per-test library, so folder, app and the file helpers are members of the
// test.
class Listing : public ::testing::Test, public test::Library {
 protected:
  // Last-write time in nanoseconds since the epoch.
  void touch(std::string_view name, std::int64_t ns) const {
    // Access and modification times both get the same value. For example, kBase + 10 s gives
    // tv_sec 1'700'000'010 and tv_nsec 123'456'789, which the listing answers as 1'700'000'010'123
    // ms.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
  // The names in the order the file system enumerates them.
  std::vector<std::string> enumeration_order() const {
    std::vector<std::string> names;
    // This is raw readdir order, which also yields . and .., and is used only to compare the
    // positions of names and to spot temporaries.
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* item = ::readdir(dir)) names.emplace_back(item->d_name);
    ::closedir(dir);
    return names;
  }
  // Every file of the folder with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> found;
    for (const auto& item : fs::directory_iterator(folder)) {
      const auto name = item.path().filename().string();
      found[name] = read(name);
    }
    return found;
  }
  std::vector<std::string> listed_names() {
    auto answer = get_recordings(app);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    std::vector<std::string> names;
    for (const auto& entry : answer.value_or(Json::array())) names.push_back(entry["filename"]);
    // Sorted by name, so the cases compare the set of listed names rather than the listing's own
    // order.
    std::ranges::sort(names);
    return names;
  }
  // What a start leaves before its first sample: the WAV's header alone (44 bytes).
  std::string header_only_wav() const {
    const auto path = folder / "header.tmp";
    EXPECT_TRUE(recording::WavWriter::create(path, {2, 48000}).value().finalize());
    auto bytes = read("header.tmp");
    // The header is kept as bytes and its file removed, so it cannot show up in the listing under
    // test.
    fs::remove(path);
    EXPECT_EQ(bytes.size(), 44u);
    return bytes;
  }
  std::string side_file_bytes(bool temporary) const {
    // Uses the same fields that write_side_file uses by default, returned as bytes for the case
    // tables.
    return recording::serialize_recording_metadata({1, "ann", 1'700'000'000'000, temporary}).value();
  }
};

Json entry(std::string_view name, std::int64_t timestamp, std::uint64_t size, bool processing = false,
           Json recorded_by = nullptr, Json call_started_at = nullptr) {
  // An entry without a side file defaults to processing false and null recordedBy and
  // callStartedAt.
  return Json{{"filename", name},       {"timestamp", timestamp},      {"size", size},
              {"processing", processing}, {"recordedBy", recorded_by}, {"callStartedAt", call_started_at}};
}

TEST_F(Listing, answers_every_audio_file_newest_first_with_its_side_file_and_busy_state) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  constexpr std::int64_t kBase = 1'700'000'000 * kSecond + 123'456'789;  // ms: ...000123 (truncated)
  // Audio without side files, by last-write time; two share one time.
  write("b.WAV", "12345");
  // Same time as c.Mp3, so the relative order of these two comes from the folder's enumeration.
  touch("b.WAV", kBase + 10 * kSecond);
  write("c.Mp3", "123");
  touch("c.Mp3", kBase + 10 * kSecond);
  write("d.m4a", "1");
  touch("d.m4a", kBase + 20 * kSecond);
  write("e.ogg", "e");
  touch("e.ogg", kBase);
  // This name contains a byte that is not valid UTF-8.
  write("caf\xE9.opus", "1234");
  touch("caf\xE9.opus", kBase + 1 * kSecond);
  // With side files: its callStartedAt decides, however new the file itself is.
  write("old.opus", "old");
  // A side-file time of 1000 ms puts old.opus last, even though its file is among the newest
  // written.
  write_side_file("old", false, 1000, "ann");
  write("busy.wav", "busy!");
  // A temporary side file plus a stem in the processing set means a run holds it, so it is listed
  // as processing and left as is.
  write_side_file("busy", true, 1'800'000'000'000, "bob");
  write("busy.processing.tmp.opus", "partial");
  set_processing("busy");
  write("stale.wav", "stale");
  // A temporary side file that no run holds, so the listing repairs it.
  write_side_file("stale", true, 1'750'000'000'000, "cy");
  write("stale.processing.tmp.opus", "partial");
  write("stale.processing.tmp.wav", "partial");
  write("bad.opus", "bad");
  touch("bad.opus", kBase + 30 * kSecond);
  // An unparseable side file: bad.opus falls back to its file time and null fields, with one
  // warning.
  write("bad.orvel-recording.json", "{not json");
  // Never listed: the temporaries are those of a run going on.
  write(".wav");
  write("readme.txt");
  write("empty.opus", "");
  // x is being processed, so its temporaries stay out of the listing.
  set_processing("x");
  write("x.processing.tmp.wav");
  write("x.processing.tmp.opus");
  write("x.processing.balanced.tmp.wav");
  write("x.wav.processing.backup");
  // A directory and a symlink with audio names are logged as unexpected entries instead of being
  // listed.
  fs::create_directory(file("folder.wav"));
  fs::create_symlink(file("old.opus"), file("link.opus"));

  test::LogCapture logs;
  auto answer = get_recordings(app);
  ASSERT_TRUE(answer.has_value()) << answer.error();

  const auto order = enumeration_order();
  // True when readdir yields b.WAV before c.Mp3; the tied pair in expected keeps that order.
  const bool b_first = std::ranges::find(order, "b.WAV") < std::ranges::find(order, "c.Mp3");
  const auto b = entry("b.WAV", 1'700'000'010'123, 5);
  const auto c = entry("c.Mp3", 1'700'000'010'123, 3);
  // Entries with a side file take callStartedAt as their timestamp, the others their file time in
  // ms. That gives 1.8e12, then 1.75e12, then ...030'123 down to ...000'123, and old.opus at 1000
  // last. The invalid byte comes back as the UTF-8 replacement character.
  const Json expected = Json::array({
      entry("busy.wav", 1'800'000'000'000, 5, true, "bob", 1'800'000'000'000),
      entry("stale.wav", 1'750'000'000'000, 5, false, "cy", 1'750'000'000'000),
      entry("bad.opus", 1'700'000'030'123, 3),
      entry("d.m4a", 1'700'000'020'123, 1),
      b_first ? b : c,
      b_first ? c : b,
      entry("caf\xEF\xBF\xBD.opus", 1'700'000'001'123, 4),
      entry("e.ogg", 1'700'000'000'123, 1),
      entry("old.opus", 1000, 3, false, "ann", 1000),
  });
  EXPECT_EQ(answer->dump(2), expected.dump(2));

  // The stale side file was repaired on the way; the busy one was left alone.
  EXPECT_FALSE(side_file("stale").temporary);
  EXPECT_FALSE(fs::exists(file("stale.processing.tmp.opus")));
  EXPECT_FALSE(fs::exists(file("stale.processing.tmp.wav")));
  EXPECT_TRUE(side_file("busy").temporary);
  EXPECT_TRUE(fs::exists(file("busy.processing.tmp.opus")));

  EXPECT_EQ(logs.with_message("We have an unexpected entry in recordings: " + file("folder.wav").string()).size(), 1u);
  EXPECT_EQ(logs.with_message("We have an unexpected entry in recordings: " + file("link.opus").string()).size(), 1u);
  const auto ignored = logs.events();
  // Exactly one warning for bad.opus, matched on its prefix because the parser's detail follows
  // it.
  EXPECT_EQ(std::ranges::count_if(ignored,
                                  [](const logs::Event& e) {
                                    return e.level == logs::Level::Warn &&
                                           e.message.starts_with("Ignoring recording metadata for 'bad.opus' while "
                                                                 "building listing: Failed to parse recording metadata");
                                  }),
            1);
}

TEST_F(Listing, what_no_run_owns_is_cleared_and_the_recordings_stay_as_they_are) {
  const std::string empty_wav = header_only_wav();
  const std::string side = side_file_bytes(false);
  // marked is a side file that still says temporary; side is one that says finished.
  const std::string marked = side_file_bytes(true);
  using Files = std::map<std::string, std::string>;
  struct Case {
    std::string what;
    Files before;
    std::vector<std::string> listed;
    Files after;
  };
  // In after, whatever the listing removed is missing, and a restored backup appears under its
  // audio name. call.orvel-recording.json.tmp-a1B2c9 is removed while tmp-abc and the settings
  // temporary stay, so the exact shape of the temporary name decides, not its prefix.
  const std::vector<Case> cases = {
      {"a side file's temporary whose write was killed",
       {{"call.wav", "audio"}, {"call.orvel-recording.json", side}, {"call.orvel-recording.json.tmp-a1B2c9", "{\"sch"}},
       {"call.wav"},
       {{"call.wav", "audio"}, {"call.orvel-recording.json", side}}},
      {"a start that wrote no sample: its WAV's header and its side file",
       {{"failed.wav", empty_wav}, {"failed.orvel-recording.json", marked}},
       {},
       {}},
      {"a header-only WAV beside the stem's Opus: the side file stays with the Opus",
       {{"both.opus", "audio"}, {"both.wav", empty_wav}, {"both.orvel-recording.json", side}},
       {"both.opus"},
       {{"both.opus", "audio"}, {"both.orvel-recording.json", side}}},
      {"a backup beside the finished Opus is a spare copy",
       {{"done.opus", "audio"}, {"done.orvel-recording.json", side}, {"done.wav.processing.backup", "recorded"}},
       {"done.opus"},
       {{"done.opus", "audio"}, {"done.orvel-recording.json", side}}},
      {"a backup beside the finished WAV is a spare copy",
       {{"done.wav", "normalised"}, {"done.orvel-recording.json", side}, {"done.wav.processing.backup", "recorded"}},
       {"done.wav"},
       {{"done.wav", "normalised"}, {"done.orvel-recording.json", side}}},
      {"a backup without a finished file is the only copy, and comes back",
       {{"lone.orvel-recording.json", side}, {"lone.wav.processing.backup", "recorded"}},
       {"lone.wav"},
       {{"lone.wav", "recorded"}, {"lone.orvel-recording.json", side}}},
      {"names that only look like a side file's temporary are no business of the listing",
       {{"call.orvel-recording.json.tmp-abc", "x"}, {"settings.json.tmp-a1B2c9", "x"}},
       {},
       {{"call.orvel-recording.json.tmp-abc", "x"}, {"settings.json.tmp-a1B2c9", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so files from an earlier case cannot leak into the
    // next.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : c.before) write(name, bytes);
    // The listing runs first, then the whole folder is compared, so anything the listing removed
    // or restored shows up against after.
    EXPECT_EQ(listed_names(), c.listed);
    EXPECT_EQ(files(), c.after);
  }
}

TEST_F(Listing, what_a_run_of_this_process_holds_is_kept) {
  // One header-only WAV serves every case; in each, the side file and the held state decide the
  // outcome.
  const std::string empty_wav = header_only_wav();
  struct Case {
    std::string what;
    std::function<void(test::Library&)> hold;
    bool temporary;  // what the side file says
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"a recording that has just started", [](test::Library& l) { l.set_active("live"); }, true, {"live.wav"}},
      {"a start between its side file and its recording", [](test::Library& l) { l.set_processing("live"); }, true,
       {"live.wav"}},
      // The side file says finished just before the stem leaves the processing set.
      {"the end of a post-processing", [](test::Library& l) { l.set_processing("live"); }, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh library per case, with its own states and folder; the fixture's own folder is not
    // used here.
    test::Library library;
    library.write("live.wav", empty_wav);
    library.write_side_file("live", c.temporary);
    // hold marks live as active or as processing in this case's library.
    c.hold(library);
    // list_recordings takes the folder explicitly and answers entries with fields, not JSON.
    auto answer = list_recordings(library.app, library.folder);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    std::vector<std::string> names;
    for (const auto& entry : *answer) names.push_back(entry.filename);
    // In the third case, the finished side file with a held stem keeps live.wav out of the
    // listing.
    EXPECT_EQ(names, c.listed);
    // In every case, the header-only WAV and its side file are left untouched.
    EXPECT_EQ(library.read("live.wav"), empty_wav);
    EXPECT_EQ(library.side_file("live").temporary, c.temporary);
  }
}

TEST_F(Listing, side_file_writes_going_on_keep_their_temporaries) {
  // Writes long enough for the listing to look while their temporary is there; a temporary taken
  // from under its write fails the write's final rename.
  const std::string bytes(16 * 1024 * 1024, ' ');
  const auto target = recording::recording_metadata_path(folder, "call");
  // True while some name in the folder is a temporary of call.orvel-recording.json.
  const auto temporary_on_disk = [&] {
    return std::ranges::any_of(enumeration_order(), [](const std::string& name) {
      return platform::atomic_temporary_target(name) == std::optional<std::string_view>("call.orvel-recording.json");
    });
  };
  for (int round = 0; round < 8; ++round) {
    // The write runs on its own thread while the listing runs here.
    auto written = std::async(std::launch::async, [&] { return platform::write_file_atomically(target, bytes); });
    const auto done = [&] { return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Waits until the temporary is seen or the write has already finished, yielding between
    // checks; only a timeout fails.
    ASSERT_TRUE(test::wait_until([&] { return temporary_on_disk() || done(); }, test::kPatience,
                                 [] { std::this_thread::yield(); }));
    EXPECT_TRUE(get_recordings(app).has_value());
    const auto result = written.get();
    // A write whose temporary had been removed would fail its rename and show up here.
    ASSERT_TRUE(result.has_value()) << "round " << round << ": " << result.error();
  }
  // The last round's record is complete: 16'777'216 bytes.
  EXPECT_EQ(fs::file_size(target), bytes.size());
}

TEST_F(Listing, a_side_file_that_is_a_named_pipe_or_over_1_mib_is_unreadable) {
  write("piped.wav");
  // A pipe now sits in the side file's place, and a plain open for reading would wait on it for a
  // writer.
  ASSERT_TRUE(test::make_named_pipe(file("piped.orvel-recording.json")));
  // A record padded past 1 MiB would parse; it is refused before it is read.
  write("big.wav");
  write_side_file("big", false);
  // Appends 1'048'576 spaces, so the record is over 1 MiB yet still valid JSON.
  std::ofstream(file("big.orvel-recording.json"), std::ios::app) << std::string(1024 * 1024, ' ');

  test::LogCapture logs;
  // Runs on its own thread, so a listing stuck on the pipe fails the check instead of hanging the
  // test.
  auto answer = std::async(std::launch::async, [&] { return get_recordings(app); });
  ASSERT_TRUE(test::answered_without_a_writer(answer, file("piped.orvel-recording.json")));
  const auto listing = answer.get();
  ASSERT_TRUE(listing.has_value()) << listing.error();
  ASSERT_EQ(listing->size(), 2u);
  for (const auto& entry : *listing) EXPECT_TRUE(entry["recordedBy"].is_null()) << entry.dump();
  for (const auto& [name, cause] : {std::pair{"piped.wav", "the side file is not a regular file"},
                                    std::pair{"big.wav", "the side file is larger than 1 MiB"}}) {
    EXPECT_EQ(logs.with_message(fmt::format("Ignoring recording metadata for '{}' while building listing: Failed to "
                                            "read recording metadata for '{}': {}",
                                            name, name, cause))
                  .size(),
              1u)
        << name;
  }
}

TEST_F(Listing, a_missing_or_empty_folder_lists_nothing) {
  EXPECT_EQ(get_recordings(app).value(), Json::array());
  // folder is empty at this point, so remove succeeds and the listing then finds no folder.
  fs::remove(folder);
  EXPECT_EQ(get_recordings(app).value(), Json::array());
}

TEST_F(Listing, an_unreadable_folder_fails_the_whole_listing) {
  fs::remove_all(folder);
  // A regular file sits in the folder's place, so reading it as a directory fails with error 20.
  std::ofstream(folder) << "not a folder";
  EXPECT_EQ(list_recordings(app, folder).error(),
            "Failed to read recordings directory '" + folder.string() + "': Not a directory (os error 20)");
}

TEST(ListingOrder, newest_first_and_equal_times_in_their_listed_order) {
  // Many ties and long cycles of moves: the answer must match a stable sort entry for entry.
  std::vector<RecordingListEntry> entries;
  // 300 entries with timestamps 0 to 12 from (i * 7919) % 13; for example, i = 1 gives 2. Each
  // time is shared by about 23 entries.
  for (int i = 0; i < 300; ++i) {
    RecordingListEntry entry;
    entry.filename = "r" + std::to_string(i);
    entry.timestamp = (i * 7919) % 13;
    // Two entries in three carry a long recorded_by, so moving an entry must move all of its
    // fields.
    if (i % 3) entry.recorded_by = "someone with a long name " + std::to_string(i);
    entries.push_back(std::move(entry));
  }
  auto expected = entries;
  std::ranges::stable_sort(expected, std::ranges::greater{}, &RecordingListEntry::timestamp);
  sort_recordings_newest_first(entries);
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].filename, expected[i].filename) << i;
    EXPECT_EQ(entries[i].recorded_by, expected[i].recorded_by) << i;
  }
}

}  // namespace
}  // namespace orvel::library
