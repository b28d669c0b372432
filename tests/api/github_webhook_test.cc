// Webhook intake: the signature over the raw bytes, the records of a signed delivery, and the
// discovery after installation events, with GitHub's published example payloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_testing.h"
#include "api/attempts.h"
#include "api/github.h"
#include "canonical/json_writer.h"
#include "support/peers.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names
using github::testing::GithubFake;

constexpr std::string_view kSecret = "It's a Secret to Everybody";

// Builds the header value the handler expects: "sha256=" followed by the lower-case hex
// HMAC-SHA256 of body under secret. The refusal cases alter this string to probe the parser.
std::string signature(std::string_view secret, std::string_view body) {
  return "sha256=" + util::hex_lower(util::digest_bytes(util::hmac_sha256(secret, body)));
}

// One webhook request. Each optional header is sent only when set, so a case can leave it out.
// body goes out as raw bytes, and the signature is checked over those bytes.
struct Delivery {
  std::optional<std::string> signature;
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::string body;
};

class GithubWebhook : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    use(/*app=*/false);
  }

  void use(bool app, std::optional<std::string> secret = std::string(kSecret)) {
    service::ServiceConfig s = github_settings(fake_, app);
    s.github.webhook_secret.value = std::move(secret);
    reconfigure(s);
  }

  // Calls the handler directly with a POST to the webhook path. It sets no headers beyond those
  // the delivery carries.
  http::Response deliver(const Delivery& d) {
    http::Request request = http::Request::from_target("POST", "/api/github/webhook");
    if (d.signature) request.headers.add("X-Hub-Signature-256", *d.signature);
    if (d.event) request.headers.add("X-GitHub-Event", *d.event);
    if (d.id) request.headers.add("X-GitHub-Delivery", *d.id);
    request.body = d.body;
    return github_webhook(services(), request);
  }

  // A delivery of `payload` as GitHub sends it: its compact text, signed.
  http::Response deliver_signed(const Json& payload, const std::string& event,
                                const std::string& id = "delivery-1") {
    // The signature must cover exactly the bytes sent, so the body is serialized once and that
    // same string is both signed and delivered.
    const std::string body = canonical::to_compact_json(payload);
    return deliver({signature(kSecret, body), event, id, body});
  }

  // The webhook record stored for repo, or nullopt when no delivery has recorded it.
  std::optional<Json> record(const std::string& repo) { return rt()->github().webhook(repo); }

  GithubFake fake_;
};

// A plain-text body is accepted with null action and discovery because it is not JSON. Upper-case
// hex digits match too, so the digest comparison ignores hex case.
TEST_F(GithubWebhook, GithubsPublishedTestValuesAreAccepted) {
  const std::string kBody = "Hello, World!";
  EXPECT_EQ(signature(kSecret, kBody),
            "sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17");
  const http::Response accepted =
      deliver({"sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17", "ping",
               "d-1", kBody});
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body,
            R"({"accepted":true,"action":null,"delivery":"d-1","discovery":null,"event":"ping"})");
  EXPECT_EQ(deliver({"sha256=757107EA0EB2509FC211221CCE984B8A37570B6D7586C22C46F4379C8B043E17",
                     "ping", "d-1", kBody})
                .status,
            200)
      << "upper-case hex digits";
}

