// Starting, watching and stopping the relay binary.
#include "relay_process.hpp"

#include "app_client.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Runs the relay binary as a child process with pipes on its standard input and output, and lets
// tests wait for what it prints. The constructor spawns the child and then a reader thread, which
// cuts the output into lines and appends them to a list under a mutex. The waiting methods sleep
// on one condition variable until a match, the end of output or their time limit. The exit status
// is collected once and kept, and stopping and destruction depend on it.
extern char** environ;

namespace it {
namespace {
// The address of the start-up probe; no test uses it otherwise.
constexpr const char* probeAddress = "127.255.255.254";

bool isRoot() { return ::geteuid() == 0; }
}  // namespace

int testPort() {
    // Without root the port is even and lies in 20000 to 59998, which leaves port + 1 free for the
    // panel: PID 12345 gives 44690 and 44691.
    static const int port = isRoot() ? 47620 : 20000 + static_cast<int>(::getpid() % 20000) * 2;
    return port;
}

std::string logMessage(std::string_view line) {
    auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    // The lambda indexes without a bounds check, so this test must come first. "12:34:56  Hi"
    // yields "Hi"; a line of exactly ten characters yields the empty text, like a mismatch.
    if (line.size() < 10) return {};
    for (std::size_t i : {0, 1, 3, 4, 6, 7})
        if (!digit(i)) return {};
    if (line[2] != ':' || line[5] != ':' || line.substr(8, 2) != "  ") return {};
    return std::string(line.substr(10));
}

// The exit code has a meaning only after a normal exit, so a child killed directly by a signal
// matches no code.
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// After Ctrl+C the Windows program ends itself with TerminateProcess, so
// none of its own code runs on; wine's teardown of the process now and then
// still dies of SIGKILL or SIGSEGV after that (the stand-in reports 128 plus
// the signal). Those two are taken as wine's, and only under wine.
bool signalledExit(int status) {
    static const bool underWine = std::getenv("VANTOREL_UNDER_WINE") != nullptr;
    return exitedWith(status, 0) ||
           (underWine && (exitedWith(status, 128 + SIGKILL) || exitedWith(status, 128 + SIGSEGV)));
}

relay_process::relay_process(std::vector<std::string> args, std::vector<std::string> env) {
    int outPipe[2], inPipe[2];
    // Close-on-exec keeps these descriptors out of relays spawned later; the dup2 copies on 0 and
    // 1 lack the flag and survive the exec.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);

    std::vector<std::string> argvs;
    argvs.push_back(RELAY_BINARY);
    for (auto& a : args) argvs.push_back(a);
    // These pointers reach into the strings of argvs, which must therefore be complete by now and
    // stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : argvs) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        bool replaced = false;
        // Names are compared with their "=", so an entry for "PATH=" does not displace "PATHS=".
        for (auto& n : env)
            if (kv.substr(0, kv.find('=') + 1) == std::string_view(n).substr(0, n.find('=') + 1)) replaced = true;
        if (!replaced) envs.emplace_back(kv);
    }
    for (auto& n : env) {
        struct stat st{};
        // The placeholder is resolved here because the pipe's device and inode numbers exist only
        // once the pipe does.
        if (n == journalIsStdout && ::fstat(outPipe[1], &st) == 0)
            envs.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
        else envs.push_back(n);
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = ::posix_spawn(&pid_, RELAY_BINARY, &fa, nullptr, argv.data(), envp.data());
    // The parent's copies of the child's ends are closed next, even after a failed spawn: with the
    // write end open here, readLoop would never see the end of output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(inPipe[0]);
    out_ = outPipe[0];
    in_ = inPipe[1];
    if (rc != 0) {
        ::close(out_);
        ::close(in_);
        throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
    }
    // Started last, since a constructor that throws with a joinable thread member would terminate
    // the test process.
    reader_ = std::thread([this] { readLoop(); });
}

relay_process::~relay_process() {
    // A relay that ended by itself also enters here until its status is collected. The child must
    // end before the join, and out_ stays open until the reader is done with it.
    if (running()) {
        int st = stop();
        EXPECT_TRUE(signalledExit(st)) << "relay ended with wait status " << st;
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    closeStdin();
}

std::unique_ptr<relay_process> relay_process::start(int port) {
    std::vector<std::string> args = {"--no-upnp", "--no-browser", std::to_string(port)};
    auto r = std::make_unique<relay_process>(args);
    auto want = "Relay listening on port " + std::to_string(port);
    // Each early return destroys r, which stops the relay again.
    if (!r->waitLine(want, startWait)) {
        ADD_FAILURE() << "the relay did not print \"" << want << "\"";
        return nullptr;
    }
    // The listening line comes before the relay takes over SIGTERM and
    // SIGINT; a served request shows that its start-up has finished, so
    // that a test may signal it from then on.
    app_client probe(probeAddress, port);
    if (!probe.sendLine("VNTREL1 LIST") || !probe.readToEnd(startWait)) {
        ADD_FAILURE() << "the relay does not serve after it printed \"" << want << "\"";
        return nullptr;
    }
    // The panel's line can come after that: a test that counts the lines
    // from here on must not count it.
    auto panel = "Panel: open http://localhost:" + std::to_string(port + 1);
    if (!r->waitLine(panel, startWait)) {
        ADD_FAILURE() << "the relay did not print \"" << panel << "\"";
        return nullptr;
    }
    return r;
}

void relay_process::readLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0, lf;
        std::vector<std::string> got;
        while ((lf = partial.find('\n', start)) != std::string::npos) {
            got.push_back(partial.substr(start, lf - start));
            start = lf + 1;
        }
        // The unfinished tail stays for the next read: "ab\ncd" and then "e\n" give the lines "ab"
        // and "cde".
        partial.erase(0, start);
        if (!got.empty()) {
            std::lock_guard lock(mu_);
            for (auto& l : got) lines_.push_back(std::move(l));
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    // A last line without LF counts too, and it is stored under the same lock as eof_, so no
    // waiter sees the end without it.
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
}

std::optional<std::string> relay_process::waitLine(std::string_view text, ms limit, std::size_t from) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) {
                // Copied under the lock, because the reader may move the stored lines once it is
                // released.
                found = lines_[i];
                return true;
            }
        // The end of output stops the wait early with nothing found, as no further line can come.
        return eof_;
    });
    return found;
}

