/*
 * Fakes an OAuth identity provider for tests. SigningKey holds a generated RSA key, publishes it
 * as a JWK and signs RS256 tokens, plus HS256 tokens keyed with its public key and tokens with a
 * placeholder signature. FakeIdentityProvider serves token, key-set and revoke endpoints on a
 * FakeHttpsServer for the auth domain, and a sign-in page on a plain HTTP loopback server. Each
 * endpoint answers from a canned answer under mutex_, except when refresh rotation is on. Refresh
 * and revoke answers can be held until released. install() sets the seam; the destructor clears
 * it.
 */
#include "fakes/identity_provider.h"

#include <openssl/bn.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <chrono>
#include <stdexcept>

#include "auth/jwt.h"
#include "deployment.h"
#include "support/wait.h"

namespace orvel::test {
namespace {

using nlohmann::json;

// Fetches an RSA parameter as unsigned big-endian bytes of minimal length (BN_num_bytes), the form
// that the JWK n and e members carry after base64url.
std::string big_endian(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) throw std::runtime_error("signing key: no RSA parameter");
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(value);
  return bytes;
}

// A member of a form body, "" when absent.
std::string form_value(const std::string& body, const std::string& name) {
  httplib::Params form;
  httplib::detail::parse_query_text(body, form);
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

SigningKey::SigningKey(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048)) {
  if (!key_) throw std::runtime_error("signing key: generation failed");
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

json SigningKey::jwk() const {
  return {{"kty", "RSA"},
          {"kid", kid_},
          {"use", "sig"},
          {"alg", "RS256"},
          {"n", auth::base64url_encode(big_endian(key_, OSSL_PKEY_PARAM_RSA_N))},
          {"e", auth::base64url_encode(big_endian(key_, OSSL_PKEY_PARAM_RSA_E))}};
}

// Signs the base64url header.payload input with SHA-256 in two passes. The first pass only asks
// for the maximum length; the second signs and trims to the real length. Returns input.signature,
// and the context is freed before any throw.
std::string SigningKey::sign(const json& header, const json& payload) const {
  const std::string input = auth::base64url_encode(header.dump()) + "." + auth::base64url_encode(payload.dump());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string signature;
  bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(context);
  if (!ok) throw std::runtime_error("signing key: signing failed");
  return input + "." + auth::base64url_encode(signature);
}

std::string SigningKey::token(const json& payload) const {
  // The kid matches jwk(), so a verifier that reads the key set can pick this key.
  return sign({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid_}}, payload);
}

// Makes a token whose header claims HS256 with this key's kid, MACed using the key's PEM
// public-key text as the HMAC secret.
std::string SigningKey::hs256_with_public_key(const json& payload) const {
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pem, key_);
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem, &data);
  // The BIO owns data, so the PEM text is copied before BIO_free.
  const std::string secret(data, static_cast<std::size_t>(size));
  BIO_free(pem);
  const std::string input = auth::base64url_encode(json{{"alg", "HS256"}, {"typ", "JWT"}, {"kid", kid_}}.dump()) +
                            "." + auth::base64url_encode(payload.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return input + "." + auth::base64url_encode(std::string(reinterpret_cast<char*>(mac), length));
}

// Takes the payload as raw text, so a test can send JSON that nlohmann would reformat or reject;
// the signature part is the literal "sig".
std::string unsigned_token(const std::string& payload_json, const json& header) {
  return auth::base64url_encode(header.dump()) + "." + auth::base64url_encode(payload_json) + ".sig";
}

