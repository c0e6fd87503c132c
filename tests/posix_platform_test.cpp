// The Linux emulation keeps the Windows contracts the core relies on.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/posix_layer.h"
#include "support/failure_output.h"
#include "support/file_checksum.h"
#include "support/wide_buffer.h"
#include "tests/death_checks.h"
#include "tests/recording_platform.h"

extern char** environ;

namespace {

using WideString = std::basic_string<WideChar>;

int SharedByTheChild = 0;

// Runs on a stack of its own between clone and its end, as the launcher's child does: not
// instrumented, as a sanitizer's bookkeeping of that stack would outlive it.
__attribute__((no_sanitize("address", "undefined"))) int markShared(void*) {
    SharedByTheChild = 1;
    syscall(SYS_exit, 0);
    return 0;
}

// Whether a child made as the launcher makes it (clone with CLONE_VM and CLONE_VFORK) shares
// its parent's memory, through which it reports a program that cannot run. Every kernel does;
// qemu-user, which runs the arm64 tests here, runs such a clone as a fork, so there the failure
// shows only as the child's exit code 127.
bool childSharesMemory() {
    static const bool shares = [] {
        constexpr std::size_t kStack = 64 * 1024;
        void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) return true;
        SharedByTheChild = 0;
        pid_t pid = clone(markShared, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
        if (pid > 0) waitpid(pid, nullptr, 0);
        munmap(stack, kStack);
        return pid <= 0 || SharedByTheChild == 1;
    }();
    return shares;
}

#define SKIP_WITHOUT_SHARED_CHILD_MEMORY()                                                                   \
    if (!childSharesMemory()) GTEST_SKIP() << "a child made with CLONE_VM | CLONE_VFORK does not share memory " \
                                              "here (qemu-user runs it as a fork): its report cannot come back"

// None of these paths has to exist: the full path is worked out from the text alone, by putting
// the working directory in front of a relative path and folding ".", ".." and doubled slashes.
// "/a//b/./c/" becomes "/a/b/c/", so a slash at the end is kept, and ".." at the root stays at the
// root.
TEST(PosixPlatform, FullPathIsLexical) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    const struct {
        const char* path;
        std::string full;
    } cases[] = {
        {"/a/b/../c", "/a/c"}, {"/a//b/./c/", "/a/b/c/"}, {"/..", "/"}, {"/", "/"},
        {"rel/x", here + "/rel/x"}, {".", here}, {"../..", ""},
    };
    for (const auto& c : cases) {
        WideChar buffer[4096];
        // The call is still made for "../..", whose result has no fixed value to compare with; the
        // loop only skips the comparisons for it.
        Dword length = os.GetFullPathNameW(wide(c.path).c_str(), 4096, buffer, nullptr);
        if (std::string(c.path) == "../..") continue;  // depends on where the tests run
        EXPECT_EQ(narrow(buffer), c.full) << c.path;
        // On success the length leaves out the terminator: "/a/c" gives 4.
        EXPECT_EQ(length, c.full.size()) << c.path;
    }
    WideChar small[4];
    // The return value has a second meaning when the buffer is too small: "/abcd" is 5 characters,
    // 6 with its terminator, and the buffer holds 4. A caller tells the two cases apart by
    // comparing the result with the size it passed.
    EXPECT_EQ(os.GetFullPathNameW(wide("/abcd").c_str(), 4, small, nullptr), 6u) << "size needed, terminator included";
    EXPECT_EQ(os.GetFullPathNameW(WIDE(""), 4, small, nullptr), 0u);
}

