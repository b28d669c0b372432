// Micro-benchmarks of the classification that runs on every write attempt.
// Target: envelope_from_tool_call on a typical 2 KB tool call with a diff well under 20 us.

#include <benchmark/benchmark.h>

#include <string>

#include "canonical/json.h"
#include "govern/data_surfaces.h"
#include "govern/detectors.h"
#include "govern/detectors_detail.h"
#include "govern/envelope_builder.h"
#include "govern/path_classify.h"
#include "govern/tool_classify.h"
#include "govern/tool_input.h"

namespace {

using quor::canonical::Json;

// A unified diff of about 1.7 KB: ordinary source code, no secrets, no regulated data.
std::string typical_diff() {
  // The diff starts with a git header and one hunk header, then repeats the hunk body below, so
  // the text mixes context, removed and added lines the way a real patch does.
  std::string diff =
      "diff --git a/src/billing/invoice.rs b/src/billing/invoice.rs\n"
      "index 3f4c2a1..8b9d0e7 100644\n"
      "--- a/src/billing/invoice.rs\n"
      "+++ b/src/billing/invoice.rs\n"
      "@@ -41,18 +41,27 @@ impl Invoice {\n";
  // Each entry keeps its trailing newline, so appending entries one after another gives complete
  // diff lines.
  const char* lines[] = {
      "     pub fn total(&self) -> Money {\n",
      "-        self.lines.iter().map(|l| l.amount).sum()\n",
      "+        let subtotal: Money = self.lines.iter().map(|l| l.amount).sum();\n",
      "+        let discount = self.discount.map(|d| d.apply(subtotal)).unwrap_or_default();\n",
      "+        subtotal - discount + self.tax(subtotal - discount)\n",
      "     }\n",
      " \n",
      "+    /// Tax on the discounted subtotal, rounded half-even to the currency's minor unit.\n",
      "+    fn tax(&self, base: Money) -> Money {\n",
      "+        let rate = self.region.tax_rate(self.issued_on);\n",
      "+        base.mul_rate(rate).round_half_even(self.currency.minor_units())\n",
      "+    }\n",
      "+\n",
      "     pub fn is_overdue(&self, today: NaiveDate) -> bool {\n",
      "         self.status == Status::Open && today > self.due_on\n",
      "     }\n",
  };
  // The size is checked only after a full pass over the lines, so the diff always ends on a whole
  // hunk body and can run past 1700 bytes by up to one pass; the header alone is far shorter, so
  // at least one pass always runs.
  while (diff.size() < 1700) {
    for (const char* line : lines) diff += line;
  }
  return diff;
}

// The non_ascii flag changes only the message, which then holds an em dash (U+2014), so the two
// envelope benchmarks differ in that one character and nothing else.
Json typical_tool_input(bool non_ascii = false) {
  return Json{
      {"repo", "acme/billing"},
      {"branch", "feature/discounts"},
      {"base_sha", "3f4c2a1e9b7d"},
      {"path", "src/billing/invoice.rs"},
      {"patch", typical_diff()},
      {"message", non_ascii ? "Apply discounts before tax \u2014 round tax half-even"
                            : "Apply discounts before tax and round tax half-even"},
      {"environment", "staging"},
  };
}

// The input is built once, outside the timed loop, so each iteration times only
// envelope_from_tool_call on the same arguments, diff under "patch".
void BM_EnvelopeFromToolCall(benchmark::State& state) {
  const Json input = typical_tool_input();
  for (auto _ : state) {
    auto envelope =
        quor::govern::envelope_from_tool_call("cursor-agent", "apply_patch", input, "attempt-0001");
    // DoNotOptimize keeps the envelope live, so the compiler cannot discard the call as dead code.
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_EnvelopeFromToolCall);

// The same call with one non-ASCII character (an em dash): every pattern then runs on the
// Unicode engine.
void BM_EnvelopeFromToolCallNonAscii(benchmark::State& state) {
  const Json input = typical_tool_input(/*non_ascii=*/true);
  for (auto _ : state) {
    auto envelope =
        quor::govern::envelope_from_tool_call("cursor-agent", "apply_patch", input, "attempt-0001");
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_EnvelopeFromToolCallNonAscii);

// The copy of the input that the benchmark above includes (the handler moves it instead).
void BM_CopyToolInput(benchmark::State& state) {
  const Json input = typical_tool_input();
  for (auto _ : state) {
    // Each iteration copy-constructs the whole object, including the diff of about 1.7 KB, which
    // is the bulk of the bytes copied.
    Json copy = input;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyToolInput);

void BM_ContainsSecret(benchmark::State& state) {
  // The JSON text is produced once before the loop, so only the secret scan over that text is
  // timed.
  const std::string text = quor::govern::json_text(typical_tool_input());
  for (auto _ : state) benchmark::DoNotOptimize(quor::govern::contains_secret(text));
}
BENCHMARK(BM_ContainsSecret);

void BM_TextDataSurfaces(benchmark::State& state) {
  // Same text as the secret benchmark, so the two scan timings can be compared directly.
  const std::string text = quor::govern::json_text(typical_tool_input());
  for (auto _ : state) benchmark::DoNotOptimize(quor::govern::text_data_surfaces(text));
}
BENCHMARK(BM_TextDataSurfaces);

void BM_ClassifyPath(benchmark::State& state) {
  for (auto _ : state) {
    // No input object is built; this times only the rules applied to one fixed path string.
    benchmark::DoNotOptimize(quor::govern::classify_path("services/billing/src/Invoice.rs"));
  }
}
BENCHMARK(BM_ClassifyPath);

void BM_ClassifyToolName(benchmark::State& state) {
  for (auto _ : state) {
    // A single fixed tool name string, so only the name classification is timed.
    benchmark::DoNotOptimize(
        quor::govern::classify_tool_name("mcp__github__create_or_update_file"));
  }
}
BENCHMARK(BM_ClassifyToolName);

}  // namespace
