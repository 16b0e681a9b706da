/*
 * Verifies an RS256-signed access token against a JSON Web Key Set and a claim policy, returning
 * the claims or a failure tagged with the stage that refused it. Checks run in a fixed order:
 * header parse, key lookup by kid, key construction from the JWK's modulus and exponent, algorithm
 * check, signature check over the first two segments as written, then payload parse and the exp,
 * iss and aud claims. Payload claims are read only after the signature holds. OpenSSL objects are
 * owned by unique_ptr deleters or freed right after use.
 */
#include "auth/jwt_verify.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "auth/jwt.h"

namespace orvel::auth {
namespace {

namespace json = core::json;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

VerifyFailure failure(VerifyStage stage, std::string text) { return {stage, std::move(text), false}; }
VerifyFailure rejected(std::string_view reason) {
  // The flag is set only for ExpiredSignature, so callers can tell expiry apart from every other
  // rejection.
  return {VerifyStage::Verification, fmt::format("Token verification failed: {}", reason), reason == "ExpiredSignature"};
}

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::expected<Bn, std::string> big_number(const json::Record& jwk, const char* member) {
  auto it = jwk.find(member);
  if (it == jwk.end() || !it->is_string()) return std::unexpected(fmt::format("RSA key has no `{}`", member));
  // The member must be a JSON string of strict base64url; its bytes are read as an unsigned
  // big-endian integer.
  auto bytes = base64url_decode(it->get<std::string>());
  if (!bytes) return std::unexpected(fmt::format("RSA `{}`: {}", member, bytes.error()));
  // Empty bytes would give a zero modulus or exponent, so they are refused here.
  if (bytes->empty()) return std::unexpected(fmt::format("RSA `{}` is empty", member));
  Bn value(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()), nullptr));
  if (!value) return std::unexpected(std::string("out of memory"));
  return value;
}

// An RSA public key from the JWK's modulus and exponent; none for a key of another type, which
// the algorithm check then refuses.
std::expected<Pkey, std::string> build_key(const json::Record& jwk) {
  if (!jwk.is_object()) return std::unexpected(std::string("key is not an object"));
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string()) return std::unexpected(std::string("key has no `kty`"));
  if (kty->get<std::string>() != "RSA") return Pkey();
  auto n = big_number(jwk, "n");
  if (!n) return std::unexpected(n.error());
  auto e = big_number(jwk, "e");
  if (!e) return std::unexpected(e.error());

  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (builder && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n->get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e->get()) == 1)
    params = OSSL_PARAM_BLD_to_param(builder);
  // Freed whether or not params were produced; params stays null after any failed push, which
  // makes ok false below.
  OSSL_PARAM_BLD_free(builder);
  EVP_PKEY* key = nullptr;
  // Null library context and property query use OpenSSL's default library context.
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  const bool ok = params && context && EVP_PKEY_fromdata_init(context) == 1 &&
                  EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  if (!ok) return std::unexpected(std::string("not a usable RSA public key"));
  return Pkey(key);
}

bool signature_matches(EVP_PKEY* key, std::string_view signed_part, const std::string& signature) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // EVP_DigestVerify returns 1 only on a match; 0 for a mismatch and negative values for errors
  // both count as not matching.
  const bool ok = context && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

// The claim may be one text or an array; an array matches when any string element equals wanted,
// and elements of other kinds are ignored.
bool text_or_array_holds(const json::Record& claims, const char* name, const std::string& wanted) {
  auto it = claims.find(name);
  if (it == claims.end()) return false;
  if (it->is_string()) return it->get<std::string>() == wanted;
  if (!it->is_array()) return false;
  for (const auto& v : *it)
    if (v.is_string() && v.get<std::string>() == wanted) return true;
  return false;
}

}  // namespace