// The cases with backslashes are easier to read without the C++ escapes. In a\\\"b the first two
// backslashes give one and the third makes the quote a plain character, so the argument is a\"b.
// In a\\"b c" the two backslashes give one and the quote opens a quoted part, so the argument is
// a\b c. A doubled quote inside quotes gives one quote, and an empty pair of quotes gives an empty
// argument.
TEST(PosixPlatform, CommandLineSplitsByTheWindowsRules) {
    const struct {
        const char* line;
        std::vector<std::string> arguments;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\p.exe\" x", {"C:\\Program Files\\p.exe", "x"}},
        {"p\\\\q\\ a", {"p\\\\q\\", "a"}},  // no backslash rules in the program name
        {"p \"a b\"   c\t\td", {"p", "a b", "c", "d"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p \"\" x", {"p", "", "x"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p x\\", {"p", "x\\"}},
    };
    for (const auto& c : cases) {
        int count = 0;
        WideChar** split = os.CommandLineToArgvW(wide(c.line).c_str(), &count);
        ASSERT_NE(split, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) got.push_back(narrow(split[i]));
        // Comparing the whole vectors checks the number of arguments as well as their text, so a
        // dropped empty argument would show.
        EXPECT_EQ(got, c.arguments) << c.line;
    }
}

// A round trip: GetCommandLineW has to join and quote the arguments in such a way that
// CommandLineToArgvW takes them apart again into what wideArgv holds.
TEST(PosixPlatform, CommandLineOfThisProcessSplitsBackIntoItsArguments) {
    int count = 0;
    WideChar** split = os.CommandLineToArgvW(os.GetCommandLineW(), &count);
    WideChar** argv = os.wideArgv();
    ASSERT_NE(split, nullptr);
    for (int i = 0; i < count; ++i) EXPECT_EQ(narrow(split[i]), narrow(argv[i]));
    // The loop runs to the count of the split, so this is what catches a split with too few
    // arguments: argv[count] would then be a real argument instead of the closing null.
    EXPECT_EQ(argv[count], nullptr);
}

// The calls here fail for different reasons, and GetLastError is read straight after each failure,
// before another call through the table can change it.
TEST(PosixPlatform, ErrorsCarryWindowsCodes) {
    WideString scratch = makeScratchDirectory("errors");
    // The scratch directory has just been made, so making it again has to fail.
    EXPECT_FALSE(os.CreateDirectoryW(scratch.c_str(), nullptr));
    EXPECT_EQ(os.GetLastError(), win::kErrorAlreadyExists);

    // 0xD800 is the first half of a surrogate pair with no second half after it. It stands for no
    // character and has no valid UTF-8 form, so the name has to be refused instead of being turned
    // into some other file's name.
    const WideChar loneSurrogate[] = {'/', 't', 'm', 'p', '/', 0xD800, 0};
    EXPECT_EQ(os.CreateFileW(loneSurrogate, win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0, nullptr), kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), win::kErrorInvalidName);

    EXPECT_EQ(os.CreateFileW(scratch.c_str(), win::kGenericRead, 0, nullptr, win::kOpenExisting, 0, nullptr), kInvalidHandle)
        << "a directory is no file";
    EXPECT_EQ(os.GetLastError(), win::kErrorAccessDenied);

    // Linux lets /dev/full be opened for writing and fails writes to it with ENOSPC, which gives a
    // full disk without filling one.
    Handle full = os.CreateFileW(WIDE("/dev/full"), win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0, nullptr);
    ASSERT_NE(full, kInvalidHandle);
    Dword written = 0;
    EXPECT_FALSE(os.WriteFile(full, "data", 4, &written, nullptr));
    EXPECT_EQ(os.GetLastError(), win::kErrorDiskFull);
    os.CloseHandle(full);

    // The address of this pointer is passed where a buffer would go, with a size of 0. The call
    // stores the address of its own text here, and the pointer is read only after the length has
    // been checked.
    char* text = nullptr;
    Dword length = os.FormatMessageA(0x1300, nullptr, win::kErrorDiskFull, 0x409, reinterpret_cast<char*>(&text), 0, nullptr);
    // Keeps length - 2 below from wrapping around to a huge position, and asks for some text in
    // front of the line break.
    ASSERT_GT(length, 2u);
    EXPECT_EQ(std::string(text).substr(length - 2), "\r\n");
    // A code that has no message gives length 0, which is how a caller sees that there is no text
    // to use.
    EXPECT_EQ(os.FormatMessageA(0x1300, nullptr, 99999, 0x409, reinterpret_cast<char*>(&text), 0, nullptr), 0u);
}

// The file is asked for with mode 0777 less the umask: 0777 with the bits of 022 taken away is
// 0755. The execute bits have to be there from creation, as no later step in this test sets them.
TEST(PosixPlatform, CreatedFilesAreExecutableLessTheUmask) {
    WideString path = makeScratchDirectory("mode") + WIDE("/f");
    // The umask belongs to the whole process, so it is changed just around the creation and put
    // back before the first assertion that could leave the test.
    mode_t old = umask(022);
    Handle file = os.CreateFileW(path.c_str(), win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0, nullptr);
    umask(old);
    ASSERT_NE(file, kInvalidHandle);
    os.CloseHandle(file);
    struct stat status{};
    ASSERT_EQ(stat(narrow(path.c_str()).c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0755u);
}

// An environment variable changed for a scope, and put back as it was (set or not) when the
// scope ends, however the test's assertions end it.
class VariableForScope {
public:
    // The value is copied into a string because the pointer from getenv may no longer be good once
    // the variable is changed. The name is kept as a pointer only, so it has to outlive the
    // object; string literals do.
    explicit VariableForScope(const char* name) : name_(name), wasSet_(getenv(name) != nullptr) {
        if (wasSet_) saved_ = getenv(name);
    }
    // A variable that was not set is removed instead of being set to an empty text, since code
    // that asks getenv for null can tell the two apart.
    ~VariableForScope() {
        if (wasSet_) {
            setenv(name_, saved_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, at the end of its own scope, so copying is
    // ruled out.
    VariableForScope(const VariableForScope&) = delete;
    VariableForScope& operator=(const VariableForScope&) = delete;
    void set(const std::string& value) { setenv(name_, value.c_str(), 1); }
    void unset() { unsetenv(name_); }

private:
    const char* name_;
    bool wasSet_;
    std::string saved_;
};

// The cache folder is XDG_CACHE_HOME when that is an absolute path and .cache under HOME
// otherwise. The profile folder is HOME itself, and the temporary folder is TMPDIR or, without it,
// /tmp. The variables are read at the time of the call, which is why changing them between calls
// changes the answers.
TEST(PosixPlatform, FoldersFollowTheXdgRules) {
    VariableForScope home("HOME"), cache("XDG_CACHE_HOME"), temp("TMPDIR");
    // 260 is MAX_PATH on Windows. SHGetFolderPathW is given no size, so it has to keep within this
    // length by itself.
    WideChar path[260];

    home.set("/home/ann");
    cache.set("/var/cache/ann");
    ASSERT_EQ(os.SHGetFolderPathW(nullptr, win::kCsidlLocalAppData, nullptr, 0, path), 0);
    EXPECT_EQ(narrow(path), "/var/cache/ann");
    cache.set("relative/cache");
    ASSERT_EQ(os.SHGetFolderPathW(nullptr, win::kCsidlLocalAppData, nullptr, 0, path), 0);
    EXPECT_EQ(narrow(path), "/home/ann/.cache") << "a relative XDG_CACHE_HOME is ignored";
    ASSERT_EQ(os.SHGetFolderPathW(nullptr, win::kCsidlProfile, nullptr, 0, path), 0);
    EXPECT_EQ(narrow(path), "/home/ann");
    // One slash and 300 letters make 301 characters, more than the buffer holds, so the call has
    // to fail instead of writing past its end.
    home.set("/" + std::string(300, 'h'));
    EXPECT_NE(os.SHGetFolderPathW(nullptr, win::kCsidlProfile, nullptr, 0, path), 0) << "longer than MAX_PATH";

    temp.set("/var/tmp");
    // A slash is added to the folder: "/var/tmp/" is 9 characters, counted without the terminator.
    EXPECT_EQ(os.GetTempPathW(260, path), 9u);
    EXPECT_EQ(narrow(path), "/var/tmp/");
    temp.unset();
    // "/tmp/" is 5 characters and 6 with its terminator. The buffer of 3 is too small, so the size
    // needed comes back, as it does from GetFullPathNameW.
    EXPECT_EQ(os.GetTempPathW(3, path), 6u) << "size needed for /tmp/";
}

TEST(PosixPlatform, ProcessesReportTheirEndLikeWindows) {
    const struct {
        const char* script;
        bool terminate;
        Dword code;
    } cases[] = {
        {"exit 7", false, 7}, {"exit 255", false, 255}, {"kill -SEGV $$", false, 128 + SIGSEGV},
        {"sleep 30", true, 0},
    };
    for (const auto& c : cases) {
        WideString line = wide(std::string("sh -c \"") + c.script + "\"");
        StartupInfo startup{};
        ProcessInformation information{};
        ASSERT_TRUE(os.CreateProcessW(WIDE("/bin/sh"), line.data(), nullptr, nullptr, kTrue, 0, nullptr, nullptr,
                                      &startup, &information));
        if (c.terminate) {
            EXPECT_EQ(os.WaitForSingleObject(information.process, 50), win::kWaitTimeout);
            Dword running = 0;
            os.GetExitCodeProcess(information.process, &running);
            EXPECT_EQ(running, win::kStillActive);
            os.TerminateProcess(information.process, 0);
        }
        EXPECT_EQ(os.WaitForSingleObject(information.process, win::kInfinite), win::kWaitObject0);
        Dword code = 12345;
        EXPECT_TRUE(os.GetExitCodeProcess(information.process, &code));
        EXPECT_EQ(code, c.code) << c.script;
        os.CloseHandle(information.thread);
        os.CloseHandle(information.process);
    }
    SKIP_WITHOUT_SHARED_CHILD_MEMORY();
    StartupInfo startup{};
    ProcessInformation information{};
    WideChar line[] = WIDE("nothing");
    EXPECT_FALSE(os.CreateProcessW(WIDE("/no/such/program"), line, nullptr, nullptr, kTrue, 0, nullptr, nullptr,
                                   &startup, &information));
    EXPECT_EQ(os.GetLastError(), win::kErrorFileNotFound);
}

// A launcher started by a parent that ignores SIGCHLD: the kernel reaps the child at its end,
// and waitid then knows no such child. The wait ends, and the exit code cannot be read.
TEST(PosixPlatformDeathTest, ChildReapedByTheKernelHasEndedWithAnUnknownCode) {
    // The statement runs in a process of its own, so the ignored SIGCHLD and the alarm do not
    // reach the other tests. The expected text ties the Windows code 128 to the system's wording
    // for ECHILD. The pattern is anchored at both ends, so any other output on standard error
    // fails the test.
    EXPECT_EXIT(
        {
            alarm(20);  // a wait that never ends fails the test instead of hanging it
            signal(SIGCHLD, SIG_IGN);
            WideChar line[] = WIDE("sh -c \"exit 7\"");
            StartupInfo startup{};
            ProcessInformation information{};
            if (!os.CreateProcessW(WIDE("/bin/sh"), line, nullptr, nullptr, kTrue, 0, nullptr, nullptr, &startup,
                                   &information)) {
                // The steps use different exit codes, so that a failure of the death test tells
                // which step went wrong.
                std::exit(10);
            }
            if (os.WaitForSingleObject(information.process, win::kInfinite) != win::kWaitObject0) std::exit(11);
            Dword code = 0;
            if (os.GetExitCodeProcess(information.process, &code)) std::exit(12);
            std::fprintf(stderr, "error %lu\n", static_cast<unsigned long>(os.GetLastError()));
            printSystemError("reason", os.GetLastError());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^error 128\nreason \\(\\[Error 128\\] No child processes\\)\n$");
}

// A file being written with no read sharing is held: a second writer is refused as Windows
// refuses a file in use, and the first writer's bytes stay.
TEST(PosixPlatform, FileHeldWhileWrittenRefusesASecondWriterAndLosesNothing) {
    WideString path = makeScratchDirectory("held") + WIDE("/f.partial");
    // Creating with kCreateAlways empties an existing file. The second attempt below asks for the
    // same thing, so it has to be refused before anything is cut off, or the first writer's "abc"
    // would be lost although the call failed.
    Handle first = os.CreateFileW(path.c_str(), win::kGenericWrite, win::kFileShareWrite, nullptr, win::kCreateAlways, 0,
                                  nullptr);
    ASSERT_NE(first, kInvalidHandle);
    Dword written = 0;
    ASSERT_TRUE(os.WriteFile(first, "abc", 3, &written, nullptr));
    Handle second = os.CreateFileW(path.c_str(), win::kGenericWrite, win::kFileShareWrite, nullptr, win::kCreateAlways,
                                   0, nullptr);
    EXPECT_EQ(second, kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), win::kErrorSharingViolation);
    // Only reached with a handle when the expectation above has failed; closing it lets the rest
    // of the test run without a second writer.
    if (second != kInvalidHandle) os.CloseHandle(second);
    os.CloseHandle(first);
    EXPECT_EQ(readWholeFile(path), "abc");
    // The hold belongs to the open handle and not to the file's name: the same call that was
    // refused a moment ago succeeds now that the first handle is closed.
    Handle again = os.CreateFileW(path.c_str(), win::kGenericWrite, win::kFileShareWrite, nullptr, win::kCreateAlways, 0,
                                  nullptr);
    ASSERT_NE(again, kInvalidHandle) << "free once its writer let go";
    os.CloseHandle(again);
    EXPECT_EQ(readWholeFile(path), "") << "and emptied as a created file is";
}

// Metadata as stat gives it, a link's own and never its target's, and each entry of a listing
// once, without "." and "..".
TEST(PosixPlatform, MetadataIsWhatStatSaysWithoutFollowingLinks) {
    WideString folder = makeScratchDirectory("metadata");
    writeWholeFile(folder + WIDE("/f.txt"), "twelve bytes");
    std::string narrowFolder = narrow(folder.c_str());
    ASSERT_EQ(symlink("f.txt", (narrowFolder + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((narrowFolder + "/sub").c_str(), 0700), 0);
    struct stat status{};
    ASSERT_EQ(stat((narrowFolder + "/f.txt").c_str(), &status), 0);

    FileMetadata file{};
    ASSERT_TRUE(os.getFileMetadata((folder + WIDE("/f.txt")).c_str(), &file));
    EXPECT_EQ(file.size, 12u);
    EXPECT_EQ(file.lastWrite, static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u + status.st_mtim.tv_nsec);
    EXPECT_EQ(file.change, static_cast<std::uint64_t>(status.st_ctim.tv_sec) * 1000000000u + status.st_ctim.tv_nsec);
    EXPECT_EQ(file.identity, status.st_ino);
    EXPECT_EQ(file.volume, status.st_dev);
    EXPECT_EQ(file.attributes, 0u);
    FileMetadata link{};
    ASSERT_TRUE(os.getFileMetadata((folder + WIDE("/link")).c_str(), &link));
    EXPECT_EQ(link.attributes, win::kFileAttributeReparsePoint);
    EXPECT_NE(link.identity, file.identity);
    FileMetadata missing{};
    EXPECT_FALSE(os.getFileMetadata((folder + WIDE("/missing")).c_str(), &missing));
    EXPECT_EQ(os.GetLastError(), win::kErrorFileNotFound);

    struct Listed {
        std::vector<std::string> names;
        std::vector<FileMetadata> metadata;
        std::size_t stopAfter;
    };
    auto take = [](void* context, const WideChar* name, const FileMetadata& metadata) {
        auto* listed = static_cast<Listed*>(context);
        listed->names.push_back(narrow(name));
        listed->metadata.push_back(metadata);
        return listed->names.size() < listed->stopAfter;
    };
    Listed all{{}, {}, 100};
    ASSERT_TRUE(os.listFolderMetadata(folder.c_str(), take, &all));
    std::vector<std::string> sorted = all.names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"f.txt", "link", "sub"}));
    for (std::size_t i = 0; i < all.names.size(); ++i) {
        const Dword expected = all.names[i] == "sub"    ? win::kFileAttributeDirectory
                               : all.names[i] == "link" ? win::kFileAttributeReparsePoint
                                                        : 0;
        EXPECT_EQ(all.metadata[i].attributes, expected) << all.names[i];
        if (all.names[i] == "f.txt") {
            EXPECT_EQ(all.metadata[i].change, file.change);
        }
    }
    Listed first{{}, {}, 1};
    ASSERT_TRUE(os.listFolderMetadata(folder.c_str(), take, &first));
    EXPECT_EQ(first.names.size(), 1u) << "the consumer stops the listing";
    EXPECT_FALSE(os.listFolderMetadata((folder + WIDE("/missing")).c_str(), take, &all));
    EXPECT_EQ(os.GetLastError(), win::kErrorFileNotFound);
}

// An empty command line names the running program; without its path there is nothing to name.
TEST(PosixPlatform, EmptyCommandLineWithoutTheProgramsPathIsRefused) {
    // The table is shared by the whole process. It is copied as a whole and put back before the
    // second half, and only EXPECT checks stand between, which do not leave the test early.
    PlatformOperations saved = os;
    // CommandLineToArgvW reaches this replacement through the table. It returns 0 and leaves one
    // character with no terminator, so a caller that ignored the result would go on to read a
    // broken name.
    os.GetModuleFileNameW = [](Handle, WideChar* buffer, Dword) {
        buffer[0] = WIDE('?');  // whatever the failed call left
        posix::LastError = win::kErrorNotEnoughMemory;
        return Dword{0};
    };
    int count = -1;
    EXPECT_EQ(os.CommandLineToArgvW(WIDE(""), &count), nullptr);
    // The error set by the inner call has to come out unchanged, so that the caller learns why the
    // path could not be had.
    EXPECT_EQ(os.GetLastError(), win::kErrorNotEnoughMemory);
    os = saved;
    WideChar** arguments = os.CommandLineToArgvW(WIDE(""), &count);
    ASSERT_NE(arguments, nullptr);
    // With the path available the empty line gives exactly one argument, the running program's own
    // full path.
    EXPECT_EQ(count, 1);
    WideChar own[4096];
    os.GetModuleFileNameW(nullptr, own, 4096);
    EXPECT_EQ(narrow(arguments[0]), narrow(own));
}

// Only ASCII is widened: the byte 0xC3, which begins a longer sequence in UTF-8, is refused with
// -1 instead of being turned into a wrong character. The comparison ignores case but not length,
// so TIME and TIME_US stay different.
TEST(PosixPlatform, NarrowTextWidensAsciiOnly) {
    WideChar unit[2];
    EXPECT_EQ(os.mbstowcs(unit, "A", 2), 1u);
    EXPECT_EQ(unit[0], WIDE('A'));
    EXPECT_EQ(os.mbstowcs(unit, "\xC3", 2), static_cast<std::size_t>(-1));
    EXPECT_EQ(os.wcsicmp(WIDE("Cache_Dir"), WIDE("CACHE_DIR")), 0);
    EXPECT_NE(os.wcsicmp(WIDE("TIME"), WIDE("TIME_US")), 0);
}

// Another start may empty, shorten or replace a file while this one checks it. Windows
// refuses to shorten a mapped file; here a view must not turn that into SIGBUS.
TEST(PosixPlatform, FileShortenedUnderItsMappingGivesNoViewAndNoSignal) {
    WideString path = makeScratchDirectory("shortened") + WIDE("/f");
    // 3 << 20 is 3 MiB, far more than a page, so the cut to 1000 bytes below removes whole pages
    // of the file.
    writeWholeFile(path, std::string(3 << 20, 'x'));
    Handle file = os.CreateFileW(path.c_str(), win::kGenericRead, win::kFileShareRead | win::kFileShareWrite,
                                 nullptr, win::kOpenExisting, 0, nullptr);
    ASSERT_NE(file, kInvalidHandle);
    // A size of 0 in both halves means the size of the file at this moment, 3 MiB. The mapping
    // keeps that size after the file has shrunk, and that mismatch is what the rest of the test is
    // about.
    Handle mapping = os.CreateFileMappingW(file, nullptr, win::kPageReadonly, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    const void* before = os.MapViewOfFile(mapping, win::kFileMapRead, 0, 0, 1 << 20);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(truncate(narrow(path.c_str()).c_str(), 1000), 0);
    // This byte lies at the end of the first MiB, far past the 1000 bytes still in the file.
    // Reading it through a plain mapping of the file would raise SIGBUS, so the view must not
    // depend on the file still having the page.
    EXPECT_EQ(static_cast<const char*>(before)[(1 << 20) - 1], 'x') << "a view taken before stays readable";
    // A length of 0 asks for everything from the offset to the end of the mapping. Those 3 MiB can
    // no longer be had, and the call fails instead of giving a view that is partly unreadable.
    EXPECT_EQ(os.MapViewOfFile(mapping, win::kFileMapRead, 0, 0, 0), nullptr) << "the whole file is no longer there";
    // The range from 2 MiB to 3 MiB lies wholly past the new end of the file.
    EXPECT_EQ(os.MapViewOfFile(mapping, win::kFileMapRead, 0, 2 << 20, 1 << 20), nullptr);
    const void* start = os.MapViewOfFile(mapping, win::kFileMapRead, 0, 0, 1000);
    ASSERT_NE(start, nullptr) << "what is still there can be viewed";
    EXPECT_TRUE(os.UnmapViewOfFile(start));
    EXPECT_TRUE(os.UnmapViewOfFile(before));
    os.CloseHandle(mapping);
    os.CloseHandle(file);
}

// A second process empties and refills the file without pause while this one takes its checksum
// 300 times. The test passes when the process lives through it: a read past the shrinking end that
// raised SIGBUS would end the whole test program.
TEST(PosixPlatform, ChecksumOfAFileEmptiedAndRewrittenMeanwhileNeverCrashes) {
    WideString path = makeScratchDirectory("rewritten") + WIDE("/f");
    const std::string contents(5 << 20, 'y');
    writeWholeFile(path, contents);
    std::string narrowPath = narrow(path.c_str());
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    // The forked copy stays in this loop until it is killed, so it does not go on to run the
    // remaining tests a second time.
    if (writer == 0) {
        for (;;) {
            // O_TRUNC cuts the file to nothing on opening, and the five writes of 1 MiB bring it
            // back to its 5 MiB, so a reader may meet any length in between.
            int fd = open(narrowPath.c_str(), O_WRONLY | O_TRUNC);
            for (int i = 0; fd >= 0 && i < 5; ++i) {
                if (write(fd, contents.data(), 1 << 20) < 0) break;
            }
            if (fd >= 0) close(fd);
        }
    }
    // Static, so that the buffer does not take up room on the stack.
    static unsigned char buffer[kCheckBufferSize];
    std::uint32_t crc = 0;
    // The result is not looked at, because success and the checksum depend on the moment at which
    // the writer is met.
    for (int i = 0; i < 300; ++i) checksumExistingFile(path.c_str(), buffer, sizeof buffer, &crc);
    kill(writer, SIGKILL);
    int status = 0;
    // Collects the killed writer, so that no zombie is left for the tests that follow.
    waitpid(writer, &status, 0);
}

TEST(PosixPlatform, CreatedFoldersAndFilesAreWritableByTheUserAloneWhateverTheUmask) {
    WideString folder = makeScratchDirectory("private") + WIDE("/made");
    mode_t old = umask(0);
    ASSERT_TRUE(os.CreateDirectoryW(folder.c_str(), os.getPrivateFolderSecurity()));
    Handle file = os.CreateFileW((folder + WIDE("/f")).c_str(), win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0, nullptr);
    umask(old);
    ASSERT_NE(file, kInvalidHandle);
    os.CloseHandle(file);
    for (const WideString& path : {folder, folder + WIDE("/f")}) {
        struct stat status{};
        ASSERT_EQ(stat(narrow(path.c_str()).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0022, 0u) << narrow(path.c_str());
    }
}

// The tests run as root, so another account's folders can be made with chown.
TEST(PosixPlatform, FolderSecurityFollowsOwnersAndModeBits) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to give folders to another account";
    const uid_t nobody = 65534;
    const Dword change = win::kFileAddFile | win::kFileAddSubdirectory | win::kFileDeleteChild;
    const Dword addOnly = win::kFileAddFile | win::kFileAddSubdirectory;
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
        Dword expectedOwner;
        Dword othersMay;  // rights of kPrincipalOther, 0 for none
    } cases[] = {
        {"private", 0755, 0, kPrincipalUser, 0},
        {"writable by all", 0777, 0, kPrincipalUser, change},
        {"writable by its group, root's own", 0775, 0, kPrincipalUser, 0},
        {"sticky, of root", 01777, 0, kPrincipalUser, addOnly},
        {"sticky, of another account", 01777, nobody, kPrincipalOther, change},
        {"another account's", 0755, nobody, kPrincipalOther, change},
    };
    WideString base = makeScratchDirectory("security");
    int n = 0;
    for (const auto& c : cases) {
        WideString path = base + WIDE("/") + wide(std::to_string(++n));
        std::string narrowPath = narrow(path.c_str());
        ASSERT_EQ(mkdir(narrowPath.c_str(), 0700), 0);
        ASSERT_EQ(chmod(narrowPath.c_str(), c.mode), 0);
        ASSERT_EQ(chown(narrowPath.c_str(), c.owner, 0), 0);
        FolderSecurity security{};
        ASSERT_TRUE(os.getFolderSecurity(path.c_str(), &security)) << c.what;
        EXPECT_EQ(security.owner, c.expectedOwner) << c.what;
        Dword others = 0;
        for (Dword i = 0; i < security.entryCount; ++i) {
            if (security.entries[i].principal == kPrincipalOther) others |= security.entries[i].rights;
        }
        EXPECT_EQ(others, c.othersMay) << c.what;
    }

    WideString link = base + WIDE("/link");
    ASSERT_EQ(symlink(narrow((base + WIDE("/1")).c_str()).c_str(), narrow(link.c_str()).c_str()), 0);
    FolderSecurity security{};
    ASSERT_TRUE(os.getFolderSecurity(link.c_str(), &security));
    EXPECT_TRUE(security.isLink);
    EXPECT_EQ(security.owner, kPrincipalUser);
    ASSERT_EQ(lchown(narrow(link.c_str()).c_str(), nobody, 0), 0);
    ASSERT_TRUE(os.getFolderSecurity(link.c_str(), &security));
    EXPECT_EQ(security.owner, kPrincipalOther) << "a link of another account's leads where that account wants";

    EXPECT_FALSE(os.getFolderSecurity((base + WIDE("/missing")).c_str(), &security));
    EXPECT_EQ(os.GetLastError(), win::kErrorFileNotFound);
}

}  // namespace

// Windows lets a thread's handle be closed while the thread runs; the thread then goes on and
// ends by itself. The handle's object must not be touched by the thread after that (the
// sanitizer build sees it when it is).
std::atomic<int> ThreadsDone{0};

// The handles are closed while the threads are expected to be still in their sleep of 20
// milliseconds. After that nothing is left to wait on, so the end is seen through the shared
// counter. The counter is global because the thread function captures nothing.
TEST(PosixPlatform, AThreadWhoseHandleIsClosedRunsOnAndEndsByItself) {
    // Starts from zero again when the test is repeated in the same process.
    ThreadsDone = 0;
    constexpr int kThreads = 4;
    for (int i = 0; i < kThreads; ++i) {
        Handle thread = os.CreateThread(nullptr, 0, [](void*) -> Dword {
            os.Sleep(20);
            ++ThreadsDone;
            return 7;
        }, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(os.CloseHandle(thread));
    }
    // Polls in steps of 5 milliseconds and gives up after about 5 seconds, so that a lost thread
    // fails the check below instead of hanging the test.
    for (int waited = 0; ThreadsDone.load() < kThreads && waited < 5000; waited += 5) os.Sleep(5);
    EXPECT_EQ(ThreadsDone.load(), kThreads);
    os.Sleep(20);  // the threads' last steps after their function returned
}

// ---- The child's lifetime ------------------------------------------------------------------------
namespace {

// On Windows the first limit ends the processes in the job when its last handle is closed, and the
// second keeps processes started by the child out of the job.
constexpr Dword kChildJobLimits = win::kJobObjectLimitKillOnJobClose | win::kJobObjectLimitSilentBreakawayOk;

// "gone" once the process has ended (a zombie left to whoever adopted it counts), else its state.
char processState(pid_t pid) {
    // The entry in /proc disappears once a process has ended and been collected, so a file that
    // cannot be opened counts as ended.
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return 'X';
    char state = '?';
    // Skips the process number and the name in parentheses and takes the letter after them: "4321
    // (sleep) S" gives S. The name is read up to the first closing parenthesis, which suits the
    // programs started here. If nothing matches, the state stays '?', which does not count as
    // ended.
    std::fscanf(file, "%*d (%*[^)]) %c", &state);
    std::fclose(file);
    return state == 'Z' ? 'X' : state;
}

// A launcher stand-in, forked from the test, starts a shell through the table (suspended, in
// a job that kills on close or in none) and is then killed with SIGKILL. Returns the shell's
// pid, which it wrote to a file.
pid_t childOfKilledLauncher(bool inJob) {
    WideString pidFile = makeScratchDirectory("lifetime") + WIDE("/pid");
    // The shell writes its own pid and then exec puts sleep in its place under the same pid, so
    // the number in the file is that of the process to watch and no second process is left over.
    std::string script = "sh -c \"echo $$ > " + narrow(pidFile.c_str()) + "; exec sleep 30\"";
    pid_t launcher = fork();
    if (launcher == 0) {
        WideString line = wide(script);
        StartupInfo startup{};
        ProcessInformation information{};
        // Suspended, because a process can be placed in a job only before it has run.
        if (!os.CreateProcessW(WIDE("/bin/sh"), line.data(), nullptr, nullptr, kTrue,
                               win::kNormalPriorityClass | win::kCreateSuspended, nullptr, nullptr, &startup,
                               &information)) {
            // _exit leaves without running the exit handlers and stream flushes that the fork
            // copied from the test program.
            _exit(3);
        }
        if (inJob) {
            Handle job = os.CreateJobObjectW(nullptr, nullptr);
            if (!os.SetInformationJobObject(job, kChildJobLimits) || !os.AssignProcessToJobObject(job, information.process)) {
                _exit(4);
            }
        }
        // The return value is the suspend count before the call, so 1 means the thread was
        // suspended once and now runs.
        if (os.ResumeThread(information.thread) != 1) _exit(5);
        // The launcher stays alive without doing anything until it is killed, and does not fall
        // through into the test's own code.
        for (;;) pause();
    }
    pid_t child = 0;
    for (int waited = 0; child == 0 && waited < 5000; waited += 10) {
        // A file that is missing or still empty reads as an empty text, which atoi turns into 0,
        // so the loop goes on. If no pid turns up in about 5 seconds, 0 is returned and the
        // callers' assertions fail.
        child = std::atoi(readWholeFile(pidFile).c_str());
        if (child == 0) usleep(10000);
    }
    // SIGKILL gives the launcher no chance to clean up, so if the child ends now, it does so
    // without any help from the launcher's code.
    kill(launcher, SIGKILL);
    waitpid(launcher, nullptr, 0);
    return child;
}

TEST(PosixChildLifetime, ChildInAKillOnCloseJobEndsWithItsLauncherAndOneOutsideDoesNot) {
    pid_t bound = childOfKilledLauncher(true);
    ASSERT_GT(bound, 0);
    // The child's end follows the launcher's a little later, so the state is polled for up to
    // about a second.
    for (int waited = 0; processState(bound) != 'X' && waited < 1000; waited += 10) usleep(10000);
    EXPECT_EQ(processState(bound), 'X') << "the child outlived its launcher by a second";

    pid_t free = childOfKilledLauncher(false);
    ASSERT_GT(free, 0);
    // Leaves time for a wrongly sent signal to arrive before the child is declared alive.
    usleep(200000);
    EXPECT_NE(processState(free), 'X') << "a child outside the job is not ended";
    // Nothing else ends this child, which would otherwise sleep on for its 30 seconds.
    kill(free, SIGKILL);
}

TEST(PosixChildLifetime, SuspendedStartRunsOnlyWhenResumedAndReportsItsProgramsFailureThere) {
    SKIP_WITHOUT_SHARED_CHILD_MEMORY();
    WideString scratch = makeScratchDirectory("suspended");
    WideString notAProgram = scratch + WIDE("/not-a-program");
    writeWholeFile(notAProgram, "plain text\n");
    ASSERT_EQ(chmod(narrow(notAProgram.c_str()).c_str(), 0755), 0);
    WideChar line[] = WIDE("not-a-program");
    StartupInfo startup{};
    ProcessInformation information{};
    ASSERT_TRUE(os.CreateProcessW(notAProgram.c_str(), line, nullptr, nullptr, kTrue, win::kCreateSuspended, nullptr,
                                  nullptr, &startup, &information));
    EXPECT_EQ(os.WaitForSingleObject(information.process, 30), win::kWaitTimeout) << "suspended: still running";
    EXPECT_EQ(os.ResumeThread(information.thread), win::kResumeThreadFailed);
    EXPECT_EQ(os.GetLastError(), win::kErrorBadExeFormat);
    os.CloseHandle(information.thread);
    os.CloseHandle(information.process);

    WideChar missingLine[] = WIDE("missing");
    EXPECT_FALSE(os.CreateProcessW((scratch + WIDE("/missing")).c_str(), missingLine, nullptr, nullptr, kTrue,
                                   win::kCreateSuspended, nullptr, nullptr, &startup, &information));
    EXPECT_EQ(os.GetLastError(), win::kErrorFileNotFound) << "as Windows, a missing program fails at creation";

    // Terminated before it ran: it has ended with the code given, and resuming starts nothing.
    WideChar sleepLine[] = WIDE("sleep 30");
    ASSERT_TRUE(os.CreateProcessW(WIDE("/bin/sleep"), sleepLine, nullptr, nullptr, kTrue, win::kCreateSuspended,
                                  nullptr, nullptr, &startup, &information));
    EXPECT_TRUE(os.TerminateProcess(information.process, 9));
    EXPECT_EQ(os.WaitForSingleObject(information.process, win::kInfinite), win::kWaitObject0);
    Dword code = 0;
    EXPECT_TRUE(os.GetExitCodeProcess(information.process, &code));
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(os.ResumeThread(information.thread), 1u);
    os.CloseHandle(information.thread);
    os.CloseHandle(information.process);
}

TEST(PosixChildLifetime, OnlyAChildThatHasNotRunCanBePlacedInAJob) {
    WideChar line[] = WIDE("sleep 30");
    StartupInfo startup{};
    ProcessInformation running{};
    // Started without the suspended flag, so the child is already running when the job is offered
    // to it.
    ASSERT_TRUE(os.CreateProcessW(WIDE("/bin/sleep"), line, nullptr, nullptr, kTrue, 0, nullptr, nullptr, &startup,
                                  &running));
    Handle job = os.CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(os.SetInformationJobObject(job, kChildJobLimits));
    EXPECT_FALSE(os.AssignProcessToJobObject(job, running.process));
    EXPECT_EQ(os.GetLastError(), win::kErrorAccessDenied);
    // A suspend count of 0 before the call: resuming a running thread does no harm and is no
    // error.
    EXPECT_EQ(os.ResumeThread(running.thread), 0u) << "a running thread was not suspended";

    ProcessInformation suspended{};
    ASSERT_TRUE(os.CreateProcessW(WIDE("/bin/sleep"), line, nullptr, nullptr, kTrue, win::kCreateSuspended, nullptr,
                                  nullptr, &startup, &suspended));
    EXPECT_TRUE(os.AssignProcessToJobObject(job, suspended.process));
    EXPECT_FALSE(os.AssignProcessToJobObject(job, suspended.process)) << "in a job already";
    EXPECT_EQ(os.ResumeThread(suspended.thread), 1u);
    // The job's last handle takes what is in it along, and nothing else.
    os.CloseHandle(job);
    EXPECT_EQ(os.WaitForSingleObject(suspended.process, 5000), win::kWaitObject0);
    // A limit of 0 only looks and does not wait; the timeout shows that the process outside the
    // job outlived the job's end.
    EXPECT_EQ(os.WaitForSingleObject(running.process, 0), win::kWaitTimeout);
    os.TerminateProcess(running.process, 0);
    EXPECT_EQ(os.WaitForSingleObject(running.process, 5000), win::kWaitObject0);
    for (Handle handle : {running.thread, running.process, suspended.thread, suspended.process}) os.CloseHandle(handle);
}

}  // namespace

// ---- Users and groups read from the account files -------------------------------------------

namespace {

// Points the layer at account files of the test's own and back.
class AccountFiles : public ::testing::Test {
protected:
    // The layer is given pointers into the fixture's strings, so these must not be changed while a
    // test runs. The files themselves are not made here: a test that writes none sees the layer
    // without account files.
    void SetUp() override {
        folder_ = narrow(makeScratchDirectory("accounts").c_str());
        passwordPath_ = folder_ + "/passwd";
        groupPath_ = folder_ + "/group";
        posix::PasswordFile = passwordPath_.c_str();
        posix::GroupFile = groupPath_.c_str();
    }
    // Puts the system's paths back before the strings are destroyed with the fixture, which would
    // leave the layer with dangling pointers.
    void TearDown() override {
        posix::PasswordFile = "/etc/passwd";
        posix::GroupFile = "/etc/group";
    }
    // Replaces what the file held before. The assertion leaves only this helper, so after a
    // failure the calling test still goes on.
    void write(const std::string& path, const std::string& contents) {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(contents.data(), 1, contents.size(), file);
        std::fclose(file);
    }
    std::string folder_, passwordPath_, groupPath_;
};

// Lines that are no complete entry have to be passed over without ending the search. "short" lacks
// fields, so 900 is not found. The id "9a" is no number, and it must not be taken for 9 either. Of
// the two entries for 1000 the first one, ann, counts. The last line is found although no line
// break ends it.
TEST_F(AccountFiles, UsersAreFoundByIdAndTheFirstEntryWins) {
    write(passwordPath_,
          "# comment\n"
          "root:x:0:0:root:/root:/bin/sh\n"
          "+::::::\n"
          "short:x:900\n"
          "odd:x:9a:100::/home/odd:/bin/sh\n"
          "ann:x:1000:1000:Ann,,,:/home/ann:/bin/bash\n"
          "shadowed:x:1000:1000::/home/shadowed:/bin/sh\n"
          "nohome:x:1001:1001:::/bin/sh");  // no line break at the end
    const struct {
        uid_t uid;
        bool found;
        const char* name;
        const char* home;
    } cases[] = {
        {0, true, "root", "/root"},       {1000, true, "ann", "/home/ann"}, {1001, true, "nohome", ""},
        {900, false, "", ""},             {9, false, "", ""},               {4242, false, "", ""},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_EQ(posix::findUserName(c.uid, name), c.found) << c.uid;
        if (c.found) {
            EXPECT_EQ(name, c.name) << c.uid;
        }
        // An empty home is the answer both for an entry with an empty field and for an unknown
        // user, so this call alone does not tell the two apart.
        EXPECT_EQ(posix::findHomeFolder(c.uid), c.home) << c.uid;
    }
}

// With user ann, group 1000 has no members and 1001 has only ann, so both are her own. Group 1002
// adds bob, 1003 has another name, 1004 has bob alone, 1005 lacks the member field and 1006 is not
// listed. An empty user name matches nothing, and bob does not own a group named ann.
TEST_F(AccountFiles, AGroupIsTheUsersOwnOnlyWhenNamedAsTheUserWithNoOtherMember) {
    write(groupPath_,
          "ann:x:1000:\n"
          "ann:x:1001:ann\n"
          "ann:x:1002:ann,bob\n"
          "staff:x:1003:\n"
          "ann:x:1004:bob\n"
          "ann:x:1005\n");
    const struct {
        gid_t gid;
        const char* user;
        bool own;
    } cases[] = {
        {1000, "ann", true},  {1001, "ann", true},   {1002, "ann", false}, {1003, "ann", false},
        {1004, "ann", false}, {1005, "ann", false},  {1006, "ann", false}, {1000, "", false},
        {1000, "bob", false},
    };
    for (const auto& c : cases) EXPECT_EQ(posix::isPrivateGroupOf(c.gid, c.user), c.own) << c.gid << " " << c.user;
}

TEST_F(AccountFiles, WithoutTheFilesNothingIsFoundAndFoldersLeaveTheirGroupUntrusted) {
    std::string name;
    EXPECT_FALSE(posix::findUserName(getuid(), name));
    EXPECT_EQ(posix::findHomeFolder(getuid()), "");
    EXPECT_FALSE(posix::isPrivateGroupOf(getgid(), "root"));

    // A folder its group may change: with no account files the group counts as others'.
    std::string folder = folder_ + "/shared";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0770), 0);
    FolderSecurity security{};
    ASSERT_TRUE(os.getFolderSecurity(wide(folder).c_str(), &security));
    bool othersMayChange = false;
    for (Dword i = 0; i < security.entryCount; ++i) {
        othersMayChange |= security.entries[i].principal == kPrincipalOther && security.entries[i].rights != 0;
    }
    EXPECT_TRUE(othersMayChange);

    // The same folder with files that make the group the user's own.
    write(passwordPath_, "me:x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) + "::/home/me:/bin/sh\n");
    write(groupPath_, "me:x:" + std::to_string(getgid()) + ":\n");
    ASSERT_TRUE(os.getFolderSecurity(wide(folder).c_str(), &security));
    for (Dword i = 0; i < security.entryCount; ++i) EXPECT_NE(security.entries[i].principal, kPrincipalOther);

    // And the profile folder when HOME is not set.
    VariableForScope home("HOME");
    home.unset();
    WideChar path[260];
    EXPECT_EQ(os.SHGetFolderPathW(nullptr, win::kCsidlProfile, nullptr, 0, path), 0);
    EXPECT_EQ(narrow(path), "/home/me");
}

// ---- System calls refused as a seccomp filter refuses them -----------------------------------

int refuseProcessDescriptor(pid_t) {
    // Fails the way a system call wrapper does, with -1 and the reason in errno.
    errno = EPERM;
    return -1;
}

// pthread functions return the error number itself and leave errno alone, so this refusal differs
// in form from the other two.
int refuseThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EPERM; }

// Lets a test replace single entries of posix::SystemCalls. The whole set is saved before the test
// body and put back after it, so a refusal does not leak into the next test even when an assertion
// ends this one early.
class RefusedSystemCalls : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        saved_ = posix::SystemCalls;
    }
    void TearDown() override {
        posix::SystemCalls = saved_;
        PlatformTest::TearDown();
    }
    posix::RefusableCalls saved_{};
};

TEST_F(RefusedSystemCalls, WithoutProcessDescriptorsWaitsStillSeeTheEnd) {
    // Replaced before the process is created, so that the layer gets no descriptor for the child
    // at any point and has to notice its end in some other way.
    posix::SystemCalls.processDescriptor = refuseProcessDescriptor;
    WideChar line[] = WIDE("sh -c \"sleep 0.2; exit 9\"");
    StartupInfo startup{};
    ProcessInformation information{};
    ASSERT_TRUE(os.CreateProcessW(WIDE("/bin/sh"), line, nullptr, nullptr, kTrue, 0, nullptr, nullptr, &startup,
                                  &information));
    // The shell sleeps for 200 milliseconds, so a limit of 20 has to run out first: the fallback
    // must keep to limits and not just block until the end.
    EXPECT_EQ(os.WaitForSingleObject(information.process, 20), win::kWaitTimeout);
    EXPECT_EQ(os.WaitForSingleObject(information.process, win::kInfinite), win::kWaitObject0);
    // A second wait after the end has to succeed as well, although the system hands out a child's
    // status only once; the exit code has to stay readable for the same reason.
    EXPECT_EQ(os.WaitForSingleObject(information.process, 0), win::kWaitObject0);
    Dword code = 0;
    EXPECT_TRUE(os.GetExitCodeProcess(information.process, &code));
    EXPECT_EQ(code, 9u);
    os.CloseHandle(information.thread);
    os.CloseHandle(information.process);
}

int refuseRename(const char*, const char*) {
    errno = EPERM;
    return -1;
}

// A move that must not replace: it succeeds only where nothing is, with renameat2 or, where
// that is refused, with a hard link; a file already there stays as it was.
TEST_F(RefusedSystemCalls, MoveWithoutReplacingNeverReplaces) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "renameat2 refused" : "renameat2");
        posix::SystemCalls.renameWithoutReplacing = refused ? refuseRename : saved_.renameWithoutReplacing;
        // The rounds use separate folders, so the second one does not find the target left by the
        // first.
        std::basic_string<WideChar> folder = makeScratchDirectory(refused ? "move-link" : "move-rename");
        std::basic_string<WideChar> from = folder + native("/from"), to = folder + native("/to");
        writeWholeFile(from, "first");
        // The flags are 0, which does not ask for replacing, so the move succeeds only because the
        // target does not exist yet.
        EXPECT_TRUE(os.MoveFileExW(from.c_str(), to.c_str(), 0));
        EXPECT_EQ(readWholeFile(to), "first");
        EXPECT_EQ(readWholeFile(from), "") << "moved away";
        writeWholeFile(from, "second");
        EXPECT_FALSE(os.MoveFileExW(from.c_str(), to.c_str(), 0));
        // The caller sees the same code on both ways, whether the rename or the hard link found
        // the target taken.
        EXPECT_EQ(os.GetLastError(), win::kErrorAlreadyExists);
        EXPECT_EQ(readWholeFile(to), "first");
        EXPECT_EQ(readWholeFile(from), "second") << "the file moved is kept";
    }
}

