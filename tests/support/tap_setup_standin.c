/* A stand-in for the TAP-Windows6 driver's own installer, which the Windows
 * installer test bundles in place of the real one:
 *
 *   tap-setup-standin.exe /S
 *
 * appends its command line to the file TQ_STANDIN_LOG names and exits with
 * the code TQ_STANDIN_EXIT gives (0 when unset). Like the real installer on
 * success, exit code 0 leaves a network adapter of the driver behind: the
 * registry entry the installer looks for. Run without /S it changes nothing
 * and exits with 5, as a run that waited for a user would never end by
 * itself.
 *
 * Built with mingw-w64 by scripts/test-installer.sh; never shipped. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#define NET_CLASS L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\0077"

int wmain(int argc, wchar_t** argv) {
  const wchar_t* log = _wgetenv(L"TQ_STANDIN_LOG");
  if (log != NULL) {
    FILE* f = _wfopen(log, L"a");
    if (f != NULL) {
      fputws(L"run", f);
      for (int i = 1; i < argc; ++i) fwprintf(f, L" %ls", argv[i]);
      fputws(L"\n", f);
      fclose(f);
    }
  }
  int silent = 0;
  for (int i = 1; i < argc; ++i) silent |= wcscmp(argv[i], L"/S") == 0;
  if (!silent) return 5;
  const wchar_t* code = _wgetenv(L"TQ_STANDIN_EXIT");
  const int exit_code = code != NULL ? (int)wcstol(code, NULL, 10) : 0;
  if (exit_code == 0) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, NET_CLASS, 0, NULL, 0, KEY_WRITE | KEY_WOW64_64KEY, NULL, &key,
                        NULL) == ERROR_SUCCESS) {
      static const wchar_t component[] = L"tap0901";
      RegSetValueExW(key, L"ComponentId", 0, REG_SZ, (const BYTE*)component, sizeof component);
      RegCloseKey(key);
    }
  }
  return exit_code;
}
