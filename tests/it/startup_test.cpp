// Start-up as a person sees it in the console: the banner, the port-busy
// paths, the port argument, the clean exit on a signal, and the lines'
// priorities when standard output is the system journal.
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace it {
namespace {
using clock = std::chrono::steady_clock;

// An environment in which no browser can be started, so that nothing
// outside the relay runs during a test.
const std::vector<std::string> noBrowser = {"PATH=/nonexistent"};

// A listening socket of another program, on addr:port.
struct listener {
    // Stays -1 when the port could not be taken; the tests assert on it before they start a relay.
    int fd = -1;
    listener(const char* ip, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, ip, &sa.sin_addr);
        // Nothing ever calls accept, yet the kernel completes connections up to the backlog, so
        // the port looks like a live server.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~listener() {
        if (fd >= 0) ::close(fd);
    }
};

// What a person reads when another program holds the relay port: on
// Windows how to give a shortcut another port (a double-clicked program has
// no command line), on a server how to find the other program.
std::string busyMessage(int port, bool server = false) {
    const std::string p = std::to_string(port), other = std::to_string(port + 10);
    const std::string m = "Port " + p + " is in use by another program. ";
    if (std::getenv("VANTOREL_UNDER_WINE"))
        return m + "Close that program and start the relay again. Or give the relay another port: right-click the "
                   "relay's .exe file, choose Create shortcut (on Windows 11 first Show more options), right-click "
                   "the new shortcut, choose Properties, and at the end of Target add a space and " + other +
               ". Then start the relay with that shortcut; friends then type the address with :" + other +
               " at the end";
    if (server) return m + "See which one with:  sudo ss -ltnp 'sport = :" + p + "'  then stop it and start the relay again";
    return m + "Close it, or start the relay on another port by adding the number to its command, for example:  "
               "VantorelRelay " + other;
}

// The version the program prints for --version, from "VantorelRelay X".
std::string versionOf() {
    relay_process p({"--version"});
    auto st = p.waitExit(startWait);
    EXPECT_TRUE(st && exitedWith(*st, 0));
    auto lines = p.lines();
    if (lines.size() != 1 || !lines[0].starts_with("VantorelRelay ") || lines[0].size() <= 14) {
        ADD_FAILURE() << "--version printed " << ::testing::PrintToString(lines);
        return "?";
    }
    return lines[0].substr(14);
}

TEST(Startup, BannerThenListening) {
    const std::string version = versionOf();
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    auto lines = relay->lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Vantorel Relay " + version);
    EXPECT_EQ(lines[1], "Keep this window open while people play. Closing it stops the relay.");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(logMessage(lines[3]), "Starting VantorelRelay " + version) << lines[3];
    EXPECT_EQ(logMessage(lines[4]), "Relay listening on port " + std::to_string(testPort())) << lines[4];
}

// --version and --help answer and exit without starting a relay: nothing
// listens, and no router check or browser is started.
TEST(Startup, VersionAndHelpStartNothing) {
    EXPECT_NE(versionOf(), "unknown");
    struct {
        std::vector<std::string> args;
        std::string first;  // the first line printed
    } cases[] = {
        {{"--version"}, "VantorelRelay "},
        {{"--help"}, "Usage:"},
        {{"--server", "--help", "--version"}, "Usage:"},  // the first of the two wins
        {{std::to_string(testPort()), "--version"}, "VantorelRelay "},
    };
    for (auto& c : cases) {
        relay_process p(c.args);
        auto st = p.waitExit(startWait);
        ASSERT_TRUE(st) << c.args[0] << ": still running";
        EXPECT_TRUE(exitedWith(*st, 0)) << c.args[0];
        auto lines = p.lines();
        ASSERT_FALSE(lines.empty()) << c.args[0];
        EXPECT_TRUE(lines[0].starts_with(c.first)) << lines[0];
        for (auto& l : lines) EXPECT_TRUE(logMessage(l).empty()) << "a log line: " << l;
    }
    // Nothing was left listening on the relay port.
    auto relay = relay_process::start();
    EXPECT_TRUE(relay);
}

TEST(Startup, BrowserFallbackLine) {
    if (std::getenv("VANTOREL_UNDER_WINE")) GTEST_SKIP() << "Windows always has rundll32 to start";
    const int port = testPort();
    relay_process relay({"--no-upnp", std::to_string(port)}, noBrowser);
    ASSERT_TRUE(relay.waitLine("Relay listening on port", startWait));
    EXPECT_TRUE(relay.waitLine("Open http://localhost:" + std::to_string(port + 1) + " in your browser to see the panel"));
}

TEST(Startup, PortArgument) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs fixed ports, so a network namespace";
    struct row {
        std::vector<std::string> args;
        int port;
    };
    const row rows[] = {
        {{"47630"}, 47630},
        {{"+47631"}, 47631},
        {{"0047632"}, 47632},
        {{"47630", "47633"}, 47633},  // the last number wins
        {{"0"}, 47620},
        {{"65535"}, 47620},
        {{"-5"}, 47620},
        {{"99999999999999999999"}, 47620},
        {{"port"}, 47620},
        {{"install"}, 47620},  // a subcommand only in first place
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = {"--no-upnp", "--no-browser"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(args.back());
        relay_process relay(args);
        bool listening = relay.waitLog("Relay listening on port " + std::to_string(r.port), startWait).has_value();
        EXPECT_TRUE(listening);
        if (!listening)
            for (const auto& line : relay.lines()) std::printf("relay: %s\n", line.c_str());
        app_client l("127.0.0.2", r.port);
        ASSERT_TRUE(l.sendLine("VNTREL1 LIST"));
        EXPECT_EQ(l.readToEnd(), "END\n");
    }
}

TEST(Startup, PortBusyIsFatal) {
    const int port = testPort();
    listener other("0.0.0.0", port);
    ASSERT_GE(other.fd, 0);
    struct row {
        const char* name;
        bool enter;  // a line on standard input, else its end
    };
    for (const row r : {row{"Enter", true}, row{"end of input", false}}) {
        SCOPED_TRACE(r.name);
        relay_process relay({"--no-upnp", "--no-browser", std::to_string(port)}, noBrowser);
        ASSERT_TRUE(relay.waitLine("Press Enter to close.", startWait));
        auto lines = relay.lines();
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[3], busyMessage(port));
        EXPECT_EQ(lines[4], "");
        EXPECT_EQ(lines[5], "Press Enter to close.");
        // It waits for the person to read the message.
        EXPECT_FALSE(relay.waitExit(300ms));
        if (r.enter) relay.writeStdin("\n");
        else relay.closeStdin();
        auto st = relay.waitExit(5s);
        ASSERT_TRUE(st);
        EXPECT_TRUE(exitedWith(*st, 1)) << *st;
        EXPECT_EQ(relay.countLines("Relay listening"), 0u);
    }
}

