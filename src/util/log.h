#pragma once

#include <functional>
#include <string_view>

// The lines library code prints for an operator (a failed request, a disabled feature, skipped
// rows): one sink for the process. It is standard error unless the program installs another.
// A line is handed over without its line feed; the standard-error sink writes it and "\n" with
// one write, so the lines of concurrent threads never interleave.
namespace quor::util {

using LogSink = std::function<void(std::string_view line)>;

// Installs `sink` for every later line (an empty one restores standard error) and gives back
// the one it replaces. Safe while other threads log.
LogSink set_log_sink(LogSink sink);

// Hands `line` to the sink.
void log_line(std::string_view line);

}  // namespace quor::util
