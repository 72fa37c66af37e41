// The local HTTPS server of tests/support/https_server.py, seen from a test.
// On Linux the fixture starts the server itself (python3 and openssl must be
// installed); under Wine a Windows test cannot start a Linux program, so the
// CTest wrapper (with_https_server.sh) starts it and names its folder in
// TQ_TEST_HTTPS_DIR. Without a server the tests that need one are skipped.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;  // NOLINT
#endif

namespace testsupport {

class LocalHttpsServer {
 public:
  LocalHttpsServer() {
#ifdef _WIN32
    const char* dir = std::getenv("TQ_TEST_HTTPS_DIR");  // NOLINT(concurrency-mt-unsafe)
    if (dir == nullptr || *dir == '\0') {
      why_ = "TQ_TEST_HTTPS_DIR is not set (run through with_https_server.sh)";
      return;
    }
    dir_ = dir;
#else
    char tmpl[] = "/tmp/tq-https-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    owned_ = true;
    const char* src = std::getenv("TQ_SOURCE_DIR");  // NOLINT(concurrency-mt-unsafe)
    std::string script = std::string(src != nullptr ? src : ".") + "/tests/support/https_server.py";
    std::string dir_arg = dir_.string();
    char* argv[] = {const_cast<char*>("python3"), script.data(), dir_arg.data(), nullptr};
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv, environ) != 0) {
      why_ = "cannot start python3";
      pid_ = 0;
      return;
    }
#endif
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::ifstream in(dir_ / "port");
      int port = 0;
      if (in >> port) port_ = port;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) why_ = "the HTTPS server did not start within 10 s";
  }

  ~LocalHttpsServer() {
#ifndef _WIN32
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (owned_) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
#endif
  }
  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& why() const { return why_; }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string CertFile() const { return (dir_ / "cert.pem").string(); }

  // Puts a file where /files/NAME and /truncate/NAME serve it.
  void PutFile(const std::string& name, const std::string& data) const {
    std::ofstream(dir_ / "files" / name, std::ios::binary) << data;
  }

  // The captured posts, one JSON text each, oldest first.
  std::vector<std::string> Captured() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "captured.jsonl", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  void ClearCaptured() const {
    std::error_code ec;
    std::filesystem::remove(dir_ / "captured.jsonl", ec);
  }

 private:
  std::filesystem::path dir_;
  std::string why_;
  int port_ = 0;
  bool owned_ = false;
#ifndef _WIN32
  pid_t pid_ = 0;
#endif
};

}  // namespace testsupport

#define TQ_REQUIRE_HTTPS_SERVER(server) \
  if (!(server).ok()) GTEST_SKIP() << "no local HTTPS server: " << (server).why()
