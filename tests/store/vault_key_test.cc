// Where the payload key and the vault key come from.

#include "store/vault_key.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/store.h"
#include "store_testing.h"
#include "util/env.h"

namespace quor::store {
namespace {

using testing::CleanKeyEnv;
using testing::ScopedEnv;

TEST(VaultKeyTest, WithNothingSetBothKeysAreTheDevelopmentKey) {
  CleanKeyEnv env;
  EXPECT_EQ(payload_key_text().value(), kDevelopmentVaultKey);
  EXPECT_EQ(vault_key_text().value(), kDevelopmentVaultKey);
  EXPECT_EQ(load_payload_key().value(), key_from_text(kDevelopmentVaultKey));
}

TEST(VaultKeyTest, ThePayloadKeyKeepsBlanksAroundTheVariableAndTheVaultKeyTrimsThem) {
  CleanKeyEnv env;
  {
    ScopedEnv key("QUOR_VAULT_KEY", "  secret\t");
    EXPECT_EQ(payload_key_text().value(), "  secret\t");
    EXPECT_EQ(vault_key_text().value(), "secret");
  }
  {
    ScopedEnv key("QUOR_VAULT_KEY", " \t\xe3\x80\x80 ");  // blanks only (U+3000 included)
    EXPECT_EQ(payload_key_text().value(), kDevelopmentVaultKey);
    EXPECT_EQ(vault_key_text().value(), kDevelopmentVaultKey);
  }
  {
    ScopedEnv key("QUOR_VAULT_KEY", "\xff\xfe");  // not UTF-8: counts as unset
    EXPECT_EQ(payload_key_text().value(), kDevelopmentVaultKey);
  }
}

TEST(VaultKeyTest, AKeyFileWithALineFeedGivesTheSameKeyAsTheVariable) {
  CleanKeyEnv env;
  testing::TempDir dir;
  const std::string path = dir.path() + "/vault.key";
  std::ofstream(path) << "file-secret\n";
  {
    ScopedEnv file("QUOR_VAULT_KEY_FILE", path);
    EXPECT_EQ(payload_key_text().value(), "file-secret");
    EXPECT_EQ(vault_key_text().value(), "file-secret");
  }
  {
    ScopedEnv key("QUOR_VAULT_KEY", "file-secret");
    EXPECT_EQ(load_payload_key().value(), key_from_text("file-secret"));
  }
  {
    // The vault trims the path (read_secret); the payload key uses it unchanged.
    ScopedEnv file("QUOR_VAULT_KEY_FILE", " " + path + " ");
    EXPECT_EQ(payload_key_text().value(), kDevelopmentVaultKey);
    EXPECT_EQ(vault_key_text().value(), "file-secret");
  }
  {
    ScopedEnv file("QUOR_VAULT_KEY_FILE", dir.path() + "/missing.key");
    ScopedEnv profile("QUOR_GATEWAY_PROFILE", "production");
    EXPECT_EQ(payload_key_text().error(), kPayloadKeyRefusal);
  }
}

TEST(VaultKeyTest, HostedProfilesRefuseTheDevelopmentKey) {
  CleanKeyEnv env;
  const std::pair<const char*, bool> profiles[] = {
      {"production", true}, {"Production", true},   {"SELF-HOSTED", true}, {"self_hosted", true},
      {"prod", false},      {" production", false}, {"local", false},      {"", false},
  };
  for (const auto& [profile, hosted] : profiles) {
    ScopedEnv set("QUOR_GATEWAY_PROFILE", profile);
    EXPECT_EQ(util::is_hosted_profile(), hosted) << profile;
    if (hosted) {
      EXPECT_EQ(payload_key_text().error(), kPayloadKeyRefusal);
      EXPECT_EQ(vault_key_text().error(),
                "QUOR_VAULT_KEY is required for credential vault in production");
      auto store = Store::open_in_memory();
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error(), kPayloadKeyRefusal);
      ScopedEnv key("QUOR_VAULT_KEY", "configured");
      EXPECT_EQ(payload_key_text().value(), "configured");
      EXPECT_TRUE(Store::open_in_memory().has_value());
    } else {
      EXPECT_EQ(payload_key_text().value(), kDevelopmentVaultKey) << profile;
    }
  }
}

}  // namespace
}  // namespace quor::store
