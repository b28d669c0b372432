// The credential vault: writes that refuse, reads that never fail.

#include "store/vault.h"

#include <gtest/gtest.h>

#include "store/vault_key.h"
#include "store_testing.h"
#include "util/base64.h"
#include "util/random.h"

namespace quor::store {
namespace {

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::open_in_memory(StoreKeys::development());
    ASSERT_TRUE(store.has_value()) << store.error();
    store_.emplace(std::move(*store));
  }

  // Stores `ciphertext` under "github"/"s" as it is.
  void put_raw(const std::string& ciphertext) {
    ASSERT_TRUE(store_->put_credential("github", "s", ciphertext).has_value());
  }
  std::optional<Store> store_;
};

TEST_F(VaultTest, ATokenIsStoredTrimmedAndEncryptedUnderTheTrimmedSubject) {
  ASSERT_TRUE(write_github_credential(*store_, "  dev-fallback\n", " ghp_token123 \n").has_value());
  const std::string stored = store_->get_credential("github", "dev-fallback").value().value();
  EXPECT_TRUE(stored.starts_with("v1:")) << stored;
  EXPECT_EQ(stored[3 + 16], ':');
  EXPECT_EQ(stored.find("ghp_token123"), std::string::npos);
  EXPECT_EQ(read_github_credential(*store_, "dev-fallback"), "ghp_token123");
  // The read uses the subject exactly as passed.
  EXPECT_EQ(read_github_credential(*store_, " dev-fallback"), std::nullopt);

  ASSERT_TRUE(write_github_credential(*store_, "dev-fallback", "second").has_value());
  EXPECT_EQ(read_github_credential(*store_, "dev-fallback"), "second");
}

TEST_F(VaultTest, BlankTokensAndSubjectsAreRefused) {
  auto no_token = write_github_credential(*store_, "dev-fallback", " \t ");
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().message, "GitHub token is required");
  auto no_subject = write_github_credential(*store_, "  ", "token");
  ASSERT_FALSE(no_subject.has_value());
  EXPECT_EQ(no_subject.error().message, "GitHub credential subject is required");
  // The token is checked first.
  EXPECT_EQ(write_github_credential(*store_, "", "").error().message, "GitHub token is required");
}

TEST_F(VaultTest, EveryUnusableStoredTextReadsAsNoToken) {
  const AeadKey key = key_from_text(kDevelopmentVaultKey);
  const std::string nonce = util::random_bytes(12);
  const auto sealed = [&](std::string_view token, std::string_view with_nonce) {
    return util::base64_encode(gcm_seal(key, with_nonce, token).value());
  };
  const std::string n64 = util::base64_encode(nonce);
  const std::string good = "v1:" + n64 + ":" + sealed("tok", nonce);
  const std::string other_key =
      "v1:" + n64 + ":" +
      util::base64_encode(gcm_seal(key_from_text("other"), nonce, "tok").value());
  const std::string cases[] = {
      "v2:" + n64 + ":" + sealed("tok", nonce),   // version
      "V1:" + n64 + ":" + sealed("tok", nonce),   //
      "v1:" + n64,                                // encrypted part missing
      "v1::" + sealed("tok", nonce),              // nonce empty
      "v1:" + n64 + ":",                          // encrypted part empty
      "v1:" + n64 + "=:" + sealed("tok", nonce),  // bad Base64
      "v1:" + util::base64_encode(std::string(11, 'n')) + ":" + sealed("tok", nonce),  // 11 bytes
      "v1:" + util::base64_encode(std::string(13, 'n')) + ":" + sealed("tok", nonce),  // 13 bytes
      other_key,                                      // another key
      "v1:" + n64 + ":" + sealed(" \n\t", nonce),     // blank token
      "v1:" + n64 + ":" + sealed("\xff\xfe", nonce),  // not UTF-8
      "enc:v1:" + n64 + ":" + sealed("tok", nonce),   // the payload form
      "",
  };
  for (const auto& stored : cases) {
    put_raw(stored);
    EXPECT_EQ(read_github_credential(*store_, "s"), std::nullopt) << stored;
  }
  put_raw(good + ":ignored:parts");
  EXPECT_EQ(read_github_credential(*store_, "s"), "tok") << "a fourth part is ignored";
  put_raw(good);
  EXPECT_EQ(read_github_credential(*store_, "s"), "tok");
  EXPECT_EQ(read_github_credential(*store_, "missing"), std::nullopt);
}

TEST(VaultKeys, ATokenWrittenUnderOneKeyTextReadsAsNoTokenUnderAnother) {
  testing::TestDatabase db(testing::BackendKind::kSqlite);
  auto first = db.open();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(write_github_credential(*first, "oauth:octo", "tok").has_value());
  const StoreKeys later{std::string(kDevelopmentVaultKey), std::string("configured-later")};
  auto second = db.open(later);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(read_github_credential(*second, "oauth:octo"), std::nullopt);
  ASSERT_TRUE(write_github_credential(*second, "oauth:octo", "tok2").has_value());
  EXPECT_EQ(read_github_credential(*second, "oauth:octo"), "tok2");
  EXPECT_EQ(read_github_credential(*first, "oauth:octo"), std::nullopt);
}

TEST(VaultKeys, ARefusedVaultKeyRefusesWritesAndReadsNothing) {
  testing::TestDatabase db(testing::BackendKind::kSqlite);
  auto keyed = db.open();
  ASSERT_TRUE(keyed.has_value()) << keyed.error();
  ASSERT_TRUE(write_github_credential(*keyed, "dev-fallback", "tok").has_value());
  const StoreKeys refused{std::string(kDevelopmentVaultKey),
                          std::unexpected(std::string(kVaultKeyRefusal))};
  auto store = db.open(refused);
  ASSERT_TRUE(store.has_value()) << store.error();
  auto write = write_github_credential(*store, "dev-fallback", "tok");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message, "QUOR_VAULT_KEY is required for credential vault in production");
  EXPECT_EQ(read_github_credential(*store, "dev-fallback"), std::nullopt);
}

TEST_F(VaultTest, AStoreFailureReadsAsNoToken) {
  Store moved = std::move(*store_);
  EXPECT_EQ(read_github_credential(*store_, "dev-fallback"), std::nullopt);
}

}  // namespace
}  // namespace quor::store
