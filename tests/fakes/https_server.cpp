/*
 * Makes a throwaway certificate authority and a server certificate for the given host names,
 * writes both as PEM files and runs an httplib HTTPS server with them on a loopback port. The
 * constructor starts the server thread after binding and returns only once the server reports
 * running; the destructor stops the server and joins the thread. A post-routing handler records
 * each request under mutex_ and notifies changed_, which wait_for_requests() waits on.
 */
#include "fakes/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "support/temp_home.h"

namespace orvel::test {
namespace {

// Deleters that let unique_ptr free the OpenSSL key and certificate on every path, including when
// check() throws.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names both issuer and subject, which the "hash" and "keyid:always" values need to
// compute key identifiers. The extension is freed right after adding because X509_add_ext stores a
// copy.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago for a week, so a clock running slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // With no issuer, the certificate names itself as issuer, making it self-signed. It is left
  // unsigned, so callers add extensions first and sign last.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open output");
  // Writes the certificate when one is given, otherwise the key unencrypted. The file is closed
  // before the check, so a failed write does not leave it open.
  bool ok = cert ? PEM_write_X509(file, cert) == 1 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "write PEM");
}

}  // namespace

TestCertificates::TestCertificates(const std::vector<std::string>& host_names) {
  const auto dir = make_temp_dir("certs");
  ca_file_ = dir / "ca.pem";
  cert_file_ = dir / "server.pem";
  key_file_ = dir / "server.key";

  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Orvel Test CA", nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The CA needs its subject key identifier before the server certificate's "keyid:always"
  // authority key identifier can copy it from the issuer.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  Key key = new_key();
  Cert cert = new_cert(key.get(), host_names.empty() ? "localhost" : host_names.front(), ca.get(), 2);
  std::string names;
  // For {"a.test", "b.test"} this builds "DNS:a.test,DNS:b.test"; with no names the CN falls back
  // to localhost and no SAN is added.
  for (const auto& host : host_names) names += (names.empty() ? "DNS:" : ",DNS:") + host;
  if (!names.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server certificate");

  write_pem(ca_file_, ca.get(), nullptr);
  write_pem(cert_file_, cert.get(), nullptr);
  write_pem(key_file_, nullptr, key.get());
}

FakeHttpsServer::FakeHttpsServer(std::vector<std::string> host_names)
    : host_names_(std::move(host_names)), certificates_(host_names_) {
  server_ = std::make_unique<httplib::SSLServer>(certificates_.cert_file().c_str(), certificates_.key_file().c_str());
  if (!server_->is_valid()) throw std::runtime_error("fake HTTPS server: invalid certificate set-up");
  // Without it, small writes wait for delayed acknowledgements (40 ms a response).
  server_->set_tcp_nodelay(true);
  // Recorded before the answer is written (a logger runs after it): a client that has its answer
  // finds its request recorded.
  server_->set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    RecordedRequest recorded{request.method, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);
    requests_.push_back(std::move(recorded));
    changed_.notify_all();
  });
  // Binding before listening makes the port known at once for client_options(); a result of 0 or
  // less means no port was bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTPS server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!wait_until([&] { return server_->is_running(); })) throw std::runtime_error("fake HTTPS server: not listening");
}

FakeHttpsServer::~FakeHttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

platform::HttpClientOptions FakeHttpsServer::client_options() const {
  platform::HttpClientOptions options;
  options.ca_file = certificates_.ca_file();
  for (const auto& host : host_names_) options.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
  return options;
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeHttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void break_off_body(httplib::Response& response, int status) {
  response.status = status;
  // The provider promises 64 bytes but returns false straight away, so no body byte is sent.
  response.set_content_provider(64, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

}  // namespace orvel::test
