/* Holds a file open the way a music player does (reading, others may read but neither write
 * nor delete it) until the file named second appears: hold_open.exe FILE STOPFILE */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) {
    return 2;
  }
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    return 1;
  }
  printf("holding\n");
  fflush(stdout);
  while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES) {
    Sleep(100);
  }
  CloseHandle(h);
  return 0;
}