TEST(Startup, PortBusyInServerModeExitsAtOnce) {
    const int port = testPort();
    listener other("0.0.0.0", port);
    ASSERT_GE(other.fd, 0);
    relay_process relay({"--server", std::to_string(port)}, noBrowser);
    // It must end without any input.
    auto st = relay.waitExit(startWait);
    ASSERT_TRUE(st);
    EXPECT_TRUE(exitedWith(*st, 1)) << *st;
    auto lines = relay.lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], busyMessage(port, true));
    EXPECT_EQ(relay.countLines("Press Enter"), 0u);
}

TEST(Startup, AlreadyRunningOpensThePanel) {
    const int port = testPort();
    listener relayPort("0.0.0.0", port), panelPort("127.0.0.1", port + 1);
    ASSERT_GE(relayPort.fd, 0);
    ASSERT_GE(panelPort.fd, 0);
    auto began = clock::now();
    relay_process relay({"--no-upnp", "--no-browser", std::to_string(port)}, noBrowser);
    auto st = relay.waitExit(startWait);
    auto took = clock::now() - began;
    ASSERT_TRUE(st);
    EXPECT_TRUE(exitedWith(*st, 0)) << *st;
    EXPECT_GE(took, 1900ms) << "it waits about 2 seconds before it exits";
    auto lines = relay.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "The relay is already running. Opening its panel.");
    // The panel is opened even with --no-browser; where no browser can be
    // started, the address is printed instead.
    if (lines.size() > 4) {
        EXPECT_EQ(lines[4], "Open http://localhost:" + std::to_string(port + 1) + " in your browser to see the panel");
    }
    EXPECT_EQ(relay.countLines("Relay listening"), 0u);
}

