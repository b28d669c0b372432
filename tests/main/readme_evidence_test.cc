// The README's check of an evidence export, taken from the README itself and run on the export
// of a real gateway: it passes on what the gateway signed and fails when one receipt is altered,
// the secret is wrong, or a chain is left out.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "canonical/json.h"
#include "runtime/runtime_config.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/text_testing.h"
#include "util/process.h"

namespace quor::test_support {
namespace {

using test_support::contains;
using test_support::kJsonHeaders;
using test_support::parse;

// The README's fenced "python" block that is a whole script.
std::string readme_check_script() {
  // Reads README.md line by line: a block opens only on a line that is exactly "```python" and
  // closes only on a line that is exactly "```", so indented or annotated fences are never
  // collected.
  std::ifstream in(QUOR_README);
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```python") {
      inside = true;
      // Clearing here drops the text of any earlier python block that was not a whole script.
      block.clear();
    } else if (inside && line == "```") {
      // Only a block whose first line is the python3 shebang is returned, and the first such block
      // wins; any other block is dropped and the search goes on.
      if (block.starts_with("#!/usr/bin/env python3\n")) return block;
      inside = false;
    } else if (inside) {
      block += line + "\n";
    }
  }
  // Empty when no block qualifies or the README cannot be read; the test turns that into a failed
  // assertion.
  return "";
}

struct Checked {
  // Stays -1 when the process could not be started or gave no exit code.
  int status = -1;
  std::string out;
};

Checked run_check(const std::filesystem::path& script, const std::filesystem::path& exported,
                  const std::optional<std::filesystem::path>& secret) {
  util::ProcessSpec spec;
  spec.argv = {"/usr/bin/python3", script.string(), exported.string()};
  // Without a secret the script gets only the export's path as its argument.
  if (secret) spec.argv.push_back(secret->string());
  const auto done = util::run_process(spec);
  if (!done) {
    ADD_FAILURE() << done.error();
    // The failure is already recorded; the default status of -1 also makes the caller's status
    // expectations fail.
    return {};
  }
  // Standard output and error are joined, so message checks match whichever stream the script
  // writes to.
  return {done->exit_code.value_or(-1), done->out + done->err};
}

