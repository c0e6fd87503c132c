// Spec expansion over arbitrary templates, environment values, folders, module paths and
// build texts, all taken from the input through the operation table.
//
// Input: two bytes of output capacity (1 to 4096 units), then UTF-16LE units split at each
// zero unit into fields: the template; the values of ZORVEL_ONEFILE_RANDOM, _START, _TIME_US
// and _PARENT (an empty field: not set); the local application-data folder, the profile
// folder and the temporary folder (empty: the call fails); the module path; company,
// product, file version and product version. Missing fields are empty.
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "support/build_settings.h"
#include "support/spec_expansion.h"
#include "support/wide_buffer.h"
#include "tests/fuzz/designed_end.h"
#include "tests/fuzz/memory_files.h"

namespace {

enum Field {
    kTemplate, kRandom, kStart, kTimeUs, kParent, kCacheDir, kHome, kTemp, kModule,
    kCompany, kProduct, kFileVersion, kProductVersion, kFieldCount
};

std::vector<WideString> Fields;
std::map<WideString, WideString> Environment;

Dword getEnvironmentVariable(const WideChar* name, WideChar* buffer, Dword size) {
    auto found = Environment.find(name);
    if (found == Environment.end() || found->second.empty()) return 0;
    const WideString& value = found->second;
    if (value.size() + 1 > size) return static_cast<Dword>(value.size() + 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WideChar));
    return static_cast<Dword>(value.size());
}

Bool setEnvironmentVariable(const WideChar* name, const WideChar* value) {
    if (value == nullptr) {
        Environment.erase(name);
    } else {
        Environment[name] = value;
    }
    return kTrue;
}

// MAX_PATH: a longer folder is refused, as the system does.
std::int32_t getFolderPath(Handle, int folder, Handle, Dword, WideChar* path) {
    const WideString& value = Fields[folder == win::kCsidlProfile ? kHome : kCacheDir];
    if (value.empty() || value.size() >= 260) return -1;
    std::memcpy(path, value.c_str(), (value.size() + 1) * sizeof(WideChar));
    return win::kSOk;
}

Dword getTempPath(Dword size, WideChar* buffer) {
    const WideString& value = Fields[kTemp];
    if (value.empty()) return 0;
    if (value.size() + 1 > size) return static_cast<Dword>(value.size() + 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WideChar));
    return static_cast<Dword>(value.size());
}

// Cuts the path to size - 1 units and returns size when it does not fit.
Dword getModuleFileName(Handle, WideChar* buffer, Dword size) {
    const WideString& value = Fields[kModule];
    if (value.empty() || size == 0) return 0;
    std::size_t units = value.size() < size ? value.size() : size - 1;
    std::memcpy(buffer, value.c_str(), units * sizeof(WideChar));
    buffer[units] = 0;
    return value.size() < size ? static_cast<Dword>(units) : size;
}

void getSystemTime(FileTime* time) { *time = FileTime{0x12345678u, 0x01D9ABCDu}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) return 0;
    resetMemoryFiles(0);
    os.GetEnvironmentVariableW = getEnvironmentVariable;
    os.SetEnvironmentVariableW = setEnvironmentVariable;
    os.SHGetFolderPathW = getFolderPath;
    os.GetTempPathW = getTempPath;
    os.GetModuleFileNameW = getModuleFileName;
    os.GetSystemTimeAsFileTime = getSystemTime;

    std::size_t capacity = 1 + (data[0] | (data[1] << 8)) % 4096;
    Fields.assign(kFieldCount, WideString());
    int field = 0;
    for (WideChar unit : unitsOf(data + 2, size - 2)) {
        if (unit == 0) {
            if (++field == kFieldCount) break;
        } else {
            Fields[field] += unit;
        }
    }
    Environment.clear();
    const char* cached[] = {"ZORVEL_ONEFILE_RANDOM", "ZORVEL_ONEFILE_START", "ZORVEL_ONEFILE_TIME_US",
                            "ZORVEL_ONEFILE_PARENT"};
    for (int i = 0; i < 4; ++i) {
        if (!Fields[kRandom + i].empty()) Environment[WideString(cached[i], cached[i] + std::strlen(cached[i]))] = Fields[kRandom + i];
    }
    BuildCompany = Fields[kCompany].c_str();
    BuildProduct = Fields[kProduct].c_str();
    BuildFileVersion = Fields[kFileVersion].c_str();
    BuildProductVersion = Fields[kProductVersion].c_str();

    // Exactly the capacity, so that a write past it is caught.
    auto* output = static_cast<WideChar*>(std::malloc(capacity * sizeof(WideChar)));
    bool expanded = false;
    Ending ending = runToEnd([&] { expanded = expandSpec(output, Fields[kTemplate].c_str(), capacity); });
    if (ending == Ending::Exited) fuzzFault("spec expansion called exit");
    if (ending == Ending::Returned) {
        std::size_t length = 0;
        while (length < capacity && output[length] != 0) ++length;
        if (length == capacity) fuzzFault("the output is not terminated within its capacity");
        bool literal = Fields[kTemplate].find(WIDE('{')) == WideString::npos;
        if (literal && expanded && WideString(output) != Fields[kTemplate]) fuzzFault("literal text changed");
        if (literal && expanded != (Fields[kTemplate].size() < capacity)) fuzzFault("literal text refused or cut");
    }
    std::free(output);
    // Nothing of this input stays allocated, so that the fuzzer need not look for leaks.
    Environment.clear();
    Fields.assign(kFieldCount, WideString());
    releaseMemoryFiles();
    return 0;
}
