#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace quor::util {
namespace {

using std::chrono::milliseconds;

ProcessResult run(ProcessSpec spec) {
  auto result = run_process(spec);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return result ? *result : ProcessResult{};
}

ProcessSpec spec_of(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

TEST(RunProcess, CapturesOutputErrorAndExitStatus) {
  auto result = run(spec_of({"sh", "-c", "printf out; printf err >&2; exit 3"}));
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.success());

  auto ok = run(spec_of({"true"}));
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.signal, 0);
}

TEST(RunProcess, ArgumentsReachTheProgramUninterpreted) {
  const std::string tricky = "$HOME; echo no | cat `id` \"'\n*";
  auto result = run(spec_of({"printf", "%s", tricky}));
  EXPECT_EQ(result.out, tricky);
}

TEST(RunProcess, StandardInputIsEmpty) {
  // cat would wait forever on an inherited terminal or pipe.
  ProcessSpec spec = spec_of({"cat"});
  spec.timeout = milliseconds(5000);
  auto result = run(spec);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.out, "");
}

TEST(RunProcess, WorkingDirectoryAndExtraEnvironment) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  ProcessSpec spec = spec_of({"sh", "-c", "pwd; printf '%s|%s' \"$QUOR_PROCESS_X\" \"$PATH\""});
  spec.cwd = dir;
  spec.extra_env = {{"QUOR_PROCESS_X", "one two"}};
  auto result = run(spec);
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')), std::filesystem::canonical(dir).string());
  const std::string rest = result.out.substr(result.out.find('\n') + 1);
  EXPECT_TRUE(rest.starts_with("one two|")) << rest;
  EXPECT_GT(rest.size(), std::string("one two|").size()) << "the caller's PATH is kept";
}

TEST(RunProcess, OnlyTheThreeStandardDescriptorsReachTheChild) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto result = run(spec_of({"sh", "-c", "ls /proc/$$/fd"}));
  ::close(leaked);
  EXPECT_EQ(result.out, "0\n1\n2\n");
}

TEST(RunProcess, OutputBeyondTheCapIsDroppedWithoutStallingTheChild) {
  ProcessSpec spec = spec_of({"head", "-c", "1000000", "/dev/zero"});
  spec.stdout_cap = 10;
  auto result = run(spec);
  EXPECT_TRUE(result.success()) << "the child must not die of a closed pipe";
  EXPECT_EQ(result.out.size(), 10u);
  EXPECT_TRUE(result.out_truncated);

  ProcessSpec errors = spec_of({"sh", "-c", "head -c 100000 /dev/zero >&2"});
  errors.stderr_cap = 4;
  auto loud = run(errors);
  EXPECT_EQ(loud.err.size(), 4u);
  EXPECT_TRUE(loud.err_truncated);
}

TEST(RunProcess, TimeOutKillsTheWholeProcessGroup) {
  // The grandchild keeps the pipes open; it must be killed too, or the call would wait for it.
  ProcessSpec spec = spec_of({"sh", "-c", "sleep 30 & sleep 30; echo never"});
  spec.timeout = milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto result = run(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_FALSE(result.success());
  EXPECT_EQ(result.out, "");
}

TEST(RunProcess, ChildSignalsStartAtTheirDefaults) {
  // The gateway ignores SIGPIPE; a child writing into a closed pipe must still die of it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ::sigaction(SIGPIPE, &ignore, &saved);
  auto result = run(spec_of({"sh", "-c", "kill -s PIPE $$; echo survived"}));
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(result.out, "");
}

// What the child writes onto the caller's standard error, with the given modes.
std::string onto_our_stderr(ProcessSpec spec, ProcessResult& result) {
  std::fflush(stderr);
  char path[] = "/tmp/quor-process-stderr-XXXXXX";
  const int file = ::mkstemp(path);
  EXPECT_GE(file, 0);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  auto ran = run_process(spec);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(ran.has_value());
  if (ran) result = std::move(*ran);
  char buffer[64] = {};
  const ssize_t n = ::pread(file, buffer, sizeof buffer - 1, 0);
  ::close(file);
  ::unlink(path);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(RunProcess, StreamsCanGoToTheCallersStandardError) {
  ProcessSpec spec = spec_of({"sh", "-c", "printf to-parent; printf captured >&2"});
  spec.stdout_mode = ProcessSpec::Stdout::kToStderr;
  ProcessResult result;
  EXPECT_EQ(onto_our_stderr(spec, result), "to-parent");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "captured");

  spec.stderr_mode = ProcessSpec::Stderr::kInherit;
  EXPECT_EQ(onto_our_stderr(spec, result), "to-parentcaptured");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.success());
}

TEST(RunProcess, RefusalsNameTheProgram) {
  const struct {
    const char* name;
    ProcessSpec spec;
    std::string error;
  } kCases[] = {
      {"empty argv", ProcessSpec{}, "no program to run"},
      {"missing program", spec_of({"quor-no-such-program-x"}),
       "could not start quor-no-such-program-x: No such file or directory"},
  };
  for (const auto& c : kCases) {
    auto result = run_process(c.spec);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  ProcessSpec bad_dir = spec_of({"true"});
  bad_dir.cwd = "/no/such/folder/for/quor";
  auto result = run_process(bad_dir);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("could not start true: ")) << result.error();
}

}  // namespace
}  // namespace quor::util
