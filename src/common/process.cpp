// The process figures: /proc and the resource limits on Linux, the process
// times and memory counters on Windows, what POSIX offers elsewhere.
#include "common/process.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace proc {
namespace {
#ifdef _WIN32
std::int64_t micros(const FILETIME& t) {  // 100 ns units
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return static_cast<std::int64_t>(v.QuadPart / 10);
}
constexpr std::int64_t fileTimeToUnix = 11644473600'000000;  // 1601-01-01 to 1970-01-01, microseconds
#else
// Taken while the program loads, as close to its start as this code gets:
// the system's own record (/proc/self/stat) counts from the boot, and the
// boot time (/proc/stat) is hidden from the service by its sandbox.
const std::int64_t loadedAt =
    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

#ifdef __linux__
std::int64_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return -1;
    long long size = 0, resident = -1;
    int n = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    if (n != 2 || resident < 0) return -1;
    return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

std::int64_t countFdEntries() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    std::int64_t n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
}

// Linux 6.2 and later give the count as the size of /proc/self/fd, at no
// cost. Before that the entries are listed, about a microsecond each (15 ms
// with 8000 pipes open): that count is taken at most once a second, so
// that scrapes in a row cost no more than one.
std::int64_t openFds() {
    struct stat st{};
    if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return st.st_size;
    static std::mutex mu;
    static std::chrono::steady_clock::time_point next{};
    static std::int64_t last = -1;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    if (now >= next) {
        last = countFdEntries();
        next = now + std::chrono::seconds(1);
    }
    return last;
}
#endif
#endif
}  // namespace

namespace {
std::int64_t cpuBefore = 0, startedBefore = -1;
}  // namespace

void carryOver(std::int64_t cpuMicrosBefore, std::int64_t startMicros) {
    cpuBefore = cpuMicrosBefore;
    startedBefore = startMicros;
}

figures now() {
    figures f;
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        f.cpuMicros = micros(kernel) + micros(user);
        f.startMicros = micros(created) - fileTimeToUnix;
    }
    PROCESS_MEMORY_COUNTERS mem{};
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), &mem, sizeof mem))
        f.residentBytes = static_cast<std::int64_t>(mem.WorkingSetSize);
#else
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) == 0)
        f.cpuMicros = static_cast<std::int64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000 +
                      ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    f.startMicros = loadedAt;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        f.maxFds = static_cast<std::int64_t>(rl.rlim_cur);
#ifdef __linux__
    f.residentBytes = residentBytes();
    f.openFds = openFds();
#endif
#endif
    if (f.cpuMicros >= 0) f.cpuMicros += cpuBefore;
    if (startedBefore >= 0) f.startMicros = startedBefore;
    return f;
}
}  // namespace proc
