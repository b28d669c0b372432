#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "explain/explanation_job.h"

namespace quor::explain {

// Long texts enter the prompt cut to this many Unicode scalar values.
inline constexpr size_t kPromptTextLimit = 1200;

// The user message that asks the model for one sentence about the job: a UI action, else a
// shell command, else a change to files. A sensitive job never shows the command or the
// changed texts, and a sensitive UI action shows "[redacted]" as the text entered.
std::string build_explain_prompt(const ExplanationJob& job);

// `text` trimmed; beyond kPromptTextLimit characters, its first kPromptTextLimit followed by
// "\n[truncated]".
std::string truncate_for_prompt(std::string_view text);

// The job's payload text trimmed and cut to kPromptTextLimit characters, without a marker.
std::string payload_text_excerpt(const ExplanationJob& job);

// The first `count` Unicode scalar values of `text` (all of it when it is shorter). A cut never
// falls inside a UTF-8 sequence; a byte that is not part of a well-formed sequence counts as
// one character.
std::string_view first_characters(std::string_view text, size_t count);

// The number of Unicode scalar values in `text`, counted as first_characters counts them.
size_t character_count(std::string_view text);

}  // namespace quor::explain
