#include "github/app_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <fstream>

#include "github/jwt.h"
#include "github_testing.h"
#include "store/store_testing.h"
#include "util/base64.h"

namespace quor::github {
namespace {

using canonical::Json;
using testing::FakeAnswer;
using testing::FakeRepo;
using testing::GithubTest;
using ::testing::HasSubstr;
using testing::kInstallationId;
using ::testing::Not;
using testing::parse_json;
using testing::test_app_key;

std::string base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  const auto bytes = util::base64_decode(standard);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or("");
}

std::string pem_of(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  static char kPass[] = "pass";
  PEM_write_bio_PrivateKey(bio, key, cipher,
                           cipher ? reinterpret_cast<unsigned char*>(kPass) : nullptr,
                           cipher ? 4 : 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(length));
  BIO_free(bio);
  return out;
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

class AppKeySettingsTest : public ::testing::Test {
 protected:
  AppKeySettingsTest() { config_.app_id = "12"; }
  GithubConfig config_;
  store::testing::TempDir dir_;
};

TEST_F(AppKeySettingsTest, EscapedLineBreaksInAnInlineKeyBecomeLineBreaks) {
  const std::pair<std::string, std::optional<std::string>> kCases[] = {
      {"-----BEGIN K-----\\nabc\\n-----END K-----", "-----BEGIN K-----\nabc\n-----END K-----"},
      {"  spaced\\n ", "  spaced\n "},  // untrimmed
      {"\\n \\n\t", std::nullopt},      // blank once unescaped
      {"", std::nullopt},
      {"a\\\\nb", "a\\\nb"},  // only the first backslash of "\\n" pairs with the n
  };
  for (const auto& [raw, expected] : kCases) EXPECT_EQ(unescape_private_key(raw), expected) << raw;
}

TEST_F(AppKeySettingsTest, AKeyFileIsReadOnEveryUseSoItCanBeRotated) {
  const std::string file = dir_.path() + "/key.pem";
  config_.app_private_key_file = file;
  EXPECT_FALSE(github_app_configured(config_));  // not there yet
  write_file(file, "FIRST\n");
  EXPECT_EQ(github_app_private_key(config_), "FIRST\n");
  write_file(file, "SECOND\n");
  EXPECT_EQ(github_app_private_key(config_), "SECOND\n");
  // An inline key wins over the file.
  config_.app_private_key = "INLINE";
  EXPECT_EQ(github_app_private_key(config_), "INLINE");
  config_.app_private_key.reset();
  config_.app_private_key_file = dir_.path();  // a folder reads as no key
  EXPECT_FALSE(github_app_configured(config_));
}

TEST_F(AppKeySettingsTest, TokenNeedsIdThenKeyThenAUsableRsaKey) {
  config_.app_id.reset();
  EXPECT_EQ(github_app_jwt(config_).error(), "QUOR_GITHUB_APP_ID is not set");
  config_.app_id = "12";
  EXPECT_EQ(github_app_jwt(config_).error(), "QUOR_GITHUB_APP_PRIVATE_KEY is not set");

  // An empty but readable key file configures the App; the token then fails to sign.
  const std::string empty = dir_.path() + "/empty.pem";
  write_file(empty, "");
  config_.app_private_key_file = empty;
  EXPECT_TRUE(github_app_configured(config_));
  const auto unsigned_token = github_app_jwt(config_);
  ASSERT_FALSE(unsigned_token.has_value());
  EXPECT_FALSE(unsigned_token.error().empty());
  EXPECT_THAT(unsigned_token.error(), Not(HasSubstr("is not set")));

  // Key material never reaches the error text.
  config_.app_private_key = unescape_private_key(
      "-----BEGIN PRIVATE KEY-----\\nU0VDUkVUU0VDUkVUU0VDUkVU\\n-----END PRIVATE KEY-----\\n");
  const auto garbage = github_app_jwt(config_);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_THAT(garbage.error(), Not(HasSubstr("U0VDUkVU")));

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  config_.app_private_key = pem_of(ec);
  EXPECT_EQ(github_app_jwt(config_).error(), "the private key is not an RSA key");

  // An encrypted key is refused, never prompted for.
  EVP_PKEY* rsa = nullptr;
  {
    BIO* bio = BIO_new_mem_buf(test_app_key().private_pem.data(),
                               static_cast<int>(test_app_key().private_pem.size()));
    rsa = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ASSERT_NE(rsa, nullptr);
  config_.app_private_key = pem_of(rsa, EVP_aes_128_cbc());
  EXPECT_FALSE(github_app_jwt(config_).has_value());
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
}

TEST_F(AppKeySettingsTest, TokenCarriesHeaderAndClaimsInOrder) {
  config_.app_id = "my \"app\"";
  config_.app_private_key = test_app_key().private_pem;
  const int64_t before = std::time(nullptr);
  const auto token = github_app_jwt(config_);
  const int64_t after = std::time(nullptr);
  ASSERT_TRUE(token.has_value()) << token.error();

  const size_t dot1 = token->find('.');
  const size_t dot2 = token->find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string::npos);
  EXPECT_EQ(base64url_decode(token->substr(0, dot1)), R"({"alg":"RS256","typ":"JWT"})");
  const std::string claims = base64url_decode(token->substr(dot1 + 1, dot2 - dot1 - 1));
  constexpr std::string_view kPrefix = R"({"iat":)";
  ASSERT_TRUE(claims.starts_with(kPrefix)) << claims;
  const int64_t iat = std::stoll(claims.substr(kPrefix.size()));
  EXPECT_GE(iat, before - 60);
  EXPECT_LE(iat, after - 60);
  EXPECT_EQ(claims, R"({"iat":)" + std::to_string(iat) + R"(,"exp":)" + std::to_string(iat + 600) +
                        R"(,"iss":"my \"app\""})");
  EXPECT_EQ(token->find_first_of("+/="), std::string::npos);
}

// The fake checks every App token it is sent against the test key's public half.
class AppAuthTest : public GithubTest {};

TEST_F(AppAuthTest, TheFakeAcceptsTokensSignedWithEitherPemForm) {
  for (const std::string* pem : {&test_app_key().private_pem, &test_app_key().private_pkcs1_pem}) {
    config_.app_private_key = *pem;
    const auto id = installation_id_for_repo(config_, "acme", "site");
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, kInstallationId);
  }
  const auto recorded = requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].path, "/repos/acme/site/installation");
}

