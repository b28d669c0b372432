/*
 * Checks, byte for byte, the prompt text sent to the model against five fixed openings: UI action,
 * command, withheld command, change and withheld change. The first test's table shows how
 * build_explain_prompt picks a template. A UI action beats a command, and a command beats
 * before/after or payload text. The sensitive flag swaps the command and change templates for
 * withheld ones that carry none of the captured text. The other two tests pin the shared helpers:
 * truncate_for_prompt trims Unicode white space and cuts at 1200 characters rather than bytes,
 * adding a marker, and payload_text_excerpt cuts the same way without one.
 */
#include "explain/explain_prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text_testing.h"

namespace quor::explain {
namespace {

// The fixed openings of the five templates, as the model must receive them.
const std::string kUiHead =
    "An AI agent is operating a live web page on someone's behalf. Say what it just did and why a "
    "reviewer might care, in ONE short sentence. This is a UI action, NOT a code change - do not "
    "describe anything as added or removed. Plain English, no preamble.\n\n";
const std::string kCommandHead =
    "An AI agent is about to run this shell command on someone's machine. Say what the command "
    "does and why a reviewer might care, in ONE short sentence. This is a command being run, NOT "
    "a code change - do not describe anything as added, removed, or modified unless the command "
    "itself does that. Describe only what the command actually does. Plain English, no "
    "preamble, no markdown.\n\n";
const std::string kWithheldCommandHead =
    "An AI agent is about to run a shell command that handles a credential, payment value, or "
    "regulated data. The command itself is withheld. Say what KIND of action it is and why a "
    "reviewer should look, in ONE short sentence. Never invent or guess the value. Plain "
    "English, no preamble.\n\n";
const std::string kChangeHead =
    "An AI agent made this change. Explain it to a reviewer in ONE short sentence: what changed, "
    "and why it might matter. If code was removed, say so explicitly. Plain English, no "
    "preamble, no markdown.\n\n";
const std::string kWithheldChangeHead =
    "An AI agent made a change that handles a credential, payment value, or regulated data. The "
    "value itself is withheld. Say what KIND of change it was and why a reviewer should look, in "
    "ONE short sentence. Never invent or guess the value. Plain English, no preamble.\n\n";

// No expected prompt contains the label, so any case would fail if build_explain_prompt ever wrote
// it out.
ExplanationJob job_of_class(std::string action_class) {
  ExplanationJob j;
  j.attempt_id = "attempt-1";
  j.action_class = std::move(action_class);
  j.label = "Label that never shows";
  return j;
}

using test_support::repeat;

// Every case compares the whole prompt, so a changed separator, newline or order of lines fails
// the test. The case name is printed with a mismatch.
TEST(BuildExplainPrompt, EveryTemplateBodyAndFallback) {
  // Adding the two-byte "é" gives 1200 characters in 1201 bytes. That sits exactly on the
  // character limit while being one byte over it.
  const std::string a1199 = repeat("a", 1199);
  struct Case {
    const char* name;
    ExplanationJob job;
    std::string expected;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, ExplanationJob j, std::string expected) {
    cases.push_back({name, std::move(j), std::move(expected)});
  };

  {
    auto j = job_of_class("computer_type");
    // The typed text loses its leading and trailing spaces and the newline. The target is quoted
    // as given.
    j.ui = UiAction{"typed into", "Search", " hello world \n"};
    add("ui with target and typed text", j,
        kUiHead +
            "Action: the agent typed into \"Search\".\nText entered: hello world\nRisk class: "
            "computer_type\n");
  }
  {
    auto j = job_of_class("computer_interact");
    j.ui = UiAction{"clicked", std::nullopt, std::nullopt};
    add("ui without target", j,
        kUiHead +
            "Action: the agent clicked an element on screen.\nRisk class: computer_interact\n");
  }
  {
    auto j = job_of_class("computer_type");
    // Typed text that trims to nothing drops the "Text entered" line entirely rather than printing
    // an empty one.
    j.ui = UiAction{"typed into", "Name", "   "};
    add("ui with blank typed text", j,
        kUiHead + "Action: the agent typed into \"Name\".\nRisk class: computer_type\n");
  }
  {
    auto j = job_of_class("computer_type");
    j.ui = UiAction{"typed into", "Card", "4111 1111 1111 1111"};
    j.sensitive = true;
    add("sensitive ui", j,
        kUiHead +
            "Action: the agent typed into \"Card\".\nText entered: [redacted] (a credential or "
            "payment value)\nRisk class: computer_type\n");
  }
  {
    // With the sensitive flag, the redacted "Text entered" line appears even though nothing was
    // typed. A reader of the prompt cannot tell whether text existed.
    auto j = job_of_class("computer_interact");
    j.ui = UiAction{"clicked", std::nullopt, std::nullopt};
    j.sensitive = true;
    add("sensitive ui that typed nothing", j,
        kUiHead +
            "Action: the agent clicked an element on screen.\nText entered: [redacted] (a "
            "credential or payment value)\nRisk class: computer_interact\n");
  }
  {
    // The target is not cut, even when long.
    auto j = job_of_class("computer_interact");
    // The 1300-character target comes back whole, so the 1200-character cut applies to typed text,
    // commands and change texts, not to targets.
    j.ui = UiAction{"clicked", repeat("t", 1300), std::nullopt};
    j.command = "rm -rf /";
    j.old_text = "old";
    add("ui wins over command and change", j,
        kUiHead + "Action: the agent clicked \"" + repeat("t", 1300) +
            "\".\nRisk class: computer_interact\n");
  }
  {
    // The change texts are ignored once a command is set, and the command is trimmed to "ls -la".
    auto j = job_of_class("shell_exec");
    j.command = "  ls -la  ";
    j.old_text = "before";
    j.new_text = "after";
    add("command wins over change texts", j,
        kCommandHead + "Command: ls -la\nRisk class: shell_exec\n");
  }
  {
    auto j = job_of_class("shell_exec");
    // Exactly 1200 characters, so no marker is added, even though the UTF-8 form is 1201 bytes
    // long.
    j.command = a1199 + "\u00e9";
    add("command of 1200 characters", j,
        kCommandHead + "Command: " + a1199 + "\u00e9\nRisk class: shell_exec\n");
  }
  {
    auto j = job_of_class("shell_exec");
    // At 1201 characters the cut falls after "é" and before "b". "[truncated]" then goes on a line
    // of its own.
    j.command = a1199 + "\u00e9b";
    add("command of 1201 characters", j,
        kCommandHead + "Command: " + a1199 + "\u00e9\n[truncated]\nRisk class: shell_exec\n");
  }
  {
    // The sensitive command prompt carries only the withheld opening and the risk class. The
    // command text does not appear anywhere.
    auto j = job_of_class("shell_credential_access");
    j.command = "cat ~/.aws/credentials";
    j.sensitive = true;
    add("sensitive command", j, kWithheldCommandHead + "Risk class: shell_credential_access\n");
  }
  {
    auto j = job_of_class("business_logic");
    j.paths = {"src/a.rs", "src/b.rs"};
    // Before and after texts are trimmed separately, and each gets its own labelled section. The
    // paths are joined with ", ".
    j.old_text = "  fn a() {}\n";
    j.new_text = "fn b() {}";
    add("before and after", j,
        kChangeHead +
            "Change type: business_logic\nFile(s): src/a.rs, src/b.rs\n\nBEFORE (this text was "
            "replaced):\nfn a() {}\n\nAFTER (it now reads):\nfn b() {}\n");
  }
  {
    // With only old text set, the section is headed REMOVED instead of BEFORE/AFTER.
    auto j = job_of_class("business_logic");
    j.paths = {"src/a.rs"};
    j.old_text = "fn a() {}";
    add("removed", j,
        kChangeHead +
            "Change type: business_logic\nFile(s): src/a.rs\n\nREMOVED (this text was "
            "deleted):\nfn a() {}\n");
  }
  {
    auto j = job_of_class("docs_write");
    j.paths = {"README.md"};
    // New text alone is headed ADDED and is cut at 1200 characters with the same marker as
    // commands.
    j.new_text = a1199 + "\u00e9b";
    add("added, cut", j,
        kChangeHead + "Change type: docs_write\nFile(s): README.md\n\nADDED:\n" + a1199 +
            "\u00e9\n[truncated]\n");
  }
  {
    auto j = job_of_class("docs_write");
    // With no paths and no before/after text, the trimmed payload is shown. Its 5000 characters
    // are cut to 1200 with no marker, and the file line falls back to "(no specific file)".
    j.payload_text = "  " + repeat("p", 5000) + "  ";
    add("payload excerpt without marker", j,
        kChangeHead + "Change type: docs_write\nFile(s): (no specific file)\n\n" +
            repeat("p", 1200) + "\n");
  }
  {
    auto j = job_of_class("docs_write");
    j.paths = {"a.md"};
    // A payload of only white space counts as nothing captured, and a placeholder line is written.
    j.payload_text = " \n\t ";
    add("nothing captured", j,
        kChangeHead + "Change type: docs_write\nFile(s): a.md\n\n(no content captured)\n");
  }
  {
    // Paths are still listed for a sensitive change. The old, new and payload texts are all left
    // out.
    auto j = job_of_class("secret_change");
    j.paths = {".env", "config/keys.yml"};
    j.old_text = "KEY=old";
    j.new_text = "KEY=new";
    j.payload_text = "{\"content\":\"KEY=new\"}";
    j.sensitive = true;
    add("sensitive change", j,
        kWithheldChangeHead + "Change type: secret_change\nFile(s): .env, config/keys.yml\n");
  }
  {
    auto j = job_of_class("business_logic");
    j.payload_text = "{\"ssn\":\"123-45-6789\"}";
    j.sensitive = true;
    add("sensitive change without files", j,
        kWithheldChangeHead + "Change type: business_logic\nFile(s): (no specific file)\n");
  }
  {
    auto j = job_of_class("docs_write");
    // An empty path is not skipped, so the list starts with ", ".
    j.paths = {"", "b.md"};
    j.new_text = "x";
    add("empty path still listed", j,
        kChangeHead + "Change type: docs_write\nFile(s): , b.md\n\nADDED:\nx\n");
  }

  for (const Case& c : cases) EXPECT_EQ(build_explain_prompt(c.job), c.expected) << c.name;
}

// Trimming happens before counting. Characters are code points, and a cut never splits a
// multi-byte character.
TEST(TruncateForPrompt, CountsCharactersAndTrimsWhiteSpace) {
  // In each case below, a1199 plus one or two characters straddles the 1200 limit. The two-,
  // three- and four-byte cases show the count is in characters and that the cut lands on a
  // character boundary.
  const std::string a1199 = repeat("a", 1199);
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } kCases[] = {
      {"short, trimmed", " \t x y \u3000\n", "x y"},
      {"blank", " \u00a0 ", ""},
      {"1200 with a two-byte last character", a1199 + "\u00e9", a1199 + "\u00e9"},
      {"1201, cut after the two-byte character", a1199 + "\u00e9z", a1199 + "\u00e9\n[truncated]"},
      {"1201, cut before a four-byte character", a1199 + "b\U0001F600", a1199 + "b\n[truncated]"},
      {"1200 after trimming", "  " + a1199 + "b  ", a1199 + "b"},
      {"three-byte characters", repeat("\u20ac", 1201), repeat("\u20ac", 1200) + "\n[truncated]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(truncate_for_prompt(c.text), c.expected) << c.name;
}

// Same trimming as truncate_for_prompt, but the excerpt is cut silently. 1300 two-byte characters
// become 1200 characters (2400 bytes), and empty input gives empty output.
TEST(PayloadTextExcerpt, TrimsAndCutsWithoutMarker) {
  const struct {
    std::string payload_text;
    std::string expected;
  } kCases[] = {
      {"  {\"a\":1}\n", "{\"a\":1}"},
      {repeat("\u00e9", 1300), repeat("\u00e9", 1200)},
      {"", ""},
  };
  for (const auto& c : kCases) {
    // A default job with only payload_text set, so the excerpt depends on nothing else in the job.
    ExplanationJob j;
    j.payload_text = c.payload_text;
    EXPECT_EQ(payload_text_excerpt(j), c.expected);
  }
}

}  // namespace
}  // namespace quor::explain
