// The system's reason for a code, as the launcher's messages and the folder rule's line give it.
#include "support/system_reason.h"

#include <cstdint>
#include <cstdio>

#include "support/wide_buffer.h"

namespace {

// The system's text for a code, its line ends stripped; null when the system has none in
// that language. The text is not released: it is asked for on the way to a
// failure, a few times in a run at most.
const char* systemText(Dword code, Dword language) {
    char* text = nullptr;
    Dword length = os.FormatMessageA(
        win::kFormatMessageAllocateBuffer | win::kFormatMessageIgnoreInserts | win::kFormatMessageFromSystem,
        nullptr, code, language, reinterpret_cast<char*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return nullptr;
    for (Dword i = length; i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n'); --i) text[i - 1] = 0;
    return text;
}

}  // namespace

// The reason in the messages' own language, English, where the system has it. A Windows
// installed without English resources fails that (kErrorResourceLangNotFound) for every
// code, and the reason then comes in the system's own language. A code the system has no
// text for at all (an HRESULT or NTSTATUS passed on, say) is shown in hexadecimal, the form
// such codes are written and looked up in: the decimal beside "Error" already stands in the
// line, and saying it twice would tell the user nothing.
void appendSystemReason(WideChar* line, std::size_t capacity, Dword code) {
    char number[64];
    std::snprintf(number, sizeof number, "[Error %ld] ", static_cast<long>(static_cast<std::int32_t>(code)));
    appendNarrow(line, capacity, number);
    const char* text = systemText(code, win::kLanguageEnglishUs);
    if (text == nullptr) text = systemText(code, win::kLanguageNeutral);
    static WideBuffer<4096> wideText;
    if (text != nullptr &&
        os.MultiByteToWideChar(win::kCodePageAnsi, 0, text, -1, wideText.text, static_cast<int>(wideText.capacity)) > 0) {
        appendWide(line, capacity, wideText.text);
        return;
    }
    std::snprintf(number, sizeof number, "system error 0x%08lX", static_cast<unsigned long>(code));
    appendNarrow(line, capacity, number);
}