// Errors follow how far parsing got. A prefix that is not exactly lower-case "sha256=" gives
// Missing. An odd digit count or a non-hex digit gives Invalid. Digits that decode but differ give
// Mismatch. For example, 63 digits is odd, so Invalid, while 62, 66 or zero digits decode and then
// differ, so Mismatch.
TEST_F(GithubWebhook, RefusalsAnswer401AndStoreNothing) {
  const std::string body = R"({"action":"created","installation":{"account":{"login":"intruder"}},)"
                           R"("repository":{"full_name":"acme/app"}})";
  const std::string good = signature(kSecret, body);
  const std::string kMissing = "Missing GitHub webhook signature.";
  const std::string kInvalid = "Invalid GitHub webhook signature.";
  const std::string kMismatch = "GitHub webhook signature mismatch.";
  std::string changed = body;
  // Swaps the first letter of acme for a capital, one byte changed, while the cases still send the
  // original body's signature.
  changed[changed.find("acme")] = 'A';
  const struct {
    const char* name;
    std::optional<std::string> signature;
    std::string body;
    std::string error;
  } kCases[] = {
      {"no header", std::nullopt, body, kMissing},
      {"prefix in upper case", "SHA256=" + good.substr(7), body, kMissing},
      {"prefix alone, short", "sha256", body, kMissing},
      {"other algorithm", "sha1=" + good.substr(7, 40), body, kMissing},
      {"not visible ASCII", good + "\x01", body, kMissing},
      {"63 hex digits", good.substr(0, good.size() - 1), body, kInvalid},
      {"not a hex digit", good.substr(0, good.size() - 2) + "zz", body, kInvalid},
      {"62 hex digits", good.substr(0, good.size() - 2), body, kMismatch},
      {"66 hex digits", good + "00", body, kMismatch},
      {"no digits", "sha256=", body, kMismatch},
      {"one byte of the body changed", good, changed, kMismatch},
      {"body with a trailing newline", good, body + "\n", kMismatch},
      {"signed with another secret", signature("another secret", body), body, kMismatch},
  };
  // Every case is sent as an installation event whose body names an account and a created action,
  // so a refusal that leaked through would store a login, a record or a project.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const http::Response refused = deliver({c.signature, "installation", "d-1", c.body});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":")" + c.error + R"("})");
  }

  // With no secret configured, even a correct signature is refused with 401, naming the missing
  // setting.
  use(/*app=*/false, std::nullopt);
  const http::Response no_secret = deliver({good, "installation", "d-1", body});
  EXPECT_EQ(no_secret.status, 401);
  EXPECT_EQ(no_secret.body, R"({"error":"QUOR_GITHUB_WEBHOOK_SECRET is not configured."})");

  // After all the refusals above, nothing at all was stored.
  EXPECT_EQ(record("acme/app"), std::nullopt);
  EXPECT_EQ(meta("github_login"), std::nullopt);
  EXPECT_TRUE(records_of(rt()->projects().list()).empty());
}

TEST_F(GithubWebhook, SecretFromItsFileIsReadOnEveryDelivery) {
  // The process id in the name keeps test processes running in parallel from sharing one file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("quor-webhook-secret-" + std::to_string(::getpid()));
  // The temporary stream is flushed and closed at the end of the statement, before the next
  // delivery reads the file. The surrounding spaces and newline are trimmed, because the signature
  // below uses the bare text.
  std::ofstream(file) << "  file secret\n";
  service::ServiceConfig s = github_settings(fake_, false);
  s.github.webhook_secret.file = file.string();
  reconfigure(s);
  EXPECT_EQ(deliver({signature("file secret", "{}"), "ping", "d", "{}"}).status, 200);
  // The file is rewritten without reconfiguring. The old secret is then refused and the new one
  // accepted, so the file is read again for each delivery.
  std::ofstream(file) << "rotated";
  EXPECT_EQ(deliver({signature("file secret", "{}"), "ping", "d", "{}"}).status, 401);
  EXPECT_EQ(deliver({signature("rotated", "{}"), "ping", "d", "{}"}).status, 200);
  // A file holding only whitespace counts as no secret and gets the not-configured error.
  std::ofstream(file) << " \n";
  EXPECT_EQ(deliver({signature("rotated", "{}"), "ping", "d", "{}"}).body,
            R"({"error":"QUOR_GITHUB_WEBHOOK_SECRET is not configured."})");
  std::filesystem::remove(file);
}

