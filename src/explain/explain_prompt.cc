/*
 * Builds the user message that asks the model for one sentence about a job, together with the
 * UTF-8-aware cutting it applies to long texts. build_explain_prompt picks a UI, a command or a
 * change prompt, in that order. Each prompt starts from a fixed instruction, replaced by a
 * withheld variant when the job is sensitive, and names the risk class. Texts put into a prompt go
 * through truncate_for_prompt, which trims them, counts characters through character_length and
 * marks any cut.
 */
#include "explain/explain_prompt.h"

#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::explain {
namespace {

// Each intro ends in a blank line, so the fields that follow start a new paragraph.
constexpr std::string_view kUiIntro =
    "An AI agent is operating a live web page on someone's behalf. Say what it just did and why "
    "a reviewer might care, in ONE short sentence. This is a UI action, NOT a code change - do "
    "not describe anything as added or removed. Plain English, no preamble.\n\n";
constexpr std::string_view kCommandIntro =
    "An AI agent is about to run this shell command on someone's machine. Say what the command "
    "does and why a reviewer might care, in ONE short sentence. This is a command being run, NOT "
    "a code change - do not describe anything as added, removed, or modified unless the command "
    "itself does that. Describe only what the command actually does. Plain English, no preamble, "
    "no markdown.\n\n";
constexpr std::string_view kWithheldCommandIntro =
    "An AI agent is about to run a shell command that handles a credential, payment value, or "
    "regulated data. The command itself is withheld. Say what KIND of action it is and why a "
    "reviewer should look, in ONE short sentence. Never invent or guess the value. Plain "
    "English, no preamble.\n\n";
constexpr std::string_view kChangeIntro =
    "An AI agent made this change. Explain it to a reviewer in ONE short sentence: what changed, "
    "and why it might matter. If code was removed, say so explicitly. Plain English, no "
    "preamble, no markdown.\n\n";
constexpr std::string_view kWithheldChangeIntro =
    "An AI agent made a change that handles a credential, payment value, or regulated data. The "
    "value itself is withheld. Say what KIND of change it was and why a reviewer should look, in "
    "ONE short sentence. Never invent or guess the value. Plain English, no preamble.\n\n";

constexpr std::string_view kTruncatedMarker = "\n[truncated]";
constexpr std::string_view kNoFile = "(no specific file)";
constexpr std::string_view kNoContent = "(no content captured)";

// Bytes in the character at text[pos]: its well-formed sequence, or one stray byte.
size_t character_length(std::string_view text, size_t pos) {
  const size_t n = util::utf8_sequence_length(text, pos);
  // A zero length means no well-formed sequence starts here; stepping a single byte keeps the
  // counting loops moving, so a lone 0xFF counts as one character.
  return n == 0 ? 1 : n;
}

std::string ui_prompt(const ExplanationJob& job, const UiAction& ui) {
  std::string out(kUiIntro);
  out += "Action: the agent ";
  out += ui.verb;
  // A target is quoted; without one, the sentence still says the agent acted on something on
  // screen.
  if (ui.target) {
    out += " \"";
    out += *ui.target;
    out += '"';
  } else {
    out += " an element on screen";
  }
  out += '.';
  if (job.sensitive) {
    // Shown even when nothing was typed: the model must not guess at a value either way.
    out += "\nText entered: [redacted] (a credential or payment value)";
  } else if (ui.typed_text && !util::is_blank(*ui.typed_text)) {
    out += "\nText entered: ";
    out += truncate_for_prompt(*ui.typed_text);
  }
  out += "\nRisk class: ";
  out += job.action_class;
  out += '\n';
  return out;
}

std::string command_prompt(const ExplanationJob& job, const std::string& command) {
  // A sensitive command is never shown, not even cut: only the withheld intro and the risk class
  // are sent.
  if (job.sensitive) {
    std::string out(kWithheldCommandIntro);
    out += "Risk class: ";
    out += job.action_class;
    out += '\n';
    return out;
  }
  std::string out(kCommandIntro);
  out += "Command: ";
  out += truncate_for_prompt(command);
  out += "\nRisk class: ";
  out += job.action_class;
  out += '\n';
  return out;
}

std::string change_body(const ExplanationJob& job) {
  // Old and new text together mean a replacement, and one alone means a deletion or an addition;
  // with neither, the payload excerpt stands in, and an empty excerpt becomes the no-content
  // placeholder.
  if (job.old_text && job.new_text) {
    return "BEFORE (this text was replaced):\n" + truncate_for_prompt(*job.old_text) +
           "\n\nAFTER (it now reads):\n" + truncate_for_prompt(*job.new_text);
  }
  if (job.old_text)
    return "REMOVED (this text was deleted):\n" + truncate_for_prompt(*job.old_text);
  if (job.new_text) return "ADDED:\n" + truncate_for_prompt(*job.new_text);
  std::string excerpt = payload_text_excerpt(job);
  return excerpt.empty() ? std::string(kNoContent) : excerpt;
}

std::string change_prompt(const ExplanationJob& job) {
  std::string files;
  for (size_t i = 0; i < job.paths.size(); ++i) {
    if (i > 0) files += ", ";
    files += job.paths[i];
  }
  // With no paths, the placeholder replaces what would otherwise be an empty list.
  if (job.paths.empty()) files = kNoFile;

  std::string out(job.sensitive ? kWithheldChangeIntro : kChangeIntro);
  out += "Change type: ";
  out += job.action_class;
  out += "\nFile(s): ";
  out += files;
  out += '\n';
  // A sensitive change keeps its change type and file list but gets no body.
  if (!job.sensitive) {
    out += '\n';
    out += change_body(job);
    out += '\n';
  }
  return out;
}

}  // namespace

std::string_view first_characters(std::string_view text, size_t count) {
  size_t pos = 0;
  // Each step covers one whole character: for count 1 on "é!", pos moves past both bytes of é, so
  // the result is "é", two bytes long.
  for (size_t seen = 0; seen < count && pos < text.size(); ++seen) {
    pos += character_length(text, pos);
  }
  return text.substr(0, pos);
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  // Steps exactly as first_characters does, so first_characters(t, character_count(t)) is all of
  // t.
  for (size_t pos = 0; pos < text.size(); pos += character_length(text, pos)) ++count;
  return count;
}

std::string truncate_for_prompt(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  const std::string_view head = first_characters(trimmed, kPromptTextLimit);
  // Equal sizes mean nothing was cut, so a text of exactly kPromptTextLimit characters comes back
  // trimmed and without the marker.
  if (head.size() == trimmed.size()) return std::string(trimmed);
  std::string out(head);
  out += kTruncatedMarker;
  return out;
}

std::string payload_text_excerpt(const ExplanationJob& job) {
  // Unlike truncate_for_prompt, no marker is added when the payload text is cut.
  return std::string(first_characters(util::trim_unicode(job.payload_text), kPromptTextLimit));
}

std::string build_explain_prompt(const ExplanationJob& job) {
  // A job carrying both a UI action and a command is prompted as a UI action.
  if (job.ui) return ui_prompt(job, *job.ui);
  if (job.command) return command_prompt(job, *job.command);
  return change_prompt(job);
}

}  // namespace quor::explain