TEST(ReadmeEvidence, TheChecksPassOnTheGatewaysExportAndCatchAChange) {
  const std::string script = readme_check_script();
  ASSERT_FALSE(script.empty()) << "README.md has no evidence check script";
  // The secret is padded with spaces and a newline, while secret.txt holds plain "s3cret", so the
  // passing check below relies on the gateway trimming it.
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"QUOR_RECEIPT_HMAC_SECRET", " s3cret \n"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();

  // Evaluations, an approval (with its local execution step) and a rejection, with text that
  // canonical JSON escapes and text it writes as UTF-8.
  ASSERT_EQ(fetch(port, "POST", "/api/protect/classes", kJsonHeaders,
                  R"({"classes":["business_logic"],"operator_id":"ops","project_id":"room"})")
                ->status,
            200);
  std::vector<std::string> held;
  for (const char* file : {"src/a.py", "src/b.py", "src/c.py"}) {
    const auto answer =
        fetch(port, "POST", "/v1/write-attempts", kJsonHeaders,
              R"({"origin":"claude_hook","actor_id":"claude","operation":"Write","payload":)"
              R"({"arguments":{"file_path":")" +
                  std::string(file) +
                  R"(","content":"FEE = 1 # é \u0001 \"q\"\n"},"project_id":"room"}})");
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    // The ids of the three held writes; the first is approved and the second rejected below.
    held.push_back(parse(answer->body).value("attempt_id", ""));
  }
  ASSERT_EQ(fetch(port, "POST", "/api/reviews/" + held[0] + "/approve", kJsonHeaders,
                  R"({"reviewer_id":"ana","reason":"checked ✓"})")
                ->status,
            200);
  ASSERT_EQ(fetch(port, "POST", "/api/reviews/" + held[1] + "/reject", kJsonHeaders,
                  R"({"reviewer_id":"ana","reason":"no\ttab"})")
                ->status,
            200);
  const auto exported = fetch(port, "GET", "/api/evidence/export");
  ASSERT_TRUE(exported && exported->status == 200);
  canonical::Json document = parse(exported->body);
  const size_t chains = document["receipts"].size();
  // Fewer than five receipts would mean the gateway recorded too little for the tampering cases to
  // mean anything.
  ASSERT_GE(chains, 5u);

  const std::filesystem::path dir = gw.dir();
  const std::filesystem::path check = dir / "check_receipts.py";
  std::ofstream(check) << script;
  const std::filesystem::path secret = dir / "secret.txt";
  std::ofstream(secret) << "s3cret\n";
  const std::filesystem::path wrong = dir / "wrong.txt";
  // The placeholder secret cannot match what the gateway signed with, so this file yields a bad
  // signature.
  std::ofstream(wrong) << std::string(runtime::kPlaceholderHmacSecret) << "\n";
  const auto write = [&](const std::string& name, const canonical::Json& value) {
    const std::filesystem::path path = dir / name;
    std::ofstream(path) << value.dump();
    return path;
  };

  const std::filesystem::path as_exported = dir / "export.json";
  // Saved as the served bytes rather than re-dumped, so the passing check runs on exactly what the
  // gateway signed.
  std::ofstream(as_exported) << exported->body;
  const Checked good = run_check(check, as_exported, secret);
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(good.out, std::to_string(chains) + " receipt chains verified\n");
  EXPECT_EQ(run_check(check, as_exported, std::nullopt).status, 0);

  const Checked wrong_secret = run_check(check, as_exported, wrong);
  EXPECT_EQ(wrong_secret.status, 1);
  EXPECT_TRUE(wrong_secret.out.starts_with("bad signature: sha256:")) << wrong_secret.out;

  canonical::Json altered = document;
  // Changing one reason in the first receipt must break its digest, even when no secret is given.
  altered["receipts"][0]["policy_decision"]["reason"] = "Allowed.";
  const Checked changed = run_check(check, write("altered.json", altered), std::nullopt);
  EXPECT_EQ(changed.status, 1);
  EXPECT_TRUE(changed.out.starts_with("digest does not recompute: sha256:")) << changed.out;

  // An evaluation left out: from the middle, the one after it follows a chain that is not
  // there; at the end, a decision has no evaluation.
  const auto without = [&](bool first) {
    canonical::Json gap = document;
    auto& receipts = gap["receipts"];
    std::optional<size_t> at;
    for (size_t i = 0; i < receipts.size(); ++i) {
      // Receipts carrying a review or an execution are skipped, so only evaluations can be
      // removed.
      if (!receipts[i]["review"].is_null() || !receipts[i]["execution"].is_null()) continue;
      // With `first`, the first evaluation that starts a chain is taken; otherwise `at` keeps
      // moving and ends on the last evaluation.
      if (first ? receipts[i]["previous_receipt_digest"].is_null() : true) at = i;
      if (first && at) break;
    }
    EXPECT_TRUE(at.has_value());
    if (at) receipts.erase(receipts.begin() + static_cast<std::ptrdiff_t>(*at));
    return gap;
  };
  const Checked middle = run_check(check, write("middle.json", without(true)), secret);
  EXPECT_EQ(middle.status, 1);
  EXPECT_TRUE(contains(middle.out, "follows a chain that is not in the export")) << middle.out;
  const Checked end = run_check(check, write("end.json", without(false)), secret);
  EXPECT_EQ(end.status, 1);
  // The three decisions are the three writes sent above.
  EXPECT_TRUE(contains(end.out, " evaluations for 3 decisions")) << end.out;
}

}  // namespace
}  // namespace quor::test_support
