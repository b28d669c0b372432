/*
 * Checks the capture side of the runtime against both the SQLite and Postgres backends: hook-write
 * marks, connector heartbeats, signed canary records, payload-export audit rows, explanations, and
 * the superseding of held watch escrows. Almost all of this state is kept as key/value rows in the
 * store's meta table, under prefixes such as "hook_write:", "connector_heartbeat:",
 * "capture_canary:" and "payload_export_audit:". The tests call the runtime API and also read or
 * write those rows directly through the Capture fixture. refuse_writes and refuse_delete make a
 * single row fail, which shows that a multi-row write lands whole or not at all. Dropping the
 * table shows that readers report absent while writers fail.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canonical/canonical.h"
#include "canonical/json_writer.h"
#include "govern/test_json.h"
#include "records/timestamp.h"
#include "runtime/capture_log.h"
#include "runtime/fault_testing.h"
#include "runtime/runtime_testing.h"
#include "store/offset_time.h"

namespace quor::runtime::testing {
namespace {

using canonical::Json;
using records::Timestamp;

// meta reads one row and fails the test on a store error, but returns nullopt for an absent key.
// put_meta asserts that the write succeeded. meta_keys returns raw keys matching a LIKE pattern,
// sorted so they can be compared with a vector.
class Capture : public RuntimeOnBackend {
 protected:
  std::optional<std::string> meta(const std::string& key) {
    auto value = rt().store().get_meta(key);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? *value : std::nullopt;
  }
  void put_meta(const std::string& key, const std::string& value) {
    ASSERT_TRUE(rt().store().set_meta(key, value).has_value());
  }
  std::vector<std::string> meta_keys(const std::string& like) {
    return db().raw_query("SELECT k FROM meta WHERE k LIKE '" + like + "' ORDER BY k");
  }
};

Json parse(std::string_view text) { return parse_json(text); }

// Any non-empty path without a NUL byte is marked, including dotted directories and UTF-8 names.
// An empty path, or one with an embedded NUL, leaves no row. That path is built with an explicit
// length of 9 because a string literal alone would stop at the NUL.
TEST_P(Capture, HookWritesAreMarkedByPath) {
  const struct {
    std::string path;
    bool marked;
  } kCases[] = {
      {"src/a.rs", true}, {".github/workflows/ci.yml", true},
      {"a.rs", true},     {"caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.md", true},
      {"", false},        {std::string("src/a\0.rs", 9), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // Clearing the previous case's mark lets keys show only this case's row.
    db().raw_execute("DELETE FROM meta WHERE k LIKE 'hook_write:%'");
    const auto before = Timestamp::now();
    ASSERT_TRUE(rt().capture().mark_hook_writes({c.path}).has_value());
    const auto after = Timestamp::now();
    const auto keys = meta_keys("hook_write:%");
    if (!c.marked) {
      // keys[0] is only streamed when the check fails, that is, when keys is not empty.
      EXPECT_TRUE(keys.empty()) << keys[0];
      continue;
    }
    ASSERT_EQ(keys, std::vector<std::string>{"hook_write:" + c.path});
    const auto value = meta(keys[0]).value_or("");
    // The mark is written with a "+00:00" offset rather than Z, and it must still parse to an
    // instant between before and after.
    EXPECT_TRUE(value.ends_with("+00:00")) << value;
    auto marked = records::parse_rfc3339(value);
    ASSERT_TRUE(marked.has_value()) << value;
    EXPECT_LE(before, *marked);
    EXPECT_LE(*marked, after);
  }
}

// A file of the same name elsewhere is another file: the watch's record of it stands.
TEST_P(Capture, AHookWriteStandsForTheSamePathOnly) {
  using Paths = std::vector<std::string>;
  // With nothing marked, asking returns nothing. Matching is by exact path text: another
  // directory, a bare file name, different case or a trailing slash never matches. Unmarked paths
  // are left out of the result.
  EXPECT_EQ(rt().capture().recent_hook_writes({"src/a.rs"}), Paths{});
  ASSERT_TRUE(rt().capture().mark_hook_writes({"src/a.rs", "docs/ci.yml"}).has_value());
  const struct {
    Paths asked;
    Paths recent;
  } kCases[] = {
      {{"src/a.rs"}, {"src/a.rs"}},
      {{"docs/a.rs", "a.rs", "lib/src/a.rs", "SRC/a.rs", "src/a.rs/"}, {}},
      {{".github/workflows/ci.yml", "docs/ci.yml", "src/a.rs"}, {"docs/ci.yml", "src/a.rs"}},
      {{}, {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(rt().capture().recent_hook_writes(c.asked), c.recent);
  }
}

// A mark names the room its call was decided in and the content it left, on either store; one
// written bare (a time alone) names neither.
TEST_P(Capture, AHookWriteMarkNamesItsRoomAndContent) {
  // Only ci.yml is given content, so b.rs carries the room alone. d.rs is marked bare, with
  // neither room nor content, and e.rs is never marked and is absent.
  ASSERT_TRUE(rt().capture()
                  .mark_hook_writes({"ci.yml", "b.rs", "c.rs"}, "room-1", {{"ci.yml", "ab12"}})
                  .has_value());
  ASSERT_TRUE(rt().capture().mark_hook_writes({"d.rs"}).has_value());
  EXPECT_EQ(rt().capture().recent_hook_marks({"ci.yml", "b.rs", "d.rs", "e.rs"}),
            (std::vector<HookWriteMark>{{"ci.yml", "room-1", "ab12"},
                                        {"b.rs", "room-1", std::nullopt},
                                        {"d.rs", std::nullopt, std::nullopt}}));
  // recent_hook_writes treats bare and full marks alike and returns only the paths.
  EXPECT_EQ(rt().capture().recent_hook_writes({"ci.yml", "d.rs"}),
            (std::vector<std::string>{"ci.yml", "d.rs"}));
}

TEST_P(Capture, OnlyMarkersYoungerThanTenSecondsCount) {
  // Each marker is written as of the moment its case runs: on a busy machine the cases before it
  // may take seconds, and "nine seconds ago" must still be younger than ten when it is read.
  const auto shifted = [](int64_t seconds) {
    const Timestamp now = Timestamp::now();
    return Timestamp{now.seconds + seconds, now.nanos};
  };
  const auto offset = [&](int64_t seconds) {
    // Each marker is a deferred function, so the time is taken when its case runs rather than when
    // the table is built. The reference to shifted stays valid for the whole test.
    return [&shifted, seconds]() -> std::optional<std::string> {
      return store::format_rfc3339_offset(shifted(seconds));
    };
  };
  const auto text = [](std::optional<std::string> marker) { return [marker]() { return marker; }; };
  const struct {
    const char* name;
    std::function<std::optional<std::string>()> marker;
    bool recent;
  } kCases[] = {
      {"one second ago", offset(-1), true},
      {"nine seconds ago", offset(-9), true},
      {"ten seconds ago", offset(-10), false},
      {"a minute ago", offset(-60), false},
      {"in the future", offset(3600), true},
      {"Z form",
       [&]() -> std::optional<std::string> { return records::format_rfc3339(shifted(-1)); }, true},
      // The same instant written with another offset.
      {"another offset",
       [&]() -> std::optional<std::string> {
         // The same instant written with +02:00: two hours are added to the clock, then the
         // trailing Z is replaced, so the reader must convert back to an age of about one second.
         std::string plus_two = records::format_rfc3339(shifted(-1 + 7200));
         plus_two.replace(plus_two.size() - 1, 1, "+02:00");
         return plus_two;
       },
       true},
      {"not a time", text("yesterday"), false},
      {"empty", text(""), false},
      {"far past", text("-99999-01-01T00:00:00Z"), false},
      {"missing", text(std::nullopt), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    db().raw_execute("DELETE FROM meta WHERE k LIKE 'hook_write:%'");
    // Only cases with a marker write a row; "missing" leaves the key absent. Unparsable, empty and
    // far-past markers never count.
    if (const auto marker = c.marker()) put_meta("hook_write:src/a.rs", *marker);
    EXPECT_EQ(rt().capture().recent_hook_writes({"src/a.rs"}).size(), c.recent ? 1u : 0u);
  }
}

TEST_P(Capture, HookMarkersAreWrittenTogether) {
  // With the b.rs row refused, the whole call fails with a store error that carries the refusal
  // text. No marks are left for a.rs or c.rs either.
  refuse_writes(db(), "meta", "k", "hook_write:src/b.rs");
  auto marked = rt().capture().mark_hook_writes({"src/a.rs", "src/b.rs", "src/c.rs"});
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().kind(), RuntimeError::Kind::kStore);
  EXPECT_NE(marked.error().text().find(kRefusedText), std::string::npos);
  EXPECT_TRUE(meta_keys("hook_write:%").empty());
}

// Each connector keeps only its latest heartbeat. The second cursor_hook call replaces the first,
// and project_id becomes null. The stored text is compact JSON with sorted keys, and seen_at uses
// the Z form.
TEST_P(Capture, HeartbeatsKeepTheLastOfEachConnector) {
  EXPECT_EQ(rt().capture().connector_heartbeat("cursor_hook"), std::nullopt);
  const auto before = Timestamp::now();
  ASSERT_TRUE(
      rt().capture().record_connector_heartbeat("cursor_hook", "project-1", "agent-1").has_value());
  ASSERT_TRUE(rt().capture()
                  .record_connector_heartbeat("cursor_hook", std::nullopt, "agent-2")
                  .has_value());
  ASSERT_TRUE(
      rt().capture().record_connector_heartbeat("claude_hook", "project-2", "agent-3").has_value());

  auto cursor = rt().capture().connector_heartbeat("cursor_hook");
  ASSERT_TRUE(cursor.has_value());
  const std::string seen_at = (*cursor)["seen_at"].get<std::string>();
  EXPECT_TRUE(seen_at.ends_with("Z")) << seen_at;
  auto seen = records::parse_rfc3339(seen_at);
  ASSERT_TRUE(seen.has_value());
  EXPECT_LE(before, *seen);
  EXPECT_EQ(meta("connector_heartbeat:cursor_hook"),
            R"({"agent_id":"agent-2","connector":"cursor_hook","project_id":null,"seen_at":")" +
                seen_at + R"("})");

  auto claude = rt().capture().connector_heartbeat("claude_hook");
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ((*claude)["agent_id"], "agent-3");
  EXPECT_EQ((*claude)["project_id"], "project-2");
  EXPECT_EQ(rt().capture().connector_heartbeat("computer_use_hook"), std::nullopt);
}

// The stored text is parsed as one JSON value for both heartbeats and canaries. Surrounding spaces
// are accepted, but text that is not JSON, text with trailing content, or empty text reads as
// absent rather than as an error.
TEST_P(Capture, StoredRecordsReadAsAnyJsonValueOrAbsent) {
  const struct {
    const char* stored;
    const char* read;
  } kCases[] = {
      {R"({"a":1})", R"({"a":1})"}, {" 42 ", "42"},
      {R"("text")", R"("text")"},   {"not json", "<absent>"},
      {R"({"a":1} x)", "<absent>"}, {"", "<absent>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    put_meta("connector_heartbeat:x", c.stored);
    put_meta("capture_canary:last", c.stored);
    EXPECT_EQ(compact(rt().capture().connector_heartbeat("x")), c.read);
    EXPECT_EQ(compact(rt().capture().canary(std::nullopt)), c.read);
  }
}

// Computes HMAC-SHA256 with OpenSSL independently of the runtime and writes it as lowercase hex,
// high nibble first.
std::string hmac_hex(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

// The record holds the canary, its canonical digest, a schema and a signature. The signature value
// is "hmac:" plus the hex HMAC of the digest string, keyed with the configured secret. The same
// text is stored under both the overall row and the per-project row.
TEST_P(Capture, CanaryRecordIsSignedAndKeptOverallAndPerProject) {
  const auto before = Timestamp::now();
  auto record = rt().capture().record_canary("canary-1", "project-1", "acme/app", "local-editor",
                                             std::nullopt);
  ASSERT_TRUE(record.has_value()) << record.error().to_string();

  const Json& canary = (*record)["canary"];
  auto observed = records::parse_rfc3339(canary["observed_at"].get<std::string>());
  ASSERT_TRUE(observed.has_value());
  EXPECT_LE(before, *observed);
  Json expected_canary = parse(R"({"agent_id":"local-editor","canary_id":"canary-1",)"
                               R"("project_id":"project-1","repo":"acme/app",)"
                               R"("schema":"zolt.capture_canary.v1","session_id":null})");
  // observed_at is copied from the result because only its lower bound is known.
  expected_canary["observed_at"] = canary["observed_at"];
  EXPECT_EQ(canonical::to_compact_json(canary), canonical::to_compact_json(expected_canary));

  const std::string digest = (*record)["digest"].get<std::string>();
  EXPECT_EQ(digest, canonical::digest_value(canary));
  EXPECT_EQ((*record)["schema"], "zolt.capture_canary.v1");
  const auto& config = rt().config();
  Json expected_signature = Json::object();
  expected_signature["algorithm"] = "HMAC-SHA256";
  expected_signature["key_id"] = config.hmac_key_id;
  expected_signature["value"] = "hmac:" + hmac_hex(config.hmac_secret, digest);
  EXPECT_EQ(canonical::to_compact_json((*record)["signature"]),
            canonical::to_compact_json(expected_signature));

  const std::string text = canonical::to_compact_json(*record);
  EXPECT_EQ(meta("capture_canary:last"), text);
  EXPECT_EQ(meta("capture_canary:project:project-1"), text);
  EXPECT_EQ(compact(rt().capture().canary("project-1")), text);

  // The overall record follows the latest canary of any project; each project keeps its own.
  auto second = rt().capture().record_canary("canary-2", "project-2", "acme/web", "local-editor",
                                             "session-9");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["canary"]["session_id"], "session-9");
  EXPECT_EQ(compact(rt().capture().canary(std::nullopt)), canonical::to_compact_json(*second));
  EXPECT_EQ(compact(rt().capture().canary("project-1")), text);
  EXPECT_EQ(rt().capture().canary("project-3"), std::nullopt);
}

// Refusing the second project's row makes the whole second record fail. The overall row still
// holds the first record, so the two rows are written together.
TEST_P(Capture, CanaryRowsAreWrittenTogether) {
  auto first = rt().capture().record_canary("canary-1", "project-1", "acme/app", "a", std::nullopt);
  ASSERT_TRUE(first.has_value());
  refuse_writes(db(), "meta", "k", "capture_canary:project:project-2");
  auto failed =
      rt().capture().record_canary("canary-2", "project-2", "acme/app", "a", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::kStore);
  EXPECT_EQ(compact(rt().capture().canary(std::nullopt)), canonical::to_compact_json(*first));
}

TEST_P(Capture, EveryPayloadExportLeavesItsOwnAuditRow) {
  // Each audit row's key ends in a millisecond time. Two exports in a row both get rows, with
  // digit-only suffixes no earlier than the start.
  const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Back to back, most often in the same millisecond: the second takes the next free one.
  ASSERT_TRUE(rt().capture().record_payload_export("attempt-1", "ops", "incident 7").has_value());
  ASSERT_TRUE(rt().capture().record_payload_export("attempt-1", "ops", "incident 8").has_value());

  const auto keys = meta_keys("payload_export_audit:attempt-1:%");
  ASSERT_EQ(keys.size(), 2u);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::string millis = key.substr(std::string("payload_export_audit:attempt-1:").size());
    ASSERT_FALSE(millis.empty());
    EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(std::stoll(millis), before_ms);
    Json audit = parse(meta(key).value_or("null"));
    ASSERT_TRUE(audit.is_object());
    EXPECT_EQ(audit["attempt_id"], "attempt-1");
    EXPECT_EQ(audit["operator_id"], "ops");
    EXPECT_EQ(audit["schema"], "zolt.payload_export_audit.v1");
    EXPECT_TRUE(records::parse_rfc3339(audit["exported_at"].get<std::string>()).has_value());
    // Five fields: attempt_id, operator_id, schema, exported_at and reason.
    EXPECT_EQ(audit.size(), 5u);
  }
  // A set is used so the check does not depend on which key holds which reason.
  std::set<std::string> reasons;
  for (const std::string& key : keys)
    reasons.insert(parse(meta(key).value_or("null"))["reason"].get<std::string>());
  EXPECT_EQ(reasons, (std::set<std::string>{"incident 7", "incident 8"}));
}

// The explanation is the raw text stored under "explanation:" plus the attempt id, and it is
// absent until that row exists.
TEST_P(Capture, ExplanationIsTheStoredText) {
  EXPECT_EQ(rt().explanation("attempt-1"), std::nullopt);
  put_meta("explanation:attempt-1", "The agent wants to edit the README.");
  EXPECT_EQ(rt().explanation("attempt-1"), "The agent wants to edit the README.");
}

// Once the meta table is dropped, readers return empty or nullopt, and each writer returns a
// kStore error.
TEST_P(Capture, ReadersSayAbsentAndWritersFailWithoutTheMetaTable) {
  ASSERT_TRUE(rt().capture().mark_hook_writes({"a.rs"}).has_value());
  ASSERT_TRUE(rt().capture().record_connector_heartbeat("c", std::nullopt, "a").has_value());
  put_meta("explanation:x", "text");
  db().raw_execute("DROP TABLE meta");
  EXPECT_TRUE(rt().capture().recent_hook_writes({"a.rs"}).empty());
  EXPECT_EQ(rt().capture().connector_heartbeat("c"), std::nullopt);
  EXPECT_EQ(rt().capture().canary(std::nullopt), std::nullopt);
  EXPECT_EQ(rt().explanation("x"), std::nullopt);
  // All three calls run while the list is being built, before the loop checks any of them.
  for (auto result : {rt().capture().mark_hook_writes({"a.rs"}),
                      rt().capture().record_connector_heartbeat("c", std::nullopt, "a"),
                      rt().capture().record_payload_export("x", "ops", "why")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), RuntimeError::Kind::kStore);
  }
  auto canary = rt().capture().record_canary("k", "p", "r", "a", std::nullopt);
  ASSERT_FALSE(canary.has_value());
  EXPECT_EQ(canary.error().kind(), RuntimeError::Kind::kStore);
}

// A held escrow of `tool_id` whose payload is `payload`.
void hold(Runtime& rt, const std::string& attempt_id, const std::string& tool_id,
          std::string_view payload) {
  // Starts from the store's sample escrow, so held rows differ only in attempt id, tool and
  // payload.
  auto escrow = store::testing::sample_escrow(attempt_id);
  escrow.envelope.tool_id = tool_id;
  escrow.envelope.payload = parse_json(payload);
  ASSERT_TRUE(rt.store().put_escrow(escrow).has_value());
}

// Sorted so the comparisons do not depend on listing order.
std::vector<std::string> held_ids(const Runtime& rt) {
  std::vector<std::string> ids;
  for (const auto& escrow : records_of(rt.list_escrow())) ids.push_back(escrow.attempt_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Only workspace-watch escrows whose payload "paths" is an array holding an exact match are
// removed. Non-string entries are skipped, so w-mixed still matches. Different case, a string
// instead of an array, an array payload, or another tool keeps the escrow held.
TEST_P(Capture, RewrittenPathsSupersedeHeldWatchAttemptsOnly) {
  hold(rt(), "w-match", "workspace-watch", R"({"paths":["docs/b.md","src/a.rs"]})");
  hold(rt(), "w-mixed", "workspace-watch", R"({"paths":[1,null,"src/a.rs"]})");
  hold(rt(), "w-case", "workspace-watch", R"({"paths":["SRC/A.rs"]})");
  hold(rt(), "w-other", "workspace-watch", R"({"paths":["src/c.rs"]})");
  hold(rt(), "w-text", "workspace-watch", R"({"paths":"src/a.rs"})");
  hold(rt(), "w-array", "workspace-watch", R"(["src/a.rs"])");
  hold(rt(), "hook", "write_file", R"({"paths":["src/a.rs"]})");
  ASSERT_TRUE(rt().store().put_envelope(store::testing::sample_envelope("w-match")).has_value());

  ASSERT_TRUE(rt().supersede_watch_escrows({"lib/x.rs", "src/a.rs"}).has_value());
  EXPECT_EQ(held_ids(rt()),
            (std::vector<std::string>{"hook", "w-array", "w-case", "w-other", "w-text"}));
  // Only the escrow row goes.
  EXPECT_TRUE(rt().envelope("w-match").has_value());

  // An empty path list supersedes nothing.
  ASSERT_TRUE(rt().supersede_watch_escrows({}).has_value());
  EXPECT_EQ(held_ids(rt()).size(), 5u);
}

TEST_P(Capture, SupersedingIsAllOrNothing) {
  hold(rt(), "w-1", "workspace-watch", R"({"paths":["src/a.rs"]})");
  hold(rt(), "w-2", "workspace-watch", R"({"paths":["src/a.rs"]})");
  // When one delete is refused, the call fails and w-1 is also still held: the deletes are applied
  // together or not at all.
  refuse_delete(db(), "escrow", "attempt_id", "w-2");
  auto superseded = rt().supersede_watch_escrows({"src/a.rs"});
  ASSERT_FALSE(superseded.has_value());
  EXPECT_EQ(superseded.error().kind(), RuntimeError::Kind::kStore);
  EXPECT_NE(superseded.error().text().find(kRefusedText), std::string::npos);
  EXPECT_EQ(held_ids(rt()), (std::vector<std::string>{"w-1", "w-2"}));
}

// Every TEST_P runs once per backend, and backend_param_name gives each run its name.
INSTANTIATE_TEST_SUITE_P(Backends, Capture,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

}  // namespace
}  // namespace quor::runtime::testing