// EPERM from the thread's start has to come out as a null handle with the Windows code for denied
// access.
TEST_F(RefusedSystemCalls, ARefusedThreadIsAFailedCreateThread) {
    posix::SystemCalls.startThread = refuseThread;
    Handle thread = os.CreateThread(nullptr, 0, [](void*) -> Dword { return 0; }, nullptr, 0, nullptr);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(os.GetLastError(), win::kErrorAccessDenied);
}

Bool neverCalled(Dword) {
    // Written with the plain system call, which is allowed inside a signal handler. The 15 bytes
    // would spoil the exact match of standard error in the tests below, and that is how a call
    // would be noticed.
    ssize_t ignored = write(2, "handler called\n", 15);
    (void)ignored;
    return kFalse;
}

// A shell that runs the script, then writes "ready" to the file and waits; started as the
// launcher starts its child, and returned once it is ready.
Handle startShellOnceReady(const std::string& script, const std::string& readyFile) {
    WideString line = wide("sh -c \"" + script + "; echo ready > " + readyFile + "; i=0; while [ $i -lt 400 ]; do "
                           "sleep 0.05; i=$((i + 1)); done\"");
    StartupInfo startup{};
    ProcessInformation information{};
    if (!os.CreateProcessW(WIDE("/bin/sh"), line.data(), nullptr, nullptr, kTrue, 0, nullptr, nullptr, &startup,
                           &information)) {
        return nullptr;
    }
    for (int waited = 0; readWholeFile(wide(readyFile)) != "ready\n" && waited < 10000; waited += 10) usleep(10000);
    return information.process;
}

