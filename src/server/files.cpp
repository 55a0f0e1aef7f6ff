// Whole-file helpers over the POSIX calls (the C runtime's on Windows), so that every failure keeps the
// errno text and the name of the file.
#include "server/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#endif

namespace server {
namespace {
#ifdef _WIN32
// The C runtime's files: binary, not inherited by programs started later.
// Windows keeps only a read-only bit, no owner, group and other modes.
constexpr int openFlags = O_BINARY | O_NOINHERIT;
constexpr int noFollow = 0;  // no symbolic links to follow in the C runtime's files
int openMode(mode_t mode) { return mode & (_S_IREAD | _S_IWRITE); }
int setMode(int, mode_t) { return 0; }
int makeDir(const char* path, mode_t) { return ::_mkdir(path); }
int syncFile(int fd) { return ::_commit(fd); }
// The C runtime's rename refuses to replace a file; Windows itself does so.
int replaceName(const char* from, const char* to) {
    if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    errno = EACCES;
    return -1;
}
#else
constexpr int openFlags = O_CLOEXEC;
constexpr int noFollow = O_NOFOLLOW;
int openMode(mode_t mode) { return mode; }
int setMode(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int makeDir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int syncFile(int fd) { return ::fsync(fd); }
int replaceName(const char* from, const char* to) { return ::rename(from, to); }
#endif

std::string errText(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::system_category().message(err);
}
}  // namespace

failure readWhole(const std::string& path, std::string& out, int* err) {
    int fd = ::open(path.c_str(), O_RDONLY | openFlags);
    if (fd < 0) {
        if (err) *err = errno;
        return errText("open", path, errno);
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            if (err) *err = e;
            return errText("read", path, e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

failure writeWhole(const std::string& path, std::string_view data, mode_t mode, bool forceMode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | openFlags, openMode(mode));
    if (fd < 0) return errText("open", path, errno);
    if (forceMode && setMode(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        return errText("chmod", path, e);
    }
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return errText("write", path, e);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return errText("close", path, errno);
    return std::nullopt;
}

failure replaceWhole(const std::string& path, std::string_view data, mode_t mode) {
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());  // left by a write that was cut short
    // A new file (never one that is there, nor a link's target) with its
    // mode from the start: the umask can only take bits away.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | noFollow | openFlags, openMode(mode));
    if (fd < 0) return errText("open", tmp, errno);
    auto fail = [&](std::string_view op, int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return errText(op, tmp, e);
    };
    if (setMode(fd, mode) != 0) return fail("chmod", errno);
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write", errno);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (syncFile(fd) != 0) return fail("sync", errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return errText("close", tmp, e);
    }
    if (replaceName(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return errText("rename", tmp, e);
    }
    return std::nullopt;
}

failure mkdirAll(const std::string& path, mode_t mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return errText("mkdir", path, ENOTDIR);
    }
    // Parents first; a slash at the end or in a row names no new directory.
    auto cut = path.find_last_not_of('/');
    if (cut == std::string::npos) return std::nullopt;
    auto slash = path.rfind('/', cut);
    if (slash != std::string::npos && slash > 0) {
        auto parent = path.substr(0, slash);
        if (auto e = mkdirAll(parent, mode)) return e;
    }
    if (makeDir(path.c_str(), mode) != 0) {
        int e = errno;
        // Someone else may have made it meanwhile.
        if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
        return errText("mkdir", path, e);
    }
    return std::nullopt;
}
}  // namespace server
