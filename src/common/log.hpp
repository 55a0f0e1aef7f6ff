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

namespace logs {

inline constexpr std::size_t logKeep = 60;  // lines kept for the panel

// Fills %d, %s and %v in order with the given texts; "%%" is a percent sign.
std::string formatMsg(std::string_view fmt, std::span<const std::string> args);

// "HH:MM:SS" of a local time of day, then two spaces, then the message.
std::string logLine(const std::tm& local, std::string_view msg);

// Writes text to standard output with as few write calls as the system
// allows (one, unless it is interrupted), never through a buffer.
void writeOut(std::string_view text);
// A console line without time that does not enter the log.
void printLine(std::string_view text);

// Writes one log line and keeps it in logLines. Its control characters
// are shown as escapes (visible), however they came into the message.
void logText(std::string_view msg);
// Copy of logLines, newest first.
std::vector<std::string> logSnapshot();

inline std::string argText(std::string_view s) { return std::string(s); }
inline std::string argText(const char* s) { return s; }
inline std::string argText(const std::string& s) { return s; }
inline std::string argText(const boost::system::error_code& ec) { return ec.message(); }
template <std::integral T>
std::string argText(T v) { return std::to_string(v); }

// printf-style log line: %d a decimal integer, %s a text, %v an error.
template <class... A>
void logf(std::string_view fmt, const A&... a) {
    const std::string args[] = {std::string(), argText(a)...};
    logText(formatMsg(fmt, std::span<const std::string>(args).subspan(1)));
}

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
