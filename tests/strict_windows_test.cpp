// The strict layer itself: each rule refuses what Windows refuses, with Windows' error, and
// passes everything else to the entry below it unchanged.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/strict_windows/strict_windows.h"

namespace {

// The entries below the layer: each notes that it was reached and succeeds.
int Reached = 0;
PlatformOperations succeedingTable() {
    PlatformOperations table = os;
    table.CreateFileW = [](const WideChar*, Dword, Dword, void*, Dword, Dword, Handle) -> Handle {
        ++Reached;
        return reinterpret_cast<Handle>(0x40);
    };
    table.CreateDirectoryW = [](const WideChar*, void*) -> Bool { return ++Reached, kTrue; };
    table.getFolderSecurity = [](const WideChar*, FolderSecurity*) -> Bool { return ++Reached, kTrue; };
    table.MoveFileExW = [](const WideChar*, const WideChar*, Dword) -> Bool { return ++Reached, kTrue; };
    table.DeleteFileW = [](const WideChar*) -> Bool { return ++Reached, kTrue; };
    table.holdFile = [](const WideChar*, Dword) -> Handle { return ++Reached, reinterpret_cast<Handle>(0x40); };
    table.FindFirstFileW = [](const WideChar*, FindData*) -> Handle { return ++Reached, reinterpret_cast<Handle>(0x40); };
    table.RemoveDirectoryW = [](const WideChar*) -> Bool { return ++Reached, kTrue; };
    table.readWholeFile = [](const WideChar*, unsigned char*, std::size_t, FilePartConsumer, void*) -> Bool {
        return ++Reached, kTrue;
    };
    table.listFolderMetadata = [](const WideChar*, FolderEntryConsumer, void*) -> Bool { return ++Reached, kTrue; };
    table.getFileMetadata = [](const WideChar*, FileMetadata*) -> Bool { return ++Reached, kTrue; };
    table.FormatMessageA = [](Dword, const void*, Dword, Dword, char*, Dword, void*) -> Dword { return ++Reached, 5; };
    return table;
}

// A full path of exactly units units (terminator not counted).
std::wstring pathOfLength(std::size_t units) {
    // The start is 9 units long and the closing f adds one, so units must be at least 10; a
    // smaller number still gives 10. A separator goes in at index 50, 100 and so on, which keeps
    // each folder name under 50 units, so only the total length can be at fault. Ending in f means
    // the path never ends in a separator.
    std::wstring path = L"C:\\strict";
    while (path.size() + 1 < units) path += path.size() % 50 == 0 ? L'\\' : L'd';
    path += L'f';
    return path;
}

// One row per path argument to be measured. The expected error stands beside the limit because
// CreateDirectoryW differs from the other calls in both.
struct FileCall {
    const char* name;
    std::size_t limit;  // terminator included
    Dword error;
    // Calls the entry with the path (in every path argument); whether it succeeded.
    std::function<bool(PlatformOperations&, const wchar_t*)> call;
};

std::vector<FileCall> fileCalls() {
    return {
        {"CreateFileW", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) { return t.CreateFileW(p, 0, 0, nullptr, 3, 0, nullptr) != kInvalidHandle; }},
        {"CreateDirectoryW", kStrictMaxDirectoryPath, ERROR_FILENAME_EXCED_RANGE,
         [](PlatformOperations& t, const wchar_t* p) { return t.CreateDirectoryW(p, nullptr) != 0; }},
        {"getFolderSecurity", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) {
             FolderSecurity security{};
             return t.getFolderSecurity(p, &security) != 0;
         }},
        {"MoveFileExW, the file moved", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) { return t.MoveFileExW(p, L"C:\\strict\\short", 0) != 0; }},
        {"MoveFileExW, the new name", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) { return t.MoveFileExW(L"C:\\strict\\short", p, 1) != 0; }},
        {"DeleteFileW", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) { return t.DeleteFileW(p) != 0; }},
        {"holdFile", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) { return t.holdFile(p, kHoldShared) != kInvalidHandle; }},
        {"FindFirstFileW", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) {
             FindData data{};
             return t.FindFirstFileW(p, &data) != kInvalidHandle;
         }},
        {"RemoveDirectoryW", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) { return t.RemoveDirectoryW(p) != 0; }},
        {"readWholeFile", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) {
             unsigned char buffer[16];
             return t.readWholeFile(p, buffer, sizeof buffer, [](void*, const unsigned char*, std::size_t) {}, nullptr) != 0;
         }},
        {"listFolderMetadata", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) {
             return t.listFolderMetadata(p, [](void*, const WideChar*, const FileMetadata&) { return true; }, nullptr) != 0;
         }},
        {"getFileMetadata", kStrictMaxPath, ERROR_PATH_NOT_FOUND,
         [](PlatformOperations& t, const wchar_t* p) {
             FileMetadata metadata{};
             return t.getFileMetadata(p, &metadata) != 0;
         }},
    };
}

