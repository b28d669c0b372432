// The tests' GitHub stand-in as a process of its own, for the benchmark of decisions with check
// runs: it serves "acme/app" with the App installed, answers every request after a fixed delay,
// writes the App's private key where the gateway will read it, prints its base URL and App id
// on one line, and serves until its standard input closes.
//
//   github_fake_server DELAY_MS KEY_FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/github_fake.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: github_fake_server DELAY_MS KEY_FILE\n");
    return 2;
  }
  using quor::github::testing::GithubFake;
  // Enough workers that the delay, not the pool, bounds the answers.
  GithubFake fake(std::string(GithubFake::kDefaultAppId), 256);
  fake.set_peer_checked(false);
  fake.add_repo("acme/app");
  fake.install("acme/app", 7);
  fake.set_delay(std::chrono::milliseconds(std::atoi(argv[1])));
  std::ofstream(argv[2]) << quor::github::testing::test_app_key().private_pem;
  std::printf("%s %s\n", fake.base_url().c_str(), fake.app_id().c_str());
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}