// A shell that reports each of HUP, USR1 and WINCH on standard error, and ends with 5 on TERM.
// It ends by itself after about 20 s, so that a test whose launcher died does not wait for ever
// on the output the shell holds.
Handle startTrappingShell(const std::string& readyFile) {
    return startShellOnceReady("trap 'echo hup >&2' HUP; trap 'echo usr1 >&2' USR1; trap 'echo winch >&2' WINCH; "
                               "trap 'exit 5' TERM", readyFile);
}

// TERM to the launcher, passed on, ends the shell; the launcher leaves with the shell's code.
[[noreturn]] void terminateShellAndLeaveAsIt(Handle child) {
    kill(getpid(), SIGTERM);
    if (os.WaitForSingleObject(child, win::kInfinite) != win::kWaitObject0) std::_Exit(7);
    Dword code = 0;
    if (!os.GetExitCodeProcess(child, &code)) std::_Exit(8);
    std::_Exit(static_cast<int>(code));
}

// Signals sent to the launcher alone reach the child, each once and in order, one that the
// terminal sent to the whole group does not, and the launcher carries on until the child has ended; the handler registered for Windows' console events is
// never called. The same with a thread that takes the signals and, where none can be had (a
// seccomp filter), with a handler on the main thread.
TEST_F(RefusedSystemCalls, SignalsSentToTheLauncherReachTheChildWhichEndsInItsOwnWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no signals taken yet
    std::string readyFile = narrow(makeScratchDirectory("signals").c_str()) + "/ready";
    for (bool threadRefused : {false, true}) {
        SCOPED_TRACE(threadRefused ? "answered on the main thread" : "answered on a thread of their own");
        unlink(readyFile.c_str());
        EXPECT_EXIT(
            {
                alarm(20);  // a wait that never ends fails the test instead of hanging it
                if (threadRefused) posix::SystemCalls.startThread = refuseThread;
                if (!os.SetConsoleCtrlHandler(neverCalled, kTrue)) std::_Exit(3);
                // A thread made afterwards (the decoder's) leaves the signals to the one that takes them.
                posix::SystemCalls.startThread = pthread_create;
                Handle helper = os.CreateThread(nullptr, 0, [](void*) -> Dword {
                    os.Sleep(20000);
                    return 0;
                }, nullptr, 0, nullptr);
                if (helper == nullptr) std::_Exit(4);
                Handle child = startTrappingShell(readyFile);
                if (child == nullptr) std::_Exit(6);
                // What the terminal sent went to the child as well: not passed on.
                siginfo_t fromTerminal{};
                fromTerminal.si_signo = SIGUSR1;
                fromTerminal.si_code = SI_KERNEL;
                syscall(SYS_rt_sigqueueinfo, getpid(), SIGUSR1, &fromTerminal);
                os.Sleep(300);
                for (int signal : {SIGHUP, SIGUSR1, SIGWINCH}) {
                    kill(getpid(), signal);
                    os.Sleep(300);  // the shell runs a trap between two of its sleeps
                }
                terminateShellAndLeaveAsIt(child);
            },
            ::testing::ExitedWithCode(5), "^hup\nusr1\nwinch\n$");
    }
}

