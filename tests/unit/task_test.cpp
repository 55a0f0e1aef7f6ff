// How spawned tasks end: an unexpected exception leaves one log line naming
// the task, expected network ends leave none, and the accept loop goes on
// serving after a connection's handler has thrown.
#include "app/app.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "common/io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <thread>

namespace {
namespace asio = io::asio;
using boost::system::system_error;
using namespace std::chrono_literals;

// The exception is stored under the type of the argument, so a handler that catches by type sees
// logic_error, bad_alloc or a plain int just as after a real throw.
std::exception_ptr thrown(auto&& x) { return std::make_exception_ptr(x); }

// Counts over the whole log snapshot, not the growth since the test began, so each test has to
// search for a text that no other test logs.
std::size_t logCount(std::string_view text) {
    auto lines = logs::logSnapshot();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

TEST(TaskFailure, NamesTheTaskAndWhatWasThrown) {
    EXPECT_EQ(io::taskFailure("the ping loop", thrown(std::logic_error("room without a code"))),
              "Internal error in the ping loop: room without a code");
    EXPECT_EQ(io::taskFailure("a relay connection", thrown(std::bad_alloc())),
              "Internal error in a relay connection: std::bad_alloc");
    // An int has no what(), so a fixed phrase stands in for the message.
    EXPECT_EQ(io::taskFailure("a region lookup", thrown(42)),
              "Internal error in a region lookup: an exception of unknown type");
    // A network error that is no ordinary end is reported too.
    auto refused = io::taskFailure("the panel", thrown(system_error(asio::error::address_in_use)));
    // Only the start is compared, since the rest is the system's error text and differs between
    // platforms.
    EXPECT_TRUE(refused.starts_with("Internal error in the panel: ")) << refused;
}

TEST(TaskFailure, KeepsOneShortLine) {
    auto line = io::taskFailure("a task", thrown(std::runtime_error("first\nsecond\r\n" + std::string(500, 'x'))));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // Each line break character turns into one space and runs are not merged: "\n" gives one
    // space, "\r\n" gives two.
    EXPECT_TRUE(line.starts_with("Internal error in a task: first second  xx")) << line;
    // The message is 514 characters long before the cut. The limit of 200 applies to it alone,
    // without the prefix that names the task.
    EXPECT_LE(line.size(), std::string("Internal error in a task: ").size() + 200);
}

TEST(TaskFailure, ExpectedEndsAreSilent) {
    // A null pointer is what co_spawn hands its completion handler when a coroutine returns
    // normally.
    EXPECT_EQ(io::taskFailure("a task", nullptr), "");
    const boost::system::error_code quiet[] = {
        asio::error::operation_aborted, asio::error::eof,       asio::error::connection_reset,
        asio::error::connection_aborted, asio::error::broken_pipe, asio::error::timed_out,
        asio::ssl::error::stream_truncated, boost::beast::error::timeout,
    };
    for (auto& ec : quiet) EXPECT_EQ(io::taskFailure("a task", thrown(system_error(ec))), "") << ec.message();
}

// The pause suspends the coroutine first, so the exception leaves it on a later turn of the
// context.
io::awaitable<void> throws() {
    co_await io::pause(1ms);
    throw std::logic_error("task test fault one");
}

// With a result type, co_spawn calls the completion handler with the exception and a value, so
// this checks that taskEnd accepts that form as well as the one for void.
io::awaitable<int> throwsWithValue() {
    co_await io::pause(1ms);
    throw std::out_of_range("task test fault two");
    co_return 1;
}

io::awaitable<void> endsQuietly() {
    co_await io::pause(1ms);
    throw system_error(asio::error::eof);
}

TEST(TaskEnd, LogsOneLineAndOtherTasksGoOn) {
    asio::io_context ctx;
    bool after = false;
    asio::co_spawn(ctx, throws(), io::taskEnd{"the first test task"});
    asio::co_spawn(ctx, throwsWithValue(), io::taskEnd{"the second test task"});
    asio::co_spawn(ctx, endsQuietly(), io::taskEnd{"the quiet test task"});
    asio::co_spawn(
        ctx,
        [&]() -> io::awaitable<void> {
            // Far longer than the 1 ms of the other tasks, so that this one normally resumes after
            // they have thrown.
            co_await io::pause(20ms);
            after = true;
        },
        io::taskEnd{"the last test task"});
    // Returns once no task is left. An exception that got past taskEnd would come out of this call
    // and fail the test.
    ctx.run();
    EXPECT_TRUE(after);
    EXPECT_EQ(logCount("Internal error in the first test task: task test fault one"), 1u);
    EXPECT_EQ(logCount("Internal error in the second test task: task test fault two"), 1u);
    EXPECT_EQ(logCount("quiet test task"), 0u);
    EXPECT_EQ(logCount("last test task"), 0u);
}

// A connection handler that fails after its first line, unless the line
// is "ECHO", which it answers.
io::awaitable<void> faultyHandler(io::tcp::socket s, net::hostSlot) {
    std::string line;
    // Errors come back in ec instead of being thrown, so a client that leaves early ends the
    // handler quietly. The buffer only refers to line, which lives in the coroutine's frame across
    // the wait.
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(line), '\n', io::use);
    if (ec) co_return;
    // Unwinding destroys the socket, which closes the connection and lets the waiting client
    // finish its read.
    if (line != "ECHO\n") throw std::logic_error("handler fault");
    co_await asio::async_write(s, asio::buffer(line), io::use);
}

// Sends line from a fresh connection; what came back before the close.
std::string exchange(unsigned short port, const std::string& line) {
    asio::io_context c;
    io::tcp::socket s(c);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    // A text of its own, because an empty string is the expected answer from a handler that
    // failed.
    if (ec) return "<no connection>";
    asio::write(s, asio::buffer(line), ec);
    std::string got;
    // Reads until the other side closes, so ec is set even on success and is not looked at.
    asio::read(s, asio::dynamic_buffer(got), ec);
    return got;
}

TEST(TaskEnd, AcceptLoopOutlivesAFailingHandler) {
    auto& ctx = io::context();
    // Port 0 lets the system pick a free one. The acceptor listens from here on, so a client may
    // connect before the loop has started.
    io::tcp::acceptor a(ctx, {asio::ip::address_v4::loopback(), 0});
    auto port = a.local_endpoint().port();
    asio::co_spawn(ctx, app::acceptLoop(a, faultyHandler), io::taskEnd{"the accept loop"});
    // The context needs its own thread because exchange() blocks this one.
    std::thread runner([&] { ctx.run(); });

    // More failing connections than one host may hold at once: each one's
    // count is given back although its handler threw.
    constexpr int faults = app::perHostMax + 6;
    for (int i = 0; i < faults; ++i) EXPECT_EQ(exchange(port, "BOOM\n"), "") << i;
    // A failed handler answers with nothing, so only this echo shows that the loop still accepts
    // and that this host still has a free place.
    EXPECT_EQ(exchange(port, "ECHO\n"), "ECHO\n");

    // The accept loop is still waiting for connections, so run() would not return by itself;
    // stop() has to come before join().
    ctx.stop();
    runner.join();
    EXPECT_EQ(logCount("Internal error in a relay connection: handler fault"), std::size_t(faults));
    EXPECT_EQ(logCount("accept loop"), 0u);
}
}  // namespace
