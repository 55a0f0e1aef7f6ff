// How every spawned task ends: one completion handler for all of them.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace io {
// The completion handler of a spawned task. A task that returns, or that
// ends the way network work ends (the peer closed or reset, a deadline
// passed, its operation was cancelled), leaves no trace. Any other
// exception leaves one log line naming the task and what was thrown; it
// ends that task only.
//     asio::co_spawn(ex, work(), io::taskEnd{"the accept loop"});
struct taskEnd {
    std::string_view task;  // a constant text: "a relay connection", ...

    void operator()(std::exception_ptr e) const;
    // Tasks that return a value: the value is not used.
    template <class T>
    void operator()(std::exception_ptr e, const T&) const {
        (*this)(e);
    }
};

// Spawns the task that make() returns on ex, with end as its completion
// handler, having made it on ex's own thread: what the task allocates then
// comes from that thread's heap, not from among what the caller keeps. An
// accept loop keeps each socket's state for good (Asio pools them); the
// less else it allocates, the fewer pages those states pin after a flood.
template <class Executor, class Make, class End>
void startOn(const Executor& ex, Make make, End end) {
    boost::asio::post(ex, [ex, make = std::move(make), end = std::move(end)]() mutable {
        boost::asio::co_spawn(ex, make(), std::move(end));
    });
}

// The log message for exception e of task, or empty when e is empty or
// one of the expected ends above.
std::string taskFailure(std::string_view task, std::exception_ptr e);
}  // namespace io
