/*
 * Sends each operator line to one process-wide sink, or to standard error when none is installed;
 * set_log_sink swaps the sink under sink_mutex, and log_line copies it under that mutex before
 * calling it.
 */
#include "util/log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace quor::util {
namespace {

std::mutex sink_mutex;
LogSink& installed_sink() {
  static LogSink sink;
  return sink;
}

void write_to_standard_error(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex);
  return std::exchange(installed_sink(), std::move(sink));
}

void log_line(std::string_view line) {
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink();
  }
  if (sink) {
    // The sink runs outside the lock, so a slow sink does not hold up set_log_sink, and a sink
    // that logs itself does not deadlock.
    sink(line);
  } else {
    write_to_standard_error(line);
  }
}

}  // namespace quor::util
