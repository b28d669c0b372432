/*
 * Drives the load and audit halves of a gateway test. Writers starts one thread per writer. Each
 * thread posts body(w, n) until stop(), counts failures, adds the attempt_id of each 200 answer to
 * a mutex-guarded set and wakes wait_answered. audit reads the evidence export, collects its
 * decision ids and rebuilds its receipt chains for receipt_chain_problem. expect_nothing_lost
 * checks a set of answered ids against that audit.
 */
#include "support/decision_load.h"

#include <gtest/gtest.h>

#include <chrono>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "records/chain.h"
#include "support/http_client.h"
#include "support/receipt_chain_check.h"

namespace quor::test_support {
namespace {

using canonical::Json;

// Text that does not read gives a default Json, so callers test is_object() instead of handling an
// error.
Json parse(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  return value ? *value : Json();
}

}  // namespace

std::string tool_call(int writer, int n) {
  // Writer and n together pick the kind, so one writer's consecutive calls cycle through all four
  // kinds, and writers start at different points: writer 1, n 2 gives kind 3.
  const int kind = (writer + n) % 4;
  if (kind == 0) {
    return R"({"origin":"mcp","operation":"read_file","payload":{"path":"src/a.py"}})";
  }
  // Kind 1 gives a 2000-byte diff, kind 2 gives 4000 bytes and kind 3 gives 256 KiB.
  const size_t size = kind == 3 ? 256 * 1024 : 2000 * static_cast<size_t>(kind);
  return R"({"origin":"cursor_hook","actor_id":"agent-)" + std::to_string(writer) +
         R"(","operation":"edit","payload":{"repo":"acme/app","arguments":{"path":"src/)" +
         std::to_string(n) + R"(.py","diff":")" + std::string(size, 'x') + R"("}}})";
}

Writers::Writers(uint16_t port, int count, Body body, std::chrono::milliseconds pause,
                 std::chrono::seconds patience) {
  for (int w = 0; w < count; ++w) {
    // Each thread gets its own copies of port, w, body, pause and patience. Only the atomics, the
    // mutex, the set and the condition variable are shared with the object, and stop() joins the
    // threads before those go.
    threads_.emplace_back([this, port, w, body, pause, patience] {
      const std::vector<std::string> json = {"Content-Type: application/json"};
      for (int n = 0; !stop_.load(); ++n) {
        auto answer = fetch(port, "POST", "/v1/write-attempts", json, body(w, n), patience);
        if (!answer || answer->status != 200) {
          // Refused (the store is down) or cut (the gateway is): ask again shortly.
          ++failed_;
          std::this_thread::sleep_for(std::chrono::milliseconds(answer ? 5 : 20));
          continue;
        }
        const Json decided = parse(answer->body);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        // A 200 whose body lacks an attempt_id is neither counted as failed nor recorded, and the
        // pause has already been taken.
        if (!decided.is_object() || !decided.contains("attempt_id")) continue;
        {
          std::lock_guard lock(mutex_);
          answered_.insert(decided.at("attempt_id").get<std::string>());
        }
        // The notify comes after the lock is released, so a woken waiter can take the mutex at
        // once.
        more_answered_.notify_all();
      }
    });
  }
}

Writers::~Writers() { stop(); }

// Safe to call twice: the destructor's call after an explicit stop() finds no joinable thread.
void Writers::stop() {
  stop_ = true;
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::set<std::string> Writers::answered() {
  std::lock_guard lock(mutex_);
  // Returns a copy, a snapshot that later answers do not change.
  return answered_;
}

bool Writers::wait_answered(size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate form rechecks after every wake and returns its value at the deadline.
  return more_answered_.wait_for(lock, limit, [&] { return answered_.size() >= n; });
}

Audit audit(uint16_t port, const std::string& secret) {
  Audit out;
  auto answer = fetch_patiently(port, "/api/evidence/export", std::chrono::seconds(60));
  // read stays false here, and expect_nothing_lost asserts on it before any comparison.
  if (!answer || answer->status != 200) return out;
  const Json document = parse(answer->body);
  if (!document.is_object()) return out;
  out.read = true;
  for (const Json& decision : document.at("decisions")) {
    out.decisions.insert(decision.at("attempt_id").get<std::string>());
  }
  std::vector<records::ReceiptChain> chains;
  for (const Json& chain : document.at("receipts")) {
    // Each chain is written back as compact JSON and read again. The first one that does not read
    // ends the audit with receipts still 0.
    auto record = records::ReceiptChain::from_json(canonical::to_compact_json(chain));
    if (!record) {
      out.chain_problem = "a receipt that does not read";
      return out;
    }
    chains.push_back(std::move(*record));
  }
  out.receipts = chains.size();
  out.chain_problem = receipt_chain_problem(chains, secret);
  return out;
}

void expect_nothing_lost(uint16_t port, const std::set<std::string>& answered,
                         const std::string& secret) {
  const Audit found = audit(port, secret);
  ASSERT_TRUE(found.read) << "the evidence export did not answer";
  size_t lost = 0;
  for (const auto& id : answered) lost += found.decisions.contains(id) ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "answered decisions missing";
  EXPECT_EQ(found.chain_problem, std::nullopt);
  // There must be at least as many receipt chains as answered decisions: 120 answered needs 120 or
  // more.
  EXPECT_GE(found.receipts, answered.size());
}

}  // namespace quor::test_support
