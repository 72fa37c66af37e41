// Stands in for netsh in the set-up tests: records the arguments it was
// given, as the Windows command-line rules read them back, and answers with
// canned output and exit status. It works in the folder named by
// TQ_FAKE_NETSH_DIR:
//   calls.txt      one line per call: milliseconds since boot, a tab, the
//                  arguments (UTF-8) separated by the unit separator 0x1F
//   unrecorded-<process id>.txt
//                  why a call could not be added to calls.txt (the caller
//                  ignores some failures, so the test looks for these)
//   <kind>.exit    exit statuses of successive calls of that kind, separated
//                  by blanks; the last one repeats (none: 0)
//   <kind>.out     output of every call of that kind (none: nothing)
// with kind one of set-address, show, mtu, metric, fw-delete, fw-add, other.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string kindOf(const std::vector<std::string>& a) {
  auto at = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
  if (at(0) == "interface" && at(2) == "set" && at(3) == "address") return "set-address";
  if (at(0) == "interface" && at(2) == "show" && at(3) == "addresses") return "show";
  if (at(0) == "interface" && at(3) == "subinterface") return "mtu";
  if (at(0) == "interface" && at(3) == "interface") return "metric";
  if (at(0) == "advfirewall" && at(2) == "delete") return "fw-delete";
  if (at(0) == "advfirewall" && at(2) == "add") return "fw-add";
  return "other";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Appends `line` in one write at the end of the file, as the system does for
// FILE_APPEND_DATA alone; 0 or the error.
DWORD record(const std::string& path, const std::string& line) {
  const HANDLE h =
      CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  const BOOL ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  const DWORD err = ok && written == line.size() ? 0 : (ok ? ERROR_WRITE_FAULT : GetLastError());
  CloseHandle(h);
  return err;
}

}  // namespace

int main() {
  const char* dir_env = std::getenv("TQ_FAKE_NETSH_DIR");
  if (dir_env == nullptr) return 99;
  const std::string dir = dir_env;
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(utf8(wargv[i]));
  LocalFree(wargv);

  const std::string kind = kindOf(args);
  // How many calls of this kind came before, from the record.
  int earlier = 0;
  {
    std::ifstream calls(dir + "\\calls.txt", std::ios::binary);
    std::string line;
    while (std::getline(calls, line)) {
      const auto tab = line.find('\t');
      std::vector<std::string> seen;
      std::string cur;
      for (char c : line.substr(tab + 1)) {
        if (c == '\x1f') {
          seen.push_back(cur);
          cur.clear();
        } else {
          cur.push_back(c);
        }
      }
      seen.push_back(cur);
      if (kindOf(seen) == kind) ++earlier;
    }
  }
  std::ostringstream line;
  line << GetTickCount64() << '\t';
  for (std::size_t i = 0; i < args.size(); ++i) line << (i ? "\x1f" : "") << args[i];
  line << '\n';
  if (const DWORD err = record(dir + "\\calls.txt", line.str()); err != 0) {
    std::ofstream(dir + "\\unrecorded-" + std::to_string(GetCurrentProcessId()) + ".txt", std::ios::binary)
        << "error " << err << " appending: " << line.str();
    return 97;
  }
  const std::string out = slurp(dir + "\\" + kind + ".out");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::istringstream codes(slurp(dir + "\\" + kind + ".exit"));
  int code = 0;
  for (int i = 0, c = 0; i <= earlier && codes >> c; ++i) code = c;
  return code;
}
