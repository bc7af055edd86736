// Opens a file the way another Windows program might and keeps it open until
// its standard input closes: holdfile <path> none|read|all
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t *argv[])
{
    if (argc != 3)
        return 2;
    // A viewer reads and lets others read; an editor keeps the file to itself;
    // an indexer or a virus scanner reads and lets others do anything.
    const bool viewer = std::wcscmp(argv[2], L"read") == 0;
    const bool scanner = std::wcscmp(argv[2], L"all") == 0;
    const DWORD share = scanner ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : viewer ? FILE_SHARE_READ : 0;
    const HANDLE file = ::CreateFileW(argv[1], viewer || scanner ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, share,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    ::CloseHandle(file);
    return 0;
}
