#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "canonical/json_reader.h"

// The tests' reference peers: npm packages installed by the test command.
namespace quor::test_support {

// True when the CI variable is set (and not "0" or "false"): a missing peer then fails its test
// instead of skipping it.
inline bool peers_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "0" &&
         std::string_view(ci) != "false";
}

// The index of GitHub's published webhook examples under `peer_dir`/node_modules, read once;
// null when the package is not installed.
inline const canonical::Json* github_webhook_examples(const std::string& peer_dir) {
  static const std::optional<canonical::Json> examples =
      [&peer_dir]() -> std::optional<canonical::Json> {
    std::ifstream in(peer_dir +
                     "/node_modules/@octokit/webhooks-examples/api.github.com/index.json");
    if (!in) return std::nullopt;
    std::stringstream stream;
    stream << in.rdbuf();
    const std::string text = stream.str();  // the reader keeps a view of it
    canonical::JsonReader reader(text);
    auto value = reader.read_any();
    if (!value) return std::nullopt;
    return std::move(*value);
  }();
  return examples ? &*examples : nullptr;
}

}  // namespace quor::test_support
