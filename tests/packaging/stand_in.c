/* A stand-in for the desktop program in the installer test under Wine: it
 * holds the desktop program's single-instance mutex for the milliseconds
 * given as its argument (none: it exits at once), and appends one line to
 * the file named by TQ_STAND_IN_LOG when it starts, so that the test can see
 * the installer wait for it and start it again. Packaged in place of
 * tq-tunnel-gui.exe only while that program is not built. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  const char* log = getenv("TQ_STAND_IN_LOG");
  HANDLE mutex = CreateMutexW(NULL, FALSE, L"Local\\QivVivuroSingleInstanceV2");
  if (log != NULL && *log != '\0') {
    FILE* f = fopen(log, "a");
    if (f != NULL) {
      fprintf(f, "started %s\n", argc > 1 ? argv[1] : "-");
      fclose(f);
    }
  }
  if (argc > 1) Sleep((DWORD)atoi(argv[1]));
  if (mutex != NULL) CloseHandle(mutex);
  return 0;
}