// A signal that comes while the child is made, its program perhaps already running but its pid
// not yet known, is the child's: it waits for the pid rather than ending the launcher (and
// with it the child) as it would before any child.
TEST_F(RefusedSystemCalls, ASignalWhileTheChildIsMadeReachesTheChild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string readyFile = narrow(makeScratchDirectory("signals-made").c_str()) + "/ready";
    EXPECT_EXIT(
        {
            alarm(20);
            if (!os.SetConsoleCtrlHandler(neverCalled, kTrue)) std::_Exit(3);
            Handle child = startTrappingShell(readyFile);
            if (child == nullptr) std::_Exit(6);
            // Back to the moment between the child's start and its pid's arrival.
            pid_t shell = posix::RunningChild.load();
            posix::ChildBeingMade.store(true);
            posix::RunningChild.store(0);
            posix::ChildHasRun.store(false);
            kill(getpid(), SIGHUP);
            os.Sleep(300);
            posix::RunningChild.store(shell);
            posix::ChildHasRun.store(true);
            posix::ChildBeingMade.store(false);
            os.Sleep(300);
            terminateShellAndLeaveAsIt(child);
        },
        ::testing::ExitedWithCode(5), "^hup\n$");
}

// What another process sees of a launcher (L) and its child (C), for a watcher written in sh:
// each one's state in /proc, waited for a few seconds at most. "expect NAME" waits until NAME
// holds and writes NAME to standard error; when it never does, it writes what it saw instead
// and continues both, so that no process is left stopped.
const char* const kWatcherPrologue =
    "exec >&2\n"
    "st() { s=$(cat /proc/$1/stat 2>/dev/null) || { echo -; return; }; s=${s##*) }; echo ${s%% *}; }\n"
    "stopped() { [ $(st $L) = T ] && [ $(st $C) = T ]; }\n"
    "running() { a=$(st $L); b=$(st $C); [ $a != T ] && [ $a != - ] && [ $b != T ] && [ $b != - ]; }\n"
    "ended() { [ $(st $L) = T ] && [ $(st $C) = Z ]; }\n"
    "marked() { [ -e $W ]; }\n"
    "await() { i=0; while [ $i -lt 500 ]; do $1 && return 0; sleep 0.01; i=$((i + 1)); done; return 1; }\n"
    "expect() { if await $1; then echo $1; else echo not $1: $(st $L) $(st $C); kill -CONT $L $C; fi; }\n";

