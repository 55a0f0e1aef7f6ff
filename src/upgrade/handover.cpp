// The running relay's side of an upgrade in place: start the successor,
// wait for its hello while serving on, freeze, send every part with its
// descriptors, wait for its ready, tell the service manager, let go.
#include "common/io.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "upgrade/format.hpp"
#include "upgrade/heap.hpp"
#include "upgrade/notify.hpp"
#include "upgrade/upgrade.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace upgrade {
namespace {
constexpr auto helloWait = std::chrono::seconds(10);  // the new version starts and says hello
constexpr auto holdWait = std::chrono::seconds(1);    // every thread stops between two steps
constexpr auto stateWait = std::chrono::seconds(2);   // the state goes out and the successor adopts it (the pause, at most)
constexpr auto goWait = std::chrono::seconds(1);      // the last message goes out
constexpr auto managerWait = std::chrono::milliseconds(2000);  // the service manager takes the new main process
constexpr auto reapWait = std::chrono::milliseconds(200);  // a successor that refused ends by itself
constexpr int channelFd = 3;                          // where the successor finds its end
constexpr std::size_t stateRoom = 4 << 20;            // bytes made ready for the state (more is fine)
constexpr std::size_t heapRoom = 16 << 20;            // and for the records the parts make on the way

std::atomic<bool> busy{false};
int requests = 0;  // handovers asked of this process: the service's status tells them apart
std::mutex childMu;
pid_t child = 0;  // childMu: a successor started and not yet in charge

std::string sysText(int err) { return std::strerror(err); }

// How a process ended, in words.
std::string endText(int status) {
    if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "it was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    return "it ended";
}

// Waits up to limit for pid to end; how it ended, or empty when it runs on.
std::string reap(pid_t pid, std::chrono::milliseconds limit) {
    auto until = clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return endText(status);
        if (r < 0 && errno != EINTR) return "it is gone";
        if (clock::now() >= until) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Starts program with args and --handover=3, fd 3 being childEnd and no
// other descriptor of this process but the standard three; the error
// number when it could not be started.
int spawn(const std::string& program, const std::vector<std::string>& args, int childEnd, pid_t& pid) {
    if (childEnd == channelFd) {
        // dup2 onto itself would leave close-on-exec set.
        int moved = ::fcntl(childEnd, F_DUPFD_CLOEXEC, channelFd + 1);
        if (moved < 0) return errno;
        ::close(childEnd);
        childEnd = moved;
    }
    std::vector<std::string> argv{program};
    for (auto& a : args) argv.push_back(a);
    argv.push_back("--handover=" + std::to_string(channelFd));
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, childEnd, channelFd);
    posix_spawn_file_actions_addclosefrom_np(&fa, channelFd + 1);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid, program.c_str(), &fa, &at, av.data(), environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    ::close(childEnd);
    return rc;
}

class attempt {
public:
    attempt(carry::parts parts, std::string program, std::vector<std::string> args, clock::time_point requested)
        : parts_(std::move(parts)), program_(std::move(program)), args_(std::move(args)), requested_(requested) {}

    // Hands over and ends the process; returns only when it could not, with
    // why, and this relay serving as before.
    std::string run() {
        std::string why = start();
        // The memory the state is written into, and the heap the parts
        // write their records on, are made ready while this relay still
        // serves: page faults would lengthen the pause.
        if (why.empty()) {
            warmHeap(heapRoom);
            state_.prepare(stateRoom);
        }
        if (why.empty()) why = freeze();
        if (why.empty()) why = hand();
        undo();
        return why;
    }

private:
    // Starts the successor and waits for its hello while this relay serves.
    std::string start() {
        int pair[2];
        if (!makePair(pair)) return "no channel to the new version (" + sysText(errno) + ")";
        pid_t pid = 0;
        int rc = spawn(program_, args_, pair[1], pid);
        if (rc != 0) {
            ::close(pair[0]);
            return program_ + " could not be started (" + sysText(rc) + ")";
        }
        {
            std::lock_guard lock(childMu);
            child = pid_ = pid;
        }
        ch_.reset(pair[0], pid_);
        channel::message m;
        auto got = ch_.receive(m, clock::now() + helloWait);
        if (got != channel::got::message) return lost(got, "before it was ready");
        if (m.type != msg::hello) return "the new version did not answer as a relay";
        wire::reader r(m.bytes);
        std::uint32_t format = r.u32();
        theirVersion_ = r.text(256);
        if (!r.ok()) return "the new version did not answer as a relay";
        if (format != formatVersion)
            return "the new version (" + theirVersion_ + ") reads the state in format " + std::to_string(format) +
                   ", this one writes format " + std::to_string(formatVersion);
        return {};
    }

    // Stops every thread of the process between two steps.
    std::string freeze() {
        hold_ = io::holdContexts(holdWait);
        if (!hold_) return "the relay could not pause its work within a second";
        for (auto& p : parts_) {
            if (!p.hold) continue;
            if (!p.hold()) return "the relay could not pause its pipes within a second";
            held_.push_back(&p);
        }
        frozen_ = clock::now();
        return {};
    }

