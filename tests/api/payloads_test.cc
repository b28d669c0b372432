/*
 * Tests call get_review_payload and export_payload in-process on the ApiTest fixture's services,
 * after holding an attempt in escrow with hold_binding or hold_observed. Export is gated twice:
 * first by the allow_payload_export setting, then by a non-blank operator and reason. Each
 * answered export is expected to leave one audit row in meta under a key starting
 * payload_export_audit:, which audits() reads back. The cases cover the switch, the blank checks,
 * concurrent exports, export after escrow is released, a refused audit write and a disk that
 * cannot be read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_testing.h"
#include "api/reviews.h"
#include "canonical/json_writer.h"
#include "runtime/fault_testing.h"
#include "support/disk_fault.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

// One body serves both the switch being off and a blank operator or reason, so a refusal's text
// cannot tell the two apart.
constexpr const char* kRefused =
    R"({"error":"operator payload export is disabled or missing an operator and reason"})";

class Payloads : public ApiTest {
 protected:
  // The settings are a default ServiceConfig apart from the flag, so each call also resets any
  // other setting an earlier reconfigure made.
  void allow_export(bool on) {
    service::ServiceConfig settings;
    settings.allow_payload_export = on;
    reconfigure(settings);
  }
  // Defaults are a valid operator and reason, so a test passes only the argument it is examining.
  http::Response do_export(const std::string& id, std::string operator_id = "ops",
                           std::string reason = "audit") {
    return export_payload(services(), id,
                          PayloadExportRequest{std::move(operator_id), std::move(reason)});
  }
  // Rows come back in key order, so the first record is the one whose key sorts first.
  std::vector<Json> audits() {
    std::vector<Json> out;
    for (const auto& text :
         db().raw_query("SELECT v FROM meta WHERE k LIKE 'payload_export_audit:%' ORDER BY k")) {
      out.push_back(parse_json(text));
    }
    return out;
  }
};

TEST_F(Payloads, ReviewPayloadShowsTheHeldEnvelopeAndItsDigest) {
  // The returned decision carries the receipt whose payload digest the answer must repeat.
  const auto decision = hold_binding("a-1");
  const http::Response response = get_review_payload(services(), "a-1");
  ASSERT_EQ(response.status, 200);
  auto held = rt()->escrow("a-1");
  ASSERT_TRUE(held.has_value());
  Json expected = Json::object();
  expected["attempt_id"] = "a-1";
  expected["envelope"] = held->envelope.to_value();
  expected["payload_digest"] = decision.receipt.attempt.payload_digest;
  // The whole body is compared, so an extra key or a different key order fails as well as a wrong
  // value.
  EXPECT_EQ(response.body, canonical::to_compact_json(expected));

  const http::Response missing = get_review_payload(services(), "nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"attempt nope is not in escrow"})");
}

TEST_F(Payloads, ExportNeedsTheSwitch) {
  hold_observed("a-1");
  // The same held attempt is exported with the switch off and then on; only the switch differs
  // between the two calls.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    allow_export(on);
    const http::Response response = do_export("a-1");
    EXPECT_EQ(response.status, on ? 200 : 403);
    if (!on) {
      EXPECT_EQ(response.body, kRefused);
    }
  }
}

TEST_F(Payloads, ExportNeedsANamedOperatorAndReasonAndAuditsThemAsSent) {
  allow_export(true);
  const auto decision = hold_observed("a-1");
  // A tab and spaces count as blank, and so does a lone no-break space in the reason below.
  EXPECT_EQ(do_export("a-1", " \t", "audit").body, kRefused);
  EXPECT_EQ(do_export("a-1", "ops", "\u00a0").body, kRefused);
  // Refused exports write no audit.
  EXPECT_TRUE(audits().empty());

  // Padding around a non-blank operator is accepted, and the audit keeps it as sent, " ops " and
  // not "ops".
  const http::Response first = do_export("a-1", " ops ", "audit");
  ASSERT_EQ(first.status, 200) << first.body;
  auto envelope = rt()->envelope("a-1");
  ASSERT_TRUE(envelope.has_value());
  // The export answer holds only the envelope, unlike the review payload, which adds the attempt
  // id and digest.
  EXPECT_EQ(first.body, canonical::to_compact_json(Json{{"envelope", envelope->to_value()}}));
  ASSERT_EQ(do_export("a-1", "ops", "second look").status, 200);

  const auto records = audits();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("schema"), "zolt.payload_export_audit.v1");
  EXPECT_EQ(records[0].at("attempt_id"), "a-1");
  EXPECT_EQ(records[0].at("operator_id"), " ops ");
  EXPECT_EQ(records[1].at("reason"), "second look");
}

// Exports of one attempt at the same time, many in one millisecond: each answered export has
// its own audit row, keyed by a distinct millisecond.
TEST_F(Payloads, EveryAnsweredExportIsAuditedWhateverTheTiming) {
  allow_export(true);
  hold_observed("a-1");
  // Sixteen threads of ten exports each make 160 calls, all for attempt a-1 and all with distinct
  // reasons.
  constexpr int kThreads = 16;
  constexpr int kEach = 10;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string reason = "export " + std::to_string(t) + "-" + std::to_string(i);
        if (do_export("a-1", "ops", reason).status == 200) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  std::set<std::string> reasons;
  for (const Json& audit : audits()) reasons.insert(audit.at("reason").get<std::string>());
  // 160 distinct reasons means no audit row overwrote another, even when exports landed in the
  // same millisecond.
  EXPECT_EQ(reasons.size(), size_t{kThreads * kEach});
  const auto keys = db().raw_query("SELECT k FROM meta WHERE k LIKE 'payload_export_audit:a-1:%'");
  EXPECT_EQ(keys.size(), size_t{kThreads * kEach});
}

TEST_F(Payloads, ExportOutlivesEscrowButNotAFailedAudit) {
  allow_export(true);
  hold_binding("a-1");
  // Rejecting the review takes the attempt out of escrow: the review payload then answers 404, yet
  // export still finds the envelope.
  ASSERT_EQ(reject_review(services(), "a-1", ReviewRequest{"rev", "no"}).status, 200);
  EXPECT_EQ(get_review_payload(services(), "a-1").status, 404);
  EXPECT_EQ(do_export("a-1").status, 200);

  // An attempt that was never held has nothing to export and gets the same escrow message as the
  // review route.
  const http::Response never = do_export("never-seen");
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.body, R"({"error":"attempt never-seen is not in escrow"})");

  // Once audit writes are refused, export answers 500 with the store's text instead of handing out
  // an unaudited envelope.
  runtime::testing::refuse_writes(db(), "meta", "k", "payload_export_audit:%");
  const http::Response unaudited = do_export("a-1");
  EXPECT_EQ(unaudited.status, 500);
  EXPECT_EQ(unaudited.body, R"({"error":")" + std::string(runtime::testing::kRefusedText) + "\"}");
}

// A store that cannot be read is the gateway's fault: both routes answer 503 with the engine's
// text, not 404, and no audit is written; once the disk reads again, so do they. (The engine
// reports a read that fails with EIO as a damaged page; the file's own check finds no damage.)
TEST_F(Payloads, AStoreThatCannotBeReadIsUnavailableNotMissing) {
  // DiskFault is installed once; each case below opens a fresh runtime and makes reads in the
  // database folder fail with its own error code.
  test_support::DiskFault::install();
  const struct {
    const char* name;
    int error;
    const char* answer;
  } kCases[] = {
      {"a read that times out", ETIMEDOUT, R"({"error":"disk I/O error"})"},
      {"a read the disk fails", EIO, R"({"error":"disk I/O error"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open(runtime::RuntimeConfig::default_config());
    allow_export(true);
    hold_binding("a-1");
    // Another connection's write makes the runtime's connection read the file again.
    db().raw_execute("INSERT INTO meta (k, v) VALUES ('other', 'write')");
    const std::string folder = std::filesystem::path(db().location()).parent_path().string();
    // Only reads in the database's folder fail, and they fail with this case's error code.
    test_support::DiskFault::fail_reads(folder, c.error);
    const http::Response held = get_review_payload(services(), "a-1");
    const http::Response exported = do_export("a-1");
    // Healing comes before the checks, so the audit read and the retries below see a working disk.
    test_support::DiskFault::heal();
    for (const http::Response* response : {&held, &exported}) {
      EXPECT_EQ(response->status, 503);
      EXPECT_EQ(response->body, c.answer);
    }
    EXPECT_TRUE(audits().empty());
    // After healing, both routes answer 200 again, so the failure did not stick.
    EXPECT_EQ(get_review_payload(services(), "a-1").status, 200);
    EXPECT_EQ(do_export("a-1").status, 200);
  }
}

}  // namespace
}  // namespace quor::api
