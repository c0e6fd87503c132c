// Showing that a slow first start is working, on Windows: the console test, the image's
// subsystem, and the progress window.
//
// The window lives on a thread of its own. Everything it needs beyond what the launcher
// imports (user32, gdi32, common controls) is loaded by that thread when the window is about
// to be shown, so that a start that never shows it loads nothing new. The unpacking thread
// only stores the bar's position and, at the end, asks the window to go; it never waits for
// the window while unpacking.
//
// Sections: console and image; the calls loaded at run time; the window; the operations.
#include "platform/win32/run_time_calls.h"
#include "platform/win32/windows_layer.h"

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <new>

namespace windows {

// ---- Console and image ------------------------------------------------------------------------

Bool getConsoleMode(Handle console, Dword* mode) {
    DWORD value = 0;
    BOOL ok = GetConsoleMode(console, &value);
    *mode = value;
    return ok;
}

Bool isWindowedImage() {
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    if (base == nullptr) return kFalse;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return kFalse;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return kFalse;
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI ? kTrue : kFalse;
}

namespace {

// ---- The calls loaded at run time ---------------------------------------------------------------
// Declared here rather than taken from the headers, whose declarations of the newer ones
// depend on the Windows version the build aims at.
struct WindowCalls {
    ATOM(WINAPI* RegisterClassExW)(const WNDCLASSEXW*);
    HWND(WINAPI* CreateWindowExW)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                                  LPVOID);
    LRESULT(WINAPI* DefWindowProcW)(HWND, UINT, WPARAM, LPARAM);
    BOOL(WINAPI* DestroyWindow)(HWND);
    BOOL(WINAPI* ShowWindow)(HWND, int);
    BOOL(WINAPI* GetMessageW)(LPMSG, HWND, UINT, UINT);
    LRESULT(WINAPI* DispatchMessageW)(const MSG*);
    void(WINAPI* PostQuitMessage)(int);
    BOOL(WINAPI* PostMessageW)(HWND, UINT, WPARAM, LPARAM);
    LRESULT(WINAPI* SendMessageW)(HWND, UINT, WPARAM, LPARAM);
    UINT_PTR(WINAPI* SetTimer)(HWND, UINT_PTR, UINT, TIMERPROC);
    BOOL(WINAPI* SetWindowPos)(HWND, HWND, int, int, int, int, UINT);
    BOOL(WINAPI* AdjustWindowRectEx)(LPRECT, DWORD, BOOL, DWORD);
    BOOL(WINAPI* SystemParametersInfoW)(UINT, UINT, PVOID, UINT);
    HANDLE(WINAPI* LoadImageW)(HINSTANCE, LPCWSTR, UINT, int, int, UINT);
    BOOL(WINAPI* DestroyIcon)(HICON);
    LONG_PTR(WINAPI* SetWindowLongPtrW)(HWND, int, LONG_PTR);
    LONG_PTR(WINAPI* GetWindowLongPtrW)(HWND, int);
    // Windows 10 and later; absent elsewhere, where the window is laid out for 96 dots per
    // inch and the system scales it.
    DPI_AWARENESS_CONTEXT(WINAPI* SetThreadDpiAwarenessContext)(DPI_AWARENESS_CONTEXT);
    UINT(WINAPI* GetDpiForWindow)(HWND);
    UINT(WINAPI* GetDpiForSystem)();
    BOOL(WINAPI* AdjustWindowRectExForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT);
    BOOL(WINAPI* SystemParametersInfoForDpi)(UINT, UINT, PVOID, UINT, UINT);

    HFONT(WINAPI* CreateFontIndirectW)(const LOGFONTW*);
    BOOL(WINAPI* DeleteObject)(HGDIOBJ);