FakeIdentityProvider::FakeIdentityProvider() : https_({deployment::kAuthDomain}) {
  token_ = {200, token_answer()};
  jwks_ = {200, json{{"keys", json::array({key_.jwk()})}}.dump()};
  revoke_ = {200, ""};
  auto& server = https_.server();
  server.Post("/oauth/token", [this](const httplib::Request& request, httplib::Response& response) {
    record(request);
    {
      std::lock_guard lock(mutex_);
      // Without rotation the canned answer is served. rotate() takes mutex_ itself, so it is
      // called only after this scope's lock is gone; locking a std::mutex twice on one thread is
      // undefined.
      if (!valid_refresh_) return serve(token_, response);
    }
    rotate(request, response);
  });
  server.Get("/.well-known/jwks.json", [this](const httplib::Request& request, httplib::Response& response) {
    record(request);
    std::lock_guard lock(mutex_);
    serve(jwks_, response);
  });
  server.Post("/oauth/revoke", [this](const httplib::Request& request, httplib::Response& response) {
    record(request);
    std::unique_lock lock(mutex_);
    // Waits with mutex_ released while revokes are held; the answer read after the wait is
    // whichever is current at release.
    wait_while_held(lock, holding_revokes_);
    serve(revoke_, response);
  });

  page_.Get("/authorize", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    const auto query = request.target.find('?');
    // Keeps the raw query after '?' as it was sent, or "" when there is none.
    authorize_queries_.push_back(query == std::string::npos ? "" : request.target.substr(query + 1));
    if (!redirects_) {
      response.set_content("<!doctype html><title>Sign in</title><p>Sign in", "text/html");
      return;
    }
    response.status = 302;
    // Echoes the request's state so the callback can be matched to the sign-in that started it.
    response.set_header("Location", "orvel://callback?code=" + code_ + "&state=" + request.get_param_value("state"));
  });
  page_port_ = page_.bind_to_any_port("127.0.0.1");
  if (page_port_ <= 0) throw std::runtime_error("fake identity provider: cannot bind");
  page_thread_ = std::thread([this] { page_.listen_after_bind(); });
  if (!test::wait_until([&] { return page_.is_running(); }))
    throw std::runtime_error("fake identity provider: not listening");
}

FakeIdentityProvider::~FakeIdentityProvider() {
  release_refreshes();
  // Held refreshes are released first so their handlers can finish. Clearing the seam stops later
  // code from reaching this fake's ports once they are gone.
  auth::set_identity_provider_seam(std::nullopt);
  page_.stop();
  if (page_thread_.joinable()) page_thread_.join();
}

auth::IdentityProviderSeam FakeIdentityProvider::seam() const {
  return {https_.client_options(), "http://127.0.0.1:" + std::to_string(page_port_)};
}

void FakeIdentityProvider::install() const { auth::set_identity_provider_seam(seam()); }

json FakeIdentityProvider::access_claims(long long lifetime_seconds) const {
  // iat is set 10 s in the past; with lifetime 3600 at now = 1000, iat is 990 and exp is 4600.
  const long long now = now_seconds();
  return {{"iss", std::string("https://") + deployment::kAuthDomain + "/"},
          {"sub", "auth0|user-1"},
          {"aud", json::array({deployment::kAuthAudience, std::string("https://") + deployment::kAuthDomain + "/userinfo"})},
          {"iat", now - 10},
          {"exp", now + lifetime_seconds},
          {"scope", "openid profile email offline_access"}};
}

json FakeIdentityProvider::id_claims() {
  return {{"sub", "auth0|user-1"},
          {"name", "Ada Lovelace"},
          {"nickname", "ada"},
          {"email", "ada@example.com"},
          {"picture", "https://example.com/ada.png"},
          {"email_verified", true}};
}

// Signs fresh access and ID tokens on each call, so their iat and exp follow the clock at answer
// time.
std::string FakeIdentityProvider::token_answer(const std::string& refresh) const {
  return json{{"access_token", key_.token(access_claims())},
              {"id_token", key_.token(id_claims())},
              {"refresh_token", refresh},
              {"token_type", "Bearer"},
              {"expires_in", 3600}}
      .dump();
}

void FakeIdentityProvider::answer_token(CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  token_ = std::move(answer);
}

void FakeIdentityProvider::rotate_refresh_tokens(std::string current) {
  std::lock_guard lock(mutex_);
  valid_refresh_ = std::move(current);
}

void FakeIdentityProvider::hold_refreshes() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

bool FakeIdentityProvider::wait_for_held_refresh() {
  std::unique_lock lock(mutex_);
  return held_changed_.wait_for(lock, test::kPatience, [&] { return held_ > 0; });
}

