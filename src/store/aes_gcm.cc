#include "store/aes_gcm.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "util/hash.h"

namespace quor::store {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A context set up for AES-256-GCM with the key and the 12-byte nonce, or nothing.
CtxPtr make_context(const AeadKey& key, std::string_view nonce, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || nonce.size() != kGcmNonceSize) return nullptr;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return nullptr;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                          nullptr) != 1) {
    return nullptr;
  }
  if (init(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1) return nullptr;
  return ctx;
}

}  // namespace

AeadKey key_from_text(std::string_view key_text) { return util::sha256(key_text); }

std::expected<std::string, AeadError> gcm_seal(const AeadKey& key, std::string_view nonce,
                                               std::string_view plaintext) {
  CtxPtr ctx = make_context(key, nonce, /*encrypt=*/true);
  if (!ctx) return std::unexpected(AeadError::kKey);
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kGcmTagSize) {
    return std::unexpected(AeadError::kCrypto);
  }
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), out_bytes, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out_bytes + len, &final_len) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  const size_t body = static_cast<size_t>(len + final_len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out_bytes + body) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  out.resize(body + kGcmTagSize);
  return out;
}

std::expected<std::string, AeadError> gcm_open(const AeadKey& key, std::string_view nonce,
                                               std::string_view sealed) {
  CtxPtr ctx = make_context(key, nonce, /*encrypt=*/false);
  if (!ctx) return std::unexpected(AeadError::kKey);
  if (sealed.size() < kGcmTagSize || sealed.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(AeadError::kCrypto);
  }
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), out_bytes, &len, bytes(body), static_cast<int>(body.size())) !=
      1) {
    return std::unexpected(AeadError::kCrypto);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out_bytes + len, &final_len) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  out.resize(static_cast<size_t>(len + final_len));
  return out;
}

}  // namespace quor::store