    BOOL(WINAPI* InitCommonControlsEx)(const INITCOMMONCONTROLSEX*);
};

WindowCalls Calls;

// The manifest asks for common controls 6, so comctl32 comes from that assembly (the
// activation context is consulted before any folder is searched) and the bar takes the
// system's visual style.
bool loadWindowCalls() {
    loadWindowingLibraries();
    HMODULE user = loadSystemLibrary(L"user32.dll");
    HMODULE gdi = loadSystemLibrary(L"gdi32.dll");
    HMODULE controls = loadSystemLibrary(L"comctl32.dll");
    bool complete = lookUpCall(user, "RegisterClassExW", Calls.RegisterClassExW) &&
                    lookUpCall(user, "CreateWindowExW", Calls.CreateWindowExW) &&
                    lookUpCall(user, "DefWindowProcW", Calls.DefWindowProcW) &&
                    lookUpCall(user, "DestroyWindow", Calls.DestroyWindow) &&
                    lookUpCall(user, "ShowWindow", Calls.ShowWindow) &&
                    lookUpCall(user, "GetMessageW", Calls.GetMessageW) &&
                    lookUpCall(user, "DispatchMessageW", Calls.DispatchMessageW) &&
                    lookUpCall(user, "PostQuitMessage", Calls.PostQuitMessage) &&
                    lookUpCall(user, "PostMessageW", Calls.PostMessageW) &&
                    lookUpCall(user, "SendMessageW", Calls.SendMessageW) &&
                    lookUpCall(user, "SetTimer", Calls.SetTimer) &&
                    lookUpCall(user, "SetWindowPos", Calls.SetWindowPos) &&
                    lookUpCall(user, "AdjustWindowRectEx", Calls.AdjustWindowRectEx) &&
                    lookUpCall(user, "SystemParametersInfoW", Calls.SystemParametersInfoW) &&
                    lookUpCall(user, "LoadImageW", Calls.LoadImageW) &&
                    lookUpCall(user, "DestroyIcon", Calls.DestroyIcon) &&
                    lookUpCall(user, "SetWindowLongPtrW", Calls.SetWindowLongPtrW) &&
                    lookUpCall(user, "GetWindowLongPtrW", Calls.GetWindowLongPtrW) &&
                    lookUpCall(gdi, "CreateFontIndirectW", Calls.CreateFontIndirectW) &&
                    lookUpCall(gdi, "DeleteObject", Calls.DeleteObject) &&
                    lookUpCall(controls, "InitCommonControlsEx", Calls.InitCommonControlsEx);
    lookUpCall(user, "SetThreadDpiAwarenessContext", Calls.SetThreadDpiAwarenessContext);
    lookUpCall(user, "GetDpiForWindow", Calls.GetDpiForWindow);
    lookUpCall(user, "GetDpiForSystem", Calls.GetDpiForSystem);
    lookUpCall(user, "AdjustWindowRectExForDpi", Calls.AdjustWindowRectExForDpi);
    lookUpCall(user, "SystemParametersInfoForDpi", Calls.SystemParametersInfoForDpi);
    return complete;
}

// ---- The window ---------------------------------------------------------------------------------

constexpr wchar_t kClassName[] = L"ZorvelOnefileProgress";
constexpr UINT kCloseRequest = WM_APP + 1;
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMilliseconds = 50;
constexpr DWORD kFrameStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kFrameExtendedStyle = WS_EX_APPWINDOW;
const auto kPerMonitorAwareV2 = reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<INT_PTR>(-4));
constexpr UINT kMarqueeMilliseconds = 30;

// The layout at 96 dots per inch, in pixels.
constexpr int kMargin = 16;
constexpr int kIconSize = 32;
constexpr int kGap = 12;
constexpr int kClientWidth = 400;
constexpr int kTextHeight = 36;
constexpr int kBarHeight = 18;

// What the opening thread hands over; the window's thread owns the controls, the opening
// thread the two atomics' writes.
struct ProgressWindow {
    wchar_t* title;
    wchar_t* text;
    bool showsPosition;
    std::atomic<Dword> position{0};   // thousandths, written by the unpacking thread
    std::atomic<bool> closing{false};  // set once, by closeProgressWindow
    std::atomic<HWND> frame{nullptr};  // set by the window's thread once the window exists
    HANDLE thread = nullptr;

    // The window's thread alone touches these.
    HWND icon = nullptr;
    HWND label = nullptr;
    HWND bar = nullptr;
    HFONT font = nullptr;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    HICON shownIcon = nullptr;
    Dword shownPosition = ~Dword{0};
    bool placed = false;
};

int scaled(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), 96); }

UINT windowDpi(HWND frame) {
    if (Calls.GetDpiForWindow != nullptr) {
        UINT dpi = Calls.GetDpiForWindow(frame);
        if (dpi != 0) return dpi;
    }
    if (Calls.GetDpiForSystem != nullptr) return Calls.GetDpiForSystem();
    return 96;
}

HICON loadOwnIcon(int size) {
    // The launcher's icon group is the first one the packer writes.
    return static_cast<HICON>(Calls.LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size,
                                               size, LR_DEFAULTCOLOR));
}

void replaceIcon(HICON& slot, HICON fresh) {
    if (slot != nullptr) Calls.DestroyIcon(slot);
    slot = fresh;
}