// An answer echoes the headers, with "unknown" when a header is missing or has bytes outside
// visible ASCII. An empty delivery id stays empty. A non-string action becomes null. Repositories
// are taken from repository, repositories and repositories_added in that order, and entries
// without a string full_name are skipped. Body text that is not JSON is still accepted but records
// nothing.
TEST_F(GithubWebhook, SignedDeliveriesAreRecordedPerRepository) {
  const struct {
    const char* name;
    std::optional<std::string> event;
    std::optional<std::string> id;
    std::string body;
    std::string answer;
    std::vector<std::string> recorded;  // repositories, as their records are keyed
  } kCases[] = {
      {"not JSON",
       "push",
       "d-1",
       "not json {",
       R"({"accepted":true,"action":null,"delivery":"d-1","discovery":null,"event":"push"})",
       {}},
      {"no event or delivery header",
       std::nullopt,
       std::nullopt,
       R"({"repository":{"full_name":"Acme/Mixed-Case"}})",
       R"({"accepted":true,"action":null,"delivery":"unknown","discovery":null,)"
       R"("event":"unknown"})",
       {"acme/mixed-case"}},
      {"headers not visible ASCII, or empty",
       "push\x7f",
       "",
       R"({"action":"edited","repository":{"full_name":"acme/app"}})",
       R"({"accepted":true,"action":"edited","delivery":"","discovery":null,)"
       R"("event":"unknown"})",
       {"acme/app"}},
      {"every list, in order; entries without text names skipped",
       "custom_event",
       "d-3",
       R"({"action":7,"repository":{"full_name":"acme/one"},"repositories":[{"full_name":)"
       R"("acme/two"},{"full_name":3},{"name":"x"}],"repositories_added":[{"full_name":)"
       R"("acme/three"}],"repositories_removed":[{"full_name":"acme/gone"}]})",
       R"({"accepted":true,"action":null,"delivery":"d-3","discovery":null,)"
       R"("event":"custom_event"})",
       {"acme/one", "acme/two", "acme/three"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const http::Response accepted = deliver({signature(kSecret, c.body), c.event, c.id, c.body});
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, c.answer);
    const Json answer = parse_json(accepted.body);
    for (const std::string& repo : c.recorded) {
      // Records are keyed by the lower-cased full name, so Acme/Mixed-Case is found as
      // acme/mixed-case. Each record holds the answered delivery and event and a seen_at string.
      const auto stored = meta("github_webhook:" + repo);
      ASSERT_TRUE(stored.has_value()) << repo;
      const Json value = parse_json(*stored);
      EXPECT_EQ(value["delivery"], answer["delivery"]);
      EXPECT_EQ(value["event"], answer["event"]);
      EXPECT_TRUE(value["seen_at"].is_string());
    }
  }
  // Names under repositories_removed are never recorded, and none of these deliveries stored an
  // account login.
  EXPECT_EQ(record("acme/gone"), std::nullopt);
  EXPECT_EQ(meta("github_login"), std::nullopt);
}

// A delivery naming many repositories records every one of them, a batch to a commit, while
// other requests go on: a decision posted meanwhile is answered.
TEST_F(GithubWebhook, ManyRepositoriesAreRecordedWholeWhileOtherRequestsGoOn) {
  // 2000 repository names in one delivery. A decision is submitted from this thread while the
  // delivery runs on another, and both must succeed.
  constexpr int kRepositories = 2000;
  Json added = Json::array();
  for (int i = 0; i < kRepositories; ++i) {
    Json entry = Json::object();
    entry["full_name"] = "acme/repo-" + std::to_string(i);
    added.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["repositories_added"] = std::move(added);

  http::Response delivered;
  // delivered is captured by reference and read only after join(), so the two threads never touch
  // it at the same time.
  std::thread delivery([&] { delivered = deliver_signed(payload, "push", "d-many"); });
  const http::Response decided = submit_attempt(
      services(), make_envelope("meanwhile", ActionClass::kReadFiles, path_payload("a.py")));
  delivery.join();
  EXPECT_EQ(decided.status, 201) << decided.body;
  EXPECT_EQ(delivered.status, 200) << delivered.body;

  // Counts every stored webhook row by its key prefix. Exactly 2000 means none was lost or
  // duplicated. Then the first, middle and last are spot-checked for the delivery id.
  EXPECT_EQ(db().raw_query("SELECT count(*) FROM meta WHERE k LIKE 'github_webhook:%'"),
            std::vector<std::string>{std::to_string(kRepositories)});
  for (const int i : {0, kRepositories / 2, kRepositories - 1}) {
    const auto stored = record("acme/repo-" + std::to_string(i));
    ASSERT_TRUE(stored.has_value()) << i;
    EXPECT_EQ(stored->at("delivery"), "d-many");
  }
}

// GitHub's published webhook examples, installed by the test command under
// tests/github/peer/node_modules. Under CI their absence fails the test; elsewhere it skips.
const Json* webhook_examples() {
  // Null when the examples are not installed. The GithubWebhookExamples fixture checks for this
  // before any test calls example().
  return test_support::github_webhook_examples(QUOR_GITHUB_PEER_DIR);
}

using test_support::peers_required;

// The first example of the event `name` whose action is `action` (any when empty).
Json example(std::string_view name, std::string_view action) {
  // Returns the first payload, in file order, of the first matching entry, skipping non-objects
  // and entries with another name. An empty action accepts the entry's first payload. It
  // dereferences the list without a check, relying on the fixture's SetUp.
  for (const Json& entry : *webhook_examples()) {
    if (!entry.is_object() || entry.value("name", "") != name) continue;
    for (const Json& payload : entry["examples"]) {
      if (action.empty() || payload.value("action", "") == action) return payload;
    }
  }
  // When nothing matches, the failure is recorded but a null Json is returned, so the test goes on
  // to its own checks.
  ADD_FAILURE() << "no example " << name << " " << action;
  return Json();
}

class GithubWebhookExamples : public GithubWebhook {
 protected:
  void SetUp() override {
    GithubWebhook::SetUp();
    if (webhook_examples() == nullptr) {
      // FAIL() returns from SetUp, so when examples are required the skip below is never reached.
      if (peers_required()) FAIL() << "webhook examples missing: run npm ci in tests/github/peer";
      GTEST_SKIP() << "webhook examples not installed (npm ci in tests/github/peer)";
    }
  }
};

// The created example's repository and one other are installed in the fake. Later deliveries of
// the same payload show how discovery and records evolve across calls.
TEST_F(GithubWebhookExamples, InstallationEventsRecordTheAccountAndDiscoverWithTheApp) {
  const Json created = example("installation", "created");
  const auto repo = created["repositories"][0]["full_name"].get<std::string>();
  const auto account = created["installation"]["account"]["login"].get<std::string>();
  install_repo(fake_, repo);
  install_repo(fake_, "acme/other");

  // Without the App, discovery cannot run: null, whatever token is connected.
  ASSERT_TRUE(rt()->github().store_token("ghp_vault").has_value());
  // Even without discovery, the account's login and the repository's record are stored from the
  // payload.
  http::Response answer = deliver_signed(created, "installation", "inst-1");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"accepted":true,"action":"created","delivery":"inst-1",)"
                         R"("discovery":null,"event":"installation"})");
  EXPECT_EQ(meta("github_login"), account);
  ASSERT_TRUE(record(repo).has_value());
  EXPECT_EQ(record(repo).value()["delivery"], "inst-1");
  EXPECT_EQ(record(repo).value()["event"], "installation");

  // Under the App, the same payload now runs discovery.
  use(/*app=*/true);
  answer = deliver_signed(created, "installation", "inst-2");
  Json discovery = parse_json(answer.body)["discovery"];
  // Both repositories installed in the fake are created, not just the one the payload names, and
  // the record is overwritten with the newer delivery id.
  ASSERT_EQ(discovery["created"].size(), 2u) << answer.body;
  EXPECT_TRUE(discovery["existing"].empty());
  EXPECT_EQ(discovery["total_installed_repositories"], 2);
  EXPECT_EQ(record(repo).value()["delivery"], "inst-2");

  // A third delivery finds both repositories as existing and creates nothing, with the total
  // unchanged.
  answer = deliver_signed(created, "installation", "inst-3");
  discovery = parse_json(answer.body)["discovery"];
  EXPECT_TRUE(discovery["created"].empty());
  EXPECT_EQ(discovery["existing"].size(), 2u);
  EXPECT_EQ(discovery["total_installed_repositories"], 2);

  // A later account's delivery replaces the login of a connected token.
  ASSERT_TRUE(rt()->github().set_login("pasted-login").has_value());
  const Json deleted = example("installation", "deleted");
  answer = deliver_signed(deleted, "installation", "inst-4");
  EXPECT_EQ(parse_json(answer.body)["action"], "deleted");
  EXPECT_EQ(meta("github_login"), deleted["installation"]["account"]["login"].get<std::string>());
  // A deleted installation still records the repository it names.
  EXPECT_TRUE(record(deleted["repositories"][0]["full_name"].get<std::string>()).has_value());
}

