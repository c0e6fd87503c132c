// Showing that a slow first start is working, on Linux: a terminal stands for the console, and
// there is no window to show.
#include "platform/posix/posix_layer.h"

#include <unistd.h>

namespace posix {

Bool getConsoleMode(Handle console, Dword* mode) {
    *mode = 0;
    Object* object = objectOf(console);
    if (object == nullptr || object == kInvalidHandle || object->kind != Kind::File) {
        return failWith(win::kErrorInvalidHandle, kFalse);
    }
    if (isatty(object->fd) == 1) return kTrue;
    return failWith(win::kErrorInvalidHandle, kFalse);
}

Bool isWindowedImage() { return kFalse; }

Handle openProgressWindow(const WideChar*, const WideChar*, Bool) { return nullptr; }

void setProgressWindowPosition(Handle, Dword) {}

void closeProgressWindow(Handle) {}

}  // namespace posix
