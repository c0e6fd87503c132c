// Spec expansion: one pass from left to right, literal text copied, "{NAME}" replaced.
//
// The start time, its microsecond part and the random token are computed at their first use
// and kept in the environment, so that every later expansion in this process and in the
// child sees the same values.
#include "support/spec_expansion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/build_settings.h"
#include "support/environment.h"
#include "support/random_token.h"
#include "support/wide_buffer.h"

namespace {

constexpr std::size_t kNameCapacity = 1024;
// Folder paths from SHGetFolderPathW (MAX_PATH), numbers and the token.
constexpr std::size_t kValueCapacity = 260;

enum class Variable {
    Temp, Program, ProgramBase, ProgramDir, Pid, Home, CacheDir, Company, Product, Version,
    FileVersion, ProductVersion, Random, TimeUs, Time, Unknown
};

struct VariableName {
    const WideChar* name;
    Variable variable;
};

// The order in which a placeholder's name is compared.
const VariableName kVariables[] = {
    {WIDE("TEMP"), Variable::Temp},
    {WIDE("PROGRAM"), Variable::Program},
    {WIDE("PROGRAM_BASE"), Variable::ProgramBase},
    {WIDE("PROGRAM_DIR"), Variable::ProgramDir},
    {WIDE("PID"), Variable::Pid},
    {WIDE("HOME"), Variable::Home},
    {WIDE("CACHE_DIR"), Variable::CacheDir},
    {WIDE("COMPANY"), Variable::Company},
    {WIDE("PRODUCT"), Variable::Product},
    {WIDE("VERSION"), Variable::Version},
    {WIDE("FILE_VERSION"), Variable::FileVersion},
    {WIDE("PRODUCT_VERSION"), Variable::ProductVersion},
    {WIDE("RANDOM"), Variable::Random},
    {WIDE("TIME_US"), Variable::TimeUs},
    {WIDE("TIME"), Variable::Time},
};

Variable lookUpVariable(const WideChar* name) {
    for (const VariableName& candidate : kVariables) {
        if (os.wcsicmp(name, candidate.name) == 0) return candidate.variable;
    }
    return Variable::Unknown;
}

// The output's end and the room R from there to the buffer's end, terminator included.
struct Output {
    WideChar* end;
    std::size_t room;
};

void advancePastAppended(Output& out) {
    std::size_t length = wideLength(out.end);
    out.end += length;
    out.room -= length;
}

void stripTrailingSeparators(WideChar* start, Output& out) {
    while (out.end > start && out.end[-1] == kPathSeparator) {
        --out.end;
        *out.end = 0;
        ++out.room;
    }
}

std::uint64_t readSystemTime() {
    FileTime time{};
    os.GetSystemTimeAsFileTime(&time);
    return (static_cast<std::uint64_t>(time.high) << 32) | time.low;
}

// Appends the value cached in the variable, computing and storing it first when it is absent.
void appendCachedValue(Output& out, const char* cacheVariable, Variable variable) {
    WideChar* cached = getEnvVar(cacheVariable);
    if (cached != nullptr) {
        appendWide(out.end, out.room, cached);
        std::free(cached);
        return;
    }
    WideBuffer<kValueCapacity> value;
    char digits[128];
    switch (variable) {
        case Variable::Random: {
            WideChar token[kRandomTokenLength + 1];
            makeRandomToken(token);
            copyWide(value, token);
            break;
        }
        case Variable::Time:
            std::snprintf(digits, sizeof digits, "%lld",
                          static_cast<long long>(readSystemTime()));
            appendNarrow(value, digits);
            break;
        default: {  // TIME_US: the microsecond within the current second
            long microsecond = static_cast<long>((readSystemTime() / 10) % 1000000);
            std::snprintf(digits, sizeof digits, "%06ld", microsecond);
            appendNarrow(value, digits);
            break;
        }
    }
    setEnvVar(cacheVariable, value.text);
    appendWide(out.end, out.room, value.text);
}

void appendProcessId(Output& out) {
    WideChar* parent = getEnvVar("ZORVEL_ONEFILE_PARENT");
    if (parent != nullptr) {
        for (const WideChar* unit = parent; *unit != 0; ++unit) {
            if (!os.iswdigit(*unit)) std::abort();
        }
        appendWide(out.end, out.room, parent);
        std::free(parent);
        return;
    }
    char digits[128];
    std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(os.GetCurrentProcessId()));
    appendNarrow(out.end, out.room, digits);
}

// Whether a value of ZORVEL_ONEFILE_CACHE_DIR names a folder from a root: "/..." on Linux;
// "C:\..." or "C:/...", "\\server\share..." and "\\?\..." on Windows. "C:x" (relative to the
// drive's current folder) and "\x" (to the current drive) are not.
bool isAbsolutePath(const WideChar* path) {
    auto separator = [](WideChar unit) { return unit == WIDE('/') || unit == kPathSeparator; };
    if (!kHasDriveDesignators) return path[0] == kPathSeparator;
    if (separator(path[0])) return separator(path[1]);
    return path[0] != 0 && path[1] == WIDE(':') && separator(path[2]);
}

// {CACHE_DIR}: ZORVEL_ONEFILE_CACHE_DIR when it holds an absolute path, read at every start so
// that an administrator can move every launcher without packing it again; a relative or empty
// value is ignored. A value that does not fit the output fails the expansion (rather than
// ending the process). 0 when the variable gives no folder, 1 when appended, -1 when it did
// not fit.
int appendCacheDirFromEnvironment(Output& out) {
    WideChar* value = getEnvVar(kCacheDirVariable);
    if (value == nullptr) return 0;
    int result = 0;
    if (isAbsolutePath(value)) {
        result = wideLength(value) < out.room ? 1 : -1;
        if (result == 1) appendWide(out.end, out.room, value);
    }
    std::free(value);
    return result;
}

