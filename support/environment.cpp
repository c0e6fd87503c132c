// The process environment, by narrow names.
#include "support/environment.h"

#include <cstdio>

#include "support/wide_buffer.h"

namespace {
constexpr std::size_t kNameCapacity = 40;
constexpr std::size_t kValueCapacity = 32768;
constexpr std::size_t kNumberCapacity = 128;

void widenName(WideBuffer<kNameCapacity>& wideName, const char* name) { appendNarrow(wideName, name); }
}  // namespace

WideChar* getEnvVar(const char* name) {
    WideBuffer<kNameCapacity> wideName;
    widenName(wideName, name);
    static WideBuffer<kValueCapacity> value;
    value.text[0] = 0;
    Dword length = os.GetEnvironmentVariableW(wideName.text, value.text, kValueCapacity);
    if (length == 0 || length >= kValueCapacity) return nullptr;
    return os.wcsdup(value.text);
}

Bool setEnvVar(const char* name, const WideChar* value) {
    WideBuffer<kNameCapacity> wideName;
    widenName(wideName, name);
    return os.SetEnvironmentVariableW(wideName.text, value);
}

Bool unsetEnvVar(const char* name) { return setEnvVar(name, nullptr); }

Bool setEnvVarNumber(const char* name, std::uint32_t number) {
    char digits[kNumberCapacity];
    std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(static_cast<std::int32_t>(number)));
    WideBuffer<kNumberCapacity> text;
    appendNarrow(text, digits);
    WideBuffer<kNameCapacity> wideName;
    widenName(wideName, name);
    return os.SetEnvironmentVariableW(wideName.text, text.text);
}
