// ResolveUDP4: literals, "localhost", refused inputs, cancellation, and what
// the system's resolver says about unknown and IPv6-only names. No lookup
// here may leave the machine: the cases that need the resolver to say "no"
// run in a child process whose private mount namespace gives it a hosts
// file of its own and no DNS at all.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/cancel.h"
#include "net/internal/socket.h"
#include "net/udp.h"

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#endif

namespace {

using net::ResolveUDP4;

// A DNS answer to an SRV query as a name server sends it: the question,
// then answers whose names point back into the question.
base::Bytes SRVAnswer() {
  base::Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0};
  const auto name = [&](std::initializer_list<std::string_view> labels) {
    for (std::string_view l : labels) {
      m.push_back(static_cast<std::uint8_t>(l.size()));
      m.insert(m.end(), l.begin(), l.end());
    }
    m.push_back(0);
  };
  name({"_tq-rendezvous", "_udp", "Example", "org"});  // at offset 12
  m.insert(m.end(), {0, 33, 0, 1});
  const auto srv = [&](std::uint16_t prio, std::uint16_t port, const std::function<void()>& target) {
    m.insert(m.end(), {0xC0, 12, 0, 33, 0, 1, 0, 0, 1, 0});  // name: pointer to the question
    const std::size_t length_at = m.size();
    m.insert(m.end(), {0, 0});
    m.insert(m.end(), {static_cast<std::uint8_t>(prio >> 8), static_cast<std::uint8_t>(prio), 0, 5,
                       static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
    target();
    const std::size_t length = m.size() - length_at - 2;
    m[length_at] = static_cast<std::uint8_t>(length >> 8);
    m[length_at + 1] = static_cast<std::uint8_t>(length);
  };
  srv(10, 27015, [&] { name({"Node1", "example", "org"}); });
  // node2.<"example.org" of the question>, through a pointer inside the target
  srv(20, 28015, [&] {
    m.push_back(5);
    m.insert(m.end(), {'n', 'o', 'd', 'e', '2'});
    m.insert(m.end(), {0xC0, 12 + 15 + 5});
  });
  srv(0, 1, [&] { m.push_back(0); });  // "." : not offered there
  return m;
}

TEST(SRVResponse, TargetsWithCompressedNames) {
  const base::Bytes m = SRVAnswer();
  auto t = net::internal::ParseSRVResponse(m);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0], (net::SRVTarget{"node1.example.org", 27015, 10, 5}));
  EXPECT_EQ((*t)[1], (net::SRVTarget{"node2.example.org", 28015, 20, 5}));
}

TEST(SRVResponse, MalformedMessagesFail) {
  const base::Bytes good = SRVAnswer();
  for (std::size_t cut : {std::size_t{5}, std::size_t{20}, good.size() - 1}) {
    EXPECT_FALSE(net::internal::ParseSRVResponse(base::ByteView(good.data(), cut)).has_value()) << cut;
  }
  // A name that points at itself never ends.
  base::Bytes loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 33, 0, 1};
  EXPECT_FALSE(net::internal::ParseSRVResponse(loop).has_value());
  // No answers at all: no targets, not an error.
  base::Bytes empty(good.begin(), good.begin() + 12 + 33 + 4);  // header, question
  empty[7] = 0;
  auto none = net::internal::ParseSRVResponse(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ResolveUDP4, LiteralsAndLocalhost) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:27015", "127.0.0.1:27015"}, {"10.88.0.7:0", "10.88.0.7:0"},
      {"localhost:27016", "127.0.0.1:27016"}, {":27015", "0.0.0.0:27015"},
      {"[::ffff:10.0.0.1]:5", "10.0.0.1:5"},
  };
  for (const Case& c : cases) {
    auto a = ResolveUDP4(c.in);
    ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->ToString(), c.want) << c.in;
    EXPECT_TRUE(a->ip.is_v4()) << c.in;
  }
}

TEST(ResolveUDP4, RefusedBeforeAnyLookup) {
  struct Case {
    std::string in;
    const base::ErrorCode* want;  // null: only the text is checked
    const char* text;
  };
  const Case cases[] = {
      {"[::1]:27015", &net::ErrNotIPv4, "net: address [::1]:27015: not an IPv4 address"},
      {"[2001:db8::1]:1", &net::ErrNotIPv4, "net: address [2001:db8::1]:1: not an IPv4 address"},
      {"127.0.0.1", nullptr, "net: address 127.0.0.1: missing port in address"},
      {"localhost:http", nullptr, "net: address localhost:http: invalid port"},
      {"1.2.3.4:65536", nullptr, "net: address 1.2.3.4:65536: invalid port"},
      {"bad host:5", &net::ErrInvalidHost, "net: lookup \"bad host\": invalid host name"},
      {std::string("local\0host:5", 12), &net::ErrInvalidHost,
       "net: lookup \"local\\x00host\": invalid host name"},
      {std::string(300, 'a') + ":5", &net::ErrInvalidHost, nullptr},
  };
  for (const Case& c : cases) {
    auto a = ResolveUDP4(c.in);
    ASSERT_FALSE(a.has_value()) << c.in;
    if (c.want != nullptr) {
      EXPECT_TRUE(base::Is(a.error(), *c.want)) << a.error().Text();
    }
    if (c.text != nullptr) {
      EXPECT_EQ(a.error().Text(), c.text);
    }
  }
}

