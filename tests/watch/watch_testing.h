#pragma once

// Fixtures of the folder-watch tests: a real git repository in a temporary folder, the use
// cases over a Runtime on a temporary SQLite file, the watch thread on real inotify with a short
// quiet period, and its printed lines collected in memory. Tests never sleep a fixed time: they
// poll for what they wait for, up to a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "govern/policy.h"
#include "runtime/runtime.h"
#include "runtime/runtime_testing.h"
#include "service/services.h"
#include "store/store_testing.h"
#include "support/git_repo.h"
#include "watch/settings.h"
#include "watch/watch_loop.h"

namespace quor::watch::testing {

inline constexpr std::chrono::milliseconds kQuietPeriod{60};
// For tests whose writes must land in one batch even on a busy machine.
inline constexpr std::chrono::milliseconds kBatchingQuietPeriod{200};
inline constexpr std::chrono::seconds kDeadline{15};

// Polls `condition` every few milliseconds until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The watch's printed lines, in order, from any thread.
class LineLog {
 public:
  PrintLine printer() {
    return [this](Stream stream, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(stream, line);
    };
  }
  std::vector<std::pair<Stream, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& [stream, line] : lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  std::string dump() const {
    std::string out;
    for (const auto& [stream, line] : lines()) {
      out += stream == Stream::kOut ? "out: " : "err: ";
      out += line + "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Stream, std::string>> lines_;
};

class WatchTest : public ::testing::Test {
 protected:
  WatchTest() : db_(store::testing::BackendKind::kSqlite) {
    auto store = db_.open();
    EXPECT_TRUE(store.has_value()) << store.error();
    // value(): a store that did not open ends the test with an exception, never read.
    services_ = std::make_unique<service::Services>(
        runtime::SharedRuntime(runtime::Runtime(govern::default_policy(),
                                                runtime::RuntimeConfig::default_config(),
                                                std::move(store).value())),
        service::ServiceConfig{}, repo_.path());
  }
  ~WatchTest() override {
    watch_.reset();  // joined before the runtime goes
  }

  WatchSettings settings(std::chrono::milliseconds quiet_period = kQuietPeriod) {
    WatchSettings settings;
    settings.root = repo_.path();
    settings.quiet_period = quiet_period;
    settings.print = log_.printer();
    return settings;
  }

  // Starts the watch thread and waits until every folder is registered.
  void start(WatchSettings settings) {
    auto started = WatchThread::start(*services_, std::move(settings));
    ASSERT_TRUE(started.has_value()) << started.error();
    watch_ = std::move(*started);
    ASSERT_TRUE(eventually([&] {
      return !log_.starting_with("Watching local workspace writes in ").empty() ||
             !log_.starting_with("watch disabled: ").empty();
    })) << log_.dump();
    ASSERT_TRUE(log_.starting_with("watch disabled: ").empty()) << log_.dump();
  }
  void start() { start(settings()); }

  runtime::SharedRuntime::Guard rt() { return services_->runtime.lock(); }
  std::vector<records::GatewayDecision> decisions() {
    return runtime::testing::records_of(rt()->list_decisions());
  }
  std::vector<records::EscrowRecord> escrow() {
    return runtime::testing::records_of(rt()->list_escrow());
  }
  // The payload "paths" of a stored attempt.
  std::vector<std::string> attempt_paths(const std::string& attempt_id) {
    auto envelope = rt()->envelope(attempt_id);
    EXPECT_TRUE(envelope.has_value());
    std::vector<std::string> paths;
    if (!envelope) return paths;
    for (const auto& item : envelope->payload.at("paths")) paths.push_back(item.get<std::string>());
    return paths;
  }
  // Waits for the n-th "workspace write recorded" line; gives its attempt id.
  std::string recorded(size_t n) {
    EXPECT_TRUE(eventually([&] {
      return log_.starting_with("workspace write recorded ").size() >= n;
    })) << log_.dump();
    const auto lines = log_.starting_with("workspace write recorded ");
    if (lines.size() < n) return {};
    const std::string& line = lines[n - 1];
    const size_t start = std::string("workspace write recorded ").size();
    return line.substr(start, line.find(' ', start) - start);
  }

  test_support::GitRepo repo_;
  store::testing::TestDatabase db_;
  std::unique_ptr<service::Services> services_;
  LineLog log_;
  std::unique_ptr<WatchThread> watch_;
};

}  // namespace quor::watch::testing