// Starts the watcher's script beside the launcher (this process) and its child.
bool startWatcher(const std::string& script, pid_t child, const std::string& markFile) {
    std::string text = "L=" + std::to_string(getpid()) + " C=" + std::to_string(child) + " W=" + markFile + "\n" +
                       kWatcherPrologue + script + "\n";
    const char* argv[] = {"sh", "-c", text.c_str(), nullptr};
    pid_t watcher = 0;
    return posix_spawn(&watcher, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0;
}

// Job control as the application alone would have it. A stop sent to the launcher by another
// process reaches the child, the launcher stops once the child has (as its parent sees it:
// both in state T), SIGCONT to the launcher continues both, and the child's end is not lost,
// even when it comes while the launcher is stopped. A stop the child ignores or handles
// leaves both running; one the terminal sent (Ctrl+Z) went to the child too and is not passed
// on; in an orphaned process group the kernel discards the stop for both. The launcher's
// state is looked at only once a WINCH sent after the stop has reached the child (the stops'
// numbers are lower: the launcher takes them first). With a thread that takes the signals and
// with a handler on the main thread.
TEST_F(RefusedSystemCalls, AStopSentToTheLauncherStopsTheChildAndThenTheLauncherAndSigcontBoth) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string folder = narrow(makeScratchDirectory("job-control").c_str());
    const struct {
        const char* name;
        const char* childTraps;
        bool ownSession;     // the launcher alone in an orphaned process group
        int fromTerminal;    // a stop the launcher is sent as the terminal sends it, or 0
        const char* watcher;
        const char* seen;
    } cases[] = {
        {"TSTP from another process", "true", false, 0,
         "kill -TSTP $L; expect stopped; kill -CONT $L; expect running; kill -TERM $L", "^stopped\nrunning\n$"},
        {"TTIN from another process", "true", false, 0,
         "kill -TTIN $L; expect stopped; kill -CONT $L; expect running; kill -TERM $L", "^stopped\nrunning\n$"},
        {"TTOU from another process", "true", false, 0,
         "kill -TTOU $L; expect stopped; kill -CONT $L; expect running; kill -TERM $L", "^stopped\nrunning\n$"},
        {"the child ends while the launcher is stopped", "true", false, 0,
         "kill -TSTP $L; expect stopped; kill -TERM $C; kill -CONT $C; expect ended; kill -CONT $L",
         "^stopped\nended\n$"},
        {"a stop the child ignores", "trap '' TSTP", false, 0,
         "kill -TSTP $L; kill -WINCH $L; await marked; expect running; kill -TERM $L", "^running\n$"},
        {"a stop the child handles", "trap 'echo tstp >&2' TSTP", false, 0,
         "kill -TSTP $L; kill -WINCH $L; await marked; expect running; kill -TERM $L", "^tstp\nrunning\n$"},
        {"the terminal's stop, which the child handles", "trap 'echo tstp >&2' TSTP", false, SIGTSTP,
         "kill -WINCH $L; await marked; expect running; kill -TERM $L", "^running\n$"},
        {"the terminal's stop, the child's share sent by the watcher", "true", false, SIGTSTP,
         "kill -TSTP $C; expect stopped; kill -CONT $L; expect running; kill -TERM $L", "^stopped\nrunning\n$"},
        {"TSTP in an orphaned process group", "true", true, 0,
         "kill -TSTP $L; kill -WINCH $L; await marked; expect running; kill -TERM $L", "^running\n$"},
    };
    int round = 0;
    for (bool threadRefused : {false, true}) {
        SCOPED_TRACE(threadRefused ? "answered on the main thread" : "answered on a thread of their own");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string readyFile = folder + "/ready-" + std::to_string(round);
            std::string markFile = folder + "/winch-" + std::to_string(round++);
            EXPECT_EXIT(
                {
                    alarm(30);
                    // A group of its own, whose parent is in another group of the session: the
                    // kernel discards no stop sent to it. Or a session of its own, which is an
                    // orphaned group.
                    if (c.ownSession ? setsid() < 0 : setpgid(0, 0) != 0) std::_Exit(9);
                    if (threadRefused) posix::SystemCalls.startThread = refuseThread;
                    if (!os.SetConsoleCtrlHandler(neverCalled, kTrue)) std::_Exit(3);
                    Handle child = startShellOnceReady(std::string(c.childTraps) + "; trap 'touch " + markFile +
                                                           "' WINCH; trap 'exit 5' TERM",
                                                       readyFile);
                    if (child == nullptr) std::_Exit(6);
                    if (c.fromTerminal != 0) {
                        siginfo_t fromTerminal{};
                        fromTerminal.si_signo = c.fromTerminal;
                        fromTerminal.si_code = SI_KERNEL;
                        syscall(SYS_rt_sigqueueinfo, getpid(), c.fromTerminal, &fromTerminal);
                    }
                    if (!startWatcher(c.watcher, posix::RunningChild.load(), markFile)) std::_Exit(7);
                    if (os.WaitForSingleObject(child, win::kInfinite) != win::kWaitObject0) std::_Exit(8);
                    Dword code = 0;
                    if (!os.GetExitCodeProcess(child, &code)) std::_Exit(10);
                    std::_Exit(static_cast<int>(code));
                },
                ::testing::ExitedWithCode(5), c.seen);
        }
    }
}

