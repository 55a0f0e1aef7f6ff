// Activity log and display rules.
#include "common/log.hpp"

#include "common/hostport.hpp"
#include "common/utf8.hpp"

#ifdef _WIN32
#include <io.h>
#define write _write
#define STDOUT_FILENO 1
// localtime_s takes its arguments in the opposite order to localtime_r, so the macro swaps them
// and callers keep the POSIX order.
#define localtime_r(t, tm) localtime_s(tm, t)
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace logs {
namespace {
// Guards logLines only. logText writes to standard output before taking it, so a slow output never
// blocks logSnapshot; lines from two threads may therefore be kept in another order than they were
// printed.
std::mutex logMu;
std::deque<std::string> logLines;  // newest first, at most logKeep

// Whether standard output is the system journal's stream, as systemd says
// through $JOURNAL_STREAM; a redirection of it by the service's own command
// line makes it some other file. Asked once: standard output stays.
bool toJournal() {
#ifdef _WIN32
    return false;  // no journal
#else
    static const bool yes = [] {
        struct stat st{};
        // A failed fstat counts as no journal, and lines then go out without a prefix.
        return ::fstat(STDOUT_FILENO, &st) == 0 &&
               namesStream(std::getenv("JOURNAL_STREAM"), static_cast<unsigned long long>(st.st_dev),
                           static_cast<unsigned long long>(st.st_ino));
    }();
    return yes;
#endif
}

// One or more whole lines to standard output, with their priority when it
// is the journal.
void emit(std::string_view lines, level lv) {
    if (toJournal()) writeOut(withPriority(lines, lv));
    else writeOut(lines);
}
}  // namespace

// The prefix is added when a line's first character turns up, not after a newline, so a final
// newline leaves no stray prefix behind: "a\nb\n" at warning becomes "<4>a\n<4>b\n", and empty
// text stays empty. The level has to be a single digit.
std::string withPriority(std::string_view text, level lv) {
    const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(lv)), '>'};
    std::string out;
    out.reserve(text.size() + sizeof prefix);
    bool lineStart = true;
    for (char c : text) {
        if (lineStart) out.append(prefix, sizeof prefix);
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

bool namesStream(const char* journalStream, unsigned long long dev, unsigned long long ino) {
    if (!journalStream) return false;
    unsigned long long d = 0, i = 0;
    char rest = 0;
    // The %c catches trailing text: "8:123" converts two items and can match, "8:123x" converts
    // three and "8" only one, so both are refused.
    return std::sscanf(journalStream, "%llu:%llu%c", &d, &i, &rest) == 2 && d == dev && i == ino;
}

// The letter after % is not checked against the argument, which is text already. Inserted
// arguments are not scanned again, so a % inside one stays as it is.
std::string formatMsg(std::string_view fmt, std::span<const std::string> args) {
    std::string out;
    out.reserve(fmt.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c == '%' && i + 1 < fmt.size()) {
            char v = fmt[i + 1];
            if (v == 'd' || v == 's' || v == 'v') {
                // A placeholder with no argument left vanishes: "%d of %s" with only "3" gives "3
                // of ".
                if (next < args.size()) out += args[next++];
                ++i;
                continue;
            }
            if (v == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        // An unknown pair such as "%x", or a % at the very end, is copied unchanged.
        out += c;
    }
    return out;
}

std::string logLine(const std::tm& t, std::string_view msg) {
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d  ", t.tm_hour, t.tm_min, t.tm_sec);
    std::string line(stamp);
    line += msg;
    return line;
}

void writeOut(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write may take only part of the text, so the loop goes on from the first byte not yet
        // written.
        auto n = ::write(STDOUT_FILENO, p, static_cast<unsigned>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed or broken standard output loses the line
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void printLine(std::string_view text, level lv) {
    std::string s(text);
    s += '\n';
    emit(s, lv);
}

void logText(std::string_view msg, level lv) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    // Escaping comes before the newline is added, so a newline inside msg shows as \x0A and one
    // message stays one line.
    std::string line = logLine(local, visible(msg));
    line += '\n';
    emit(line, lv);
    line.pop_back();
    std::lock_guard lock(logMu);
    logLines.push_front(std::move(line));
    if (logLines.size() > logKeep) logLines.pop_back();
}

std::vector<std::string> logSnapshot() {
    std::lock_guard lock(logMu);
    return {logLines.begin(), logLines.end()};
}

void setLogLines(const std::vector<std::string>& lines) {
    std::lock_guard lock(logMu);
    // The list is newest first, so cutting it at logKeep drops the oldest lines.
    logLines.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), logKeep)));
}

namespace {
// Writes exactly two digits, so v must not exceed 0xFF.
void escape(std::string& out, std::string_view prefix, unsigned v) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += prefix;
    out += hex[v >> 4 & 0xF];
    out += hex[v & 0xF];
}
}  // namespace

std::string visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            escape(out, "\\x", c);
            ++i;
        } else if (utf8::rune r = utf8::decode(s, i); !r.ok) {
            escape(out, "\\x", c);
            // Only one byte is skipped, so a valid sequence starting right after a bad byte is
            // still recognised.
            ++i;
        } else {
            if (r.c <= 0x9F) escape(out, "\\u00", static_cast<unsigned>(r.c));
            else out.append(s.substr(i, r.len));
            i += r.len;
        }
    }
    return out;
}

std::string thousands(std::int64_t n) {
    // Negating the lowest int64 directly would overflow. Adding 1 first gives 9223372036854775807,
    // and the last 1 is added back unsigned.
    std::string digits = std::to_string(n < 0 ? -(n + 1) + std::uint64_t(1) : std::uint64_t(n));
    std::string out = n < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: in 4280 that is at i = 1,
        // with three left. The i > 0 test keeps 100 from becoming ",100".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Text with a dot is cut at its last one, which also drops a port after it. Without a dot, up to
// 12 bytes stay whole and longer text keeps its first 12 plus an ellipsis: 2001:db8:85a3::8a2e
// becomes 2001:db8:85a….
std::string mask(std::string_view a) {
    auto dot = a.rfind('.');
    if (dot != std::string_view::npos && dot > 0) return std::string(a.substr(0, dot)) + ".x";
    if (a.size() < 13) return std::string(a);
    return std::string(a.substr(0, 12)) + "\xE2\x80\xA6";
}

std::string show(std::string_view code) {
    if (code.size() != 6) return std::string(code);
    return std::string(code.substr(0, 3)) + "-" + std::string(code.substr(3));
}

std::string hostOf2(std::string_view hp) {
    auto split = net::splitHostPort(hp);
    return split ? std::move(split->host) : std::string(hp);
}
}  // namespace logs
