// Threads seen from a test: how many this process runs, and a watchdog for
// a call that must return (a destructor that joins its threads) so that a
// fault ends the test program with a message instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <tlhelp32.h>
// clang-format on
#endif

namespace testsupport {

// The threads of this process right now; -1 when the system does not say.
// Under Wine the count includes the emulator's own helper threads.
inline int ThreadCount() {
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int n = 0;
  for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
  return n;
#else
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
#endif
}

// The thread count once it has come down to `want` or below, or as it is
// after `bound`: a joined thread may still be counted for a moment after
// the join has returned, while the system finishes removing it.
inline int ThreadCountSettledAt(int want, std::chrono::milliseconds bound = std::chrono::milliseconds(2000)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  int n = ThreadCount();
  while (n > want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = ThreadCount();
  }
  return n;
}

// Runs `fn` and returns once it has; if it has not within `bound`, prints
// `what` and ends the program, since the thread that runs it cannot be
// taken back.
inline void MustReturnWithin(std::chrono::milliseconds bound, const char* what,
                             const std::function<void()>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread runner([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, bound, [&] { return done; })) {
      std::fprintf(stderr, "FATAL: %s did not return within %lld ms\n", what,
                   static_cast<long long>(bound.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  runner.join();
}

}  // namespace testsupport
