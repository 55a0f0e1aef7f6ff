// The password, install and uninstall subcommands: the systemd service that
// runs the relay in server mode, set up and taken down from a shell.
#include "server/install.hpp"

#include "common/log.hpp"
#include "common/task.hpp"
#include "common/spawn.hpp"
#include "common/utf8.hpp"
#include "reach/reach.hpp"
#include "server/server.hpp"
#include "server/signin.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace server {
namespace {
constexpr const char* serviceUser = "vantorel";
constexpr const char* programDir = "/opt/vantorel";
constexpr const char* installedProgram = "/opt/vantorel/VantorelRelay";
constexpr const char* newCopy = "/opt/vantorel/VantorelRelay.new";
constexpr const char* dataDir = "/var/lib/vantorel-relay";
constexpr const char* serviceName = "vantorel-relay";
constexpr const char* unitPath = "/etc/systemd/system/vantorel-relay.service";
constexpr auto startWait = std::chrono::milliseconds(1500);  // before asking whether the service runs
// Before asking again: a relay that finds its ports taken opens the other
// instance's panel, waits 2 seconds and exits, so a service that is still
// active after this wait stayed up. It is shorter than the unit's
// RestartSec (3 s), so a service that exited in between cannot be running
// again by then.
constexpr auto stayWait = std::chrono::milliseconds(2000);
// An upgrade in place, from the reload to its outcome in the service's
// state, asked for at this interval.
constexpr auto upgradeWait = std::chrono::seconds(30);
constexpr auto upgradeLook = std::chrono::milliseconds(100);
// Once the new main process is known, until it says what it kept.
constexpr auto keptWait = std::chrono::seconds(5);
constexpr std::string_view failedStatus = "Upgrade failed (request ";
constexpr std::string_view doneStatus = "Upgraded in place: ";
// Where the system's commands live when the search path leaves them out
// (a root shell from su without "-" has no /usr/sbin on it).
constexpr const char* commandDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

std::string sysText(int err) { return std::system_category().message(err); }

#ifndef _WIN32

// The running program's own file with symbolic links resolved; empty when
// resolving fails.
failure ownPath(std::string& out) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return "readlink /proc/self/exe: " + sysText(errno);
    buf[n] = '\0';
    char real[PATH_MAX];
    out = ::realpath(buf, real) ? real : "";
    return std::nullopt;
}

failure renameFile(const char* from, const char* to) {
    if (::rename(from, to) != 0) return std::string("rename ") + from + " " + to + ": " + sysText(errno);
    return std::nullopt;
}

// The public address for the summary, learned by STUN before the relay's
// own io_context exists.
serviceState showService() {
    std::string out;
    runCommand({"systemctl", "show", "-p", "MainPID", "-p", "StatusText", serviceName}, out);
    return parseShow(out);
}

// Asks the running relay to hand over to the program just copied, and
// waits for the outcome; none when there was none in time.
std::optional<upgradeOutcome> upgradeInPlace() {
    serviceState before = showService();
    must(runCommand({"systemctl", "reload", serviceName}), "upgrade the relay in place");
    std::optional<upgradeOutcome> o;
    for (auto until = std::chrono::steady_clock::now() + upgradeWait; std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(upgradeLook);
        o = judgeUpgrade(before, showService());
        if (o) break;
    }
    if (o && o->done && o->games.empty()) {
        for (auto until = std::chrono::steady_clock::now() + keptWait; std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(upgradeLook);
            if (auto again = judgeUpgrade(before, showService()); again && !again->games.empty()) return again;
        }
    }
    return o;
}

std::string publicAddress() {
    io::asio::io_context ctx;
    std::string ip;
    io::asio::co_spawn(
        ctx, [&]() -> io::awaitable<void> { ip = co_await reach::stunPublicIP(); }, io::taskEnd{"the address check"});
    ctx.run();
    return ip;
}
#endif
}  // namespace

// Any unit of the relay with a reload command runs one that can upgrade in
// place (the command may change from version to version).
const std::string_view reloadKey = "\nExecReload=";

