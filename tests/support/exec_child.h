#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace quor::test_support {

// In a forked child: replaces the process with `args` (args[0] is the program's path) and
// exactly the environment `env` ("NAME=value" texts); exits 127 when that fails.
[[noreturn]] inline void exec_child(std::vector<std::string>& args, std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace quor::test_support
