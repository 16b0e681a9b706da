/*
 * Uploads the file at a path as a block blob. The file is read with pread, one block per read, up
 * to the size it had when opened, and each numbered block goes to BlockSender, which starts a PUT
 * on the shared HttpMulti. The reading loop calls step() whenever kBlocksInFlight blocks are under
 * way; step() waits on finished transfers and retry times, retries or fails each block, and
 * collects accepted (index, id) pairs. Once every block has ended, commit sorts those pairs and
 * sends the block list. The sender records only the first failure, and a cancel check around every
 * wait aborts all transfers.
 */
#include "library/block_upload.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/error_text.h"
#include "logs/log.h"
#include "platform/http_status.h"
#include "platform/regular_file.h"
#include "shell/app.h"

namespace orvel::library {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "orvel_recorder_lib::files::upload";
// Counts the first try too: at most three retries, after waits of 1000 << 0, << 1 and << 2 ms,
// that is 1, 2 and 4 s.
constexpr std::uint32_t kAttempts = 4;

// One block task: its bytes (the request body, kept for every attempt) and its retry state.
struct Block {
  std::uint32_t index = 0;
  std::string id;
  platform::HttpRequest request;
  std::uint32_t attempts = 0;
  // Set while a request runs; retry_at is set instead while the block waits to try again.
  std::optional<platform::HttpMulti::Id> transfer;
  std::optional<Clock::time_point> retry_at;
  bool ended = false;  // accepted, or failed for good
};

// Any other non-2xx status, such as 403, ends the block on its first answer.
bool retried_status(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The block tasks under way, each holding one of the six places until it is accepted or fails.
class BlockSender {
 public:
  // Only references are kept: upload, http, app and retry_wait must outlive the sender.
  BlockSender(const BlockUpload& upload, std::uint64_t total, platform::HttpMulti& http, shell::App& app,
              const RetryWait& retry_wait)
      : upload_(upload), total_(total), http_(http), app_(app), retry_wait_(retry_wait) {}
  // The transfers under way read their blocks' bytes.
  ~BlockSender() { abandon(); }
  BlockSender(const BlockSender&) = delete;
  BlockSender& operator=(const BlockSender&) = delete;

  // Counts blocks not yet ended, including those waiting for a retry, since drop_ended removes
  // only ended ones.
  std::size_t in_flight() const { return blocks_.size(); }
  const std::optional<std::string>& failure() const { return failure_; }
  std::vector<std::pair<std::uint32_t, std::string>>& accepted() { return accepted_; }

  // A failure to build the URL records the failure and adds no block, so the bytes are dropped.
  // Each Block lives behind a unique_ptr, so it stays at one address while blocks_ grows or is
  // erased from.
  void add(std::uint32_t index, std::string bytes) {
    auto block = std::make_unique<Block>();
    block->index = index;
    block->id = block_id(index);
    const std::pair<std::string_view, std::string_view> pairs[] = {{"comp", "block"}, {"blockid", block->id}};
    auto url = sas_url_with_query(upload_.upload_url, pairs);
    if (!url) {
      fail(url.error());
      return;
    }
    block->request = platform::HttpRequest{"PUT", std::move(*url), {{"Content-Type", "application/octet-stream"}},
                                           std::move(bytes)};
    attempt(*block);
    blocks_.push_back(std::move(block));
    drop_ended();
  }

  // Waits for the next finished attempt or retry time (or a wake) and acts on what happened.
  void step() {
    // The earliest retry time among the waiting blocks bounds the wait in run().
    std::optional<Clock::time_point> next_retry;
    for (const auto& block : blocks_)
      if (block->retry_at && (!next_retry || *block->retry_at < *next_retry)) next_retry = block->retry_at;
    for (auto& finished : http_.run(next_retry)) {
      // A finished transfer that matches no block is skipped.
      auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const auto& b) { return b->transfer == finished.id; });
      if (it == blocks_.end()) continue;
      Block& block = **it;
      // Cleared first, so a retry started below gets a fresh transfer id.
      block.transfer.reset();
      // The status decides; the body only fills a failure's text.
      const auto result = platform::answer_by_status(std::move(finished.result));
      if (!result) {
        attempt_failed(block, fmt::format("Failed to PUT block {}: {}", block.index, result.error().message), true);
      } else if (result->status >= 200 && result->status <= 299) {
        accept(block);
      } else {
        attempt_failed(block,
                       fmt::format("Azure Put Block failed (block {} status {}): {}", block.index,
                                   platform::status_text(result->status), platform::body_excerpt(result->text())),
                       retried_status(result->status));
      }
    }
    // A retry whose wait was cut to zero already satisfies retry_at <= now here, so it starts in
    // this same step.
    const auto now = Clock::now();
    for (auto& block : blocks_)
      if (block->retry_at && *block->retry_at <= now) attempt(*block);
    drop_ended();
  }