const std::string_view unitFile =
    "[Unit]\n"
    "Description=Vantorel co-op relay\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    // The relay tells the service manager when it is ready, and, upgrading
    // in place, which process runs it from then on: the new version it
    // started, whose messages the manager must therefore take too.
    "Type=notify\n"
    "NotifyAccess=all\n"
    "ExecStart=/opt/vantorel/VantorelRelay --server\n"
    // USR2 asks the relay to upgrade in place; sh's own kill, as systems
    // differ in where the kill program lives, if they have one.
    "ExecReload=/bin/sh -c 'kill -USR2 $MAINPID'\n"
    "User=vantorel\n"
    "Restart=always\n"
    "RestartSec=3\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "ReadWritePaths=/var/lib/vantorel-relay\n"
    "PrivateTmp=yes\n"
    // The relay needs sockets and its data directory, nothing else of the
    // machine: no capabilities, devices, kernel settings or other users,
    // and only the system calls of an ordinary network service.
    "CapabilityBoundingSet=\n"
    "PrivateDevices=yes\n"
    "PrivateUsers=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectClock=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "UMask=0077\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

#ifdef _WIN32
// No service manager and no commands of it on Windows.
failure runCommand(const std::vector<std::string>& argv) { return "exec " + argv.at(0) + ": " + sysText(ENOSYS); }
failure runCommand(const std::vector<std::string>& argv, std::string&) { return runCommand(argv); }
#else
namespace {
// Runs the command with its output on out (-1: /dev/null); its pid, or the
// error number when it could not be started.
int startCommand(const std::vector<std::string>& argv, int out, pid_t& pid) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = net::spawnQuiet(args.data(), pid, out);
    std::string found;
    for (const char* dir : commandDirs) {
        if (rc != ENOENT || argv[0].find('/') != std::string::npos) break;
        found = std::string(dir) + "/" + argv[0];
        if (::access(found.c_str(), X_OK) != 0) continue;
        args[0] = found.data();
        rc = net::spawnQuiet(args.data(), pid, out);
    }
    return rc;
}

failure waitCommand(const std::string& name, pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return "wait " + name + ": " + sysText(errno);
    }
    if (WIFEXITED(st)) {
        if (WEXITSTATUS(st) == 0) return std::nullopt;
        return "exit status " + std::to_string(WEXITSTATUS(st));
    }
    if (WIFSIGNALED(st)) return std::string("signal: ") + ::strsignal(WTERMSIG(st));
    return "exit status unknown";
}
}  // namespace

failure runCommand(const std::vector<std::string>& argv) {
    pid_t pid;
    if (int rc = startCommand(argv, -1, pid)) return "exec " + argv[0] + ": " + sysText(rc);
    return waitCommand(argv[0], pid);
}

failure runCommand(const std::vector<std::string>& argv, std::string& out) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "pipe: " + sysText(errno);
    pid_t pid;
    int rc = startCommand(argv, p[1], pid);
    ::close(p[1]);
    if (rc != 0) {
        ::close(p[0]);
        return "exec " + argv[0] + ": " + sysText(rc);
    }
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    return waitCommand(argv[0], pid);
}
#endif

serviceState parseShow(std::string_view out) {
    serviceState s;
    while (!out.empty()) {
        auto nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        if (line.starts_with("MainPID=")) s.mainPid = std::strtol(std::string(line.substr(8)).c_str(), nullptr, 10);
        else if (line.starts_with("StatusText=")) s.status = std::string(line.substr(11));
    }
    return s;
}

std::optional<upgradeOutcome> judgeUpgrade(const serviceState& before, const serviceState& now) {
    if (now.mainPid != 0 && now.mainPid != before.mainPid) {
        // The new version runs the service; what it kept follows in its status.
        upgradeOutcome o{true, {}, {}};
        if (now.status.starts_with(doneStatus)) {
            std::string_view rest = std::string_view(now.status).substr(doneStatus.size());
            o.games = std::string(rest.substr(0, rest.find(' ')));
        }
        return o;
    }
    if (now.status.starts_with(failedStatus) && now.status != before.status) {
        auto at = now.status.find("): ");
        return upgradeOutcome{false, {}, at == std::string::npos ? now.status : now.status.substr(at + 3)};
    }
    return std::nullopt;
}

