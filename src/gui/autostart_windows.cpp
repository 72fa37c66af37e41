#include "gui/autostart_windows.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
#include <taskschd.h>
// clang-format on

#include <string>
#include <vector>

#include "base/format.h"
#include "gui/canvas_windows.h"

namespace gui::win {
namespace {

constexpr std::string_view kDescription = "Qiv Roveru: запуск вместе с Windows в области уведомлений.";

// An interface pointer released at the end of its scope.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const std::wstring& text)
      : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// COM for this thread while the scope lasts (a thread that has it already
// keeps its own).
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

base::Error Failed(std::string_view step, HRESULT hr) {
  return base::Errorf("autostart: %s: 0x%08x", step, static_cast<unsigned>(hr));
}

bool NotFound(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::wstring out;
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

std::wstring ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

class LogonTask : public Autostart {
 public:
  explicit LogonTask(std::wstring folder) : folder_(std::move(folder)) {}

  base::Result<bool> Enabled() override {
    ComScope com;
    Com<ITaskService> service;
    TRY(Connect(&service));
    Com<ITaskFolder> folder;
    HRESULT hr = service->GetFolder(Bstr(L"\\" + folder_).get(), folder.out());
    if (NotFound(hr)) return false;
    if (FAILED(hr)) return Failed("open the task folder", hr);
    Com<IRegisteredTask> task;
    hr = folder->GetTask(Bstr(LogonTaskName()).get(), task.out());
    if (NotFound(hr)) return false;
    if (FAILED(hr)) return Failed("open the task", hr);
    // A task the user switched off in the scheduler does not start.
    VARIANT_BOOL on = VARIANT_TRUE;
    if (SUCCEEDED(task->get_Enabled(&on))) return on != VARIANT_FALSE;
    return true;
  }

  base::Error SetEnabled(bool on) override {
    ComScope com;
    Com<ITaskService> service;
    TRY(Connect(&service));
    Com<ITaskFolder> root;
    HRESULT hr = service->GetFolder(Bstr(L"\\").get(), root.out());
    if (FAILED(hr)) return Failed("open the scheduler's root folder", hr);
    Com<ITaskFolder> folder;
    hr = root->GetFolder(Bstr(folder_).get(), folder.out());
    if (!on) {
      if (NotFound(hr)) return {};
      if (FAILED(hr)) return Failed("open the task folder", hr);
      hr = folder->DeleteTask(Bstr(LogonTaskName()).get(), 0);
      if (FAILED(hr) && !NotFound(hr)) return Failed("delete the task", hr);
      // The folder goes with its last task; other users' tasks keep it.
      (void)root->DeleteFolder(Bstr(folder_).get(), 0);
      return {};
    }
    if (NotFound(hr)) {
      VARIANT none;
      VariantInit(&none);
      hr = root->CreateFolder(Bstr(folder_).get(), none, folder.out());
    }
    if (FAILED(hr)) return Failed("make the task folder", hr);
    const std::wstring sid = CurrentUserSid();
    const std::wstring exe = ExecutablePath();
    if (sid.empty() || exe.empty()) return base::Error::New("autostart: no user or program path");
    const std::wstring xml = Widen(LogonTaskXml(Narrow(sid), Narrow(exe), kDescription));
    VARIANT none;
    VariantInit(&none);
    Com<IRegisteredTask> task;
    hr = folder->RegisterTask(Bstr(LogonTaskName()).get(), Bstr(xml).get(), TASK_CREATE_OR_UPDATE, none, none,
                              TASK_LOGON_INTERACTIVE_TOKEN, none, task.out());
    if (FAILED(hr)) return Failed("register the task", hr);
    return {};
  }

 private:
  static base::Error Connect(Com<ITaskService>* service) {
    HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  reinterpret_cast<void**>(service->out()));
    if (FAILED(hr)) return Failed("reach the Task Scheduler", hr);
    VARIANT none;
    VariantInit(&none);
    hr = (*service)->Connect(none, none, none, none);
    if (FAILED(hr)) return Failed("connect to the Task Scheduler", hr);
    return {};
  }

  const std::wstring folder_;
};

}  // namespace

std::wstring LogonTaskName() { return kTaskPrefix + CurrentUserSid(); }

std::unique_ptr<Autostart> NewLogonTask(std::wstring folder) {
  return std::make_unique<LogonTask>(std::move(folder));
}

}  // namespace gui::win
