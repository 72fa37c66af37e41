/* A helper that the Wine scripts run inside their own Wine prefix, where a
 * Linux script cannot reach Windows objects itself:
 *
 *   wine_tool.exe post CLASS MESSAGE   posts MESSAGE (decimal or 0x hex) to
 *                                      the top-level window of CLASS; exit
 *                                      code 1 when there is no such window
 *   wine_tool.exe shown TEXT           exit code 0 when a visible window of
 *                                      this desktop, or a visible control in
 *                                      one, has a text that holds TEXT (a
 *                                      page or message box is up), else 1
 *   wine_tool.exe click TEXT           clicks the first such button (a
 *                                      check box ticks); exit code 1 when
 *                                      there is none
 *   wine_tool.exe trust FILE.pem       adds the PEM certificate to the
 *                                      prefix's trusted root store, so that
 *                                      the programs' system-store checks
 *                                      accept a test's local server
 *
 * Built with mingw-w64 by the scripts that use it; never shipped. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static int post(const wchar_t* cls, const wchar_t* message) {
  HWND window = FindWindowW(cls, NULL);
  if (window == NULL) return 1;
  UINT msg = (UINT)wcstoul(message, NULL, 0);
  return PostMessageW(window, msg, 0, 0) ? 0 : 2;
}

struct search {
  const wchar_t* text;
  BOOL found;
  HWND window;
};

static BOOL CALLBACK matchWindow(HWND window, LPARAM param) {
  struct search* s = (struct search*)param;
  wchar_t text[1024];
  if (IsWindowVisible(window) && GetWindowTextW(window, text, 1024) > 0 && wcsstr(text, s->text) != NULL) {
    s->found = TRUE;
    s->window = window;
    return FALSE;
  }
  return TRUE;
}

static BOOL CALLBACK matchTopLevel(HWND window, LPARAM param) {
  struct search* s = (struct search*)param;
  if (!IsWindowVisible(window)) return TRUE;
  matchWindow(window, param);
  if (!s->found) EnumChildWindows(window, matchWindow, param);
  return !s->found;
}

static int shown(const wchar_t* text) {
  struct search s = {text, FALSE, NULL};
  EnumWindows(matchTopLevel, (LPARAM)&s);
  return s.found ? 0 : 1;
}

static int click(const wchar_t* text) {
  struct search s = {text, FALSE, NULL};
  EnumWindows(matchTopLevel, (LPARAM)&s);
  if (!s.found) return 1;
  SendMessageW(s.window, BM_CLICK, 0, 0);
  return 0;
}

static int trust(const wchar_t* path) {
  FILE* f = _wfopen(path, L"rb");
  if (f == NULL) return 2;
  static char pem[65536];
  size_t n = fread(pem, 1, sizeof pem - 1, f);
  fclose(f);
  pem[n] = '\0';
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, NULL, &size, NULL, NULL)) return 3;
  BYTE* der = (BYTE*)malloc(size);
  if (der == NULL) return 3;
  if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der, &size, NULL, NULL)) return 3;
  BOOL ok = CertAddEncodedCertificateToSystemStoreW(L"ROOT", der, size);
  free(der);
  if (!ok) {
    fprintf(stderr, "wine_tool: the root store refused the certificate (%lu)\n", GetLastError());
    return 4;
  }
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && wcscmp(argv[1], L"post") == 0) return post(argv[2], argv[3]);
  if (argc == 3 && wcscmp(argv[1], L"shown") == 0) return shown(argv[2]);
  if (argc == 3 && wcscmp(argv[1], L"click") == 0) return click(argv[2]);
  if (argc == 3 && wcscmp(argv[1], L"trust") == 0) return trust(argv[2]);
  fprintf(stderr, "usage: wine_tool.exe post CLASS MESSAGE | shown TEXT | click TEXT | trust FILE.pem\n");
  return 64;
}
