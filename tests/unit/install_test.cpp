// The installer's unit file, byte for byte, and its command runner.
#include "server/install.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
using server::runCommand;

// Covers the installer without systemd or an installed service. The unit file is compared as one
// text. An upgrade's outcome is worked out from two plain texts: parseShow turns each into a
// state, and judgeUpgrade compares the earlier state with the later one. The command tests do
// start real programs and read an optional, empty for success and otherwise holding the reason.
// One of them changes PATH for the whole process, so it has to put it back before anything can end
// the test.
TEST(Install, UnitFileLines) {
    const char* lines[] = {"[Unit]",
                           "Description=Vantorel co-op relay",
                           "After=network-online.target",
                           "Wants=network-online.target",
                           "",
                           "[Service]",
                           "Type=notify",
                           "NotifyAccess=all",
                           "ExecStart=/opt/vantorel/VantorelRelay --server",
                           "ExecReload=/bin/sh -c 'kill -USR2 $MAINPID'",
                           "User=vantorel",
                           "Restart=always",
                           "RestartSec=3",
                           "NoNewPrivileges=yes",
                           "ProtectSystem=strict",
                           "ProtectHome=yes",
                           "ReadWritePaths=/var/lib/vantorel-relay",
                           "PrivateTmp=yes",
                           "CapabilityBoundingSet=",
                           "PrivateDevices=yes",
                           "PrivateUsers=yes",
                           "ProtectKernelTunables=yes",
                           "ProtectKernelModules=yes",
                           "ProtectKernelLogs=yes",
                           "ProtectClock=yes",
                           "ProtectControlGroups=yes",
                           "ProtectHostname=yes",
                           "ProtectProc=invisible",
                           "ProcSubset=pid",
                           "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
                           "RestrictNamespaces=yes",
                           "RestrictRealtime=yes",
                           "RestrictSUIDSGID=yes",
                           "LockPersonality=yes",
                           "MemoryDenyWriteExecute=yes",
                           "SystemCallArchitectures=native",
                           "SystemCallFilter=@system-service",
                           "SystemCallFilter=~@privileged @resources",
                           "UMask=0077",
                           "",
                           "[Install]",
                           "WantedBy=multi-user.target"};
    // Every entry gets a line feed, the last one too, so unitFile has to end in exactly one. An
    // empty entry gives the blank line between two sections.
    std::string want;
    for (auto l : lines) want += std::string(l) + "\n";
    EXPECT_EQ(server::unitFile, want);
}

// What the service's state says of an upgrade in place, from the state
// before the reload to a later one.
TEST(Install, UpgradeOutcome) {
    using server::parseShow;
    // The earlier state already holds the failure of request 1. It has to be passed along with the
    // later one, or the same text read again after the reload would pass for a new failure.
    auto before = parseShow("MainPID=100\nStatusText=Upgrade failed (request 1): a reason\n");
    EXPECT_EQ(before.mainPid, 100);
    EXPECT_EQ(before.status, "Upgrade failed (request 1): a reason");
    struct {
        // The later state. Its two keys may come in either order, and one or both may be missing.
        const char* show;
        int outcome;  // -1: under way, 0: failed, 1: done
        // The count stays text, "12" and not a number, and is empty while the new process has not
        // told it.
        const char* games;
        const char* why;
    } cases[] = {
        {"MainPID=100\nStatusText=Upgrading in place (request 2)\n", -1, "", ""},
        {"MainPID=100\nStatusText=Upgrade failed (request 1): a reason\n", -1, "", ""},  // the earlier request's
        {"MainPID=100\nStatusText=Upgrade failed (request 2): a reason\n", 0, "", "a reason"},
        {"MainPID=100\nStatusText=Upgrade failed (request 2): it said (this): and that\n", 0, "", "it said (this): and that"},
        {"MainPID=200\nStatusText=Upgrading in place (request 2)\n", 1, "", ""},  // taken over, not said yet
        {"MainPID=200\nStatusText=Upgraded in place: 12 games kept\n", 1, "12", ""},
        {"StatusText=Upgraded in place: 12 games kept\nMainPID=200\n", 1, "12", ""},
        {"MainPID=0\nStatusText=\n", -1, "", ""},  // stopped: no outcome to read
        {"", -1, "", ""},
    };
    for (auto& c : cases) {
        // A new process id is enough for success: 100 before and 200 after is done, whatever the
        // status says. With the id still 100, only a failure text that differs from the earlier
        // one counts, so request 2 fails where request 1 is still under way. An id of 0 is no new
        // process.
        auto o = server::judgeUpgrade(before, parseShow(c.show));
        if (c.outcome < 0) {
            EXPECT_FALSE(o) << c.show;
            // No outcome means an empty optional, which the checks below must not dereference.
            continue;
        }
        ASSERT_TRUE(o) << c.show;
        EXPECT_EQ(o->done, c.outcome == 1) << c.show;
        EXPECT_EQ(o->games, c.games) << c.show;
        EXPECT_EQ(o->why, c.why) << c.show;
    }
}

TEST(Install, RunCommandStatuses) {
    struct {
        std::vector<std::string> argv;
        // Empty stands for exit status 0.
        std::optional<std::string> want;
    } cases[] = {
        {{"true"}, std::nullopt},
        {{"false"}, "exit status 1"},
        {{"sh", "-c", "exit 3"}, "exit status 3"},
        {{"sh", "-c", "kill -9 $$"}, "signal: Killed"},
        // Arguments arrive exactly as given, with no shell in between.
        {{"sh", "-c", "[ \"$1\" = 'a b;$(x)' ] && [ $# -eq 1 ]", "sh", "a b;$(x)"}, std::nullopt},
        // Standard input is empty.
        {{"sh", "-c", "read x && exit 9; exit 0"}, std::nullopt},
    };
    // In the argument case the second "sh" fills $0, so the odd text lands in $1 and $# is 1; a
    // shell in between would split it or run the x in it. In the input case read fails at the end
    // of the input, so exit 9 is not reached; input with a line in it would give "exit status 9".
    for (auto& c : cases) EXPECT_EQ(runCommand(c.argv), c.want) << c.argv.back();
    // A program that cannot be started has no exit status. Its text starts with "exec", the name
    // and a colon, and only that start is compared, because the rest is the reason.
    auto missing = runCommand({"no-such-program-for-the-installer-test"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("exec no-such-program-for-the-installer-test: ", 0), 0u) << *missing;
}

// A search path without the system's directories (su without "-") still
// finds the commands there; a name that is nowhere still fails.
TEST(Install, RunCommandLooksInSystemDirectories) {
    const char* old = std::getenv("PATH");
    // Copied before PATH is set, since setenv may make the pointer from getenv invalid.
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent-dir-for-the-installer-test", 1);
    // The results are only gathered here and compared once PATH is back: a failed ASSERT returns
    // at once and would leave the useless path to the tests that follow.
    auto found = runCommand({"sh", "-c", "exit 0"});
    auto status = runCommand({"sh", "-c", "exit 4"});
    auto missing = runCommand({"no-such-program-for-the-installer-test"});
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(found, std::nullopt);
    // The status 4 shows that sh itself ran, and that the wider search did not replace its result.
    EXPECT_EQ(status, "exit status 4");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("exec no-such-program-for-the-installer-test: ", 0), 0u) << *missing;
}

TEST(Install, RunCommandWritesNothingToOurOutput) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The capture redirects the descriptors themselves, so it would also catch what a child
    // process writes to an inherited one.
    EXPECT_FALSE(runCommand({"sh", "-c", "echo out; echo err >&2"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}
}  // namespace