std::optional<std::string> relay_process::waitLog(std::string_view msg, ms limit, std::size_t from) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (logMessage(lines_[i]) == msg) {
                found = lines_[i];
                return true;
            }
        return eof_;
    });
    return found;
}

std::vector<std::string> relay_process::lines() {
    std::lock_guard lock(mu_);
    return lines_;
}

std::size_t relay_process::lineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
}

std::size_t relay_process::countLines(std::string_view text) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

bool relay_process::waitCount(std::string_view text, std::size_t n, ms limit) {
    std::unique_lock lock(mu_);
    auto enough = [&] {
        std::size_t k = 0;
        for (auto& l : lines_)
            if (l.find(text) != std::string::npos) ++k;
        return k >= n;
    };
    cv_.wait_for(lock, limit, [&] { return enough() || eof_; });
    // Counted again, since the wait may have ended through eof_ or the limit.
    return enough();
}

void relay_process::writeStdin(std::string_view text) {
    if (in_ >= 0) [[maybe_unused]] auto n = ::write(in_, text.data(), text.size());
}

void relay_process::closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<int> relay_process::waitExit(ms limit) {
    // A child can be reaped only once, so later calls must answer from the kept status.
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        // Polled because waitpid takes no time limit; even a limit of zero gets one look.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            // Everything it printed is collected before the caller looks.
            std::unique_lock lock(mu_);
            // Bounded, as another process holding the write end would delay the end of output.
            cv_.wait_for(lock, 2s, [&] { return eof_; });
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

int relay_process::stop(int sig, ms limit) {
    // Once reaped, the PID may belong to another process, so no signal is sent.
    if (status_) return *status_;
    ::kill(pid_, sig);
    if (auto st = waitExit(limit)) return *st;
    ADD_FAILURE() << "the relay did not end within " << limit.count() << " ms of signal " << sig;
    ::kill(pid_, SIGKILL);
    if (auto st = waitExit(5s)) return *st;
    return -1;
}

int relay_process::fdCount() const {
    std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    // Skips "." and ".."; the other entries are one per descriptor.
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}
}  // namespace it
