// Uses the installed program as a person would, through its window only:
//   drivewindow <program.exe | shortcut.lnk> <file.p12> <current password> <new password> [name]
// Starts the program (a shortcut as the Start menu does, through the shell),
// picks the file with "..." and its file dialog, types the passwords, presses
// Return, waits for the file to change and closes the window. In the dialog it
// types the file's full path, or the name given, which the dialog finds only
// in the folder it opened in. Exits 0 once the program has ended normally
// after changing the file.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const wchar_t windowTitle[] = L"Cambiar contraseña de archivo P12, AC ORVEK";
const wchar_t dialogTitle[] = L"Seleccione archivo P12";

struct Search
{
    DWORD processId;
    const wchar_t *title;
    HWND found;
};

BOOL CALLBACK matchWindow(HWND window, LPARAM parameter)
{
    auto *search = reinterpret_cast<Search *>(parameter);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    wchar_t title[256] = {};
    ::GetWindowTextW(window, title, 256);
    // Process 0: the window of whichever process has it.
    if ((owner == search->processId || search->processId == 0) && ::IsWindowVisible(window)
        && std::wstring(title) == search->title) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND waitForWindow(DWORD processId, const wchar_t *title, int seconds)
{
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        Search search{processId, title, nullptr};
        ::EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found)
            return search.found;
        ::Sleep(100);
    }
    return nullptr;
}

bool waitUntilGone(DWORD processId, const wchar_t *title, int seconds)
{
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        if (!waitForWindow(processId, title, 0))
            return true;
        ::Sleep(100);
    }
    return false;
}

void sendKey(WORD virtualKey, bool up)
{
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtualKey;
    input.ki.wScan = WORD(::MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    ::SendInput(1, &input, sizeof input);
}

void press(WORD virtualKey)
{
    sendKey(virtualKey, false);
    sendKey(virtualKey, true);
    ::Sleep(30);
}

// Real key strokes, with Shift where the layout needs it, as a keyboard sends.
bool type(const std::wstring &text)
{
    for (const wchar_t character : text) {
        const SHORT mapped = ::VkKeyScanW(character);
        if (mapped == -1 || (mapped & 0x0600))
            return false;
        const bool shift = mapped & 0x0100;
        if (shift)
            sendKey(VK_SHIFT, false);
        press(LOBYTE(mapped));
        if (shift)
            sendKey(VK_SHIFT, true);
    }
    return true;
}

std::vector<char> contents(const std::wstring &path)
{
    std::vector<char> bytes;
    FILE *file = _wfopen(path.c_str(), L"rb");
    if (!file)
        return bytes;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    return bytes;
}

int fail(const char *what)
{
    std::fprintf(stderr, "drivewindow: %s\n", what);
    return 1;
}

// Waits until the program has handled what it was sent and waits for input
// again: on a busy machine a fixed pause is not enough for the focus to move.
void settle(HANDLE process)
{
    ::WaitForInputIdle(process, 30000);
    ::Sleep(300);
}

bool endsWith(const std::wstring &text, const std::wstring &end)
{
    return text.size() >= end.size() && ::lstrcmpiW(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

// The process of the window, whatever started it: the shell may start the
// program from a shortcut without handing back its process.
HANDLE startThroughShortcut(const std::wstring &link, DWORD &processId)
{
    SHELLEXECUTEINFOW execute = {};
    execute.cbSize = sizeof execute;
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    execute.lpFile = link.c_str();
    execute.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&execute))
        return nullptr;
    if (execute.hProcess)
        ::CloseHandle(execute.hProcess);
    Search search{0, windowTitle, nullptr};
    for (int tenth = 0; tenth < 1200 && !search.found; ++tenth) {
        ::EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
        if (!search.found)
            ::Sleep(100);
    }
    if (!search.found)
        return nullptr;
    ::GetWindowThreadProcessId(search.found, &processId);
    return ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, processId);
}

} // namespace

int wmain(int argc, wchar_t *argv[])
{
    if (argc != 5 && argc != 6)
        return fail("usage: drivewindow program.exe|shortcut.lnk file.p12 current new [name]");
    const std::wstring program = argv[1], file = argv[2], current = argv[3], replacement = argv[4];
    const std::wstring typedName = argc == 6 ? argv[5] : file;
    const std::vector<char> before = contents(file);
    if (before.empty())
        return fail("cannot read the file");

    PROCESS_INFORMATION process = {};
    if (endsWith(program, L".lnk")) {
        process.hProcess = startThroughShortcut(program, process.dwProcessId);
        if (!process.hProcess)
            return fail("the shortcut did not start the program's window");
    } else {
        std::wstring commandLine = L"\"" + program + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process))
            return fail("cannot start the program");
    }

    const HWND window = waitForWindow(process.dwProcessId, windowTitle, 120);
    if (!window)
        return fail("the window did not appear");
    ::SetForegroundWindow(window);
    settle(process.hProcess);

    // The "..." button has the focus at start.
    press(VK_SPACE);
    const HWND dialog = waitForWindow(process.dwProcessId, dialogTitle, 30);
    if (!dialog)
        return fail("the file dialog did not appear");
    ::SetForegroundWindow(dialog);
    settle(process.hProcess);
    if (!type(typedName))
        return fail("the file's path cannot be typed on this keyboard");
    press(VK_RETURN);
    if (!waitUntilGone(process.dwProcessId, dialogTitle, 30))
        return fail(argc == 6 ? "the file dialog did not close: the name is not in the folder it opened in"
                              : "the file dialog did not close");
    ::SetForegroundWindow(window);
    settle(process.hProcess);

    // Choosing a file puts the focus in the current password's field.
    if (!type(current))
        return fail("the current password cannot be typed");
    press(VK_TAB);
    settle(process.hProcess);
    if (!type(replacement))
        return fail("the new password cannot be typed");
    press(VK_TAB);
    settle(process.hProcess);
    if (!type(replacement))
        return fail("the new password cannot be typed");
    settle(process.hProcess);
    press(VK_RETURN);

    bool changed = false;
    for (int tenth = 0; tenth < 600 && !changed; ++tenth) {
        ::Sleep(100);
        const std::vector<char> now = contents(file);
        changed = !now.empty() && now != before;
    }
    ::Sleep(1000);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0)
        return fail("the program did not end after its window was closed");
    DWORD exitCode = 1;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    if (process.hThread)
        ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    if (!changed)
        return fail("the file did not change");
    return exitCode == 0 ? 0 : fail("the program ended with an error");
}