bool appendFolder(Output& out, int csidl) {
    WideChar folder[kValueCapacity] = {};
    if (os.SHGetFolderPathW(nullptr, csidl, nullptr, win::kShgfpTypeCurrent, folder) != win::kSOk) {
        return false;
    }
    appendWide(out.end, out.room, folder);
    return true;
}

void appendTempFolder(Output& out) {
    Dword length = os.GetTempPathW(static_cast<Dword>(out.room), out.end);
    // A failed call, or a path that does not fit, contributes nothing.
    if (length == 0 || length >= out.room) *out.end = 0;
}

const WideChar kProgramSpec[] = WIDE("{PROGRAM}");

// Appends the variable's value at the output's end; false when the system gave no value.
bool appendValue(WideChar* start, Output& out, Variable variable) {
    switch (variable) {
        case Variable::Temp:
            appendTempFolder(out);
            advancePastAppended(out);
            stripTrailingSeparators(start, out);
            return true;
        case Variable::Program:
            if (os.GetModuleFileNameW(nullptr, out.end, static_cast<Dword>(out.room)) == 0) return false;
            break;
        case Variable::ProgramBase: {
            if (!expandSpec(out.end, kProgramSpec, out.room)) return false;
            std::size_t length = wideLength(out.end);
            if (length >= 4 && os.wcsicmp(out.end + length - 4, WIDE(".exe")) == 0) {
                out.end[length - 4] = 0;
            }
            break;
        }
        case Variable::ProgramDir: {
            if (!expandSpec(out.end, kProgramSpec, out.room)) return false;
            WideChar* lastSeparator = nullptr;
            for (WideChar* unit = out.end; *unit != 0; ++unit) {
                if (*unit == kPathSeparator) lastSeparator = unit;
            }
            if (lastSeparator != nullptr) *lastSeparator = 0;
            break;
        }
        case Variable::Pid:
            appendProcessId(out);
            break;
        case Variable::Home:
        case Variable::CacheDir: {
            int fromEnvironment = variable == Variable::CacheDir ? appendCacheDirFromEnvironment(out) : 0;
            if (fromEnvironment < 0) return false;
            if (fromEnvironment == 0 && !appendFolder(out, variable == Variable::Home ? win::kCsidlProfile
                                                               : win::kCsidlLocalAppData)) {
                return false;
            }
            advancePastAppended(out);
            stripTrailingSeparators(start, out);
            return true;
        }
        case Variable::Company:
            appendWide(out.end, out.room, BuildCompany);
            break;
        case Variable::Product:
            appendWide(out.end, out.room, BuildProduct);
            break;
        case Variable::Version:
        case Variable::FileVersion:
            appendWide(out.end, out.room, BuildFileVersion);
            break;
        case Variable::ProductVersion:
            appendWide(out.end, out.room, BuildProductVersion);
            break;
        case Variable::Random:
            appendCachedValue(out, "ZORVEL_ONEFILE_RANDOM", variable);
            break;
        case Variable::TimeUs:
            appendCachedValue(out, "ZORVEL_ONEFILE_TIME_US", variable);
            break;
        case Variable::Time:
            appendCachedValue(out, "ZORVEL_ONEFILE_START", variable);
            break;
        case Variable::Unknown:
            return false;
    }
    advancePastAppended(out);
    return true;
}

}  // namespace

const char kCacheDirVariable[] = "ZORVEL_ONEFILE_CACHE_DIR";

bool specUsesCacheDir(const WideChar* spec) {
    static const WideChar kPlaceholder[] = WIDE("{CACHE_DIR}");
    constexpr std::size_t kLength = sizeof kPlaceholder / sizeof kPlaceholder[0] - 1;
    WideChar candidate[kLength + 1];
    for (; *spec != 0; ++spec) {
        std::size_t i = 0;
        for (; i < kLength && spec[i] != 0; ++i) candidate[i] = spec[i];
        candidate[i] = 0;
        if (i == kLength && os.wcsicmp(candidate, kPlaceholder) == 0) return true;
    }
    return false;
}

bool expandSpec(WideChar* output, const WideChar* spec, std::size_t capacity) {
    output[0] = 0;
    Output out{output, capacity};
    WideChar name[kNameCapacity];
    std::size_t nameLength = 0;
    bool nameTooLong = false;
    bool inName = false;

    for (;; ++spec) {
        WideChar unit = *spec;
        if (unit == 0) return true;  // a placeholder still open is dropped
        if (unit == WIDE('{')) {
            inName = true;
            nameLength = 0;
            nameTooLong = false;
        } else if (inName && unit == WIDE('}')) {
            inName = false;
            name[nameLength] = 0;
            // A name longer than the buffer can be no known variable.
            Variable variable = nameTooLong ? Variable::Unknown : lookUpVariable(name);
            if (!appendValue(output, out, variable)) return false;
        } else if (inName) {
            if (nameLength + 1 < kNameCapacity) {
                name[nameLength++] = unit;
            } else {
                nameTooLong = true;
            }
        } else {
            // Literal text, a "}" outside a placeholder included.
            if (out.room <= 1) return false;
            out.end[0] = unit;
            out.end[1] = 0;
            ++out.end;
            --out.room;
        }
    }
}