  // Transfers are aborted before the blocks are freed, because those transfers read the blocks'
  // request bodies.
  void abandon() {
    http_.abort_all();
    blocks_.clear();
  }

 private:
  // Counted before the start, so attempt_failed sees this try's number even when the start itself
  // fails.
  void attempt(Block& block) {
    block.retry_at.reset();
    ++block.attempts;
    auto started = http_.start(block.request);
    if (started) block.transfer = *started;
    else attempt_failed(block, fmt::format("Failed to PUT block {}: {}", block.index, started.error().message), true);
  }

  void attempt_failed(Block& block, const std::string& text, bool retried) {
    if (!retried || block.attempts >= kAttempts) {
      fail(text);
      block.ended = true;
      return;
    }
    // attempts is at least 1 here. After the first try fails, the wait is 1000 ms, then 2000, then
    // 4000; when the fourth try fails, attempts >= kAttempts and the block fails for good.
    const std::chrono::milliseconds wanted(1000u << (block.attempts - 1));
    logs::warn(kLogTarget, "[UPLOAD] Retrying block {} (attempt {}/{}), waiting {}ms", block.index,
               block.attempts + 1, kAttempts, wanted.count());
    block.retry_at = Clock::now() + retry_wait_(wanted);
  }

  void accept(Block& block) {
    // Each block is accepted once, so a retried block's bytes are counted only once. For example,
    // 2 MiB accepted of 5 MiB gives a percent of 40. total_ is never zero here, because an empty
    // file adds no block.
    uploaded_ += block.request.body->size();
    shell::Json progress = shell::Json::object();
    progress["filename"] = upload_.filename;
    progress["bytesUploaded"] = uploaded_;
    progress["totalBytes"] = total_;
    progress["percent"] = static_cast<double>(uploaded_) / static_cast<double>(total_) * 100.0;
    (void)app_.emit_all("upload-progress", progress);
    accepted_.emplace_back(block.index, block.id);
    block.ended = true;
  }

  // Its place goes back to the reading loop.
  void drop_ended() { std::erase_if(blocks_, [](const auto& block) { return block->ended; }); }

  // The first failure, in the order the blocks finished, is the upload's.
  void fail(const std::string& text) {
    // A later failure leaves the first text in place.
    if (!failure_) failure_ = text;
  }

  const BlockUpload& upload_;
  std::uint64_t total_;
  platform::HttpMulti& http_;
  shell::App& app_;
  const RetryWait& retry_wait_;
  std::uint64_t uploaded_ = 0;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::pair<std::uint32_t, std::string>> accepted_;
  std::optional<std::string> failure_;
};

// Blocks finish in any order; sorting by index puts the list in file order. The ids are moved out,
// which leaves `accepted` holding empty strings.
UploadOutcome commit(const BlockUpload& upload, std::vector<std::pair<std::uint32_t, std::string>>& accepted,
                     platform::HttpMulti& http) {
  std::sort(accepted.begin(), accepted.end());
  std::vector<std::string> ids;
  ids.reserve(accepted.size());
  for (auto& [index, id] : accepted) ids.push_back(std::move(id));
  const std::pair<std::string_view, std::string_view> pairs[] = {{"comp", "blocklist"}};
  auto url = sas_url_with_query(upload.upload_url, pairs);
  if (!url) return url.error();
  const platform::HttpRequest request{
      "PUT",
      std::move(*url),
      {{"Content-Type", "application/xml"}, {"x-ms-blob-content-type", upload.content_type}},
      block_list_body(ids)};
  // Sent on the calling thread through the same HttpMulti, after every block transfer has ended.
  auto response = platform::answer_by_status(http.send(request));
  if (!response) return fmt::format("Failed to PUT block list: {}", response.error().message);
  if (response->status >= 200 && response->status <= 299) return Completed{};
  return fmt::format("Azure Put Block List failed ({}): {}", platform::status_text(response->status),
                     platform::body_excerpt(response->text()));
}

}  // namespace

