// Windows part of file replacement and executable lookup.
#include <windows.h>

#include <string>

#include "base/file.h"
#include "base/format.h"

namespace base::internal {
namespace {
std::string LastErrorText() {
  // Read before any other system call, which could replace the thread's last error.
  const DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
  // parameter, hence the cast of `&buf`; LocalFree must release it. IGNORE_INSERTS leaves marks
  // such as %1 alone, as no arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    // The first call measures the UTF-8 length and the second fills `out`. `n` leaves out the
    // terminating zero, so none ends up in the string.
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (buf != nullptr) LocalFree(buf);
  // Without a system message the number still reaches the reader, for example "error 5".
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}
}  // namespace

Error RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Errorf("rename %s %s: %s", PathText(from), PathText(to), LastErrorText());
  }
  return {};
}

Error WriteAndSync(const std::filesystem::path& path, std::string_view data, std::filesystem::perms) {
  // Share mode 0 keeps others from opening the file while this handle is open. CREATE_ALWAYS
  // empties an existing file.
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open %s: %s", PathText(path), LastErrorText());
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes rounds of 1, 1 and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
      // The text is fetched before CloseHandle, which may change the last error.
      std::string why = LastErrorText();
      CloseHandle(h);
      return Errorf("write %s: %s", PathText(path), why);
    }
    done += n;
  }
  FlushFileBuffers(h);
  CloseHandle(h);
  return {};
}

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Errorf("executable path: %s", LastErrorText());
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on, until the result is smaller than it.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace base::internal