TEST(Startup, SignalsExitCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto relay = relay_process::start();
        ASSERT_TRUE(relay);
        // A game in progress does not hold the exit up.
        auto h = hostGame("127.0.0.2", testPort());
        ASSERT_TRUE(h);
        int st = relay->stop(sig);
        EXPECT_TRUE(signalledExit(st)) << st;
        // The last word, with no router forwarding to remove.
        EXPECT_TRUE(relay->waitLog("Relay stopped", 2s));
        EXPECT_EQ(logMessage(relay->lines().back()), "Relay stopped");
    }
}
// On Windows the subcommands manage nothing: each says it is for Linux
// servers, and ends with status 1. (On Linux they would act on this
// machine's service; tests/server runs them in a private mount namespace.)
TEST(Startup, SubcommandsOnWindowsSayTheyAreForLinux) {
    if (!std::getenv("VANTOREL_UNDER_WINE")) GTEST_SKIP() << "the Windows program's texts";
    struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"install"}, "install is for Linux servers. On your own computer just double-click the program."},
        {{"install", "47630"}, "install is for Linux servers. On your own computer just double-click the program."},
        {{"uninstall"}, "uninstall is for Linux servers. On your own computer nothing is installed: delete the "
                        "program when you no longer want it."},
        {{"password"}, "password is for Linux servers. On your own computer the panel opens without a password."},
        {{"metrics-token"}, "metrics-token is for Linux servers. On your own computer the metrics open without a token."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        relay_process p(c.args, noBrowser);
        auto st = p.waitExit(startWait);
        ASSERT_TRUE(st);
        EXPECT_TRUE(exitedWith(*st, 1)) << *st;
        EXPECT_EQ(p.lines(), std::vector<std::string>{c.want});
    }
}

// Under systemd standard output is the journal's stream, and
// $JOURNAL_STREAM names it: each line then starts with its priority (info
// <6>, warning <4>, error <3>). Named elsewhere, as when a service's output
// is redirected, the lines are those of a console.
TEST(Startup, JournalPriorities) {
    if (std::getenv("VANTOREL_UNDER_WINE")) GTEST_SKIP() << "no system journal on Windows";
    if (::geteuid() != 0) GTEST_SKIP() << "server mode's address check needs the test's own network namespace";
    char tmpl[] = "/tmp/journal_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, port = std::to_string(testPort());
    const std::vector<std::string> server = {"--server", "--password-file=" + dir + "/pw", port};
    {
        relay_process relay(server, {relay_process::journalIsStdout});
        ASSERT_TRUE(relay.waitLine("This server's public address is not known yet", 20s));
        relay.stop();
        ASSERT_TRUE(relay.waitLine("Relay stopped", 2s));
        struct {
            std::string prefix, message;
        } want[] = {
            {"<6>", "Starting VantorelRelay "},
            {"<6>", "Relay listening on port " + port},
            {"<6>", "Panel: https://<this server's address>:"},
            {"<6>", "Panel certificate: a new one, kept in " + dir + " for the next starts"},
            {"<6>", "Panel certificate SHA-256 fingerprint: "},
            {"<4>", "Couldn't find this server's public address (outgoing UDP blocked?). "},
            {"<4>", "This server's public address is not known yet: "},
            {"<6>", "Relay stopped"},
        };
        auto lines = relay.lines();
        ASSERT_EQ(lines.size(), std::size(want)) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].substr(0, 3), want[i].prefix) << lines[i];
            EXPECT_TRUE(logMessage(lines[i].substr(3)).starts_with(want[i].message)) << lines[i];
        }
    }
    {
        // The relay port held by another program: the fatal line is an error.
        listener other("0.0.0.0", testPort());
        ASSERT_GE(other.fd, 0);
        relay_process relay(server, {relay_process::journalIsStdout});
        auto st = relay.waitExit(5s);
        ASSERT_TRUE(st && exitedWith(*st, 1));
        auto lines = relay.lines();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "<3>" + busyMessage(testPort(), true));
    }
    {
        // Another file named: no priorities.
        relay_process relay({"--no-upnp", "--no-browser", port}, {"JOURNAL_STREAM=1:1"});
        ASSERT_TRUE(relay.waitLog("Relay listening on port " + port, startWait));
        // An answer means the relay runs, its signal watcher included.
        app_client l("127.0.0.2", testPort());
        ASSERT_TRUE(l.sendLine("VNTREL1 LIST"));
        EXPECT_EQ(l.readToEnd(), "END\n");
        relay.stop();
        ASSERT_TRUE(relay.waitLog("Relay stopped", 2s));
        for (auto& l : relay.lines()) EXPECT_FALSE(l.starts_with("<")) << l;
    }
    std::filesystem::remove_all(dir);
}
}  // namespace
}  // namespace it