void FakeIdentityProvider::release_refreshes() {
  std::unique_lock lock(mutex_);
  holding_ = false;
  held_changed_.notify_all();
  // Returns only once every held handler has left its wait. held_ counts held revokes as well as
  // refreshes, so a held revoke also satisfies wait_for_held_refresh().
  held_changed_.wait(lock, [&] { return held_ == 0; });
}

// Reads recorded /oauth/token bodies in arrival order. received() takes mutex_, so this must not
// be called while it is held.
std::vector<std::string> FakeIdentityProvider::presented_refresh_tokens() const {
  std::vector<std::string> tokens;
  for (const auto& r : received()) {
    if (r.path == "/oauth/token" && form_value(r.body, "grant_type") == "refresh_token")
      tokens.push_back(form_value(r.body, "refresh_token"));
  }
  return tokens;
}

void FakeIdentityProvider::rotate(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock lock(mutex_);
  // Reached only when rotation is on. Any token other than the current one, including one already
  // rotated away, gets 403 invalid_grant.
  if (form_value(request.body, "refresh_token") != *valid_refresh_) {
    response.status = 403;
    response.set_content(R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})",
                         "application/json");
    return;
  }
  // The current token changes before any hold, so while one refresh is held a second request must
  // already present the new one. When rotations_ goes from 0 to 1, the new token is refresh-2.
  valid_refresh_ = "refresh-" + std::to_string(++rotations_ + 1);
  // The answer is built before waiting, so a held response carries tokens dated from when the
  // request arrived.
  const std::string answer = token_answer(*valid_refresh_);
  wait_while_held(lock, holding_);
  response.set_content(answer, "application/json");
}

// holding refers to the member flag, so the predicate sees the release. held_ counts handlers
// currently waiting, and both its changes are notified for the test's waiters.
void FakeIdentityProvider::wait_while_held(std::unique_lock<std::mutex>& lock, const bool& holding) {
  if (!holding) return;
  ++held_;
  held_changed_.notify_all();
  held_changed_.wait(lock, [&] { return !holding; });
  --held_;
  held_changed_.notify_all();
}

void FakeIdentityProvider::hold_revokes() {
  std::lock_guard lock(mutex_);
  holding_revokes_ = true;
}

void FakeIdentityProvider::release_revokes() {
  std::unique_lock lock(mutex_);
  holding_revokes_ = false;
  held_changed_.notify_all();
  held_changed_.wait(lock, [&] { return held_ == 0; });
}

void FakeIdentityProvider::answer_jwks(CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  jwks_ = std::move(answer);
}

void FakeIdentityProvider::answer_revoke(CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  revoke_ = std::move(answer);
}

void FakeIdentityProvider::set_authorization_code(std::string code) {
  std::lock_guard lock(mutex_);
  code_ = std::move(code);
}

void FakeIdentityProvider::set_authorize_redirects(bool redirects) {
  std::lock_guard lock(mutex_);
  redirects_ = redirects;
}

std::vector<FakeIdentityProvider::Received> FakeIdentityProvider::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t FakeIdentityProvider::count(const std::string& path) const {
  std::size_t n = 0;
  // Counts recorded requests whose path, without the query, equals path exactly.
  for (const auto& r : received()) n += r.path == path;
  return n;
}

std::vector<std::string> FakeIdentityProvider::authorize_queries() const {
  std::lock_guard lock(mutex_);
  return authorize_queries_;
}

void FakeIdentityProvider::record(const httplib::Request& request) {
  std::lock_guard lock(mutex_);
  // Runs before any answer, hold or refresh-token check, so rejected and held requests are
  // recorded too.
  received_.push_back({request.path, request.body});
}

void FakeIdentityProvider::serve(const CannedAnswer& answer, httplib::Response& response) const {
  // A broken body uses only the status and ignores the answer's body and content type.
  if (answer.broken_body) return break_off_body(response, answer.status);
  response.status = answer.status;
  response.set_content(answer.body, answer.content_type);
}

}  // namespace orvel::test
