/*
 * Seals and opens stored text with AES-256-GCM through OpenSSL, keeping one cipher context per
 * thread for each direction. key_from_text turns a key text into the 32-byte key. gcm_seal and
 * gcm_open each get a ready context from context_for, which runs the full key setup only when the
 * key differs from the one last used on that thread and otherwise sets just the nonce. The sealed
 * form is the ciphertext followed by the 16-byte tag, and gcm_open splits it back and checks the
 * tag before returning anything.
 */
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

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Fetched once: an implicit fetch on every message costs more than sealing a small row.
const EVP_CIPHER* aes_256_gcm() {
  // A function-local static, so it is fetched on the first call; if the fetch fails it stays null,
  // and every context_for then returns null (kKey).
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

// A per-thread context for one direction, keyed once: a message with the same key only sets
// its nonce, which keeps the key schedule.
struct KeyedContext {
  CtxPtr ctx;
  AeadKey key{};
  bool keyed = false;
};

// The thread's context set up for AES-256-GCM with the key and the 12-byte nonce, or null.
EVP_CIPHER_CTX* context_for(const AeadKey& key, std::string_view nonce, bool encrypt) {
  // Slot 1 serves sealing and slot 0 opening, so alternating seals and opens with one key on a
  // thread never rekey each other.
  thread_local KeyedContext contexts[2];
  KeyedContext& kc = contexts[encrypt ? 1 : 0];
  // A nonce of the wrong size comes back to the caller as kKey, not kCrypto.
  if (nonce.size() != kGcmNonceSize || aes_256_gcm() == nullptr) return nullptr;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (!kc.ctx) {
    kc.ctx.reset(EVP_CIPHER_CTX_new());
    if (!kc.ctx) return nullptr;
    kc.keyed = false;
  }
  if (!kc.keyed || kc.key != key) {
    kc.keyed = false;
    // The default nonce length of GCM is the 12 bytes used here.
    if (init(kc.ctx.get(), aes_256_gcm(), nullptr, key.data(), bytes(nonce)) != 1) {
      // A failed init drops the context, so the next call builds a fresh one instead of reusing
      // one in an unknown state.
      kc.ctx.reset();
      return nullptr;
    }
    kc.key = key;
    kc.keyed = true;
    return kc.ctx.get();
  }
  // Null cipher and key leave the key schedule in place; only the nonce is set and the message
  // state restarts.
  if (init(kc.ctx.get(), nullptr, nullptr, nullptr, bytes(nonce)) != 1) {
    kc.ctx.reset();
    return nullptr;
  }
  return kc.ctx.get();
}

}  // namespace

AeadKey key_from_text(std::string_view key_text) { return util::sha256(key_text); }

std::expected<std::string, AeadError> gcm_seal(const AeadKey& key, std::string_view nonce,
                                               std::string_view plaintext) {
  EVP_CIPHER_CTX* ctx = context_for(key, nonce, /*encrypt=*/true);
  if (ctx == nullptr) return std::unexpected(AeadError::kKey);
  // OpenSSL takes lengths as int, so the body plus the tag must fit in one: INT_MAX - 15 bytes of
  // plaintext is already refused.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kGcmTagSize) {
    return std::unexpected(AeadError::kCrypto);
  }
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag goes right
  // after it.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_EncryptUpdate(ctx, out_bytes, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx, out_bytes + len, &final_len) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  const size_t body = static_cast<size_t>(len + final_len);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out_bytes + body) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  out.resize(body + kGcmTagSize);
  return out;
}

std::expected<std::string, AeadError> gcm_open(const AeadKey& key, std::string_view nonce,
                                               std::string_view sealed) {
  EVP_CIPHER_CTX* ctx = context_for(key, nonce, /*encrypt=*/false);
  if (ctx == nullptr) return std::unexpected(AeadError::kKey);
  // Under 16 bytes there is no tag to check; over INT_MAX the int length cast would overflow.
  if (sealed.size() < kGcmTagSize || sealed.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(AeadError::kCrypto);
  }
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  // The tag is copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptUpdate(ctx, out_bytes, &len, bytes(body), static_cast<int>(body.size())) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  // The expected tag must be set before the final step, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) !=
      1) {
    return std::unexpected(AeadError::kCrypto);
  }
  int final_len = 0;
  // A mismatched tag fails here, and the plaintext already written to out is dropped with it.
  if (EVP_DecryptFinal_ex(ctx, out_bytes + len, &final_len) != 1) {
    return std::unexpected(AeadError::kCrypto);
  }
  out.resize(static_cast<size_t>(len + final_len));
  return out;
}

}  // namespace quor::store
