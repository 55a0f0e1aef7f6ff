// Start-up in its fixed order, the port-busy path, fatal, the signal
// watcher and the browser opener.
#include "app/app.hpp"
#include "app/config.hpp"
#include "app/flags.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/repeats.hpp"
#include "common/task.hpp"
#include "common/version.hpp"
#include "common/net.hpp"
#include "common/spawn.hpp"
#include "panel/panel.hpp"
#include "reach/reach.hpp"
#include "relay/relay.hpp"
#include "server/files.hpp"
#include "server/server.hpp"
#ifdef __linux__
#include "upgrade/notify.hpp"
#include "upgrade/parts.hpp"
#include "upgrade/upgrade.hpp"
#endif
#ifdef VANTOREL_FLEET
#include "fleet/fleet.hpp"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace app {
namespace asio = io::asio;
using logs::logf;
using logs::printLine;
using logs::writeOut;

int relayPort = defaultRelayPort;
int panelPort = defaultPanelPort;
bool serverMode = false;
std::string passwordFile = (std::filesystem::path(defaultPasswordDir) / passwordFileName).string();
std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
int relayListenerFd = -1;
int broughtListenerFd = -1;

namespace {
constexpr auto browserDelay = std::chrono::milliseconds(400);
constexpr int panelProbeMs = 1000;
constexpr auto alreadyRunningWait = std::chrono::seconds(2);
constexpr unsigned maxThreads = 8;
constexpr auto houseEvery = std::chrono::seconds(5);

// True when something accepts TCP connections on 127.0.0.1 at port,
// within a second.
bool panelAnswers(int port) {
    asio::io_context c;
    asio::ip::tcp::socket s(c);
    bool ok = false;
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
    s.async_connect(ep, [&ok](const io::error_code& ec) { ok = !ec; });
    c.run_for(std::chrono::milliseconds(panelProbeMs));
    return ok;
}

// A long-running relay holds two descriptors per player and one per host:
// the usual soft limit of 1024 would run out long before 2000 games do.
void raiseFileLimit() {
#ifndef _WIN32
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
#endif
}

unsigned threadCount() {
    unsigned n = 0;
#ifdef __linux__
    cpu_set_t set;  // the CPUs this process may run on, as taskset leaves them
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
#endif
    if (n == 0) n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, maxThreads);
}

// Ends the process at once, nothing flushed or saved. On Windows the C
// runtime's exit goes through ExitProcess, during which the other threads
// may still run (under wine they do, and now and then crash the end, which
// changes the exit status); TerminateProcess stops them all first.
[[noreturn]] void endNow(int status) {
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
#endif
    std::_Exit(status);
}

io::awaitable<void> signalWatcher(asio::signal_set& signals) {
    co_await signals.async_wait(io::use);
#ifdef __linux__
    upgrade::abandon();  // a successor not yet in charge goes with us
#endif
    // A second signal stays queued in the set and does not end us sooner.
    bool unmapped = co_await reach::unmap(relayPort);
    logf("%s", reach::stoppedMessage(unmapped, relayPort));
    endNow(0);
}

#ifdef __linux__
// Where this program was started from, taken at start: a file put there
// since is the new version an upgrade in place starts.
std::string programPath;
// The arguments it was started with, but the take-over's flag.
std::vector<std::string> programArgs;

carry::parts handoverParts() {
    carry::parts all{carryPart()};
    for (auto& p : upgrade::subsystemParts(claimSlot)) all.push_back(p);
    return all;
}

// Each USR2 asks for an upgrade in place (a second one while it runs is
// only logged).
io::awaitable<void> upgradeWatcher(asio::signal_set& signals) {
    for (;;) {
        auto [ec, sig] = co_await signals.async_wait(io::use);
        if (ec) co_return;
        upgrade::begin(handoverParts(), programPath, programArgs, io::clock::now());
    }
}

