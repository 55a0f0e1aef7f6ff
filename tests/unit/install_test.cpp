// The installer's unit file, byte for byte, and its command runner.
#include "server/install.hpp"

#include <gtest/gtest.h>

namespace {
using server::runCommand;

TEST(Install, UnitFileLines) {
    const char* lines[] = {"[Unit]",
                           "Description=Vantorel co-op relay",
                           "After=network-online.target",
                           "Wants=network-online.target",
                           "",
                           "[Service]",
                           "ExecStart=/opt/vantorel/VantorelRelay --server",
                           "User=vantorel",
                           "Restart=always",
                           "RestartSec=3",
                           "NoNewPrivileges=yes",
                           "ProtectSystem=strict",
                           "ProtectHome=yes",
                           "ReadWritePaths=/var/lib/vantorel-relay",
                           "PrivateTmp=yes",
                           "",
                           "[Install]",
                           "WantedBy=multi-user.target"};
    std::string want;
    for (auto l : lines) want += std::string(l) + "\n";
    EXPECT_EQ(server::unitFile, want);
}

TEST(Install, RunCommandStatuses) {
    struct {
        std::vector<std::string> argv;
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
    for (auto& c : cases) EXPECT_EQ(runCommand(c.argv), c.want) << c.argv.back();
    auto missing = runCommand({"no-such-program-for-the-installer-test"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("exec no-such-program-for-the-installer-test: ", 0), 0u) << *missing;
}

TEST(Install, RunCommandWritesNothingToOurOutput) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(runCommand({"sh", "-c", "echo out; echo err >&2"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}
}  // namespace