TEST(ResolveUDP4, Cancellation) {
  base::Token root = base::Token::Root();
  // A live token sends the lookup through its own thread; it still resolves.
  auto a = ResolveUDP4("localhost:1", root);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->ToString(), "127.0.0.1:1");

  root.Cancel();
  auto cancelled = ResolveUDP4("localhost:1", root);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().Text();
  EXPECT_EQ(cancelled.error().Text(), "net: lookup localhost: base: canceled");
  // A literal needs no lookup, so a cancelled token does not stop it.
  EXPECT_TRUE(ResolveUDP4("127.0.0.1:1", root).has_value());
}

#ifdef __linux__

constexpr const char* kChildEnv = "TQ_NET_PRIVATE_HOSTS";

// Runs inside the private namespace (see the test below).
void CheckNamesAgainstPrivateHosts() {
  struct Case {
    const char* in;
    const char* want;  // null: must fail
    const base::ErrorCode* err;
    const char* text;
  };
  const Case cases[] = {
      {"first.test:7", "192.0.2.10:7", nullptr, nullptr},
      {"localhost:1", "127.0.0.1:1", nullptr, nullptr},
      {"nosuch.test:7", nullptr, &net::ErrNoSuchHost, "net: lookup nosuch.test: no such host"},
      {"v6only.test:7", nullptr, &net::ErrNoIPv4Address,
       "net: lookup v6only.test: host has only IPv6 addresses; IPv4 is required"},
  };
  for (const Case& c : cases) {
    auto a = ResolveUDP4(c.in, base::Token::Root());
    if (c.want != nullptr) {
      ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().Text();
      EXPECT_EQ(a->ToString(), c.want);
      continue;
    }
    ASSERT_FALSE(a.has_value()) << c.in << " resolved to " << a->ToString();
    EXPECT_TRUE(base::Is(a.error(), *c.err)) << a.error().Text();
    EXPECT_EQ(a.error().Text(), c.text);
  }
  // Every address of a name, for the nodes of a deployment.
  auto all = net::ResolveAllUDP4("first.test:7", base::Token::Root());
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ToString(), "192.0.2.10:7");
  EXPECT_EQ((*all)[1].ToString(), "192.0.2.11:7");
  EXPECT_TRUE(base::Is(net::ResolveAllUDP4("nosuch.test:7").error(), net::ErrNoSuchHost));
}

TEST(ResolveUDP4, WhatTheSystemResolverSays) {
  // Read before any thread of this test exists.
  if (std::getenv(kChildEnv) != nullptr) {  // NOLINT(concurrency-mt-unsafe)
    CheckNamesAgainstPrivateHosts();
    return;
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tq-net-hosts-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n"
                                  "192.0.2.10 first.test\n"
                                  "192.0.2.11 first.test\n"
                                  "2001:db8::5 v6only.test\n";
  // Files only: nothing in the child may ask a DNS server.
  std::ofstream(dir / "nsswitch.conf") << "hosts: files\n";
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=ResolveUDP4.WhatTheSystemResolverSays";
  const std::string files[][2] = {{(dir / "hosts").string(), "/etc/hosts"},
                                  {(dir / "nsswitch.conf").string(), "/etc/nsswitch.conf"},
                                  {(dir / "resolv.conf").string(), "/etc/resolv.conf"}};

  // The child's environment, built here: only system calls between fork and exec.
  std::vector<std::string> env_text = {std::string(kChildEnv) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  env.reserve(env_text.size() + 1);
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    for (const auto& f : files) {
      if (mount(f[0].c_str(), f[1].c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
    }
    char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    execve(self.c_str(), argv, env.data());
    _exit(127);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {  // at most 30 s
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  fs::remove_all(dir);
  ASSERT_NE(done, 0) << "the resolver child hung";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "a private mount namespace needs root (CAP_SYS_ADMIN)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks in the private namespace failed (see their output above)";
}

#endif  // __linux__

}  // namespace
