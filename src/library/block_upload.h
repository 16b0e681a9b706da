// Sending a recording to the blob store as a block blob: the file is read once, in order, in
// reads of at most 2 MiB, each read one block; at most six blocks are under way at once over
// shared connections, each retried after transport failures, 408, 429 and 5xx (waits of 1, 2
// and 4 s); "upload-progress" follows every accepted block; the block list, in file order,
// commits the blob. A cancel ends every wait and abandons the requests under way.
//
// The upload URL carries the store's signature in its query: it never goes into a log line or
// an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "library/upload_cancel.h"
#include "platform/http_multi.h"

namespace orvel::shell {
class App;
}

namespace orvel::library {

inline constexpr std::uint64_t kMaxBlobBytes = 100000ull * 4 * 1024 * 1024;
inline constexpr std::size_t kReadBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kBlocksInFlight = 6;

// The wait before a retry, as wanted → as taken. The real one takes it whole; tests record it
// and take none.
using RetryWait = std::function<std::chrono::milliseconds(std::chrono::milliseconds wanted)>;

struct Completed {};
struct Cancelled {};
using UploadOutcome = std::variant<Completed, Cancelled, std::string>;

struct BlockUpload {
  std::filesystem::path path;
  std::string upload_url;
  std::string content_type;
  std::string filename;  // as the page passed it, for the progress events
};

// Runs on the calling thread. The cancel receiver is dropped when it returns.
UploadOutcome upload_blocks(const BlockUpload& upload, CancelReceiver cancel, platform::HttpMulti& http,
                            shell::App& app, const RetryWait& retry_wait);

// The index in decimal, at least 8 digits, in base64: index 0 → "MDAwMDAwMDA=".
std::string block_id(std::uint32_t index);
// The upload URL with the pairs appended to its query, form-urlencoded; "Invalid SAS url: {}".
std::expected<std::string, std::string> sas_url_with_query(
    std::string_view url, std::span<const std::pair<std::string_view, std::string_view>> pairs);
// The Put Block List body for the ids in index order.
std::string block_list_body(std::span<const std::string> ids);

}  // namespace orvel::library
