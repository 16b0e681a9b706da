// A 400 MiB recording uploaded to a local blob-store stand-in (HTTPS on 127.0.0.1, in a child
// process of its own) by the program's block upload, and the same 2 MiB blocks put by
// `curl --parallel --parallel-max 6` to the same server, alternately, in the same run. Reports
// each one's throughput, their ratio, and how far the program's resident memory grew during its
// uploads.
//
// Usage: build/bench/upload_bench [MiB]   (default 400; needs the curl command)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/blob_store.h"
#include "library/block_upload.h"
#include "shell/headless_app.h"

namespace {

namespace fs = std::filesystem;
using namespace orvel;
using Clock = std::chrono::steady_clock;

// Three runs give an odd count, so after sorting, index kRuns / 2 (1 of 0..2) is the median of
// each side.
constexpr int kRuns = 3;

// Reads VmRSS from /proc/self/status, which is in KiB; std::stol skips the spaces after the colon
// and stops at " kB". It returns 0 when the line or the file is absent, which makes every growth
// figure 0.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// What the child reported on its ready pipe, plus its pid so main can reap it after closing the
// keep-alive pipe.
struct Server {
  pid_t pid;
  int port;
  std::string ca_file;
  std::string url;
};

// The store runs in a child forked before this process starts any thread; it ends when the pipe
// to it closes.
Server start_server(int& keep_alive_fd) {
  // `ready` carries the child's one hello line to the parent; `alive` is only read by the child,
  // whose read blocks until the parent closes the write end and it gets end of file.
  int ready[2], alive[2];
  if (pipe(ready) != 0 || pipe(alive) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(alive[1]);
    test::FakeBlobStore store("recordings.blob.zentri.test", false);
    const auto options = store.client_options();
    const std::string hello = fmt::format("{} {} {}\n", store.server().port(), options.ca_file->string(), store.upload_url());
    if (write(ready[1], hello.data(), hello.size()) < 0) _exit(1);
    char byte;
    while (read(alive[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(alive[0]);
  keep_alive_fd = alive[1];
  std::string hello;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') hello += c;
  close(ready[0]);
  Server server{pid, 0, "", ""};
  char ca[4096], url[4096];
  // All three fields must parse or the bench exits; the widths of 4095 leave room for the
  // terminator in the 4096-byte buffers.
  if (std::sscanf(hello.c_str(), "%d %4095s %4095s", &server.port, ca, url) != 3) std::exit(1);
  server.ca_file = ca;
  server.url = url;
  return server;
}

// Returns this run's seconds and raises growth_kib to the largest rise seen over any run so far,
// so across the loop in main it holds the worst of the three.
double ours(const Server& server, const fs::path& file, long& growth_kib) {
  platform::HttpClientOptions options;
  options.ca_file = server.ca_file;
  options.connect_to = {fmt::format("recordings.blob.zentri.test:443:127.0.0.1:{}", server.port)};
  options.stall_timeout = std::chrono::seconds(30);
  auto http = platform::HttpMulti::create(options);
  if (!http) std::exit(1);
  shell::HeadlessApp app;
  // The sender is kept but never fired here, so the upload can only end completed or failed.
  auto [sender, receiver] = library::cancel_signal();

  const long before = resident_kib();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  // Samples resident memory every 5 ms while the upload runs; `peak` starts at the baseline, so
  // growth is never negative.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  const auto outcome = library::upload_blocks({file, server.url, "audio/ogg", file.filename().string()},
                                              std::move(receiver), **http, app,
                                              [](std::chrono::milliseconds wanted) { return wanted; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  growth_kib = std::max(growth_kib, peak.load() - before);
  // The error text is in the std::string alternative; any other non-Completed outcome is reported
  // as a cancel.
  if (!std::holds_alternative<library::Completed>(outcome)) {
    std::fprintf(stderr, "upload failed: %s\n", std::get_if<std::string>(&outcome) ? std::get<std::string>(outcome).c_str() : "cancelled");
    std::exit(1);
  }
  return seconds;
}

double peer(const Server& server, const fs::path& config) {
  // --fail turns HTTP errors into a non-zero exit; the empty 'Expect:' header stops curl from
  // sending Expect, and each block's URL and file come from the config.
  const std::string command = fmt::format(
      "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 6 --cacert '{}' "
      "--connect-to recordings.blob.zentri.test:443:127.0.0.1:{} -H 'Expect:' "
      "-H 'Content-Type: application/octet-stream' --config '{}' >/dev/null",
      server.ca_file, server.port, config.string());
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 400;
  // mkdtemp fills in the XXXXXX in place. HOME then points at the scratch directory for the rest
  // of the run, including the forked child and curl.
  char home_template[] = "/tmp/orvel-upload-bench-XXXXXX";
  const fs::path work = mkdtemp(home_template);
  setenv("HOME", work.c_str(), 1);

  int keep_alive = -1;
  const Server server = start_server(keep_alive);

  // The recording, and the same bytes as 2 MiB block files with a curl config putting each.
  const fs::path file = work / "recording.opus";
  const fs::path blocks = work / "blocks";
  fs::create_directories(blocks);
  {
    std::ofstream out(file, std::ios::binary);
    std::ofstream config(work / "curl.conf");
    std::string block(library::kReadBytes, '\0');
    // Seeds a shift-and-xor generator; each 8-byte word of a block is the next state.
    std::uint64_t state = 88172645463325252ull;
    for (std::uint64_t i = 0; i < mib / 2; ++i) {
      for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        std::memcpy(block.data() + j, &state, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      // Zero-padded to eight digits, e.g. block 5 is "00000005", so the names sort in upload
      // order.
      const fs::path part = blocks / fmt::format("{:08}", i);
      std::ofstream(part, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
      // One curl config entry per block: its index is appended to the upload URL as the block id,
      // e.g. i = 3 gives "&comp=block&blockid=3".
      config << fmt::format("url = \"{}&comp=block&blockid={}\"\nupload-file = \"{}\"\noutput = \"/dev/null\"\n",
                            server.url, i, part.string());
    }
  }

  // Decimal megabytes, e.g. 400 MiB is 419.43 MB.
  const double megabytes = static_cast<double>(mib) * 1024 * 1024 / 1e6;
  std::vector<double> ours_mbs, peer_mbs;
  long growth_kib = 0;
  // Our upload and curl alternate within each run, so both see the same machine state over time.
  for (int run = 0; run < kRuns; ++run) {
    ours_mbs.push_back(megabytes / ours(server, file, growth_kib));
    peer_mbs.push_back(megabytes / peer(server, work / "curl.conf"));
    std::printf("run %d: ours %.1f MB/s, curl %.1f MB/s\n", run + 1, ours_mbs.back(), peer_mbs.back());
  }
  std::sort(ours_mbs.begin(), ours_mbs.end());
  std::sort(peer_mbs.begin(), peer_mbs.end());
  const double ratio = ours_mbs[kRuns / 2] / peer_mbs[kRuns / 2];
  std::printf("median: ours %.1f MB/s, curl %.1f MB/s, ratio %.2f (target >= 0.80)\n", ours_mbs[kRuns / 2],
              peer_mbs[kRuns / 2], ratio);
  std::printf("resident memory growth during our uploads: %.1f MiB (target < 32)\n", growth_kib / 1024.0);

  close(keep_alive);
  waitpid(server.pid, nullptr, 0);
  fs::remove_all(work);
  // Passes only when the median ratio is at least 0.8 and the worst growth stays under 32768 KiB.
  return ratio >= 0.8 && growth_kib < 32 * 1024 ? 0 : 1;
}