void noteProgram(std::span<const std::string_view> args) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    programPath = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    for (auto a : args)
        if (!a.starts_with(handoverFlag)) programArgs.emplace_back(a);
}
#endif

// Every few seconds: the log's summaries of repeated lines that are due,
// and the memory a flood of connections freed given back to the system.
io::awaitable<void> housekeeping() {
    for (;;) {
        co_await io::pause(houseEvery);
        logs::flushRepeats();
        mem::giveBack();
    }
}

// What to do when another program holds the relay port, for the way the
// relay was started: a double-clicked program on Windows has no command
// line to add a port to, but a shortcut does.
std::string portBusyMessage() {
    const std::string port = std::to_string(relayPort);
    const std::string other = std::to_string(relayPort + 10 <= maxRelayPort ? relayPort + 10 : relayPort - 10);
    std::string m = "Port " + port + " is in use by another program. ";
#ifdef _WIN32
    return m + "Close that program and start the relay again. Or give the relay another port: right-click the "
               "relay's .exe file, choose Create shortcut (on Windows 11 first Show more options), right-click the "
               "new shortcut, choose Properties, and at the end of Target add a space and " +
           other + ". Then start the relay with that shortcut; friends then type the address with :" + other +
           " at the end";
#else
    if (serverMode)
        return m + "See which one with:  sudo ss -ltnp 'sport = :" + port + "'  then stop it and start the relay again";
    return m + "Close it, or start the relay on another port by adding the number to its command, for "
               "example:  VantorelRelay " +
           other;
#endif
}

io::awaitable<void> browserOpener() {
    co_await io::pause(browserDelay);
    openBrowser("http://localhost:" + std::to_string(panelPort));
}

// The proxies of --proxy-from, as net::hostOf writes them; fatal on an
// entry that is no IP address.
std::unordered_set<std::string> proxyList(const std::string& text) {
    std::unordered_set<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        io::error_code ec;
        auto a = asio::ip::make_address(item, ec);
        if (ec) fatal("--proxy-from: " + item + " is not an IP address");
        out.insert(net::hostOf(asio::ip::tcp::endpoint(a, 0)));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

#ifdef VANTOREL_FLEET
// The fleet's settings from the flags; fatal on any that is missing or
// wrong. The key is read here and never shown.
fleet::settings fleetSettings(const flags& f) {
    fleet::settings s;
    if (f.fleet.empty()) fatal("--node-address and --fleet-key-file belong to --fleet=redis://HOST:PORT");
    auto where = fleet::parseDirectoryURL(f.fleet);
    if (!where) fatal("--fleet=" + f.fleet + " is not redis://HOST:PORT or redis+unix:///PATH");
    s.where = std::move(*where);
    s.whereText = f.fleet;
    if (f.nodeAddress.empty()) fatal("--fleet needs --node-address=HOST:PORT, where the other relays reach this one");
    auto node = fleet::nodeAddress(f.nodeAddress);
    if (!node) fatal("--node-address=" + f.nodeAddress + " is not an IP address and a port");
    s.node = std::move(*node);
    if (f.fleetKeyFile.empty()) fatal("--fleet needs --fleet-key-file=PATH, the key that every relay of the fleet has");
    std::string text;
    if (auto e = server::readWhole(f.fleetKeyFile, text)) fatal("The fleet key file cannot be read: " + *e);
    s.key = fleet::keyFrom(text);
    if (s.key.empty())
        fatal("The fleet key file " + f.fleetKeyFile + " holds less than " + std::to_string(fleet::keyMin) +
              " bytes of key");
    return s;
}
#endif

void spawnAll(io::awaitable<void> task, std::string_view name) {
    asio::co_spawn(io::context(), std::move(task), io::taskEnd{name});
}

#ifdef _WIN32
// Closing the console window, logging off and shutting down arrive as the
// terminate signal, Ctrl+C and Ctrl+Break as the interrupt; for the first
// three the process is held here until the watcher has cleaned up and ends
// it.
BOOL WINAPI consoleEvent(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            std::raise(SIGINT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            std::raise(SIGTERM);
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}
#endif
}  // namespace

void fatal(std::string_view message) {
    printLine(message, logs::level::error);
    if (!serverMode) {
        printLine("\nPress Enter to close.");
        for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
        }
    }
    std::_Exit(1);
}