TEST_F(AppAuthTest, AnIssuerThatIsNotANumberIsSentAsText) {
  testing::GithubFake named("my-app");
  GithubConfig config = testing::fake_github_config(named);
  named.add_repo("acme/site");
  named.install("acme/site", 5);
  EXPECT_EQ(installation_id_for_repo(config, "acme", "site"), 5);
  config.app_id = "someone-else";
  EXPECT_EQ(installation_id_for_repo(config, "acme", "site").error(),
            named.base_url() + "/repos/acme/site/installation: status code 401");
}

TEST_F(AppAuthTest, InstallationLookupNeedsAnIntegerId) {
  EXPECT_EQ(installation_id_for_repo(config_, "acme", "other").error(),
            url("/repos/acme/other/installation") + ": status code 404");
  for (const char* answer : {R"({"id":"77"})", R"({"id":77.0})", R"({"id":9223372036854775808})",
                             R"({})", R"([77])", R"(77)"}) {
    fake_.set_answer("GET", "/repos/acme/site/installation",
                     FakeAnswer::json(200, parse_json(answer)));
    EXPECT_EQ(installation_id_for_repo(config_, "acme", "site").error(),
              "GitHub App is not installed on this repository.")
        << answer;
  }
  fake_.set_answer("GET", "/repos/acme/site/installation",
                   FakeAnswer::json(200, parse_json(R"({"id":-3})")));
  EXPECT_EQ(installation_id_for_repo(config_, "acme", "site"), -3);
}

TEST_F(AppAuthTest, InstallationTokenBodyNamesPermissionsAndTheOneRepository) {
  const auto limited =
      installation_token(config_, kInstallationId, "site", Json{{"checks", "write"}});
  ASSERT_TRUE(limited.has_value()) << limited.error();
  const auto all =
      installation_token(config_, kInstallationId, std::nullopt, Json{{"contents", "read"}});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_NE(*limited, *all);

  const auto recorded = requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, "/app/installations/77/access_tokens");
  EXPECT_EQ(recorded[0].body, R"({"permissions":{"checks":"write"},"repositories":["site"]})");
  EXPECT_EQ(recorded[1].body, R"({"permissions":{"contents":"read"}})");

  fake_.set_answer("POST", "/app/installations/77/access_tokens",
                   FakeAnswer::json(201, parse_json(R"({"token":7})")));
  EXPECT_EQ(installation_token(config_, kInstallationId, "site", Json{{"checks", "write"}}).error(),
            "GitHub did not return an installation token.");
  fake_.set_answer("POST", "/app/installations/77/access_tokens", FakeAnswer::status_only(403));
  EXPECT_EQ(installation_token(config_, kInstallationId, "site", Json{{"checks", "write"}}).error(),
            url("/app/installations/77/access_tokens") + ": status code 403");
}