std::expected<core::json::Record, VerifyFailure> verify_access_token(std::string_view token,
                                                                     const core::json::Record& keys,
                                                                     const TokenPolicy& policy) {
  const auto segments = jwt_segments(token);
  if (segments.size() != 3)
    return std::unexpected(failure(VerifyStage::Header, "Invalid JWT header: expected three segments"));
  auto header_bytes = base64url_decode(segments[0]);
  if (!header_bytes) return std::unexpected(failure(VerifyStage::Header, fmt::format("Invalid JWT header: {}", header_bytes.error())));
  auto header = json::parse(*header_bytes, json::Duplicates::LastWins, json::Echo::ReasonOnly);
  if (!header) return std::unexpected(failure(VerifyStage::Header, fmt::format("Invalid JWT header: {}", header.error())));
  if (!header->is_object()) return std::unexpected(failure(VerifyStage::Header, "Invalid JWT header: not an object"));
  std::optional<std::string> kid;
  // A JSON null kid counts as absent.
  if (auto it = header->find("kid"); it != header->end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(failure(VerifyStage::Header, "Invalid JWT header: `kid` is not a text"));
    kid = it->get<std::string>();
  }

  // The first key whose `kid` is the header's; a header without one matches only an empty `kid`.
  const json::Record* jwk = nullptr;
  for (const auto& candidate : keys) {
    auto it = candidate.is_object() ? candidate.find("kid") : candidate.end();
    if (candidate.is_object() && it != candidate.end() && it->is_string() && it->get<std::string>() == kid.value_or("")) {
      jwk = &candidate;
      break;
    }
  }
  if (!jwk)
    return std::unexpected(
        failure(VerifyStage::KeySelection, fmt::format("No JWKS key found for kid '{}'", kid.value_or(""))));

  auto key = build_key(*jwk);
  if (!key)
    return std::unexpected(failure(VerifyStage::KeyConstruction, fmt::format("Failed to build decoding key: {}", key.error())));

  // Only RS256 with an RSA key, checked before any signature work: "none", HMAC keyed with the
  // key's bytes and EC algorithms never reach a verifier.
  auto alg = header->find("alg");
  // `!*key` catches the empty key build_key returns for a non-RSA JWK, so it is refused as
  // InvalidAlgorithm.
  if (!*key || alg == header->end() || !alg->is_string() || alg->get<std::string>() != "RS256")
    return std::unexpected(rejected("InvalidAlgorithm"));

  auto signature = base64url_decode(segments[2]);
  if (!signature) return std::unexpected(rejected(fmt::format("Base64 error: {}", signature.error())));
  // The signed input is the header and payload exactly as they appear in the token, joined by
  // their full stop, never re-encoded.
  const std::string_view signed_part = token.substr(0, segments[0].size() + 1 + segments[1].size());
  if (!signature_matches(key->get(), signed_part, *signature)) return std::unexpected(rejected("InvalidSignature"));

  // Decoded again here only once the signature has matched.
  auto payload_bytes = base64url_decode(segments[1]);
  if (!payload_bytes) return std::unexpected(rejected(fmt::format("Base64 error: {}", payload_bytes.error())));
  auto claims = json::parse(*payload_bytes, json::Duplicates::LastWins, json::Echo::ReasonOnly);
  if (!claims || !claims->is_object())
    return std::unexpected(rejected(fmt::format("Json error: {}", claims ? "payload is not an object" : claims.error())));

  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return std::unexpected(rejected("Missing required claim: exp"));
  // Example: now 1000 and leeway 60 give a bound of 940, so exp 940 passes and exp 939 is expired.
  if (exp->get<double>() < static_cast<double>(policy.now - policy.leeway)) return std::unexpected(rejected("ExpiredSignature"));
  // Issuer and audience compare as whole texts, with no prefix or case folding.
  if (!text_or_array_holds(*claims, "iss", policy.issuer)) return std::unexpected(rejected("InvalidIssuer"));
  if (!text_or_array_holds(*claims, "aud", policy.audience)) return std::unexpected(rejected("InvalidAudience"));
  return std::move(*claims);
}

}  // namespace orvel::auth
