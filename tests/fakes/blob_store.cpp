/*
 * Serves one upload path on a FakeHttpsServer. Each PUT is recorded, then either kept as a block
 * under its blockid or, with comp=blocklist, read as a list whose <Latest> ids are joined into the
 * blob. The handler works under mutex_, the same lock that scripting, release and the readers
 * take. A held request waits on changed_, which gives that lock up while it waits, and every
 * change notifies changed_.
 */
#include "fakes/blob_store.h"

#include <regex>

namespace orvel::test {
namespace {

constexpr const char* kBlobPath = "/recordings/upload-1.opus";

// Collects the text of each <Latest> element in document order and skips every other element, so a
// list that names a block twice yields it twice.
std::vector<std::string> listed_ids(const std::string& xml) {
  std::vector<std::string> ids;
  static const std::regex latest("<Latest>([^<]*)</Latest>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), latest); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  return ids;
}

}  // namespace

FakeBlobStore::FakeBlobStore(std::string host, bool keep_blocks)
    : host_(host), keep_blocks_(keep_blocks), server_({std::move(host)}) {
  server_.server().set_keep_alive_max_count(100000);
  // The server's own request log would keep every block's bytes.
  if (!keep_blocks_) server_.server().set_post_routing_handler([](const httplib::Request&, httplib::Response&) {});
  server_.server().Put(kBlobPath, [this](const httplib::Request& request, httplib::Response& response) {
    const std::string comp = request.get_param_value("comp");
    std::unique_lock lock(mutex_);
    RecordedRequest recorded{request.method, request.target, {}, request.body};
    for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);
    received_.push_back(std::move(recorded));
    if (comp == "blocklist") {
      const auto ids = listed_ids(request.body);
      block_lists_.push_back(ids);
      if (block_list_answer_.broken_body) {
        break_off_body(response, block_list_answer_.status);
      } else {
        response.status = block_list_answer_.status;
        if (!block_list_answer_.body.empty()) response.set_content(block_list_answer_.body, "application/xml");
      }
      // Only a 2xx answer (201 / 100 == 2) assembles the blob, concatenating blocks in list order;
      // at() throws for a listed id that has no accepted block.
      if (block_list_answer_.status / 100 == 2 && keep_blocks_) {
        std::string blob;
        for (const auto& id : ids) blob += blocks_.at(id);
        blob_ = std::move(blob);
      }
      changed_.notify_all();
      return;
    }
    const std::string id = request.get_param_value("blockid");
    // Attempts count per block id from 1, so the first PUT of an id looks up script_ entry (id, 1)
    // and its retry looks up (id, 2).
    const int attempt = ++attempts_[id];
    arrived_.push_back(id);
    bytes_received_ += request.body.size();
    Answer answer;
    if (auto it = script_.find({id, attempt}); it != script_.end()) answer = it->second;
    if (answer.hold) {
      // held_ never goes down, so wait_for_held() counts every request that has been held, whether
      // released or not.
      ++held_;
      changed_.notify_all();
      // While blocked, wait() gives up mutex_, so other requests and the test's release calls
      // still run.
      changed_.wait(lock, [&] { return released_ || released_ids_.contains(id); });
    }
    if (answer.broken_body) {
      break_off_body(response, answer.status);
    } else {
      response.status = answer.status;
      if (!answer.body.empty()) response.set_content(answer.body, "application/xml");
    }
    // A block is kept only after a 2xx answer, and a later accepted attempt for the same id
    // overwrites it.
    if (answer.status / 100 == 2 && keep_blocks_) blocks_[id] = request.body;
    changed_.notify_all();
  });
}

// Wakes held handlers before server_, the last member and so the first destroyed, is stopped,
// letting their requests complete.
FakeBlobStore::~FakeBlobStore() { release(); }

std::string FakeBlobStore::upload_url() const {
  return "https://" + host_ + kBlobPath + "?sv=2023-11-03&sr=b&sp=cw&sig=c2VjcmV0LXNpZ25hdHVyZQ%3D%3D";
}

void FakeBlobStore::script(const std::string& block_id, int attempt, Answer answer) {
  std::lock_guard lock(mutex_);
  script_[{block_id, attempt}] = std::move(answer);
}

void FakeBlobStore::block_list_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  block_list_answer_ = std::move(answer);
}

void FakeBlobStore::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void FakeBlobStore::release(const std::string& block_id) {
  std::lock_guard lock(mutex_);
  released_ids_.insert(block_id);
  changed_.notify_all();
}

bool FakeBlobStore::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

std::vector<std::string> FakeBlobStore::arrived() const {
  std::lock_guard lock(mutex_);
  return arrived_;
}

std::vector<RecordedRequest> FakeBlobStore::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::vector<std::string>> FakeBlobStore::block_lists() const {
  std::lock_guard lock(mutex_);
  return block_lists_;
}

std::optional<std::string> FakeBlobStore::blob() const {
  std::lock_guard lock(mutex_);
  return blob_;
}

std::uint64_t FakeBlobStore::bytes_received() const {
  std::lock_guard lock(mutex_);
  return bytes_received_;
}

}  // namespace orvel::test