// An added repository is discovered and recorded, while a removed one gets no record. A failing
// App installation listing gives a null discovery but still accepts the delivery with 200.
TEST_F(GithubWebhookExamples, RepositorySelectionChangesRecordOnlyAddedRepositories) {
  use(/*app=*/true);
  const Json added = example("installation_repositories", "added");
  const auto repo = added["repositories_added"][0]["full_name"].get<std::string>();
  install_repo(fake_, repo);
  Json answer = parse_json(deliver_signed(added, "installation_repositories", "sel-1").body);
  EXPECT_EQ(answer["action"], "added");
  ASSERT_EQ(answer["discovery"]["created"].size(), 1u);
  EXPECT_EQ(answer["discovery"]["created"][0]["repo"], repo);
  EXPECT_TRUE(record(repo).has_value());

  const Json removed = example("installation_repositories", "removed");
  answer = parse_json(deliver_signed(removed, "installation_repositories", "sel-2").body);
  EXPECT_EQ(answer["action"], "removed");
  EXPECT_EQ(record(removed["repositories_removed"][0]["full_name"].get<std::string>()),
            std::nullopt);

  // The App's listing failing gives a null discovery, still accepted.
  fake_.set_answer("GET", "/app/installations", github::testing::FakeAnswer::status_only(500));
  const http::Response failed = deliver_signed(added, "installation_repositories", "sel-3");
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(parse_json(failed.body)["discovery"].is_null());
}

// Push and ping deliveries record the repository they name but run no discovery, even under the
// App, so no project is created.
TEST_F(GithubWebhookExamples, PushAndPingRecordTheirRepositoryWithoutDiscovery) {
  use(/*app=*/true);
  const Json push = example("push", "");
  const auto repo = push["repository"]["full_name"].get<std::string>();
  install_repo(fake_, repo);
  const http::Response pushed = deliver_signed(push, "push", "push-1");
  EXPECT_EQ(pushed.body, R"({"accepted":true,"action":null,"delivery":"push-1",)"
                         R"("discovery":null,"event":"push"})");
  EXPECT_EQ(record(repo).value()["event"], "push");
  EXPECT_TRUE(records_of(rt()->projects().list()).empty());

  const Json ping = example("ping", "");
  EXPECT_EQ(deliver_signed(ping, "ping", "ping-1").status, 200);
  const auto pinged = record(ping["repository"]["full_name"].get<std::string>());
  ASSERT_TRUE(pinged.has_value());
  EXPECT_EQ((*pinged)["delivery"], "ping-1");
}

}  // namespace
}  // namespace quor::api
