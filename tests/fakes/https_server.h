// A local HTTPS server standing in for the web service (or any other host) in tests: a
// certificate authority and a server certificate for the given host names are made in the test,
// the server listens on 127.0.0.1, and client_options() hands the HTTP client the seam that
// sends "https://<host>/..." there with full certificate checks.
#pragma once

#include "support/wait.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"

namespace orvel::test {

// A CA with one server certificate, as PEM files in a temporary folder.
class TestCertificates {
 public:
  explicit TestCertificates(const std::vector<std::string>& host_names);
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path ca_file_, cert_file_, key_file_;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Answers with the status and a head promising a body, then closes the connection before any of
// it: the client sees the status, then a failed read.
void break_off_body(httplib::Response& response, int status);

class FakeHttpsServer {
 public:
  explicit FakeHttpsServer(std::vector<std::string> host_names = {"app.zentri.io"});
  ~FakeHttpsServer();  // stops the server
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  // Register handlers before or after start; every request is also recorded.
  httplib::Server& server() { return *server_; }
  int port() const { return port_; }

  // CA file and connect-to entries ("<host>:443:127.0.0.1:<port>") for every host name.
  platform::HttpClientOptions client_options() const;

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = kPatience) const;

  const TestCertificates& certificates() const { return certificates_; }

 private:
  std::vector<std::string> host_names_;
  TestCertificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace orvel::test
