/*
 * Tests the GitHub account state the Runtime keeps, once on SQLite and once on Postgres: the
 * login, the OAuth state, a token found through a recorded credential subject with a manual-token
 * fallback, and per-repository webhook, enforcement and verification records stored as JSON in the
 * meta table. The fixture's meta helper reads raw meta rows, so tests check the stored text and
 * not only what the github() accessors return. Fault cases add a refusing trigger with
 * refuse_writes or drop the meta table through the test database. They show that a failed write
 * leaves earlier state in place and that readers of meta-backed values report absence instead of
 * an error.
 */
#include "runtime/github_account.h"

#include <gtest/gtest.h>

#include "canonical/json_writer.h"
#include "govern/test_json.h"
#include "records/timestamp.h"
#include "runtime/fault_testing.h"
#include "runtime/runtime_testing.h"

namespace quor::runtime::testing {
namespace {

using canonical::Json;

// Fixture parameterized by backend kind. Its meta helper lets a test compare the raw meta row with
// what the github() accessors report.
class GithubAccount : public RuntimeOnBackend {
 protected:
  // A failed store read is recorded as a test failure and then returned as nullopt, so callers can
  // compare the result without checking the error themselves.
  std::optional<std::string> meta(const std::string& key) {
    auto value = rt().store().get_meta(key);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? *value : std::nullopt;
  }
};

// oauth_state_matches is a plain function. An absent or empty stored state never matches, not even
// an empty given one. Otherwise only a byte-for-byte equal string matches: no case folding, no
// trimming, no prefix match. The embedded-NUL pairs show that the whole length is compared, not
// just the bytes up to the first zero.
TEST(GithubAccountOauth, StateMatchesOnlyAStoredNonEmptyEqualValue) {
  const struct {
    std::optional<std::string> stored;
    std::string given;
    bool matches;
  } kCases[] = {
      {std::nullopt, "", false},
      {std::nullopt, "abc", false},
      {"", "", false},
      {"3f0c9a52-1b7e", "3f0c9a52-1b7e", true},
      {"3f0c9a52-1b7e", "3f0c9a52-1b7f", false},
      {"3f0c9a52-1b7e", "3F0C9A52-1B7E", false},
      {"3f0c9a52-1b7e", "3f0c9a52-1b7", false},
      {"3f0c9a52-1b7e", "3f0c9a52-1b7e ", false},
      {"3f0c9a52-1b7e", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored.value_or("<none>") + " vs " + c.given);
    EXPECT_EQ(oauth_state_matches(c.stored, c.given), c.matches);
  }
}

// Before any set, both values read as nullopt, and an absent state does not match an empty given
// one. Each setter replaces the earlier value instead of keeping the first.
TEST_P(GithubAccount, LoginAndOauthStateAreOverwritten) {
  EXPECT_EQ(rt().github().login(), std::nullopt);
  EXPECT_EQ(rt().github().oauth_state(), std::nullopt);
  EXPECT_FALSE(oauth_state_matches(rt().github().oauth_state(), ""));
  ASSERT_TRUE(rt().github().set_login("octocat").has_value());
  ASSERT_TRUE(rt().github().set_login("hubot").has_value());
  ASSERT_TRUE(rt().github().set_oauth_state("state-1").has_value());
  ASSERT_TRUE(rt().github().set_oauth_state("state-2").has_value());
  EXPECT_EQ(rt().github().login(), "hubot");
  EXPECT_EQ(rt().github().oauth_state(), "state-2");
  EXPECT_TRUE(oauth_state_matches(rt().github().oauth_state(), "state-2"));
  EXPECT_FALSE(oauth_state_matches(rt().github().oauth_state(), "state-1"));
}

// store_token trims surrounding blanks and records no subject. Its token can still be read under
// dev-fallback, and token() returns it. store_token_as records its subject, and from then on
// token() tries that subject first.
TEST_P(GithubAccount, TheRecordedSubjectIsTriedBeforeTheFallback) {
  EXPECT_EQ(rt().github().token(), std::nullopt);
  ASSERT_TRUE(rt().github().store_token("  ghp_manual \n").has_value());
  EXPECT_EQ(rt().github().token(), "ghp_manual");
  EXPECT_EQ(rt().github().read_credential("dev-fallback"), "ghp_manual");
  EXPECT_EQ(meta("github_credential_subject"), std::nullopt);

  ASSERT_TRUE(rt().github().store_token_as("oauth:octocat", "gho_oauth").has_value());
  EXPECT_EQ(meta("github_credential_subject"), "oauth:octocat");
  EXPECT_EQ(rt().github().token(), "gho_oauth");

  // A token connected by hand later does not take the OAuth token's place.
  ASSERT_TRUE(rt().github().store_token("ghp_manual_2").has_value());
  // store_token does not touch an existing subject row, so token() keeps returning the OAuth
  // token.
  EXPECT_EQ(rt().github().token(), "gho_oauth");
  EXPECT_EQ(meta("github_credential_subject"), "oauth:octocat");
}

// A vault entry that token() cannot use, and then a subject with no vault entry at all, are
// planted straight through the store. In both cases token() falls back to the manual token instead
// of failing.
TEST_P(GithubAccount, AnUnusableRecordedSubjectFallsBackToTheManualToken) {
  ASSERT_TRUE(rt().github().store_token("ghp_manual").has_value());
  ASSERT_TRUE(rt().store().put_credential("github", "oauth:broken", "v1:AAAA:BBBB").has_value());
  ASSERT_TRUE(rt().store().set_meta("github_credential_subject", "oauth:broken").has_value());
  EXPECT_EQ(rt().github().token(), "ghp_manual");
  ASSERT_TRUE(rt().store().set_meta("github_credential_subject", "oauth:missing").has_value());
  EXPECT_EQ(rt().github().token(), "ghp_manual");

  // The subject is recorded as given, while the vault stores under the trimmed subject and
  // reads with the subject as given: the lookup misses and falls back.
  ASSERT_TRUE(rt().github().store_token_as(" oauth:padded ", "gho_padded").has_value());
  EXPECT_EQ(meta("github_credential_subject"), " oauth:padded ");
  EXPECT_EQ(rt().github().read_credential("oauth:padded"), "gho_padded");
  EXPECT_EQ(rt().github().token(), "ghp_manual");
}

// Each refused call is a kStore error whose text names the first blank argument found. The token
// is checked before the subject, which is why the case with both arguments empty reports the
// token. After all the refusals, the recorded subject and the token it leads to are unchanged.
TEST_P(GithubAccount, RefusedVaultWritesLeaveTheSubjectAlone) {
  ASSERT_TRUE(rt().github().store_token_as("oauth:octocat", "gho_1").has_value());
  const struct {
    const char* subject;
    const char* token;
    const char* error;
  } kCases[] = {
      {"oauth:hubot", " \t", "GitHub token is required"},
      {" ", "gho_2", "GitHub credential subject is required"},
      {"", "", "GitHub token is required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto refused = rt().github().store_token_as(c.subject, c.token);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), RuntimeError::Kind::kStore);
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
  auto blank = rt().github().store_token("   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().to_string(), "GitHub token is required");
  EXPECT_EQ(meta("github_credential_subject"), "oauth:octocat");
  EXPECT_EQ(rt().github().token(), "gho_1");
}

// The trigger fails any write of the github_credential_subject meta row. store_token_as then fails
// with the trigger's text, and the vault entry it wrote for oauth:octocat is gone as well, so the
// two writes are undone together. token() still returns the manual token because no subject was
// recorded.
TEST_P(GithubAccount, TokenAndSubjectAreWrittenTogether) {
  ASSERT_TRUE(rt().github().store_token("ghp_manual").has_value());
  refuse_writes(db(), "meta", "k", "github_credential_subject");
  auto failed = rt().github().store_token_as("oauth:octocat", "gho_oauth");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::kStore);
  EXPECT_NE(failed.error().text().find(kRefusedText), std::string::npos);
  EXPECT_EQ(rt().github().read_credential("oauth:octocat"), std::nullopt);
  EXPECT_EQ(rt().github().token(), "ghp_manual");
}

// Repository names are trimmed and lowercased into the key, so "  Acme/App\t" is stored under
// github_webhook:acme/app. Any casing or padding of the name reads that same record. The record
// has exactly three fields, and seen_at parses as an RFC 3339 time no earlier than the start of
// the test.
TEST_P(GithubAccount, RepositoryRecordsShareAKeyAcrossCaseAndBlanks) {
  const auto before = records::Timestamp::now();
  ASSERT_TRUE(rt().github().record_webhook("  Acme/App\t", "push", "delivery-1").has_value());
  EXPECT_TRUE(meta("github_webhook:acme/app").has_value());
  for (const char* name : {"acme/app", "ACME/APP", " Acme/App "}) {
    SCOPED_TRACE(name);
    auto webhook = rt().github().webhook(name);
    ASSERT_TRUE(webhook.has_value());
    EXPECT_EQ((*webhook)["delivery"], "delivery-1");
    EXPECT_EQ((*webhook)["event"], "push");
    auto seen = records::parse_rfc3339((*webhook)["seen_at"].get<std::string>());
    ASSERT_TRUE(seen.has_value());
    EXPECT_LE(before, *seen);
    EXPECT_EQ(webhook->size(), 3u);
  }
  EXPECT_EQ(rt().github().webhook("acme/other"), std::nullopt);

  // A later delivery replaces the record.
  ASSERT_TRUE(rt().github().record_webhook("acme/app", "installation", "delivery-2").has_value());
  // The lookup is case-folded, so ACME/app finds the record that delivery-2 replaced.
  EXPECT_EQ(rt().github().webhook("ACME/app").value()["delivery"], "delivery-2");
}

// A name that is blank after trimming, including one made only of the U+3000 ideographic space, is
// reported as success but writes no row. So nothing is found under the empty key either.
TEST_P(GithubAccount, AWebhookWithoutRepositoryStoresNothing) {
  for (const char* blank : {"", "  ", "\u3000"}) {
    ASSERT_TRUE(rt().github().record_webhook(blank, "push", "d").has_value());
  }
  EXPECT_EQ(meta("github_webhook:"), std::nullopt);
  EXPECT_EQ(rt().github().webhook(""), std::nullopt);
}

// Both records keep the given JSON unchanged, including numbers, a mixed list and null. The raw
// row is compact JSON with result written before seen_at. A verification record has exactly two
// fields, one of them check_run.
TEST_P(GithubAccount, EnforcementAndVerificationKeepTheGivenJson) {
  const Json result = parse_json(R"({"blocked":true,"status":422,"ratio":0.5,"list":[1,"a"]})");
  const Json check_run = parse_json(R"({"id":99,"conclusion":"success"})");
  ASSERT_TRUE(rt().github().record_enforcement("Acme/App", result).has_value());
  ASSERT_TRUE(rt().github().record_verification(" acme/app", check_run).has_value());

  auto enforcement = rt().github().enforcement("acme/app");
  ASSERT_TRUE(enforcement.has_value());
  EXPECT_EQ(canonical::to_compact_json((*enforcement)["result"]),
            canonical::to_compact_json(result));
  EXPECT_EQ(meta("github_enforcement:acme/app"),
            R"({"result":)" + canonical::to_compact_json(result) + R"(,"seen_at":")" +
                (*enforcement)["seen_at"].get<std::string>() + R"("})");
  auto verification = rt().github().verification("ACME/APP");
  ASSERT_TRUE(verification.has_value());
  EXPECT_EQ(canonical::to_compact_json((*verification)["check_run"]),
            canonical::to_compact_json(check_run));
  EXPECT_EQ(verification->size(), 2u);

  // A null result is stored and read back as null, not treated as a missing record.
  ASSERT_TRUE(rt().github().record_enforcement("acme/app", Json(nullptr)).has_value());
  EXPECT_TRUE(rt().github().enforcement("acme/app").value()["result"].is_null());
}

// Each row is parsed as a single JSON value. Surrounding blanks are accepted, but bad syntax, two
// values back to back or an empty row make all three readers return nullopt instead of an error.
TEST_P(GithubAccount, UnreadableRecordsReadAsAbsent) {
  const struct {
    const char* stored;
    const char* read;
  } kCases[] = {
      {R"( {"a":1} )", R"({"a":1})"},
      {"{bad", "<absent>"},
      {R"({"a":1}{"b":2})", "<absent>"},
      {"", "<absent>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    for (const char* prefix : {"github_webhook:", "github_enforcement:", "github_verification:"}) {
      ASSERT_TRUE(rt().store().set_meta(std::string(prefix) + "acme/app", c.stored).has_value());
    }
    EXPECT_EQ(compact(rt().github().webhook("acme/app")), c.read);
    EXPECT_EQ(compact(rt().github().enforcement("acme/app")), c.read);
    EXPECT_EQ(compact(rt().github().verification("acme/app")), c.read);
  }
}

// Once meta is dropped, every meta-backed reader returns nullopt and every writer reports a kStore
// error. That includes store_token_as, which must also write the subject row. token() still
// answers from the vault.
TEST_P(GithubAccount, WithoutTheMetaTableReadersSayAbsentAndWritersFail) {
  ASSERT_TRUE(rt().github().set_login("octocat").has_value());
  ASSERT_TRUE(rt().github().store_token("ghp_manual").has_value());
  db().raw_execute("DROP TABLE meta");
  EXPECT_EQ(rt().github().login(), std::nullopt);
  EXPECT_EQ(rt().github().oauth_state(), std::nullopt);
  EXPECT_EQ(rt().github().webhook("acme/app"), std::nullopt);
  // The vault is still readable: the token lookup skips the unreadable subject.
  EXPECT_EQ(rt().github().token(), "ghp_manual");
  for (auto result : {rt().github().set_login("x"), rt().github().set_oauth_state("s"),
                      rt().github().record_webhook("acme/app", "push", "d"),
                      rt().github().record_enforcement("acme/app", Json::object()),
                      rt().github().record_verification("acme/app", Json::object()),
                      rt().github().store_token_as("oauth:x", "t")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), RuntimeError::Kind::kStore);
  }
}

// Runs every GithubAccount test on both backends; backend_param_name names each instance.
INSTANTIATE_TEST_SUITE_P(Backends, GithubAccount,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

}  // namespace
}  // namespace quor::runtime::testing