void openBrowser(const std::string& url) {
#ifdef _WIN32
    // Asio's sockets are inheritable on Windows: the command gets no handle
    // at all, or a browser that outlives the relay would hold its port.
    std::string cmd = "rundll32 url.dll,FileProtocolHandler \"" + url + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        printLine("Open " + url + " in your browser to see the panel");
        return;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
#else
#if defined(__APPLE__)
    const char* prog = "open";
#else
    const char* prog = "xdg-open";
#endif
    // The browser must not inherit the relay's sockets, nor write into its log.
    std::string u = url;
    char* argv[] = {const_cast<char*>(prog), u.data(), nullptr};
    pid_t pid;
    int rc = net::spawnQuiet(argv, pid);
    if (rc != 0) {
        printLine("Open " + url + " in your browser to see the panel");
        return;
    }
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
#endif
}

namespace {
// Everything that runs for the rest of the process's life, once the
// listener and the subsystems stand: the keep-alive loop, the signal
// watchers and the accept loop, then the threads.
[[noreturn]] void serve(asio::ip::tcp::acceptor& acceptor, bool browser) {
    auto& ctx = io::context();
    spawnAll(relay::pingLoop(relayPort), "the ping loop");
    spawnAll(housekeeping(), "the housekeeping loop");
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    spawnAll(signalWatcher(signals), "the signal watcher");
#ifdef __linux__
    asio::signal_set upgrades(ctx, SIGUSR2);
    spawnAll(upgradeWatcher(upgrades), "the upgrade watcher");
#endif
    if (browser) spawnAll(browserOpener(), "the browser opener");
    spawnAll(acceptLoop(acceptor), "the accept loop");
    ctx.run();
    endNow(0);
}

void startPanel() {
    panel::startPanel({relayPort, panelPort, serverMode, startedAt},
                      [](panel::handler router) { server::startServerPanel(router, panelPort, passwordFile); });
}

void startCheck(const flags& f) {
    if (serverMode) spawnAll(reach::serverCheck(relayPort, panelPort), "the reachability check");
    else if (f.routerCheck) spawnAll(reach::netCheck(relayPort), "the reachability check");
    else reach::skipRouterCheck();
}

#ifdef __linux__
// Takes over the relay that started this process, with everything it
// holds, and serves on in its place.
#ifdef VANTOREL_FLEET
using fleetStart = std::optional<fleet::settings>;
#else
struct fleetStart {};
#endif

[[noreturn]] void takeOver(const flags& f, fleetStart fleetSet = {}) {
    upgrade::successor from(f.handoverFd);
    auto parts = handoverParts();
    from.receive(parts);
    // The parts' connections go onto the threads, which run, idle, until
    // the old relay lets go; the connections are not touched before.
    relay::startPipeThreads(threadCount());
    io::startWorkers(threadCount());
    from.adopt(parts);
    auto& ctx = io::context();
    io::error_code ec;
    auto acceptor = net::adoptListener(ctx, broughtListenerFd, ec);
    if (ec) from.refuse("the relay's listener: " + ec.message());
    relayListenerFd = acceptor.native_handle();
    from.ready(parts);
#ifdef VANTOREL_FLEET
    // Before the relay's connections resume: some go on through the fleet.
    if (fleetSet) fleet::start(std::move(*fleetSet));
#else
    (void)fleetSet;
#endif
    from.resume(parts);
    startPanel();
    // A reachability check under way in the old relay is made again.
    if (reach::netStatus.get().checking) {
        flags again = f;
        again.routerCheck = true;
        startCheck(again);
    }
    auto now = io::clock::now();
    auto ms = [now](io::clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
    };
    std::size_t games = relay::roomRows().size();
    logf("Upgraded in place to VantorelRelay %s from %s: %d games and %d players kept (%d ms after the request, "
         "connections paused %d ms)",
         build::version(), from.from, games, relay::playersNow.load(), ms(from.requested), ms(from.frozen));
    upgrade::notify("READY=1\nSTATUS=Upgraded in place: " + std::to_string(games) + " games kept");
    serve(acceptor, false);
}
#endif
}  // namespace