TEST(StrictWindows, FileCallsRefuseFullPathsThatDoNotFitAndPassTheRest) {
    PlatformOperations table = succeedingTable();
    // The fakes have to be in the table before this call, since the layer forwards to the entries
    // it is laid over.
    installStrictWindows(table);
    for (const FileCall& call : fileCalls()) {
        SCOPED_TRACE(call.name);
        // The limit counts the terminator, so limit - 1 units just fit and limit units are one too
        // many.
        std::wstring longest = pathOfLength(call.limit - 1);
        std::wstring tooLong = pathOfLength(call.limit);
        struct Case {
            const char* name;
            std::wstring path;
            bool passes;
        } cases[] = {
            {"short", L"C:\\strict\\short", true},
            {"the longest that fits", longest, true},
            {"one unit more", tooLong, false},
            {"far longer", pathOfLength(1000), false},
            {"far longer, in the \\\\?\\ form", L"\\\\?\\" + pathOfLength(1000), true},
            // A relative path is measured as the full path the current folder makes of it.
            {"relative, short itself", L"r\\" + std::wstring(call.limit - 12, L'x'), false},
        };
        for (const Case& each : cases) {
            SCOPED_TRACE(each.name);
            Reached = 0;
            SetLastError(0);
            wchar_t current[MAX_PATH * 4];
            DWORD currentLength = GetCurrentDirectoryW(MAX_PATH * 4, current);
            bool expected = each.passes;
            // Only the relative case starts with r, and its result depends on where the test runs,
            // so the table's value is replaced. The sum is current folder, separator, path,
            // terminator. With a limit of 260 the path has 250 units: from a folder of 7 units the
            // sum is 259 and passes, from one of 9 it is 261 and is refused.
            if (each.path[0] == L'r') expected = currentLength + 1 + each.path.size() + 1 <= call.limit;
            EXPECT_EQ(call.call(table, each.path.c_str()), expected);
            // A refused call must stop in the layer, and a passed one must reach the entry below
            // exactly once.
            EXPECT_EQ(Reached, expected ? 1 : 0);
            // The last error is compared after a refusal only, as a call that succeeds promises
            // nothing about it.
            if (!expected) {
                EXPECT_EQ(GetLastError(), call.error);
            }
        }
    }
}

TEST(StrictWindows, SystemMessagesAreFoundOnlyLanguageNeutral) {
    PlatformOperations table = succeedingTable();
    installStrictWindows(table);
    struct Case {
        Dword language;
        bool found;
    } cases[] = {{0, true}, {0x409, false}, {0x407, false}, {0x400, false}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.language);
        Reached = 0;
        SetLastError(0);
        char* text = nullptr;
        // The address of text is passed in place of a buffer. The fake below leaves it null, so
        // there is nothing to free and only the length counts: 5 when the call got through, 0 when
        // it was refused.
        Dword length = table.FormatMessageA(0x1100, nullptr, 5, each.language, reinterpret_cast<char*>(&text), 0, nullptr);
        EXPECT_EQ(length != 0, each.found);
        EXPECT_EQ(Reached, each.found ? 1 : 0);
        if (!each.found) {
            EXPECT_EQ(GetLastError(), 15100u);
        }
    }
}

TEST(StrictWindows, MessageBoxesAreRecordedNotShown) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    // GetTempPathW's result ends in a backslash, so the name is added directly. The process id
    // keeps test runs going on at the same time out of each other's record.
    std::wstring record = std::wstring(folder) + L"zorvel-strict-boxes-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    // Boxes are added to the end of the record, so a file left by an earlier process with the same
    // id would put its lines before ours.
    DeleteFileW(record.c_str());
    SetEnvironmentVariableW(L"ZORVEL_STRICT_MESSAGE_BOXES", record.c_str());
    EXPECT_EQ(recordMessageBox(nullptr, L"Error, caf\u00e9.", L"Velmorand", MB_OK | MB_ICONERROR), IDOK);
    EXPECT_EQ(recordMessageBox(nullptr, L"second", L"Other", MB_OK), IDOK);
    // With the variable gone, the next box must still answer IDOK but leave no line, which the
    // comparison at the end shows.
    SetEnvironmentVariableW(L"ZORVEL_STRICT_MESSAGE_BOXES", nullptr);
    EXPECT_EQ(recordMessageBox(nullptr, L"not recorded", L"Nowhere", MB_OK), IDOK);
    std::string contents;
    // Binary mode, so that a carriage return in the record would not be hidden by the runtime's
    // translation. If the file is missing, contents stays empty and the comparison fails.
    if (FILE* file = _wfopen(record.c_str(), L"rb")) {
        char part[256];
        for (std::size_t n; (n = std::fread(part, 1, sizeof part, file)) > 0;) contents.append(part, n);
        std::fclose(file);
    }
    DeleteFileW(record.c_str());
    // The title comes first although it is the later argument, then a tab, the text and a line
    // feed. The e with acute, U+00E9, is stored as the UTF-8 bytes C3 A9.
    EXPECT_EQ(contents, "Velmorand\tError, caf\xc3\xa9.\nOther\tsecond\n");
}

}  // namespace
