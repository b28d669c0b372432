/*
 * Builds RS256-signed JWTs with OpenSSL. The PEM key is parsed from a memory BIO, the header and
 * claims are base64url-encoded and joined, and the joined text is signed with SHA-256 in two
 * calls: the first learns the size and the second writes the signature. The deleters free each
 * OpenSSL object on every return path.
 */
#include "github/jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

#include "util/base64.h"

namespace quor::github {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The most recent error on this thread's queue, or `fallback`; the queue is emptied.
std::string crypto_error(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

// Refuses to decrypt: a passphrase is never prompted for on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string text = util::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::expected<std::string, std::string> sign_rs256_jwt(std::string_view claims_json,
                                                       std::string_view private_key_pem) {
  // Cleared first, so crypto_error reports only errors raised by this call.
  ERR_clear_error();
  // BIO_new_mem_buf takes an int length, so a larger key could not be passed whole.
  if (private_key_pem.size() > INT_MAX) return std::unexpected("private key too large");
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!bio) return std::unexpected(crypto_error("unable to read the private key"));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return std::unexpected(crypto_error("unable to load the private key"));
  // A key of another type can load but cannot sign RS256, so it is refused here.
  if (!EVP_PKEY_is_a(key.get(), "RSA")) {
    return std::unexpected("the private key is not an RSA key");
  }

  std::string token = base64url_encode(R"({"alg":"RS256","typ":"JWT"})");
  token += '.';
  token += base64url_encode(claims_json);

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(token.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data, token.size()) != 1) {
    return std::unexpected(crypto_error("RS256 signing failed"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     token.size()) != 1) {
    return std::unexpected(crypto_error("RS256 signing failed"));
  }
  // The second call may write fewer bytes than first reported, so the string is cut to the written
  // length.
  signature.resize(length);
  token += '.';
  token += base64url_encode(signature);
  return token;
}

}  // namespace quor::github
