// How every spawned task ends.
#include "common/task.hpp"

#include "common/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <new>

namespace io {
namespace {
namespace asio = boost::asio;
constexpr std::size_t whatMax = 200;  // bytes of the exception's text kept

// Errors that end network work in the ordinary course of things.
bool expectedEnd(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
           ec == asio::error::timed_out || ec == asio::error::not_connected || ec == asio::error::shut_down ||
           ec == asio::ssl::error::stream_truncated || ec == boost::beast::error::timeout ||
           ec == boost::beast::http::error::end_of_stream;
}

// One line of at most whatMax bytes: line breaks and other control bytes
// become spaces.
std::string oneLine(std::string_view s) {
    std::string out(s.substr(0, whatMax));
    std::replace_if(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; },
                    ' ');
    return out;
}
}  // namespace

std::string taskFailure(std::string_view task, std::exception_ptr e) {
    if (!e) return {};
    std::string what;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        if (expectedEnd(x.code())) return {};
        what = x.what();
    } catch (const std::exception& x) {
        what = x.what();
    } catch (...) {
        what = "an exception of unknown type";
    }
    return "Internal error in " + std::string(task) + ": " + oneLine(what);
}

void taskEnd::operator()(std::exception_ptr e) const {
    // Building the line can itself run out of memory; the task is over
    // either way and nothing may escape into the event loop.
    try {
        std::string line = taskFailure(task, e);
        if (!line.empty()) logs::logText(line, logs::level::error);
    } catch (...) {
        logs::writeOut("Internal error in a task, and no memory to say more\n");
    }
}
}  // namespace io