TEST_F(AppAuthTest, ReadTokenIsLimitedToContentsReadOnTheRepository) {
  const auto token = repo_read_token(config_, "acme/site");
  ASSERT_TRUE(token.has_value()) << token.error();
  const auto issued = fake_.issued_tokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].token, *token);
  EXPECT_EQ(testing::compact(issued[0].permissions), R"({"contents":"read"})");
  EXPECT_EQ(issued[0].repositories, std::vector<std::string>{"site"});

  fake_.clear_requests();
  for (const char* bad : {"acme", "acme/site/extra", "acme/..", "/site", "acme/"}) {
    EXPECT_EQ(repo_read_token(config_, bad).error(), "repo must be owner/name") << bad;
  }
  EXPECT_TRUE(requests().empty());
}

class InstallationListingTest : public GithubTest {
 protected:
  void add(const char* name, int64_t installation, std::optional<std::string> pushed,
           bool is_private = false) {
    FakeRepo repo;
    repo.full_name = name;
    repo.pushed_at = std::move(pushed);
    repo.is_private = is_private;
    fake_.add_repo(repo);
    fake_.install(name, installation);
  }
};

TEST_F(InstallationListingTest, ListsEveryInstallationNewestPushFirst) {
  // acme/site (installation 77) has no push time.
  add("a/one", 1, "2024-01-01T00:00:00Z", true);
  add("a/two", 1, std::nullopt);
  add("a/three", 1, "2024-03-01T00:00:00Z");
  add("b/four", 2, "2024-02-01T00:00:00Z");
  add("b/five", 2, std::nullopt);
  const auto repos = list_installation_repos(config_);
  ASSERT_TRUE(repos.has_value()) << repos.error();
  std::vector<std::string> names;
  for (const auto& repo : *repos) names.push_back(repo.full_name);
  EXPECT_THAT(names,
              ::testing::ElementsAre("a/three", "b/four", "a/one", "acme/site", "a/two", "b/five"));
  EXPECT_TRUE((*repos)[2].is_private);
  EXPECT_FALSE((*repos)[0].is_private);
  EXPECT_EQ((*repos)[2].pushed_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ((*repos)[0].html_url, url("/a/three"));

  // One token per installation, all repositories of it, contents read.
  const auto issued = fake_.issued_tokens();
  ASSERT_EQ(issued.size(), 3u);
  for (const auto& token : issued) {
    EXPECT_FALSE(token.repositories.has_value());
    EXPECT_EQ(testing::compact(token.permissions), R"({"contents":"read"})");
  }
}

TEST_F(InstallationListingTest, OddAnswersAndFailures) {
  fake_.set_answer("GET", "/app/installations", FakeAnswer::json(200, Json::object()));
  EXPECT_EQ(list_installation_repos(config_).error(),
            "GitHub App installations response was not a list");

  // Installations without an integer id are skipped; malformed entries are left out.
  fake_.set_answer("GET", "/app/installations",
                   FakeAnswer::json(200, parse_json(R"([{"id":"x"},{"id":1.5},{"id":77}])")));
  fake_.set_answer("GET", "/installation/repositories",
                   FakeAnswer::json(200, parse_json(R"({"repositories":[
                       {"full_name":"z/b","private":"yes","html_url":5},
                       {"full_name":7},
                       {"full_name":"z/a","pushed_at":"2020-01-01T00:00:00Z"}]})")));
  auto repos = list_installation_repos(config_);
  ASSERT_TRUE(repos.has_value()) << repos.error();
  ASSERT_EQ(repos->size(), 2u);
  EXPECT_EQ((*repos)[0].full_name, "z/a");
  EXPECT_EQ((*repos)[1].full_name, "z/b");
  EXPECT_FALSE((*repos)[1].is_private);
  EXPECT_EQ((*repos)[1].html_url, "");
  EXPECT_EQ(fake_.issued_tokens().size(), 1u);

  fake_.set_answer("GET", "/installation/repositories",
                   FakeAnswer::json(200, parse_json(R"({"repositories":{}})")));
  repos = list_installation_repos(config_);
  ASSERT_TRUE(repos.has_value());
  EXPECT_TRUE(repos->empty());

  // A failing installation ends the whole listing, also after others answered.
  fake_.clear_answers();
  add("b/four", 2, std::nullopt);
  fake_.set_answer("POST", "/app/installations/2/access_tokens", FakeAnswer::status_only(500));
  EXPECT_EQ(list_installation_repos(config_).error(),
            url("/app/installations/2/access_tokens") + ": status code 500");
}

}  // namespace
}  // namespace quor::github
