// One subsystem's part of an upgrade in place: a versioned section of the
// state that the running relay hands to a new version of itself, written by
// the subsystem from its live state and read back by the same subsystem in
// the successor. The upgrade module frames the sections and moves them; no
// subsystem reads another's section.
//
// A part that grows new state bumps its version and keeps reading the older
// ones (the successor of an older relay gets the new state empty); state
// that belongs to no existing part is a part of its own. A successor refuses
// a section it does not know or of a version newer than its own, so an
// older program never takes over state it would drop.
#pragma once
#include "common/wire.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace carry {
// Descriptors that go with the sections, named in them by their place in
// the list. The old relay's stay its own: it gives nothing up until the
// successor has confirmed.
class outFds {
public:
    std::uint32_t add(int fd) {
        fds_.push_back(fd);
        return static_cast<std::uint32_t>(fds_.size() - 1);
    }
    const std::vector<int>& all() const { return fds_; }

private:
    std::vector<int> fds_;
};

// The descriptors the successor received; it owns them, and closes at the
// end those no part took.
class inFds {
public:
    explicit inFds(std::vector<int> fds) : fds_(std::move(fds)) {}
    inFds(const inFds&) = delete;
    inFds& operator=(const inFds&) = delete;
    ~inFds();
    std::size_t size() const { return fds_.size(); }
    // Hands descriptor i over to the caller; -1 when there is none or a
    // part has taken it already.
    int take(std::uint32_t i);

private:
    std::vector<int> fds_;
};

struct part {
    std::string_view name;
    // The version this program writes, and the newest it reads.
    std::uint16_t version = 1;
    // The old relay, with every thread of the process held: writes the
    // section, putting the descriptors it names into fds. Changes nothing.
    // A failure's text (something it cannot carry), or empty.
    std::string (*save)(wire::writer& w, outFds& fds) = nullptr;
    // The successor: reads a section of version v (at most version) and
    // keeps what it read for adopt; touches no live state. fdCount
    // descriptors came with the sections. False (with r failed, saying
    // why) to refuse the handover.
    bool (*load)(wire::reader& r, std::uint16_t v, std::size_t fdCount) = nullptr;
    // The successor, once every section has loaded: makes its live state
    // from what load kept and takes its descriptors, without reading or
    // writing any of them. A failure's text, or empty.
    std::string (*adopt)(inFds& fds) = nullptr;
    // The successor, once the old relay has let go: first (go) what may run
    // while the old relay's copies of its descriptors are still open, which
    // keep a closed descriptor's registrations alive: code that takes a
    // descriptor out of its epoll set before closing it, or to which a
    // registration outliving its descriptor is harmless (the pipe
    // threads'); then (resume), once they are all closed, the rest.
    void (*go)() = nullptr;
    void (*resume)() = nullptr;
    // The old relay, before save: stops the subsystem's own threads between
    // two steps (true when they all stopped in time), and lets them go on
    // after a handover that failed.
    bool (*hold)() = nullptr;
    void (*release)() = nullptr;
};
using parts = std::vector<part>;

// Reads a descriptor's place in the list: fails r when it is not below
// fdCount (none is written as the largest value, and allowed with orNone).
std::uint32_t fdIndex(wire::reader& r, std::size_t fdCount, bool orNone = false);
inline constexpr std::uint32_t noFd = 0xFFFFFFFF;

// Times on the steady clock, which every process of the machine shares,
// and on the wall clock, as nanoseconds.
template <class TimePoint>
std::int64_t ns(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
template <class TimePoint>
TimePoint at(std::int64_t ns) {
    return TimePoint(std::chrono::duration_cast<typename TimePoint::duration>(std::chrono::nanoseconds(ns)));
}
}  // namespace carry
