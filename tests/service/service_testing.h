#pragma once

// Use-case fixture of the GitHub use cases: Services over a Runtime on a fresh SQLite file,
// reaching a GitHub fake on which the App is installed on "acme/site".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "govern/policy.h"
#include "runtime/runtime.h"
#include "runtime/runtime_config.h"
#include "service/services.h"
#include "store/store_testing.h"
#include "support/github_fake.h"

namespace quor::service::testing {

using canonical::Json;
using github::testing::FakeAnswer;
using github::testing::GithubFake;
using github::testing::RecordedRequest;

inline constexpr int64_t kInstallationId = 77;

inline Json parse_json(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  EXPECT_TRUE(value.has_value()) << "not JSON: " << text;
  return value ? *value : Json();
}

inline std::string compact(const Json& value) { return canonical::to_compact_json(value); }

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    fake_.add_repo("acme/site");
    fake_.install("acme/site", kInstallationId);
    db_ = std::make_unique<store::testing::TestDatabase>(store::testing::BackendKind::kSqlite);
    configure(app_settings());
  }

  // Settings that reach the fake with the App configured (or without it).
  ServiceConfig app_settings(bool app = true) const {
    ServiceConfig settings;
    settings.github = github::testing::fake_github_config(fake_, app);
    return settings;
  }

  // The same database under new settings.
  void configure(ServiceConfig settings) {
    services_.reset();  // closes the store before it is opened again
    auto store = db_->open();
    ASSERT_TRUE(store.has_value()) << store.error();
    services_ = std::make_unique<Services>(
        runtime::SharedRuntime(runtime::Runtime(
            govern::default_policy(), runtime::RuntimeConfig::default_config(), std::move(*store))),
        std::move(settings));
  }

  Services& services() { return *services_; }
  runtime::SharedRuntime::Guard rt() const { return services_->runtime.lock(); }
  store::testing::TestDatabase& db() { return *db_; }

  records::ProjectRecord put_project(std::string id, std::string kind,
                                     std::optional<std::string> repo) {
    records::ProjectRecord project;
    project.id = std::move(id);
    project.name = repo.value_or("room");
    project.kind = std::move(kind);
    project.repo = std::move(repo);
    project.created_at = records::Timestamp::now();
    auto stored = rt()->projects().put(project);
    EXPECT_TRUE(stored.has_value());
    return project;
  }

  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : fake_.requests()) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  size_t count_requests(std::string_view method, std::string_view path_part) const {
    size_t n = 0;
    for (const RecordedRequest& r : fake_.requests()) {
      n += r.method == method && r.path.find(path_part) != std::string::npos;
    }
    return n;
  }

  // Runs `use_case` on a thread while GitHub holds its answers to the requests that `during`
  // accepts; once the fake has received one, takes the runtime lock and reports whether the
  // use case was still running then (it cannot have finished: that request is unanswered): it
  // must not hold the lock while it waits for GitHub.
  template <class F>
  bool lock_free_while_github_answers(F use_case,
                                      std::function<bool(const RecordedRequest&)> during) {
    fake_.hold(during);
    std::atomic<bool> done{false};
    std::thread worker([&] {
      use_case();
      done = true;
    });
    const bool reached = fake_.wait_for_request(during, std::chrono::seconds(20));
    bool free_while_running = false;
    if (reached) {
      auto guard = rt();
      (void)guard->projects().list();  // a request that needs the lock
      free_while_running = !done;
    }
    fake_.release();
    worker.join();
    EXPECT_TRUE(reached) << "the use case never reached GitHub";
    return free_while_running;
  }

  GithubFake fake_;

 private:
  std::unique_ptr<store::testing::TestDatabase> db_;
  std::unique_ptr<Services> services_;
};

}  // namespace quor::service::testing