bool commandSucceeds(const std::vector<std::string>& argv) { return !runCommand(argv); }

void must(const failure& err, std::string_view what) {
    if (!err) return;
    logs::printLine("Couldn't " + std::string(what) + ": " + *err);
    std::exit(1);
}

#ifdef _WIN32
// The service is for Linux servers; a Windows computer runs the program
// itself, without a password or anything installed.
void printPassword(const std::string&) {
    logs::printLine("password is for Linux servers. On your own computer the panel opens without a password.");
    std::exit(1);
}

void printToken(const std::string&) {
    logs::printLine("metrics-token is for Linux servers. On your own computer the metrics open without a token.");
    std::exit(1);
}

void install(const where&, std::span<const std::string_view>) {
    logs::printLine("install is for Linux servers. On your own computer just double-click the program.");
    std::exit(1);
}

void uninstall() {
    logs::printLine("uninstall is for Linux servers. On your own computer nothing is installed: delete the program "
                    "when you no longer want it.");
    std::exit(1);
}
#else
namespace {
// The trimmed content of a file of the data directory that a subcommand
// prints (what names it, sub is the subcommand), or the process ends with
// status 1 after saying why it could not be read: missing (none is the
// line then), or readable by root only.
std::string serviceFile(const std::string& path, std::string_view what, std::string_view none, std::string_view sub) {
    std::string text;
    int err = 0;
    if (auto e = readWhole(path, text, &err)) {
        // The data directory belongs to the service's user: anyone else
        // cannot even tell whether the file is there.
        if (err == ENOENT) {
            logs::printLine(none);
        } else if (err == EACCES || err == EPERM) {
            const char* prog = ::access(installedProgram, X_OK) == 0 ? installedProgram : "./VantorelRelay";
            logs::printLine("The " + std::string(what) + " " + path + " can only be read as root. Run:  sudo " +
                            prog + " " + std::string(sub));
        } else {
            logs::printLine("Couldn't read the " + std::string(what) + ": " + *e);
        }
        std::exit(1);
    }
    return std::string(utf8::trimSpace(text));
}
}  // namespace

void printPassword(const std::string& passwordFile) {
    logs::printLine("Panel password: " +
                    serviceFile(passwordFile, "password file", "No password yet. Run: sudo ./VantorelRelay install",
                                "password"));
}

void printToken(const std::string& tokenFile) {
    logs::printLine(serviceFile(tokenFile, "token file", "No metrics token yet. Run: sudo ./VantorelRelay install",
                                "metrics-token"));
}

namespace {
void printSummary(const where& at, const std::string& password) {
    std::string ip = publicAddress();
    const bool known = !ip.empty();
    logs::printLine("  Address for the app (Multi-player > Relay server):  " + (known ? ip : "not known yet, see below"));
    logs::printLine("  Panel:     https://" + (known ? ip : "<that address>") + ":" + std::to_string(at.panelPort) +
                    "   (your browser warns once: Advanced > Proceed)");
    logs::printLine("  Password:  " + password);
    logs::printLine("");
    if (!known) {
        logs::printLine(reach::unknownPublicAddress);
        logs::printLine("");
    }
    logs::printLine("Open TCP ports 47620 and 47621 to the internet, in this server's firewall and in your cloud "
                    "provider's (how: \"3. Open the firewall\" in the release's README.md).");
    logs::printLine("Forgot the password?  sudo /opt/vantorel/VantorelRelay password");
}

constexpr const char* restartHint =
    " Restart it to run this version (sudo systemctl restart vantorel-relay): that ends the games in progress.";

// The service was running before this install: the new version takes over
// in place, or the running relay is left as it is, saying why.
void replaceRunning(const where& at, bool canHandOver, const std::string& password) {
    if (!canHandOver) {
        logs::printLine(std::string("The running relay is a version that cannot upgrade in place, so it goes on as "
                                    "it is.") + restartHint);
        std::exit(1);
    }
    auto o = upgradeInPlace();
    if (!o || !o->done) {
        std::string why = o ? o->why : "the relay did not say how it went within 30 seconds";
        logs::printLine("Couldn't upgrade in place: " + why + ". The relay goes on with the version it runs." +
                        restartHint);
        std::exit(1);
    }
    logs::printLine("");
    logs::printLine("Done! Upgraded in place: the new version took over, with " + (o->games.empty() ? "the" : o->games) +
                    " games in progress kept.");
    logs::printLine("");
    printSummary(at, password);
}
}  // namespace

