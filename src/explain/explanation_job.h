#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canonical/json.h"

namespace quor::explain {

// What a computer-use action did, for the explanation prompt.
struct UiAction {
  std::string verb;                       // "clicked", "typed into", ...
  std::optional<std::string> target;      // the label of the element acted on
  std::optional<std::string> typed_text;  // the text typed, unchanged (may be blank)
};

// One evaluated attempt offered to the explanation worker. In memory only: never stored.
struct ExplanationJob {
  std::string attempt_id;
  std::string action_class;  // snake_case class name
  std::string label;         // the class's display label
  std::vector<std::string> paths;
  std::string payload_text;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::optional<UiAction> ui;
  std::optional<std::string> command;
  std::chrono::steady_clock::time_point created_at;  // the worker drops jobs older than 45 s
  bool sensitive = false;  // secret_change, or the payload carries data surfaces
};

// Member `key` of `value` when it is a string that is not blank after trimming Unicode white
// space; the copy is untrimmed.
std::optional<std::string> nonblank_field(const canonical::Json& value, std::string_view key);

// (old_text, new_text) of a file edit, read from the payload's top level only.
std::pair<std::optional<std::string>, std::optional<std::string>> change_texts(
    const canonical::Json& payload);

// The trimmed shell command of the arguments object ("arguments" when present, else the payload).
std::optional<std::string> command_from_payload(const canonical::Json& payload);

// The verb, target and typed text of a computer-use tool call; nothing for other tools.
std::optional<UiAction> ui_action_phrase(std::string_view tool_id, const canonical::Json& payload);

}  // namespace quor::explain
