#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// A real PgBouncer (the Debian package's /usr/sbin/pgbouncer) in session mode in front of a
// PostgreSQL server, set up as the gateway needs a pooler: libpq's `options` dropped
// (ignore_startup_parameters), a server session reset (DISCARD ALL) before it is handed to
// another client. In a temporary folder of its own (configuration, users, log), a child of the
// test, stopped and its folder removed at the end of the scope. As root it runs as the user
// "postgres" (it refuses root).
namespace quor::test_support {

class SessionPooler {
 public:
  static constexpr const char* kBinary = "/usr/sbin/pgbouncer";

  struct Settings {
    std::string server_host = "127.0.0.1";
    uint16_t server_port = 0;
    // Where clients connect: an IPv4 address and a port (0: a free one).
    std::string listen_address = "127.0.0.1";
    uint16_t listen_port = 0;
    // The role clients log in as, and the pooler to the server; an empty password: no password
    // is asked (the server trusts the role).
    std::string user;
    std::string password;
    // The network namespace (a name of `ip netns`) it runs in; empty: the test's.
    std::string network_namespace;
  };

  explicit SessionPooler(Settings settings);
  ~SessionPooler();
  SessionPooler(const SessionPooler&) = delete;
  SessionPooler& operator=(const SessionPooler&) = delete;

  // Whether it accepts connections; why() says why not.
  bool available() const { return port_ != 0; }
  const std::string& why() const { return why_; }
  uint16_t port() const { return port_; }
  // Its log so far.
  std::string log() const;

 private:
  // Starts it on `port`; true once it accepts connections there.
  bool start(uint16_t port);
  void stop();

  Settings settings_;
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string why_;
};

}  // namespace quor::test_support
