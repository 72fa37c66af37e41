// The start at logon on Windows: the Task Scheduler's task made, read back
// and removed, in a scheduler folder of the test's own so that a real
// start at logon of whoever runs it is never touched. Wine's scheduler is a
// service that a fresh prefix has not started yet: the test starts it, as
// Windows has it running always.
#include "gui/autostart_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool SchedulerRunning() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, L"Schedule", SERVICE_START | SERVICE_QUERY_STATUS);
  bool running = false;
  if (service != nullptr) {
    (void)StartServiceW(service, 0, nullptr);  // running already: refused, which is fine
    for (int i = 0; i < 600 && !running; ++i) {
      SERVICE_STATUS status{};
      running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
      if (!running) std::this_thread::sleep_for(100ms);
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return running;
}

TEST(AutostartWindowsTest, TheLogonTaskIsMadeReadAndRemoved) {
  ASSERT_TRUE(SchedulerRunning()) << "the Task Scheduler service does not run";
  const std::wstring folder = L"QivVivuroTest-" + std::to_wstring(GetCurrentProcessId());
  auto task = gui::win::NewLogonTask(folder);
  auto on = task->Enabled();
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_FALSE(*on);
  // Off while there is nothing: no error.
  ASSERT_FALSE(task->SetEnabled(false));

  ASSERT_FALSE(task->SetEnabled(true));
  on = task->Enabled();
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(*on);
  // Again: the same task, updated.
  ASSERT_FALSE(task->SetEnabled(true));
  EXPECT_TRUE(*task->Enabled());
  // A second copy of the program sees the same.
  EXPECT_TRUE(*gui::win::NewLogonTask(folder)->Enabled());

  ASSERT_FALSE(task->SetEnabled(false));
  on = task->Enabled();
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_FALSE(*on);
  EXPECT_EQ(gui::win::LogonTaskName().rfind(gui::win::kTaskPrefix, 0), 0u);
  EXPECT_GT(gui::win::LogonTaskName().size(), std::wstring(gui::win::kTaskPrefix).size());
}

}  // namespace
