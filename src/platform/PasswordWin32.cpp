/*
 * Reads a secret from the console itself with echo turned off. It uses CONIN$ and CONOUT$, so
 * redirected standard handles do not matter.
 */
#include <windows.h>

#include "platform/Password.h"
#include "platform/Wide.h"

namespace veltrano {

bool readPasswordFromTerminal(const std::string& prompt, std::string* out) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    // GetConsoleMode fails when CONIN$ is not a console, which ends the call with false.
    if (!GetConsoleMode(in, &mode) || !SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
        CloseHandle(in);
        if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
        return false;
    }
    DWORD written = 0;
    const std::wstring wide = toWide(prompt);
    // Without an output handle the prompt and the closing newline are skipped, but the secret is
    // still read.
    if (console != INVALID_HANDLE_VALUE)
        WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    std::wstring line;
    bool ok = false;
    for (;;) {
        wchar_t c;
        DWORD got = 0;
        if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) break;
        if (c == L'\n') {
            ok = true;
            break;
        }
        if (c != L'\r') line.push_back(c);
    }
    SetConsoleMode(in, mode);
    if (console != INVALID_HANDLE_VALUE) {
        // The Enter key was not echoed, so the line end is written here.
        WriteConsoleW(console, L"\r\n", 2, &written, nullptr);
        CloseHandle(console);
    }
    CloseHandle(in);
    *out = fromWide(line);
    return ok;
}

}  // namespace veltrano
