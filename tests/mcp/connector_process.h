#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The connector as a child process, the way an agent runs it: requests written to its
// standard input through a pipe, replies read line by line from its standard output, its
// standard error kept in a file. The environment is exactly the one given.
namespace quor::mcp::testing {

using Env = std::map<std::string, std::string>;

class ConnectorProcess {
 public:
  ConnectorProcess(const std::string& program, const Env& env, std::vector<std::string> args = {});
  ~ConnectorProcess();
  ConnectorProcess(const ConnectorProcess&) = delete;
  ConnectorProcess& operator=(const ConnectorProcess&) = delete;

  // Writes the bytes to the connector's input; false when it is gone.
  bool send(std::string_view bytes);
  // The next reply line without its "\n"; nothing at the end of output or after the deadline.
  std::optional<std::string> read_line(std::chrono::seconds deadline = std::chrono::seconds(30));
  // Closes the input, reads the rest of the output and waits for the exit status.
  struct Ended {
    std::optional<int> status;
    std::string rest;  // output after the last line read
  };
  Ended finish(std::chrono::seconds deadline = std::chrono::seconds(30));

  std::string err() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::filesystem::path err_path_;
  bool exited_ = false;
};

// A whole run: the input written, then closed.
struct ConnectorRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};
ConnectorRun run_connector_process(const std::string& program, const Env& env,
                                   std::string_view input, std::vector<std::string> args = {});

}  // namespace quor::mcp::testing