// Before a child runs, the launcher is the application as far as signals go: it ends as the
// signal's default action would, or carries on where that action is to do nothing.
TEST_F(RefusedSystemCalls, BeforeAChildRunsASignalTakesItsDefaultAction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool threadRefused : {false, true}) {
        SCOPED_TRACE(threadRefused ? "answered on the main thread" : "answered on a thread of their own");
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGQUIT}) {
            EXPECT_EXIT(
                {
                    if (threadRefused) posix::SystemCalls.startThread = refuseThread;
                    if (!os.SetConsoleCtrlHandler(neverCalled, kTrue)) std::_Exit(3);
                    kill(getpid(), SIGWINCH);  // ignored by default: the launcher carries on
                    kill(getpid(), signal);
                    os.Sleep(5000);
                    std::_Exit(5);
                },
                ::testing::KilledBySignal(signal), kNothingPrinted)
                << strsignal(signal);
        }
    }
}

// A child that a signal ended makes the launcher end by the same signal; an exit code that
// only looks like one (exit 139) and a child the layer ended itself are exit codes.
TEST(PosixPlatformDeathTest, LauncherEndsAsItsChildEnded) {
    // A child ended by SIGSEGV and one that calls exit 139 both give the code 139, since 128 + 11
    // is 139. The number alone cannot decide how the launcher should end, so the layer has to
    // remember how the child ended.
    const struct {
        const char* script;
        bool terminate;
        int signal;  // 0: the launcher exits with the child's code
        int code;
    } cases[] = {
        {"kill -SEGV $$", false, SIGSEGV, 0},
        {"kill -KILL $$", false, SIGKILL, 0},
        {"kill -USR1 $$", false, SIGUSR1, 0},
        {"exit 139", false, 0, 139},
        {"sleep 30", true, 0, static_cast<int>(kForcedEndExitCode)},
    };
    for (const auto& c : cases) {
        // Runs inside the death test's own process and leaves it on every path, either by a signal
        // or through _Exit. It is a lambda so that both expectations below can share it.
        auto run = [&c] {
            WideString line = wide(std::string("sh -c \"") + c.script + "\"");
            StartupInfo startup{};
            ProcessInformation information{};
            if (!os.CreateProcessW(WIDE("/bin/sh"), line.data(), nullptr, nullptr, kTrue, 0, nullptr, nullptr,
                                   &startup, &information)) {
                std::_Exit(3);
            }
            // This end also happens from outside the child, but the launcher asked for it itself,
            // so it has to count as an exit code and not as a signal to repeat.
            if (c.terminate) os.TerminateProcess(information.process, kForcedEndExitCode);
            os.WaitForSingleObject(information.process, win::kInfinite);
            Dword code = 0;
            if (!os.GetExitCodeProcess(information.process, &code)) std::_Exit(4);
            os.CloseHandle(information.process);
            // Does not come back when the child was ended by a signal of its own; in the other
            // cases it returns, and the line below leaves with the child's code.
            posix::leaveAsTheChildLeft(static_cast<int>(code));
            std::_Exit(static_cast<int>(code));
        };
        if (c.signal != 0) {
            EXPECT_EXIT(run(), ::testing::KilledBySignal(c.signal), "") << c.script;
        } else {
            EXPECT_EXIT(run(), ::testing::ExitedWithCode(c.code), "") << c.script;
        }
    }
}

}  // namespace
