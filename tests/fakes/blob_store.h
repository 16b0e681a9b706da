// A local stand-in for a blob store's block-blob upload URL: Put Block keeps each block by its id,
// Put Block List assembles the blob from the listed ids. Each (block id, attempt) can be
// answered from a script: a status, a request held open until released, or a dropped connection.
#pragma once

#include "support/wait.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/https_server.h"

namespace orvel::test {

class FakeBlobStore {
 public:
  struct Answer {
    int status = 201;
    bool hold = false;        // answer only once released (this block, or all)
    bool broken_body = false;  // the head with the status, then the connection closes inside the body
    std::string body;

    static Answer status_of(int status, std::string body = "") { return {status, false, false, std::move(body)}; }
    static Answer held() { return {201, true, false, ""}; }
    static Answer body_broken_off(int status) { return {status, false, true, ""}; }
  };

  // keep_blocks false: blocks are only counted (for large uploads).
  explicit FakeBlobStore(std::string host = "recordings.blob.zentri.test", bool keep_blocks = true);
  ~FakeBlobStore();  // releases held requests, then stops the server

  // The upload URL the web service hands out, with its signed query.
  std::string upload_url() const;
  platform::HttpClientOptions client_options() const { return server_.client_options(); }
  FakeHttpsServer& server() { return server_; }

  // attempt counts from 1; attempts without a script answer 201.
  void script(const std::string& block_id, int attempt, Answer answer);
  void block_list_answer(Answer answer);
  void release();
  void release(const std::string& block_id);
  bool wait_for_held(std::size_t count, std::chrono::milliseconds timeout = kPatience) const;

  // Block ids in the order their Put Block requests arrived.
  std::vector<std::string> arrived() const;
  // Every request as it arrived, before it was answered; `path` is the raw target, query included.
  std::vector<RecordedRequest> received() const;
  // The ids of each Put Block List received, and the blob the last accepted one assembled.
  std::vector<std::vector<std::string>> block_lists() const;
  std::optional<std::string> blob() const;
  std::uint64_t bytes_received() const;

 private:
  std::string host_;
  bool keep_blocks_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool released_ = false;
  std::set<std::string> released_ids_;
  std::size_t held_ = 0;
  std::map<std::pair<std::string, int>, Answer> script_;
  std::map<std::string, int> attempts_;
  std::map<std::string, std::string> blocks_;
  std::vector<std::string> arrived_;
  std::vector<RecordedRequest> received_;
  std::vector<std::vector<std::string>> block_lists_;
  std::optional<std::string> blob_;
  std::uint64_t bytes_received_ = 0;
  Answer block_list_answer_;
  FakeHttpsServer server_;  // last: stopped before what its handlers use goes away
};

}  // namespace orvel::test
