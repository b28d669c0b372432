/*
 * Checks how github_credential_for picks a credential for one repository and action class. With
 * the App configured, it looks up the repository's installation first. It then either refuses the
 * class or mints an installation token limited to that one repository, with permissions chosen per
 * class. Without the App, it falls back to a trimmed development token unless the profile is
 * hosted. Each test drives the fixture's fake GitHub through config_ and reads back the requests
 * it saw and the tokens it issued, so clearing requests before a call keeps one call's requests
 * apart from the next.
 */
#include "github/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "github_testing.h"

namespace quor::github {
namespace {

using records::ActionClass;
using testing::compact;
using testing::FakeAnswer;
using testing::GithubTest;

using AppCredentialTest = GithubTest;

// The map also serves as the list of classes the App path serves. A class missing from it must be
// refused after only the installation lookup. The workflows class is refused with its own text
// because the fixture leaves workflows writes disabled.
TEST_F(AppCredentialTest, EachClassGetsItsOwnPermissionsOrIsRefused) {
  const std::map<std::string, std::string> kPermissions = {
      {"open_pr", R"({"pull_requests":"write"})"},
      {"propose_patch", R"({"contents":"write"})"},
      {"docs_write", R"({"contents":"write"})"},
      {"test_write", R"({"contents":"write"})"},
      {"dependency_change", R"({"contents":"write"})"},
      {"boilerplate_write", R"({"contents":"write"})"},
      {"business_logic", R"({"contents":"write"})"},
      {"iam_change", R"({"contents":"write"})"},
      {"apply_patch_to_branch", R"({"contents":"write"})"},
      {"secret_change", R"({"contents":"write"})"},
  };
  // The loop walks every class from ActionClass::all(), so any class lands in one of the three
  // branches below and none escapes the check.
  for (const ActionClass action_class : ActionClass::all()) {
    const std::string name(action_class.name());
    fake_.clear_requests();
    // The count taken before the call lets the check below prove that exactly one new token was
    // minted for this class.
    const size_t tokens_before = fake_.issued_tokens().size();
    const auto credential =
        github_credential_for(config_, "dev-token", "acme", "site", action_class);
    // The installation is looked up before the class is examined.
    ASSERT_FALSE(requests().empty()) << name;
    EXPECT_EQ(requests()[0].path, "/repos/acme/site/installation") << name;

    const auto expected = kPermissions.find(name);
    if (action_class == ActionClass::kModifyGithubActions) {
      ASSERT_FALSE(credential.has_value());
      EXPECT_EQ(credential.error(),
                "GitHub Actions writes require QUOR_GITHUB_WORKFLOWS_WRITE=1 and a GitHub App "
                "with Workflows: write.");
    } else if (expected == kPermissions.end()) {
      ASSERT_FALSE(credential.has_value()) << name;
      EXPECT_EQ(credential.error(), name + " is not executable through the GitHub App adapter");
      // A single recorded request shows that a refused class mints no token.
      EXPECT_EQ(requests().size(), 1u) << name;
    } else {
      ASSERT_TRUE(credential.has_value()) << name << ": " << credential.error();
      EXPECT_EQ(credential->executor, "quor-github-app");
      const auto issued = fake_.issued_tokens();
      // The token returned is the one just minted, and its permissions (compacted JSON) and
      // repository list match the table; e.g. docs_write yields {"contents":"write"} limited to
      // ["site"].
      ASSERT_EQ(issued.size(), tokens_before + 1) << name;
      EXPECT_EQ(credential->token, issued.back().token) << name;
      EXPECT_EQ(compact(issued.back().permissions), expected->second) << name;
      EXPECT_EQ(issued.back().repositories, std::vector<std::string>{"site"}) << name;
    }
  }
}

// The same class runs with the setting on and then off. The token argument is nullopt, so success
// can only come from the App. With the setting on, the token carries workflows write on top of
// contents write; with it off, the call fails.
TEST_F(AppCredentialTest, WorkflowWritesNeedTheSetting) {
  for (const bool allowed : {true, false}) {
    config_.workflows_write = allowed;
    const auto credential = github_credential_for(config_, std::nullopt, "acme", "site",
                                                  ActionClass::kModifyGithubActions);
    const std::string label = allowed ? "on" : "off";
    ASSERT_EQ(credential.has_value(), allowed) << label;
    if (allowed) {
      EXPECT_EQ(compact(fake_.issued_tokens().back().permissions),
                R"({"contents":"write","workflows":"write"})")
          << label;
    }
  }
}

// Once an App is configured, its failures are returned as they are, with the request URL and
// status, even though a dev token is passed in. For acme/bare the fake answers the installation
// lookup with 404.
TEST_F(AppCredentialTest, AppFailuresNeverFallBackToTheDevelopmentToken) {
  fake_.add_repo("acme/bare");
  // Without an installation even an unsupported class gets the lookup's text.
  for (const ActionClass action_class :
       {ActionClass(ActionClass::kDocsWrite), ActionClass(ActionClass::kDeploy)}) {
    const auto credential =
        github_credential_for(config_, "dev-token", "acme", "bare", action_class);
    ASSERT_FALSE(credential.has_value());
    EXPECT_EQ(credential.error(), url("/repos/acme/bare/installation") + ": status code 404");
  }
  // A 500 from the token endpoint is passed on the same way, with that endpoint's URL, instead of
  // falling back to the dev token.
  fake_.set_answer("POST", "/app/installations/77/access_tokens", FakeAnswer::status_only(500));
  const auto credential =
      github_credential_for(config_, "dev-token", "acme", "site", ActionClass::kDocsWrite);
  ASSERT_FALSE(credential.has_value());
  EXPECT_EQ(credential.error(), url("/app/installations/77/access_tokens") + ": status code 500");
  // The repo name is validated too: ".." as the name gives the owner/name error text.
  EXPECT_EQ(
      github_credential_for(config_, "dev-token", "acme", "..", ActionClass::kDocsWrite).error(),
      "repo must be owner/name");
}

class DevCredentialTest : public GithubTest {
 protected:
  // The App id alone does not configure the App.
  DevCredentialTest() { config_.app_private_key.reset(); }
};

// Each case runs for both the workflows and deploy classes. Surrounding whitespace is trimmed, so
// a token of only blanks counts as empty, as do nullopt and "". A hosted profile refuses every
// token, even a well-formed one.
TEST_F(DevCredentialTest, HostedProfilesRefuseAndOthersUseTheTrimmedToken) {
  const std::string kProduction =
      "Production GitHub execution requires a GitHub App installation token. Dev fallback tokens "
      "are disabled.";
  const std::string kEmpty =
      "GitHub vault empty. Install the GitHub App or connect a local/dev fallback token.";
  const struct {
    bool hosted;
    std::optional<std::string> token;
    std::optional<std::string> result_token;
    std::string error;
  } kCases[] = {
      {false, " \tdev-tok \n", "dev-tok", ""},         {true, "dev-tok", std::nullopt, kProduction},
      {true, std::nullopt, std::nullopt, kProduction}, {false, "   ", std::nullopt, kEmpty},
      {false, std::nullopt, std::nullopt, kEmpty},     {false, "", std::nullopt, kEmpty},
  };
  for (const auto& c : kCases) {
    config_.hosted_profile = c.hosted;
    const std::string label =
        std::string(c.hosted ? "hosted" : "local") + " | " + c.token.value_or("<none>");
    // The class is not examined on this path: even workflows and deploys get the token.
    for (const ActionClass action_class :
         {ActionClass(ActionClass::kModifyGithubActions), ActionClass(ActionClass::kDeploy)}) {
      const auto credential = github_credential_for(config_, c.token, "acme", "site", action_class);
      if (c.result_token) {
        ASSERT_TRUE(credential.has_value()) << label << ": " << credential.error();
        EXPECT_EQ(credential->token, *c.result_token) << label;
        EXPECT_EQ(credential->executor, "quor-dev-vault") << label;
      } else {
        ASSERT_FALSE(credential.has_value()) << label;
        EXPECT_EQ(credential.error(), c.error) << label;
      }
    }
  }
  // No case sent a request: the dev path never contacts GitHub.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace quor::github
