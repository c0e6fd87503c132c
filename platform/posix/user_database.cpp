// Users' names, homes and groups, read from the account files themselves. The launcher is
// linked statically, and the C library's look-ups (getpwuid, getgrgid) would load the
// system's name-service modules at run time, which a static program cannot do safely: the
// files are what the kernel and any system give without them. Accounts held elsewhere (a
// directory service) are not found, and each caller then decides on the safe side.
#include "platform/posix/posix_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace posix {

const char* PasswordFile = "/etc/passwd";
const char* GroupFile = "/etc/group";

namespace {

// The whole file; false when it cannot be read. Account files are small.
bool readAccountFile(const char* path, std::string& contents) {
    contents.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[16384];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            return false;
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

// A decimal id with nothing else around it; false otherwise.
bool parseId(const std::string& text, unsigned long& id) {
    if (text.empty() || text.size() > 10) return false;
    id = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        id = id * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

// The fields of the first line of the file whose id field (at idField) is id: the first entry
// is the one the system's own look-up gives. Lines with too few fields, or with no plain id
// (a comment, a compat-mode "+" entry), are passed over. False when no line matches.
bool findEntry(const char* path, std::size_t fieldCount, std::size_t idField, unsigned long id,
               std::vector<std::string>& fields) {
    std::string contents;
    if (!readAccountFile(path, contents)) return false;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> candidate = splitAt(line, ':');
        unsigned long lineId = 0;
        if (candidate.size() != fieldCount || !parseId(candidate[idField], lineId) || lineId != id) continue;
        fields = candidate;
        return true;
    }
    return false;
}

}  // namespace

bool findUserName(uid_t uid, std::string& name) {
    std::vector<std::string> fields;
    // name:password:uid:gid:comment:home:shell
    if (!findEntry(PasswordFile, 7, 2, uid, fields) || fields[0].empty()) return false;
    name = fields[0];
    return true;
}

std::string findHomeFolder(uid_t uid) {
    std::vector<std::string> fields;
    if (!findEntry(PasswordFile, 7, 2, uid, fields)) return "";
    return fields[5];
}

bool isPrivateGroupOf(gid_t gid, const std::string& userName) {
    std::vector<std::string> fields;
    // name:password:gid:member,member,...
    if (userName.empty() || !findEntry(GroupFile, 4, 2, gid, fields) || fields[0] != userName) return false;
    if (fields[3].empty()) return true;
    for (const std::string& member : splitAt(fields[3], ',')) {
        if (member != userName) return false;
    }
    return true;
}

}  // namespace posix
