// The activity log (timestamped lines on standard output, newest 60 kept for
// the panel) and the rules for showing codes and addresses to people.
#pragma once
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace carry {
struct part;
}

namespace logs {

inline constexpr std::size_t logKeep = 60;  // lines kept for the panel

// Fills %d, %s and %v in order with the given texts; "%%" is a percent sign.
std::string formatMsg(std::string_view fmt, std::span<const std::string> args);

// "HH:MM:SS" of a local time of day, then two spaces, then the message.
std::string logLine(const std::tm& local, std::string_view msg);

// How much a line matters, as the system journal's priorities number it:
// `journalctl -p warning` shows the warnings and the errors.
enum class level { error = 3, warning = 4, info = 6 };

// text with the journal's priority prefix ("<4>" and so on) at the start
// of each of its lines.
std::string withPriority(std::string_view text, level lv);
// True when journalStream (the value of $JOURNAL_STREAM, "DEVICE:INODE",
// or null) names the file with that device and inode number.
bool namesStream(const char* journalStream, unsigned long long dev, unsigned long long ino);

// Writes text to standard output with as few write calls as the system
// allows (one, unless it is interrupted), never through a buffer.
void writeOut(std::string_view text);
// A console line without time that does not enter the log. When standard
// output is the system journal, the line carries its priority there.
void printLine(std::string_view text, level lv = level::info);

// Writes one log line and keeps it in logLines (without the priority,
// which only the journal gets). Its control characters are shown as
// escapes (visible), however they came into the message.
void logText(std::string_view msg, level lv = level::info);
// Copy of logLines, newest first.
std::vector<std::string> logSnapshot();
// Puts lines (newest first) in place of logLines: the log a handover
// brought, which this process goes on from.
void setLogLines(const std::vector<std::string>& lines);
// The log's part of an upgrade in place: the kept lines.
carry::part carryPart();

inline std::string argText(std::string_view s) { return std::string(s); }
inline std::string argText(const char* s) { return s; }
inline std::string argText(const std::string& s) { return s; }
inline std::string argText(const boost::system::error_code& ec) { return ec.message(); }
template <std::integral T>
std::string argText(T v) { return std::to_string(v); }

// A message filled printf-style: %d a decimal integer, %s a text, %v an
// error.
template <class... A>
std::string message(std::string_view fmt, const A&... a) {
    const std::string args[] = {std::string(), argText(a)...};
    return formatMsg(fmt, std::span<const std::string>(args).subspan(1));
}

// printf-style log line.
template <class... A>
void logAt(level lv, std::string_view fmt, const A&... a) {
    logText(message(fmt, a...), lv);
}
template <class... A>
void logf(std::string_view fmt, const A&... a) { logAt(level::info, fmt, a...); }
// Something the person running the relay should look at.
template <class... A>
void warnf(std::string_view fmt, const A&... a) { logAt(level::warning, fmt, a...); }
// A part of the relay that does not work.
template <class... A>
void errorf(std::string_view fmt, const A&... a) { logAt(level::error, fmt, a...); }

// The text with every control character shown as an escape, so that text
// from outside cannot drive the terminal or hide in the log: C0 and DEL as
// \x1B, C1 (U+0080 to U+009F) as \u009B, and a byte that is not part of
// valid UTF-8 as \xFF. Valid UTF-8 stays as it is.
std::string visible(std::string_view text);

// n with a comma between each group of three digits: 4280 -> "4,280".
std::string thousands(std::int64_t n);

// An address with its last part hidden: 203.0.113.45 -> 203.0.113.x.
std::string mask(std::string_view address);
// A game code as people see it: ABCDEF -> ABC-DEF.
std::string show(std::string_view code);
// The host of a "host:port" or "[v6]:port" text; the whole text when it
// cannot be split.
std::string hostOf2(std::string_view address);

}  // namespace logs