    // Sends the state, waits for the successor's ready, and lets go.
    std::string hand() {
        carry::outFds fds;
        if (auto e = writeState(parts_, state_, fds); !e.empty()) return "the state could not be written: " + e;
        std::string bytes = state_.take();
        auto until = clock::now() + stateWait;
        constexpr std::size_t chunk = maxMessage - 1;
        const auto& all = fds.all();
        for (std::size_t b = 0, f = 0; b < bytes.size() || f < all.size();) {
            std::size_t nb = std::min(chunk, bytes.size() - b), nf = std::min(maxFdsPerMessage, all.size() - f);
            std::span<const int> some(all.data() + f, nf);
            if (!ch_.send(msg::state, std::string_view(bytes).substr(b, nb), some, until))
                return lost(channel::got::bad, "while it received the state");
            b += nb;
            f += nf;
        }
        wire::writer end;
        end.u64(bytes.size());
        end.u32(static_cast<std::uint32_t>(all.size()));
        end.i64(carry::ns(requested_));
        end.i64(carry::ns(frozen_));
        end.text(build::version());
        if (!ch_.send(msg::end, end.bytes(), {}, until)) return lost(channel::got::bad, "while it received the state");
        channel::message m;
        auto got = ch_.receive(m, until);
        if (got != channel::got::message) return lost(got, "while it took the state over");
        if (m.type == msg::refuse) {
            wire::reader r(m.bytes);
            std::string why = r.text(4096);
            return "the new version (" + theirVersion_ + ") refused the state: " + (why.empty() ? "no reason" : why);
        }
        if (m.type != msg::ready) return "the new version answered out of turn";
        if (auto e = toManager(); !e.empty()) return e;
        if (!ch_.send(msg::go, {}, {}, clock::now() + goWait)) return lost(channel::got::bad, "as it was to take over");
        letGo();
    }

    // Tells the service manager that the successor is the main process now,
    // so that this process's end is not the service's.
    std::string toManager() {
        if (!managed()) return {};
        if (!reap(pid_, std::chrono::milliseconds(0)).empty()) return lost(channel::got::ended, "as it was to take over");
        switched_ = true;
        if (notify("MAINPID=" + std::to_string(pid_)) && notifyBarrier(managerWait)) return {};
        return "the service manager did not take the new version as the service's process";
    }

    // Closes every descriptor but the standard three, the channel last, so
    // that the successor holds the only copies of everything when it sees
    // the channel end; then ends the process.
    [[noreturn]] void letGo() {
        int c = ch_.fd();
        if (c > channelFd) ::close_range(channelFd, static_cast<unsigned>(c - 1), 0);
        ::close_range(static_cast<unsigned>(c + 1), ~0U, 0);
        ::close(c);
        ::_exit(0);
    }

    // The successor went away or fell silent: why, in words.
    std::string lost(channel::got got, const char* when) {
        if (got == channel::got::late) return "the new version did not answer in time, " + std::string(when);
        std::string how = reap(pid_, std::chrono::milliseconds(200));
        if (!how.empty()) {
            pid_ = 0;
            return "the new version ended " + std::string(when) + " (" + how + ")";
        }
        return "the new version broke off " + std::string(when) + " (" + ch_.why() + ")";
    }

    // Back to serving as before: the successor ended, the threads let go.
    void undo() {
        if (switched_) {
            notify("MAINPID=" + std::to_string(::getpid()));
            notifyBarrier(managerWait);
        }
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->release();
        // The stopped handlers hold it too: let them go before it is dropped.
        if (hold_) hold_->release();
        hold_.reset();
        ch_.close();
        settleHeap();
        // One that refused ends by itself; one that hangs is ended.
        if (pid_ > 0 && reap(pid_, reapWait).empty()) {
            ::kill(pid_, SIGKILL);
            reap(pid_, reapWait);
        }
        std::lock_guard lock(childMu);
        child = 0;
    }

    carry::parts parts_;
    wire::writer state_;
    std::string program_;
    std::vector<std::string> args_;
    clock::time_point requested_, frozen_{};
    channel ch_;
    pid_t pid_ = 0;
    std::string theirVersion_;
    std::shared_ptr<io::contextHold> hold_;
    std::vector<carry::part*> held_;
    bool switched_ = false;
};
}  // namespace

void begin(carry::parts parts, std::string program, std::vector<std::string> args, clock::time_point requested) {
    if (busy.exchange(true)) {
        logs::logf("Upgrade already under way: this request is ignored");
        return;
    }
    logs::logf("Upgrading in place: starting %s", program);
    std::string n = std::to_string(++requests);
    notify("STATUS=Upgrading in place (request " + n + ")");
    std::thread([parts = std::move(parts), program = std::move(program), args = std::move(args), requested, n]() mutable {
        std::string why = attempt(std::move(parts), std::move(program), std::move(args), requested).run();
        logs::logf("Upgrade failed: %s. This version goes on serving", why);
        notify("STATUS=Upgrade failed (request " + n + "): " + why);
        busy = false;
    }).detach();
}

void abandon() {
    std::lock_guard lock(childMu);
    if (child > 0) ::kill(child, SIGKILL);
}
}  // namespace upgrade
