#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "govern/class_choice.h"
#include "govern/detectors.h"
#include "records/enums.h"
#include "records/envelope.h"

namespace quor::govern {

// Literals every tool-call envelope carries.
inline constexpr std::string_view kEnvelopeVersion = "1";
inline constexpr std::string_view kGithubToolSchemaHash = "sha256:github-tool-schema-v1";
inline constexpr std::string_view kUnknownResourceScope = "repo:unknown";
inline constexpr std::string_view kUnspecifiedEnvironment = "unspecified";

// Builds the envelope of one write attempt from the tool call an agent hook or the MCP
// connector posted: classifies the tool name, refines the class from the input
// (the paths a patch touches, a secret in the text, the button a computer-use click lands on),
// reads repository, branch and commits from the input's top level, detects the data surfaces
// and fixes the literals. The tool input and attempt id are taken over.
//
// `other_names`: further names of the files the input names (hard links to them, the spelling
// a tool that tidies a path as text before it opens it would open, the file a path leads to on
// disk), found by the caller, by the path the input names each file by. They count with the
// input's paths for the data surfaces and for the envelope's class (riskiest_path_class over all
// the names). When the input's tool makes a change of files and some file's names differ in
// class, `class_choice` (when given) receives those classes, and the room's state chooses among
// them when the attempt is evaluated: a file is decided by the strictest decision of its names.
// It is left as it is otherwise, and when the text holds a secret. The payload is the input
// alone. A name holding a control character counts with the other files it may name
// (control_character_readings) in the same way, whoever the caller.
//
// The only failure is a tool name classify_tool_name does not know: "unknown tool: {name}".
// Every other input gives an envelope. Pure: no lock, no I/O; runs on every attempt, so it
// gathers the input's text once and runs each detector at most once over it (twice for the
// secret test where a choice of classes is found).
std::expected<records::CanonicalActionEnvelope, std::string> envelope_from_tool_call(
    std::string_view agent_id, std::string_view tool_name, canonical::Json tool_input,
    std::string attempt_id, const OtherNames& other_names = {},
    ClassChoice* class_choice = nullptr);

// The class of a set of changed files: walking the paths in the order given, the first path's
// classify_path class starts the walk and each later path whose class ranks equal or higher
// replaces it (so a tie goes to the later path). apply_patch_to_branch for no paths. Callers
// pass the paths sorted (tool_call_paths sorts them).
records::ActionClass riskiest_path_class(const std::vector<std::string>& paths);

// The class of a change to `paths` whose text is `text`: riskiest_path_class, or secret_change
// when the text holds a secret.
records::ActionClass patch_class(const std::vector<std::string>& paths, const DetectorText& text);

}  // namespace quor::govern
