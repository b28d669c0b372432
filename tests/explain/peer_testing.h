#pragma once

#include <optional>
#include <string>
#include <vector>

// Access to the reference peers of the explanation tests: the npm packages installed under
// tests/explain/peers (npm ci --ignore-scripts) and node on the search path.
namespace quor::explain::testing {

// The peers folder when node runs and its packages are installed; nothing otherwise (tests
// then skip, naming what is missing).
std::optional<std::string> peers_dir();
std::string peers_missing_reason();

// The real Qwen3 tokenizer.json shipped by an npm package, when installed.
std::optional<std::string> qwen3_tokenizer_path();
std::optional<std::string> qwen3_tokenizer_config_path();

// True when the CI variable is set: missing peers then fail the test instead of skipping it.
bool peers_required();

// Skips the test without the peers, or fails it where they are required (CI).
#define QUOR_SKIP_OR_FAIL_WITHOUT_PEERS(reason)                          \
  do {                                                                   \
    if (::quor::explain::testing::peers_required()) FAIL() << (reason);  \
    GTEST_SKIP() << (reason);                                            \
  } while (false)

// Runs `node script args...` in the peers folder; its standard output, or nothing when it
// failed (its standard error is left on the test's).
std::optional<std::string> run_node(const std::string& script,
                                    const std::vector<std::string>& args);

// A fresh temporary folder, removed by the caller.
std::string make_temp_dir();

}  // namespace quor::explain::testing