void install(const where& at, std::span<const std::string_view> extra) {
#if !defined(__linux__)
    logs::printLine("install is for Linux servers. On your own computer just double-click the program.");
    std::exit(1);
#endif
    if (!extra.empty()) {
        std::string given;
        for (auto a : extra) given.append(given.empty() ? "" : " ").append(a);
        logs::printLine("install takes no arguments (given: " + given +
                        "). The service always runs the relay on port 47620 and its panel on 47621, with the "
                        "password in /var/lib/vantorel-relay. Run:  sudo ./VantorelRelay install");
        std::exit(1);
    }
    if (::geteuid() != 0) {
        logs::printLine("Run it with sudo:  sudo ./VantorelRelay install");
        std::exit(1);
    }
    std::string self;
    must(ownPath(self), "find this program");
    logs::printLine("Installing the Vantorel relay...");

    // The service user, unless it exists
    if (!commandSucceeds({"id", serviceUser}))
        must(runCommand({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", serviceUser}),
             "create the vantorel user");

    // A relay already running as the service is not restarted: a version
    // that can is upgraded in place, one that cannot is left alone.
    std::string unitBefore;
    bool running = !readWhole(unitPath, unitBefore) && commandSucceeds({"systemctl", "is-active", "--quiet", serviceName});
    bool canHandOver = unitBefore.find(reloadKey) != std::string::npos;

    // The program, copied beside its place and renamed over it
    must(mkdirAll(programDir, 0755), "create /opt/vantorel");
    if (self != installedProgram) {
        std::string prog;
        must(readWhole(self, prog), "read this program");
        must(writeWhole(newCopy, prog, 0755, true), "copy the program");
        must(renameFile(newCopy, installedProgram), "copy the program");
    }

    // Data directory and password, owned by the service user
    must(mkdirAll(dataDir, 0700), "create /var/lib/vantorel-relay");
    std::string password = loadOrMakePassword(at.passwordFile);
    loadOrMakeToken(tokenFileBeside(at.passwordFile));
    runCommand({"chown", "-R", std::string(serviceUser) + ":", dataDir});

    // The unit, then the service started
    must(writeWhole(unitPath, unitFile, 0644, true), "write the service file");
    must(runCommand({"systemctl", "daemon-reload"}), "reload systemd");
    runCommand({"systemctl", "enable", serviceName});
    if (running) return replaceRunning(at, canHandOver, password);
    // The relay says when it is ready; the wait for it is the one below.
    must(runCommand({"systemctl", "restart", "--no-block", serviceName}), "start the relay");
    std::this_thread::sleep_for(startWait);
    bool active = commandSucceeds({"systemctl", "is-active", "--quiet", serviceName});
    if (active) {
        std::this_thread::sleep_for(stayWait);
        active = commandSucceeds({"systemctl", "is-active", "--quiet", serviceName});
    }
    logs::printLine("");
    logs::printLine(active ? "Done! The relay is running and starts by itself after every reboot."
                          : "Installed, but it didn't start. See why with:  sudo journalctl -u vantorel-relay -n 30");
    logs::printLine("");
    printSummary(at, password);
}

void uninstall() {
    if (::geteuid() != 0) {
        logs::printLine("Run it with sudo:  sudo ./VantorelRelay uninstall");
        std::exit(1);
    }
    runCommand({"systemctl", "disable", "--now", serviceName});
    ::unlink(unitPath);
    runCommand({"systemctl", "daemon-reload"});
    ::unlink(installedProgram);
    logs::printLine("The relay is stopped and removed.");
    logs::printLine("Still there: the user vantorel, the folder /opt/vantorel, and /var/lib/vantorel-relay with the "
                    "panel password and certificate (a new install uses them again). To remove them too:");
    logs::printLine("  sudo userdel vantorel");
    logs::printLine("  sudo rm -r /var/lib/vantorel-relay /opt/vantorel");
}
#endif
}  // namespace server
