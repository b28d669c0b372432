#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quor::util {
namespace {

ProcessResult run_ok(ProcessSpec spec) {
  auto result = run_process(spec);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return result.value_or(ProcessResult{});
}

TEST(RunProcess, CapturesOutputsAndStatusWithoutAShell) {
  const struct {
    const char* name;
    ProcessSpec spec;
    std::string out;
    std::string err;
    int status;
    bool exited;
  } cases[] = {
      {"arguments are not shell text",
       {{"printf", "%s|%s", "$(echo no) ; *", "a b"}, {}, {}},
       "$(echo no) ; *|a b",
       "",
       0,
       true},
      {"standard input is at its end at once",
       {{"sh", "-c", "cat; echo \"read:$?\""}, {}, {}},
       "read:0\n",
       "",
       0,
       true},
      {"both streams captured apart",
       {{"sh", "-c", "echo one; echo two >&2; exit 3"},
        {},
        {},
        ChildOutput::kCapture,
        ChildOutput::kCapture},
       "one\n",
       "two\n",
       3,
       true},
      {"discarded streams",
       {{"sh", "-c", "echo one; echo two >&2"},
        {},
        {},
        ChildOutput::kDiscard,
        ChildOutput::kDiscard},
       "",
       "",
       0,
       true},
      {"extra variables replace inherited ones",
       {{"sh", "-c", "printf %s \"$HOME:$QUOR_PROCESS_TEST\""},
        {},
        {{"HOME", "/elsewhere"}, {"QUOR_PROCESS_TEST", "x y"}}},
       "/elsewhere:x y",
       "",
       0,
       true},
      {"working directory", {{"pwd"}, "/", {}}, "/\n", "", 0, true},
      {"ended by a signal", {{"sh", "-c", "kill -9 $$"}, {}, {}}, "", "", 128 + 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = run_ok(c.spec);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.exited, c.exited);
    EXPECT_EQ(result.success(), c.status == 0 && c.exited);
  }
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // More than a pipe holds on each stream, written alternately.
  const ProcessResult result = run_ok({{"sh", "-c",
                                        "i=0; while [ $i -lt 3000 ]; do echo "
                                        "0123456789012345678901234567890123456789; echo "
                                        "abcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done"},
                                       {},
                                       {},
                                       ChildOutput::kCapture,
                                       ChildOutput::kCapture});
  EXPECT_EQ(result.out.size(), 3000u * 41);
  EXPECT_EQ(result.err.size(), 3000u * 31);
}

TEST(RunProcess, StartFailuresNameTheProgram) {
  for (const ProcessSpec& spec : {ProcessSpec{{"quor-no-such-program-anywhere"}, {}, {}},
                                  ProcessSpec{{"/nonexistent/program"}, {}, {}},
                                  ProcessSpec{{"pwd"}, "/nonexistent-folder-for-the-test", {}}}) {
    auto result = run_process(spec);
    ASSERT_FALSE(result.has_value()) << spec.argv[0];
    EXPECT_TRUE(result.error().starts_with(spec.argv[0] + ": cannot start: ")) << result.error();
  }
  EXPECT_FALSE(run_process(ProcessSpec{}).has_value());
}

// Points this process's standard error at a file for the span of one call.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(RunProcess, StdoutSentToOurStderrNeverReachesOurStdout) {
  const auto path =
      std::filesystem::temp_directory_path() / ("quor-process-test-" + std::to_string(::getpid()));
  ProcessResult result;
  {
    StderrToFile redirect(path);
    result = run_ok({{"sh", "-c", "echo to-out; echo to-err >&2"},
                     {},
                     {},
                     ChildOutput::kToStderr,
                     ChildOutput::kInherit});
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  EXPECT_EQ(text.str(), "to-out\nto-err\n");
  EXPECT_EQ(result.out, "");
}

TEST(RunProcess, ChildStartsWithTheDefaultSigpipe) {
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  // The ignored-signal mask of the child, in hex; SIGPIPE (13) is bit 12.
  const ProcessResult result = run_ok({{"sh", "-c", "grep SigIgn /proc/self/status"}, {}, {}});
  std::signal(SIGPIPE, previous);
  const std::string mask = result.out.substr(result.out.find_first_of("0123456789abcdef"));
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << result.out;
}

}  // namespace
}  // namespace quor::util
