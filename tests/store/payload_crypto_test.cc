// The stored "enc:v1:" form and its decoder's refusals.

#include "store/payload_crypto.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "store_testing.h"
#include "util/base64.h"

namespace quor::store {
namespace {

// Checks the stored encrypted-row form and its decoder. encrypt_payload_row writes "enc:v1:", a
// 16-character base64 nonce of 12 bytes, a colon, and base64 of the ciphertext plus a 16-byte tag;
// decrypt_payload_row reverses this under the same key. Each malformed part fails with its own
// error text, and text without the full prefix is returned unchanged. The store's row decoders are
// checked to pass a record through or surface the JSON reader's message, and the unreadable-row
// warning to fire once per table name.
const AeadKey kKey = key_from_text("key one");
const AeadKey kOtherKey = key_from_text("key two");

TEST(PayloadCryptoTest, TheStoredFormRoundTripsAndDiffersOnEveryWrite) {
  auto first = encrypt_payload_row(kKey, "{\"a\":1}");
  auto second = encrypt_payload_row(kKey, "{\"a\":1}");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Equal plaintext under the same key still gives different stored text, so each call must draw
  // its own nonce.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with("enc:v1:"));
  // Offset 7 skips the 7-character prefix; 12 nonce bytes take exactly 16 base64 characters with
  // no padding, so the colon falls at 23 and the body starts at 24.
  const std::string nonce_text = first->substr(7, 16);
  EXPECT_EQ(util::base64_decode(nonce_text)->size(), 12u);
  EXPECT_EQ((*first)[23], ':');
  // Ciphertext of 7 bytes plus the 16-byte tag.
  EXPECT_EQ(util::base64_decode(first->substr(24))->size(), 7u + 16u);
  EXPECT_EQ(decrypt_payload_row(kKey, *first).value(), "{\"a\":1}");
  EXPECT_EQ(decrypt_payload_row(kKey, *second).value(), "{\"a\":1}");
}

// A thread keeps its cipher context keyed between messages; a message under another key must
// still be sealed and opened under that key.
TEST(PayloadCryptoTest, RowsUnderAlternatingKeysOpenOnlyUnderTheirOwn) {
  // Three rounds, each sealing under one key right after the other, so every message meets a
  // context left keyed by the previous one.
  for (int i = 0; i < 3; ++i) {
    const auto one = encrypt_payload_row(kKey, "{\"k\":1}").value();
    const auto two = encrypt_payload_row(kOtherKey, "{\"k\":2}").value();
    EXPECT_EQ(decrypt_payload_row(kKey, one).value(), "{\"k\":1}");
    EXPECT_FALSE(decrypt_payload_row(kKey, two).has_value());
    EXPECT_EQ(decrypt_payload_row(kOtherKey, two).value(), "{\"k\":2}");
    EXPECT_FALSE(decrypt_payload_row(kOtherKey, one).has_value());
  }
}

TEST(PayloadCryptoTest, EachBadStoredTextFailsWithItsStepsText) {
  const std::string good = encrypt_payload_row(kKey, "{}").value();
  const std::string nonce3 = util::base64_encode("abc");
  const std::string body = good.substr(24);
  struct Case {
    std::string stored;
    std::string error;
  };
  // A 3-byte nonce gives the length error only when a body follows; without a colon, the missing
  // body is reported first. An empty body decodes to zero bytes, shorter than a tag, so it fails
  // at decryption rather than at decoding, as do 20 bytes that carry no valid tag.
  const Case cases[] = {
      {"enc:v1:", "encrypted payload body missing"},
      {"enc:v1:" + good.substr(7, 16), "encrypted payload body missing"},
      {"enc:v1:" + nonce3 + ":" + body, "encrypted payload nonce has invalid length"},
      {"enc:v1:" + nonce3, "encrypted payload body missing"},  // nonce decodes, body missing
      {"enc:v1:***:" + body, std::string(kInvalidBase64)},     // nonce checked first
      {"enc:v1:" + good.substr(7, 16) + ":" + body + "=", std::string(kInvalidBase64)},
      {"enc:v1:" + good.substr(7, 16) + ":" + body + ":x", std::string(kInvalidBase64)},
      {"enc:v1:" + good.substr(7, 16) + ":", "payload decryption failed"},  // shorter than a tag
      {"enc:v1:" + good.substr(7, 16) + ":" + util::base64_encode(std::string(20, 'x')),
       "payload decryption failed"},
  };
  for (const auto& c : cases) {
    auto result = decrypt_payload_row(kKey, c.stored);
    ASSERT_FALSE(result.has_value()) << c.stored;
    EXPECT_EQ(result.error(), c.error) << c.stored;
  }
  auto other = decrypt_payload_row(kOtherKey, good);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "payload decryption failed");
}

TEST(PayloadCryptoTest, ATextWithoutThePrefixIsThePlainRecord) {
  EXPECT_EQ(decrypt_payload_row(kKey, "{\"plain\":true}").value(), "{\"plain\":true}");
  // "enc:v" is shorter than the full "enc:v1:" prefix, so it is treated as plain text.
  EXPECT_EQ(decrypt_payload_row(kKey, "enc:v").value(), "enc:v");
  EXPECT_EQ(decrypt_payload_row(kKey, "").value(), "");
}

TEST(PayloadCryptoTest, TheRowDecodersReadTheRecordOrGiveTheReaderText) {
  auto store = Store::open_in_memory(StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  const auto envelope = testing::sample_envelope("a1");
  EXPECT_EQ(testing::text_of(store->decode_envelope_row(testing::text_of(envelope)).value()),
            testing::text_of(envelope));
  auto not_json = store->decode_escrow_row("not json");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_NE(not_json.error().message.find(" at line 1 column "), std::string::npos)
      << not_json.error();
  // Encrypted text that is not the record: the reader's text after decryption.
  const AeadKey dev_key = key_from_text("quor-local-development-only-secret");
  auto wrong_record = store->decode_envelope_row(encrypt_payload_row(dev_key, "[]").value());
  ASSERT_FALSE(wrong_record.has_value());
  EXPECT_NE(wrong_record.error().message.find(" at line "), std::string::npos)
      << wrong_record.error();
}

TEST(PayloadCryptoTest, TheWarningIsGivenOncePerTableName) {
  // Reset first, since the remembered table names outlive each test and would make the first calls
  // return false.
  reset_unreadable_warnings_for_testing();
  EXPECT_TRUE(warn_unreadable_once("escrow"));
  EXPECT_FALSE(warn_unreadable_once("escrow"));
  EXPECT_TRUE(warn_unreadable_once("envelopes"));
  EXPECT_FALSE(warn_unreadable_once("envelopes"));
}

}  // namespace
}  // namespace quor::store
