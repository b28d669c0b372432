// The real binary with explanations on: the model and the tokenizer come from a hub on a
// loopback port into a temporary cache, a scripted model writes a known sentence for each
// decision, and a second start runs from the cache alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canonical/json_reader.h"
#include "explain/gguf_writer_testing.h"
#include "store/store_testing.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/hub_fake.h"

// The hub answers name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quor::test_support {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLoading =
    "Loading the local explanation model (first run downloads it)...\n";
constexpr std::string_view kOn = "Plain-English explanations are on (written in the background).\n";
constexpr std::string_view kUnavailable =
    "Explanations unavailable; decisions keep their standard reason.\n";

constexpr uint32_t kImStart = 300, kImEnd = 301;
constexpr std::string_view kSentence = "The agent edits the project readme.";

const std::string kWeightsPath = "/owner/tiny-GGUF/resolve/main/tiny.gguf";
const std::string kTokenizerPath = "/Qwen/Qwen3-0.6B/resolve/main/tokenizer.json";

// The words of kSentence as tokens of their own ("Ġ" is the byte-level space).
const std::vector<std::pair<std::string, uint32_t>> kWords = {
    {"The", 260},      {"Ġagent", 261},  {"Ġedits", 262}, {"Ġthe", 263},
    {"Ġproject", 264}, {"Ġreadme", 265}, {".", 266}};

std::vector<uint32_t> answer_ids() {
  std::vector<uint32_t> ids;
  for (const auto& word : kWords) ids.push_back(word.second);
  return ids;
}

// Serves the scripted model and its tokenizer; anything else is not there.
HubFake::Route model_hub() {
  return [weights = explain::testing::answering_model(explain::testing::ModelShape{}, answer_ids(),
                                                      kImEnd)
                        .bytes(),
          tokenizer = explain::testing::tiny_tokenizer_json(kImStart, kImEnd, true, kWords)](
             const std::string& path) {
    if (path == kWeightsPath) return HubAnswer{.body = weights};
    if (path == kTokenizerPath) return HubAnswer{.body = tokenizer};
    return HubAnswer{.status = 404, .body = "Entry not found"};
  };
}

Env explain_env(uint16_t port, const std::string& hub, const std::string& cache) {
  return {{"PORT", std::to_string(port)},     {"QUOR_EXPLAIN", "1"},
          {"QUOR_EXPLAIN_HUB", hub},          {"QUOR_EXPLAIN_REPO", "owner/tiny-GGUF"},
          {"QUOR_EXPLAIN_FILE", "tiny.gguf"}, {"QUOR_EXPLAIN_CACHE", cache}};
}

// The attempt id of a hook's write, posted and decided.
std::string post_write(uint16_t port, const std::string& file) {
  const std::string body =
      R"({"origin": "claude_hook", "actor_id": "claude", "operation": "Write", "payload": )"
      R"({"arguments": {"file_path": ")" +
      file + R"(", "content": "hello"}, "project_id": "p1"}})";
  const auto response =
      fetch(port, "POST", "/v1/write-attempts", {"Content-Type: application/json"}, body);
  if (!response || response->status != 200) {
    ADD_FAILURE() << "write attempt: " << (response ? response->body : "no answer");
    return {};
  }
  canonical::JsonReader reader(response->body);
  auto answer = reader.read_any();
  if (!answer || !answer->contains("attempt_id") || !(*answer)["attempt_id"].is_string()) {
    ADD_FAILURE() << "no attempt id in " << response->body;
    return {};
  }
  return (*answer)["attempt_id"].get<std::string>();
}

// The stored explanation of an attempt once the worker has written it, or nothing when the
// deadline passes first.
std::optional<std::string> wait_for_explanation(const store::testing::TestDatabase& db,
                                                const std::string& attempt_id) {
  std::string quoted;
  for (const char c : "explanation:" + attempt_id) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto rows = db.raw_query("SELECT v FROM meta WHERE k = '" + quoted + "'");
    if (!rows.empty()) return rows.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(ExplainProcess, ScriptedModelExplainsAndTheSecondStartUsesTheCache) {
  HubFake hub(model_hub());
  store::testing::TempDir cache;
  store::testing::TestDatabase db(store::testing::BackendKind::kSqlite);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    const uint16_t port = free_port();
    Env env = explain_env(port, hub.base(), cache.path());
    env["QUOR_GATEWAY_DB"] = db.location();
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, env);
    ASSERT_TRUE(gw.wait_ready(port)) << gw.err();
    EXPECT_TRUE(gw.out().starts_with(std::string(kLoading) + std::string(kOn) +
                                     "Zoltware: http://127.0.0.1:" + std::to_string(port) + "\n"))
        << gw.out();
    EXPECT_EQ(gw.err().find("explanations disabled"), std::string::npos) << gw.err();
    EXPECT_EQ(gw.err().find("fetching ") != std::string::npos, start == 0) << gw.err();

    const std::string attempt = post_write(port, "README-" + std::to_string(start) + ".md");
    ASSERT_FALSE(attempt.empty());
    EXPECT_EQ(wait_for_explanation(db, attempt), kSentence) << gw.err();

    // The weights, then the tokenizer, on the first start; nothing more after.
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, kWeightsPath);
    EXPECT_EQ(requests[1].path, kTokenizerPath);
    // Leaving the scope kills the gateway; the next start opens the same database and cache.
  }
  EXPECT_TRUE(fs::exists(fs::path(cache.path()) / "owner--tiny-GGUF" / "tiny.gguf"));
}

TEST(ExplainProcess, ModelThatCannotBeHadLeavesTheStandardReason) {
  HubFake missing([](const std::string&) { return HubAnswer{.status = 404, .body = "no"}; });
  const struct {
    const char* name;
    std::string hub;
    std::string err;  // standard error, whole
    size_t hub_requests;
  } kCases[] = {
      {"the hub has no such file", missing.base(),
       "fetching tiny.gguf from owner/tiny-GGUF (one time, then cached)\n"
       "explanations disabled: could not fetch model: download failed: " +
           missing.base() + kWeightsPath + ": status code 404\n",
       1},
      {"plain http to a host that is not loopback", "http://example.com",
       "explanations disabled: QUOR_EXPLAIN_HUB must be an https:// address (http:// only on a "
       "loopback host)\n",
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = missing.requests().size();
    store::testing::TempDir cache;
    const uint16_t port = free_port();
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, explain_env(port, c.hub, cache.path()));
    ASSERT_TRUE(gw.wait_ready(port)) << gw.err();
    EXPECT_EQ(gw.out().substr(0, kLoading.size() + kUnavailable.size() + 10),
              std::string(kLoading) + std::string(kUnavailable) + "Zoltware: ");
    EXPECT_EQ(gw.err(), c.err);
    EXPECT_EQ(missing.requests().size() - before, c.hub_requests);
    // Decisions go on without the worker.
    EXPECT_FALSE(post_write(port, "README.md").empty());
  }
}

}  // namespace
}  // namespace quor::test_support