int run(int argc, char** argv) {
#ifdef _WIN32
    // Log lines carry UTF-8 (masked addresses end in "…", game names are
    // the players' own): the console shows them as such, not in the
    // system's legacy code page.
    ::SetConsoleOutputCP(CP_UTF8);
#endif
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (server::subcommand(args, {passwordFile, panelPort})) return 0;

    flags f = parseFlags(args, passwordFile);
    if (f.asked == flags::ask::version) {
        printLine("VantorelRelay " + std::string(build::version()));
        return 0;
    }
    if (f.asked == flags::ask::help) {
        writeOut(helpText);
        return 0;
    }
    relayPort = f.relayPort;
    panelPort = f.panelPort;
    serverMode = f.serverMode;
    passwordFile = f.passwordFile;
#ifdef __linux__
    noteProgram(args);
#endif
#ifndef VANTOREL_FLEET
    if (f.fleetAsked) {
        printLine("A fleet of relays (--fleet, --node-address, --fleet-key-file) runs on Linux servers only.");
        return 1;
    }
#endif
    if ((f.fleetAsked || f.proxyAsked) && !serverMode) {
        printLine("--fleet, --node-address, --fleet-key-file and --proxy-from are for server mode: add --server.");
        return 1;
    }
#ifdef VANTOREL_FLEET
    std::optional<fleet::settings> fleetSet;
    if (f.fleetAsked) fleetSet = fleetSettings(f);
#endif
    if (f.proxyAsked) acceptProxies(proxyList(f.proxyFrom));

    if (!serverMode && f.handoverFd < 0) {
        printLine("Vantorel Relay " + std::string(build::version()));
        printLine("Keep this window open while people play. Closing it stops the relay.");
        printLine("");
    }
    raiseFileLimit();
    mem::tune();
#ifdef _WIN32
    ::SetConsoleCtrlHandler(consoleEvent, TRUE);
#else
    std::signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the relay
#endif
#ifdef __linux__
#ifdef VANTOREL_FLEET
    if (f.handoverFd >= 0) takeOver(f, std::move(fleetSet));
#else
    if (f.handoverFd >= 0) takeOver(f);
#endif
#else
    if (f.handoverFd >= 0) {
        printLine("Upgrades in place are for Linux");
        return 1;
    }
#endif

    auto& ctx = io::context();
    asio::ip::tcp::acceptor acceptor(ctx);
    io::error_code ec;
    if (!net::listenAll(acceptor, relayPort, ec, [](asio::ip::tcp::acceptor& a) { net::relayOptions(a); })) {
        if (panelAnswers(panelPort)) {
            printLine("The relay is already running. Opening its panel.");
            openBrowser("http://localhost:" + std::to_string(panelPort));
            std::this_thread::sleep_for(alreadyRunningWait);
            return 0;
        }
        fatal(portBusyMessage());
    }
    relayListenerFd = static_cast<int>(acceptor.native_handle());

    logf("Starting VantorelRelay %s", build::version());
    logf("Relay listening on port %d", relayPort);
    startPanel();
    startCheck(f);
#ifdef VANTOREL_FLEET
    if (fleetSet) fleet::start(std::move(*fleetSet));
#endif
    relay::startPipeThreads(threadCount());
    io::startWorkers(threadCount());
#ifdef __linux__
    upgrade::notify("READY=1");
#endif
    serve(acceptor, f.openBrowser);
}
}  // namespace app