// kMaxBlobBytes / kReadBytes allows at most 200000 blocks, so the decimal form is always 8 digits.
// Every id is therefore 12 base64 characters: 4 * ((8 + 2) / 3) = 12.
std::string block_id(std::uint32_t index) {
  const std::string digits = fmt::format("{:08}", index);
  std::string encoded(4 * ((digits.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(digits.data()), static_cast<int>(digits.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// curl only checks that the URL parses; the result is built from the original text.
std::expected<std::string, std::string> sas_url_with_query(
    std::string_view url, std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::unexpected("Invalid SAS url: out of memory");
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0); code != CURLUE_OK)
    return std::unexpected(fmt::format("Invalid SAS url: {}", curl_url_strerror(code)));
  // Spliced into the text as given: the signed query must reach the store byte for byte.
  const std::size_t hash = std::min(url.find('#'), url.size());
  std::string joined(url.substr(0, hash));
  const std::size_t question = joined.find('?');
  // Without a '?', one is added and the first pair goes after it with no '&'. A query that is
  // already empty, ending in '?', gets no '&' either.
  if (question == std::string::npos) joined += '?';
  bool query_empty = question == std::string::npos || question + 1 == joined.size();
  for (const auto& [key, value] : pairs) {
    if (!query_empty) joined += '&';
    joined += platform::form_urlencode(key) + "=" + platform::form_urlencode(value);
    query_empty = false;
  }
  // A fragment, if any, goes back after the appended pairs.
  joined += url.substr(hash);
  return joined;
}

std::string block_list_body(std::span<const std::string> ids) {
  std::string body = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
  // Ids from block_id are base64 characters, which need no XML escaping.
  for (const auto& id : ids) body += "<Latest>" + id + "</Latest>";
  body += "</BlockList>";
  return body;
}

UploadOutcome upload_blocks(const BlockUpload& upload, CancelReceiver cancel, platform::HttpMulti& http,
                            shell::App& app, const RetryWait& retry_wait) {
  // A cancel ends any wait below at once.
  const auto wake_on_cancel = http.wake_on(cancel.stop_token());

  // The access check came earlier: a link put in the file's place since is not followed, and a
  // named pipe does not hold the upload.
  auto opened = platform::open_regular_file(upload.path.c_str());
  if (!opened) return fmt::format("Failed to open file '{}': {}", upload.path.string(), opened.error().text());
  platform::FileDescriptor file = std::move(opened->file);
  const std::uint64_t total = opened->size;
  // kMaxBlobBytes is 100000 blocks of 4 MiB.
  if (total > kMaxBlobBytes) return fmt::format("File too large for Azure block blob: {} bytes", total);

  BlockSender sender(upload, total, http, app, retry_wait);
  // The transfers are aborted at once, before the Cancelled result is returned.
  const auto cancelled = [&]() -> bool {
    if (!cancel.cancelled()) return false;
    sender.abandon();
    return true;
  };

  if (cancelled()) return Cancelled{};
  // Every block would fail alike: the file is not read for nothing.
  if (auto usable = sas_url_with_query(upload.upload_url, {}); !usable) return usable.error();

  std::uint64_t offset = 0;
  std::uint32_t index = 0;
  // Up to the size the file had at the start: what is appended meanwhile is not this upload's.
  while (offset < total) {
    if (cancelled()) return Cancelled{};
    // For a 5 MiB file, the reads are 2, 2 and 1 MiB, as blocks 0, 1 and 2.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, total - offset));
    std::string bytes;
    ssize_t got = 0;
    // The string's size becomes the count returned: 0 on error, and fewer bytes on a short read,
    // in which case offset advances only by got.
    bytes.resize_and_overwrite(wanted, [&](char* data, std::size_t size) {
      do got = ::pread(file.get(), data, size, static_cast<off_t>(offset));
      while (got < 0 && errno == EINTR);
      return got < 0 ? 0 : static_cast<std::size_t>(got);
    });
    if (got < 0) return fmt::format("Failed to read from file '{}': {}", upload.path.string(), core::os_error_text(errno));
    // The file shrank since it was opened; the blocks already read are still committed.
    if (got == 0) break;
    // Waits for a block to end, so no more than kBlocksInFlight are under way at once.
    while (sender.in_flight() >= kBlocksInFlight) {
      sender.step();
      if (cancelled()) return Cancelled{};
    }
    sender.add(index, std::move(bytes));
    offset += static_cast<std::uint64_t>(got);
    ++index;
  }
  // Each block holds its own bytes, so the file is no longer needed.
  file.reset();

  while (true) {
    if (cancelled()) return Cancelled{};
    // Checked before in_flight, so a failure aborts the blocks still running instead of waiting
    // for them to finish.
    if (sender.failure()) {
      sender.abandon();
      return *sender.failure();
    }
    if (sender.in_flight() == 0) break;
    sender.step();
  }
  return commit(upload, sender.accepted(), http);
}

}  // namespace orvel::library
