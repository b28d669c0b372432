#pragma once

// Shared set-up of the GitHub client tests: a fake GitHub on loopback with the App pointed at
// it, and one repository "acme/site" on which the App is installed.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "support/github_fake.h"

namespace quor::github::testing {

inline constexpr int64_t kInstallationId = 77;

class GithubTest : public ::testing::Test {
 protected:
  GithubTest() {
    fake_.add_repo("acme/site");
    fake_.install("acme/site", kInstallationId);
  }

  std::vector<RecordedRequest> requests() const { return fake_.requests(); }

  // "METHOD path[?query]" of every request so far.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : fake_.requests()) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  std::string url(std::string_view path) const { return fake_.base_url() + std::string(path); }

  GithubFake fake_;
  GithubConfig config_ = fake_github_config(fake_);
};

// JSON text through the project's reader; a malformed literal fails the test.
inline canonical::Json parse_json(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  EXPECT_TRUE(value.has_value()) << "bad test JSON: " << text;
  return value ? *value : canonical::Json();
}

inline std::string compact(const canonical::Json& value) {
  return canonical::to_compact_json(value);
}

}  // namespace quor::github::testing
