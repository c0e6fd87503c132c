// zorvel-pack: writes the attached-data block for an application directory, or lists one.
//
//   zorvel-pack --app DIR --main REL --out FILE [--level N] [--threads N]
//   zorvel-pack --list FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <zstd.h>

#include "tools/pack/archive.h"

namespace {

const char kUsage[] =
    "usage: zorvel-pack --app DIR --main REL --out FILE [--level N] [--threads N]\n"
    "       zorvel-pack --list FILE\n";

int usageError(const std::string& problem) {
    std::fprintf(stderr, "zorvel-pack: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

bool parseNumber(const char* text, int low, int high, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || parsed < low || parsed > high) return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string app, mainFile, out, list;
    pack::Options options;
    options.threads = static_cast<int>(std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) return usageError(flag + " needs a value");
        const char* value = argv[++i];
        if (flag == "--app") {
            app = value;
        } else if (flag == "--main") {
            mainFile = value;
        } else if (flag == "--out") {
            out = value;
        } else if (flag == "--list") {
            list = value;
        } else if (flag == "--level") {
            if (!parseNumber(value, 1, ZSTD_maxCLevel(), options.level)) {
                return usageError("--level takes a whole number from 1 to " + std::to_string(ZSTD_maxCLevel()));
            }
        } else if (flag == "--threads") {
            if (!parseNumber(value, 0, 256, options.threads)) return usageError("--threads takes a whole number from 0 to 256");
        } else {
            return usageError("unknown option " + flag);
        }
    }

    if (!list.empty()) return pack::listBlock(list) ? 0 : 1;
    if (app.empty() || mainFile.empty() || out.empty()) return usageError("--app, --main and --out are all needed");

    auto start = std::chrono::steady_clock::now();
    std::vector<pack::Entry> entries;
    if (!pack::collectEntries(app, mainFile, entries)) return 1;
    pack::Summary summary;
    if (!pack::writeBlock(entries, out, options, summary)) return 1;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double ratio = summary.bytesIn > 0 ? 100.0 * static_cast<double>(summary.bytesOut) / static_cast<double>(summary.bytesIn) : 0;
    std::printf("packed %zu entries: %llu bytes in, %llu bytes out (%.1f%%), level %d, %.2f s -> %s\n",
                summary.entries, static_cast<unsigned long long>(summary.bytesIn),
                static_cast<unsigned long long>(summary.bytesOut), ratio, options.level, seconds, out.c_str());
    return 0;
}
