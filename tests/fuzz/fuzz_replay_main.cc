// The main of a fuzz target when it is not built with libFuzzer: any compiler, usually under
// the address and undefined-behaviour sanitizers.
//
//   <name>_fuzz_replay PATH...                   runs the target once on every file (a folder:
//                                                every file in it), as a test: the corpus
//                                                replay CI runs
//   <name>_fuzz_replay --mutate SECONDS PATH...  then keeps running it on random mutations of
//                                                those inputs for SECONDS seconds (scripts/fuzz.sh
//                                                where libFuzzer cannot build the target)
//
// Any failure of the target ends the process (a sanitizer report or an abort); the input that
// failed is written to "crash-input" in the current folder first, so it can be replayed and
// added to the corpus. No inputs at all is a failure, so a missing corpus cannot pass unnoticed.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
#include <sanitizer/common_interface_defs.h>
#define QUOR_FUZZ_SANITIZED 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const std::string* g_current = nullptr;  // the input being run, for the crash report

void write_current() {
  if (g_current == nullptr) return;
  const int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < g_current->size()) {
    const ssize_t n = ::write(fd, g_current->data() + done, g_current->size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  g_current = nullptr;
}

void on_fatal_signal(int signal) {
  write_current();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void run(const std::string& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

std::vector<std::string> read_inputs(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> files;
  for (const auto& path : paths) {
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.emplace_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> inputs;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      std::exit(1);
    }
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

// Tokens that reach the readers' less common paths: JSON, times, HTTP framing.
// clang-format off
constexpr std::string_view kTokens[] = {
    "{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "-0", "1e999", "0.5e-7",
    "18446744073709551616", "\\u0000", "\\ud800", "\\udc00\\ud800", "\\\"", "\xc3\xa9",
    "\xed\xa0\x80", "\xff", "Z", "+23:59", "T", "60", "-0001", ".123456789123", " ", "\r\n",
    "\r\n\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: ", ";ext=", "ffffffff\r\n"};
// clang-format on

std::string mutate(std::string input, const std::vector<std::string>& corpus,
                   std::mt19937_64& rng) {
  const auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int step = 0; step < steps; ++step) {
    const size_t at = pick(input.size() + 1);
    switch (pick(7)) {
      case 0:  // flip a bit
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1:  // a random byte
        if (!input.empty()) input[pick(input.size())] = static_cast<char>(rng());
        break;
      case 2:  // insert random bytes
        input.insert(at, std::string(1 + pick(8), static_cast<char>(rng())));
        break;
      case 3:  // delete a range
        if (!input.empty()) input.erase(pick(input.size()), 1 + pick(16));
        break;
      case 4: {  // duplicate a range
        if (input.empty()) break;
        const size_t from = pick(input.size());
        input.insert(at, input.substr(from, 1 + pick(64)));
        break;
      }
      case 5:  // a token
        input.insert(at, kTokens[pick(std::size(kTokens))]);
        break;
      default: {  // splice with another input
        const std::string& other = corpus[pick(corpus.size())];
        input = input.substr(0, at) + other.substr(pick(other.size() + 1));
        break;
      }
    }
  }
  if (input.size() > 64 * 1024) input.resize(64 * 1024);
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  long seconds = 0;
  if (args.size() >= 2 && args[0] == "--mutate") {
    seconds = std::strtol(args[1].c_str(), nullptr, 10);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: %s [--mutate SECONDS] PATH...\n", argv[0]);
    return 1;
  }
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, on_fatal_signal);
#ifdef QUOR_FUZZ_SANITIZED
  __sanitizer_set_death_callback(write_current);
#endif
  const std::vector<std::string> corpus = read_inputs(args);
  if (corpus.empty()) {
    std::fprintf(stderr, "no inputs in %s\n", args[0].c_str());
    return 1;
  }
  for (const std::string& input : corpus) run(input);
  std::printf("replayed %zu inputs\n", corpus.size());
  if (seconds <= 0) return 0;

  std::mt19937_64 rng(std::random_device{}());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1000; ++i, ++runs) {
      run(mutate(corpus[static_cast<size_t>(rng() % corpus.size())], corpus, rng));
    }
  }
  std::printf("%ld mutated inputs run\n", runs);
  return 0;
}
