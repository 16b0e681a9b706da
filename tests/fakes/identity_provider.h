// A local identity provider for tests: the compiled-in identity host served over HTTPS on
// 127.0.0.1 (token endpoint, key set, revocation), an RSA signing key made in the test, and a
// plain-HTTP authorise page that sends the browser on to the callback URL. seam() points the
// sign-in code at it.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_config.h"
#include "fakes/https_server.h"
#include <nlohmann/json.hpp>

namespace orvel::test {

struct CannedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool broken_body = false;  // the head with the status, then the connection closes inside the body
};

// The RSA key tokens are signed with, and its public half as a JSON Web Key.
class SigningKey {
 public:
  explicit SigningKey(std::string kid = "test-key");
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& kid() const { return kid_; }
  nlohmann::json jwk() const;  // {"kty":"RSA","kid":..,"use":"sig","alg":"RS256","n":..,"e":..}
  // header.payload.signature, signed RS256 whatever the header says.
  std::string sign(const nlohmann::json& header, const nlohmann::json& payload) const;
  // RS256 with this key's `kid`.
  std::string token(const nlohmann::json& payload) const;
  // HS256 keyed with the public key's PEM text: what a verifier that trusts the header accepts.
  std::string hs256_with_public_key(const nlohmann::json& payload) const;

 private:
  std::string kid_;
  EVP_PKEY* key_ = nullptr;
};

// "<header>.<payload>.sig" with the payload's JSON encoded as given, unsigned.
std::string unsigned_token(const std::string& payload_json, const nlohmann::json& header = {{"alg", "RS256"}});

class FakeIdentityProvider {
 public:
  FakeIdentityProvider();
  ~FakeIdentityProvider();
  FakeIdentityProvider(const FakeIdentityProvider&) = delete;
  FakeIdentityProvider& operator=(const FakeIdentityProvider&) = delete;

  // Installs the seam for this process (and removes it again on destruction).
  void install() const;
  auth::IdentityProviderSeam seam() const;

  const SigningKey& key() const { return key_; }
  // Claims of a fresh, valid access token / ID token for this provider.
  nlohmann::json access_claims(long long lifetime_seconds = 3600) const;
  static nlohmann::json id_claims();
  // A token answer with a valid access token, ID token and refresh token `refresh`.
  std::string token_answer(const std::string& refresh = "refresh-1") const;

  void answer_token(CannedAnswer answer);
  // From now on the token endpoint answers a refresh as a provider that rotates refresh tokens
  // and detects reuse: `current` is the one valid refresh token; presenting it answers fresh
  // tokens with "refresh-2", "refresh-3", ... and invalidates it at once, and presenting any
  // other answers 403 invalid_grant.
  void rotate_refresh_tokens(std::string current);
  // While held, a refresh that gets fresh tokens waits for release, its refresh token already
  // replaced.
  void hold_refreshes();
  bool wait_for_held_refresh();  // a held refresh or revocation
  void release_refreshes();
  // While held, a revocation waits for release before it is answered.
  void hold_revokes();
  void release_revokes();
  // The refresh_token of every refresh grant received, in order.
  std::vector<std::string> presented_refresh_tokens() const;
  void answer_jwks(CannedAnswer answer);  // default: {"keys":[key().jwk()]}
  void answer_revoke(CannedAnswer answer);
  // The code the authorise page hands to the callback URL ("code-1" by default).
  void set_authorization_code(std::string code);
  // false: the authorise page stays on a page of its own instead of sending the browser on.
  void set_authorize_redirects(bool redirects);

  struct Received {
    std::string path;
    std::string body;
  };
  // Every request to the HTTPS host, in order (authorise-page visits are not in it).
  std::vector<Received> received() const;
  std::size_t count(const std::string& path) const;
  // Query strings of the authorise page's visits.
  std::vector<std::string> authorize_queries() const;

  FakeHttpsServer& https() { return https_; }

 private:
  void record(const httplib::Request& request);
  // The rotating provider's answer to a token request; held as asked.
  void rotate(const httplib::Request& request, httplib::Response& response);
  // Waits, counted in held_, while `holding` is set.
  void wait_while_held(std::unique_lock<std::mutex>& lock, const bool& holding);
  void serve(const CannedAnswer& answer, httplib::Response& response) const;

  SigningKey key_;
  FakeHttpsServer https_;
  httplib::Server page_;
  int page_port_ = 0;
  std::thread page_thread_;
  mutable std::mutex mutex_;
  CannedAnswer token_, jwks_, revoke_;
  std::string code_ = "code-1";
  bool redirects_ = true;
  std::vector<Received> received_;
  std::vector<std::string> authorize_queries_;
  std::optional<std::string> valid_refresh_;  // rotating when set
  int rotations_ = 0;
  bool holding_ = false;
  bool holding_revokes_ = false;
  std::size_t held_ = 0;
  std::condition_variable held_changed_;
};

}  // namespace orvel::test
