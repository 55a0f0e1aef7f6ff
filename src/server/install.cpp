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
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#ifndef _WIN32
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

const std::string_view unitFile =
    "[Unit]\n"
    "Description=Vantorel co-op relay\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/opt/vantorel/VantorelRelay --server\n"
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
#else
failure runCommand(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = net::spawnQuiet(args.data(), pid);
    std::string found;
    for (const char* dir : commandDirs) {
        if (rc != ENOENT || argv[0].find('/') != std::string::npos) break;
        found = std::string(dir) + "/" + argv[0];
        if (::access(found.c_str(), X_OK) != 0) continue;
        args[0] = found.data();
        rc = net::spawnQuiet(args.data(), pid);
    }
    if (rc != 0) return "exec " + argv[0] + ": " + sysText(rc);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return "wait " + argv[0] + ": " + sysText(errno);
    }
    if (WIFEXITED(st)) {
        if (WEXITSTATUS(st) == 0) return std::nullopt;
        return "exit status " + std::to_string(WEXITSTATUS(st));
    }
    if (WIFSIGNALED(st)) return std::string("signal: ") + ::strsignal(WTERMSIG(st));
    return "exit status unknown";
}
#endif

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
    must(runCommand({"systemctl", "restart", serviceName}), "start the relay");
    std::this_thread::sleep_for(startWait);
    bool active = commandSucceeds({"systemctl", "is-active", "--quiet", serviceName});
    if (active) {
        std::this_thread::sleep_for(stayWait);
        active = commandSucceeds({"systemctl", "is-active", "--quiet", serviceName});
    }
    std::string ip = publicAddress();

    logs::printLine("");
    logs::printLine(active ? "Done! The relay is running and starts by itself after every reboot."
                          : "Installed, but it didn't start. See why with:  sudo journalctl -u vantorel-relay -n 30");
    logs::printLine("");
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