// The message font of the system, at the window's DPI.
HFONT createMessageFont(UINT dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (Calls.SystemParametersInfoForDpi != nullptr && Calls.SetThreadDpiAwarenessContext != nullptr) {
        if (!Calls.SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
            return nullptr;
        }
    } else if (!Calls.SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        return nullptr;
    }
    return Calls.CreateFontIndirectW(&metrics.lfMessageFont);
}

// Sizes everything for dpi. The first time the window is centred on the work area; later
// (a move to a monitor of another DPI) it takes the place the system suggests.
void layOut(ProgressWindow& window, HWND frame, UINT dpi, const RECT* suggested) {
    HFONT font = createMessageFont(dpi);
    if (font != nullptr) {
        Calls.SendMessageW(window.label, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        if (window.font != nullptr) Calls.DeleteObject(window.font);
        window.font = font;
    }
    replaceIcon(window.bigIcon, loadOwnIcon(scaled(32, dpi)));
    replaceIcon(window.smallIcon, loadOwnIcon(scaled(16, dpi)));
    replaceIcon(window.shownIcon, loadOwnIcon(scaled(kIconSize, dpi)));
    Calls.SendMessageW(frame, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(window.bigIcon));
    Calls.SendMessageW(frame, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(window.smallIcon));
    Calls.SendMessageW(window.icon, STM_SETICON, reinterpret_cast<WPARAM>(window.shownIcon), 0);

    int margin = scaled(kMargin, dpi);
    int iconSize = scaled(kIconSize, dpi);
    int textLeft = margin + iconSize + scaled(kGap, dpi);
    int clientWidth = scaled(kClientWidth, dpi);
    int textHeight = scaled(kTextHeight, dpi);
    int barTop = margin + (iconSize > textHeight ? iconSize : textHeight) + scaled(kGap, dpi);
    int clientHeight = barTop + scaled(kBarHeight, dpi) + margin;
    UINT plain = SWP_NOZORDER | SWP_NOACTIVATE;
    Calls.SetWindowPos(window.icon, nullptr, margin, margin, iconSize, iconSize, plain);
    Calls.SetWindowPos(window.label, nullptr, textLeft, margin, clientWidth - textLeft - margin, textHeight, plain);
    Calls.SetWindowPos(window.bar, nullptr, margin, barTop, clientWidth - 2 * margin, scaled(kBarHeight, dpi),
                       plain);

    RECT outer{0, 0, clientWidth, clientHeight};
    if (Calls.AdjustWindowRectExForDpi != nullptr && Calls.SetThreadDpiAwarenessContext != nullptr) {
        Calls.AdjustWindowRectExForDpi(&outer, kFrameStyle, FALSE, kFrameExtendedStyle, dpi);
    } else {
        Calls.AdjustWindowRectEx(&outer, kFrameStyle, FALSE, kFrameExtendedStyle);
    }
    int width = outer.right - outer.left;
    int height = outer.bottom - outer.top;
    int left = suggested != nullptr ? suggested->left : 0;
    int top = suggested != nullptr ? suggested->top : 0;
    if (!window.placed) {
        RECT work{0, 0, 1024, 768};
        Calls.SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        left = work.left + (work.right - work.left - width) / 2;
        top = work.top + (work.bottom - work.top - height) / 3;
        window.placed = true;
    }
    Calls.SetWindowPos(frame, nullptr, left, top, width, height, plain);
}

void followPosition(ProgressWindow& window) {
    if (!window.showsPosition) return;
    Dword position = window.position.load();
    if (position == window.shownPosition) return;
    window.shownPosition = position;
    Calls.SendMessageW(window.bar, PBM_SETPOS, position, 0);
}

LRESULT CALLBACK handleMessage(HWND frame, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        Calls.SetWindowLongPtrW(frame, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* window = reinterpret_cast<ProgressWindow*>(Calls.GetWindowLongPtrW(frame, GWLP_USERDATA));
    if (window == nullptr) return Calls.DefWindowProcW(frame, message, wParam, lParam);
    switch (message) {
    case WM_CLOSE:
        // The start goes on whatever the user does here: the window only steps aside.
        Calls.ShowWindow(frame, SW_HIDE);
        return 0;
    case WM_TIMER:
        if (window->closing.load()) {
            Calls.DestroyWindow(frame);
        } else {
            followPosition(*window);
        }
        return 0;
    case kCloseRequest:
        Calls.DestroyWindow(frame);
        return 0;
    case WM_DPICHANGED:
        layOut(*window, frame, HIWORD(wParam), reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_DESTROY:
        Calls.PostQuitMessage(0);
        return 0;
    default:
        return Calls.DefWindowProcW(frame, message, wParam, lParam);
    }
}

HWND createControl(const wchar_t* className, const wchar_t* text, DWORD style, HWND parent) {
    return Calls.CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
}

bool createWindow(ProgressWindow& window) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = handleMessage;
    windowClass.hInstance = instance;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    windowClass.lpszClassName = kClassName;
    if (Calls.RegisterClassExW(&windowClass) == 0) return false;
    HWND frame = Calls.CreateWindowExW(kFrameExtendedStyle, kClassName, window.title, kFrameStyle, CW_USEDEFAULT,
                                       CW_USEDEFAULT, 0, 0, nullptr, nullptr, instance, &window);
    if (frame == nullptr) return false;
    window.icon = createControl(L"STATIC", nullptr, SS_ICON | SS_REALSIZECONTROL, frame);
    window.label = createControl(L"STATIC", window.text, SS_LEFT | SS_NOPREFIX, frame);
    window.bar = createControl(PROGRESS_CLASSW, nullptr, window.showsPosition ? 0 : PBS_MARQUEE, frame);
    if (window.bar == nullptr || window.label == nullptr) {
        Calls.DestroyWindow(frame);
        return false;
    }
    if (window.showsPosition) {
        Calls.SendMessageW(window.bar, PBM_SETRANGE32, 0, 1000);
        followPosition(window);
    } else {
        Calls.SendMessageW(window.bar, PBM_SETMARQUEE, TRUE, kMarqueeMilliseconds);
    }
    layOut(window, frame, windowDpi(frame), nullptr);
    Calls.SetTimer(frame, kPollTimer, kPollMilliseconds, nullptr);
    window.frame.store(frame);
    return true;
}

Dword runWindow(void* parameter) {
    auto& window = *static_cast<ProgressWindow*>(parameter);
    if (!loadWindowCalls()) return 0;
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    Calls.InitCommonControlsEx(&controls);
    // Only this thread's windows: the rest of the process keeps what its manifest says.
    if (Calls.SetThreadDpiAwarenessContext != nullptr) Calls.SetThreadDpiAwarenessContext(kPerMonitorAwareV2);
    if (!createWindow(window)) return 0;
    HWND frame = window.frame.load();
    // A close asked for before the window existed found nothing to send its request to.
    if (window.closing.load()) {
        Calls.DestroyWindow(frame);
    } else {
        Calls.ShowWindow(frame, SW_SHOWNORMAL);
    }
    MSG message;
    while (Calls.GetMessageW(&message, nullptr, 0, 0) > 0) Calls.DispatchMessageW(&message);
    if (window.font != nullptr) Calls.DeleteObject(window.font);
    replaceIcon(window.bigIcon, nullptr);
    replaceIcon(window.smallIcon, nullptr);
    replaceIcon(window.shownIcon, nullptr);
    return 0;
}

// A window that does not go within this time is left to end with the process: the child is
// started regardless.
constexpr DWORD kCloseWaitMilliseconds = 5000;

}  // namespace

// ---- The operations -----------------------------------------------------------------------------

Handle openProgressWindow(const WideChar* title, const WideChar* text, Bool showsPosition) {
    auto* window = new (std::nothrow) ProgressWindow;
    if (window == nullptr) return nullptr;
    window->title = _wcsdup(title);
    window->text = _wcsdup(text);
    window->showsPosition = showsPosition != kFalse;
    if (window->title != nullptr && window->text != nullptr) {
        window->thread = createThread(nullptr, 0, runWindow, window, 0, nullptr);
    }
    if (window->thread == nullptr) {
        std::free(window->title);
        std::free(window->text);
        delete window;
        return nullptr;
    }
    return window;
}

void setProgressWindowPosition(Handle handle, Dword permille) {
    static_cast<ProgressWindow*>(handle)->position.store(permille, std::memory_order_relaxed);
}

void closeProgressWindow(Handle handle) {
    auto* window = static_cast<ProgressWindow*>(handle);
    window->closing.store(true);
    HWND frame = window->frame.load();
    if (frame != nullptr) Calls.PostMessageW(frame, kCloseRequest, 0, 0);
    if (WaitForSingleObject(window->thread, kCloseWaitMilliseconds) != WAIT_OBJECT_0) return;
    CloseHandle(window->thread);
    std::free(window->title);
    std::free(window->text);
    delete window;
}

}  // namespace windows
