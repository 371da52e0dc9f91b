// The other process of the process tests on Windows (see
// enrolment_process.h): enrol_child.exe SERIAL REQUEST-FILE. It lists the
// keys, tells its parent it is ready (one byte on its standard output),
// waits to be told to go (one byte on its standard input), makes one
// enrolment and ends with EnrolOnce's result as its exit code.
#include <windows.h>

#include <cstdio>

#include "enrol_once.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    corvane::reliability::ListKeys();
    corvane::reliability::ListKeys();
    DWORD n = 0;
    char go = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "r", 1, &n, nullptr) ||
        !ReadFile(GetStdHandle(STD_INPUT_HANDLE), &go, 1, &n, nullptr) || n != 1)
        return 2;
    const int rc = corvane::reliability::EnrolOnce(argv[1], argv[2]);
    std::fflush(nullptr);
    // No unload at exit: ExitProcess stops the modules where they stand.
    ExitProcess(UINT(rc));
}
