// The relay binary as a child process: started with arguments, its standard
// output collected line by line, stopped by its PID.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace it {
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// How long a relay's start may take before a test calls it stuck: a bound,
// not a pace. The Windows program under wine takes seconds to start on a
// busy machine, the first time in a network namespace most of all (its
// wine prefix is made then).
inline constexpr auto startWait = 30s;

// The relay port every test uses: fixed inside the test's own network
// namespace, spread by PID when the tests share the host's network.
int testPort();

// The message of a log line: the text after "HH:MM:SS" and two spaces, or
// the empty text when the line does not have that shape.
std::string logMessage(std::string_view line);

class relay_process {
public:
    // Starts the binary with exactly these arguments. env entries
    // ("NAME=value") replace or add to the inherited environment;
    // journalIsStdout names the relay's standard output as the system
    // journal's stream, as systemd does.
    explicit relay_process(std::vector<std::string> args, std::vector<std::string> env = {});
    static constexpr const char* journalIsStdout = "JOURNAL_STREAM=<standard output>";
    // Stops the relay if it still runs and expects exit status 0.
    ~relay_process();
    relay_process(const relay_process&) = delete;
    relay_process& operator=(const relay_process&) = delete;

    // "--no-upnp --no-browser <port>", waited for until it listens.
    static std::unique_ptr<relay_process> start(int port = testPort());

    pid_t pid() const { return pid_; }

    // Waits until a line containing text has been printed (counting from
    // line number from); returns the line.
    std::optional<std::string> waitLine(std::string_view text, ms limit = 5s, std::size_t from = 0);
    // Waits until a log line's message equals msg exactly.
    std::optional<std::string> waitLog(std::string_view msg, ms limit = 5s, std::size_t from = 0);
    // Every line printed so far.
    std::vector<std::string> lines();
    std::size_t lineCount();
    // How many lines printed so far contain text.
    std::size_t countLines(std::string_view text);
    // Waits until at least n lines contain text; true when they do.
    bool waitCount(std::string_view text, std::size_t n, ms limit = 5s);

    void writeStdin(std::string_view text);
    void closeStdin();

    // Waits for the process to end; the raw wait status, or none when it
    // still runs after limit.
    std::optional<int> waitExit(ms limit);
    // SIGTERM (or sig), then SIGKILL after limit; the raw wait status.
    int stop(int sig = 15, ms limit = 5s);
    bool running() const { return !status_; }

    // Open descriptors of the relay, from /proc.
    int fdCount() const;

private:
    void readLoop();

    pid_t pid_ = -1;
    int out_ = -1;  // the relay's standard output
    int in_ = -1;   // the relay's standard input
    std::optional<int> status_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

// True when the wait status is a normal exit with the given code.
bool exitedWith(int status, int code);
// True for the end a signal gives: exit status 0. Under wine
// (VANTOREL_UNDER_WINE set), the stand-in's status 137 counts as well: wine
// lets the program's other threads run while it ends, and now and then
// ends the process with SIGKILL after the clean-up has run; the relay itself
// never sends that.
bool signalledExit(int status);
}  // namespace it
