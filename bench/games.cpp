// The many-games workload: N games of P players, every pair sending
// fixed-size messages R times a second each way while echoing the other
// side's. Each worker thread owns its games' sockets in one epoll set.
#include "bench.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace bench {
namespace {
// onRead carries an incomplete record over in partLen, an 8-bit count, so a leftover of up to
// msgSize - 1 bytes has to fit in 255.
constexpr std::size_t msgSize = 100;
constexpr std::uint32_t msgMagic = 0x314d4256;  // "VBM1"
constexpr std::uint8_t kindOrig = 1, kindEcho = 2;
// One slot of sends falls due per tick. The epoll_wait timeout in worker::loop is the same 1 ms,
// so an idle loop still wakes in time for the next slot.
constexpr auto tick = std::chrono::milliseconds(1);
constexpr std::size_t readChunk = 64 * 1024;
// How often a host tells the relay it is still there; its control
// connection is dropped after two minutes without a line.
constexpr auto keepAliveEvery = std::chrono::seconds(50);

// Copied to and from the wire as raw bytes in host order, which works because both ends of a pair
// live in this process and read the same clock. The fields take 24 bytes without hidden padding;
// originate leaves the rest of the 100-byte record zero.
struct message {
    std::uint32_t magic;
    std::uint8_t kind;
    // Fixed when the original is sent and returned by the echo. A warm-up message whose echo
    // arrives during measure is therefore not counted, while a measured one whose echo arrives
    // during drain still is.
    std::uint8_t measured;
    std::uint16_t pad;
    std::uint32_t origin;  // id of the connection that sent the original
    std::uint32_t seq;
    std::uint64_t sentNs;
};
static_assert(sizeof(message) <= msgSize);

// The main thread moves through these in order and the workers only read them. Originals go out in
// warm and measure alone; in setup and drain the loop still reads, echoes and flushes its backlog.
enum phase : int { setup, warm, measure, drain, stop };

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
}

// The epoll set and slots_ hold plain pointers to a conn, so it must keep its address until
// closeAll. That is why conns_ stores unique_ptrs rather than the objects themselves.
struct conn {
    int fd = -1;
    bool control = false;  // a host's control connection: lines only, drained and dropped
    // A dead connection stays in conns_ and slots_ with its descriptor open until closeAll, so
    // whoever walks those lists has to test this flag first.
    bool dead = false;
    bool wantOut = false;
    std::uint32_t id = 0;
    // 0 means none seen yet, which is unambiguous because nextId hands out ids from 1.
    std::uint32_t from = 0;  // origin seen in the first original received here
    std::uint32_t seq = 0;
    std::uint8_t partLen = 0;
    char part[msgSize];
    std::string out;  // bytes the socket did not take yet
};

// Counters the main thread reads while the workers run.
struct alignas(64) counters {
    // Relaxed updates are enough, as the main thread only sums the values. The 64-byte alignment
    // keeps them off the cache lines of the worker's other fields, so reading them during the run
    // does not slow those down.
    std::atomic<std::uint64_t> sent{0};      // measured originals sent
    std::atomic<std::uint64_t> echoed{0};    // their echoes received back
    std::atomic<std::uint64_t> received{0};  // every message received, originals and echoes
};

// The upgrade workload: each handover's window, from a little before its
// request until a while after, so that a message sent in it waited through
// the relay's pause or met the backlog after it.
constexpr std::size_t maxWindows = 100;
constexpr auto windowBefore = std::chrono::milliseconds(50);
constexpr auto windowAfter = std::chrono::seconds(1);

struct shared {
    explicit shared(const options& opts) : o(opts) {}
    const options& o;
    std::atomic<std::uint64_t> windows[maxWindows] = {};  // starts, in ns
    std::atomic<int> windowCount{0};
    bool inWindow(std::uint64_t sentNs) const {
        // A window is 50 ms + 1 s = 1,050,000,000 ns long and half open: a message sent exactly at
        // w counts as inside, one sent exactly at w + span does not.
        const auto span = static_cast<std::uint64_t>(std::chrono::nanoseconds(windowBefore + windowAfter).count());
        // The acquire load pairs with the release store in runGames, so the first n starts are
        // already written and can be read relaxed.
        for (int i = 0, n = windowCount.load(std::memory_order_acquire); i < n; ++i) {
            std::uint64_t w = windows[i].load(std::memory_order_relaxed);
            if (sentNs >= w && sentNs < w + span) return true;
        }
        return false;
    }
    std::atomic<int> phase{setup};
    std::atomic<int> ready{0};
    std::atomic<std::uint32_t> nextId{1};
    // tcp mode: connections that reached the peer listener
    std::mutex mu;
    std::condition_variable cv;
    // Filled in one move by acceptAll under mu. Workers read it only after acceptDone is set, and
    // it does not change from then on.
    std::vector<int> accepted;
    bool acceptDone = false;
};

class worker {
public:
    worker(shared& sh, int index) : sh_(sh), index_(index) {}
    void run(int firstGame, int games);
    void closeAll();
    counters c;
    // Stored at the top of a loop pass, before that pass does any work. Once it reads drain, the
    // worker has finished and counted its last measured send.
    std::atomic<int> seen{setup};  // the phase this worker last acted on
    histogram rtt;
    histogram inside, outside;  // upgrade: round trips of messages sent in a handover's window, and the others
    std::uint64_t misrouted = 0, badMagic = 0, connErrors = 0, controlLost = 0, lateTicks = 0, outBlocked = 0;
    int pairs = 0, setupErrors = 0;
    std::string firstError;

private:
    void setUp(int firstGame, int games);
    void addConn(int fd, bool control);
    void loop();
    void onRead(conn& k, std::uint64_t now);
    void onWrite(conn& k);
    void send(conn& k, const char* p, std::size_t n);
    void originate(conn& k, bool measured);
    void fail(conn& k);
    void keepAlive();

    shared& sh_;
    int index_;
    int ep_ = -1;
    std::vector<std::unique_ptr<conn>> conns_;
    // One list per tick of a sending period; the connections in slot i send at ticks i, i + n, i +
    // 2n and so on, where n is the number of slots.
    std::vector<std::vector<conn*>> slots_;
    // The extra msgSize bytes leave room for a carried partial record in front of a full
    // readChunk.
    std::vector<char> buf_ = std::vector<char>(readChunk + msgSize);
};

// Runs on the worker's own thread with blocking sockets. A failed game or player is counted and
// skipped, so the run goes on with fewer pairs; only the first error text is kept.
void worker::setUp(int firstGame, int games) {
    const options& o = sh_.o;
    std::string err;
    auto note = [&](const std::string& e) {
        ++setupErrors;
        if (firstError.empty()) firstError = e;
    };
    for (int g = firstGame; g < firstGame + games; ++g) {
        if (o.how == mode::relay) {
            hostedGame game;
            if (!openGame(o.target, gameSource(g), game, err)) {
                note("game " + std::to_string(g) + ": " + err);
                if (game.control >= 0) ::close(game.control);
                continue;
            }
            for (int i = 0; i < o.players; ++i) {
                int player = -1, peer = -1;
                if (!joinGame(o.joinTarget, o.acceptTarget, game, player, peer, err)) {
                    note("game " + std::to_string(g) + " player " + std::to_string(i) + ": " + err);
                    for (int fd : {player, peer})
                        if (fd >= 0) ::close(fd);
                    continue;
                }
                // addConn takes over the descriptor, which closeAll later closes. Both ends of a
                // relay pair land in this worker's epoll set, yet they count as one pair.
                addConn(player, false);
                addConn(peer, false);
                ++pairs;
            }
            // Added after the joins, because joinGame works on the hostedGame with its control
            // connection, and addConn switches that socket to nonblocking and lets the loop
            // consume its lines.
            addConn(game.control, true);
        } else {
            sockaddr_in src = gameSource(g);
            for (int i = 0; i < o.players; ++i) {
                int fd = connectFrom(o.target, &src, err);
                if (fd < 0) {
                    note("game " + std::to_string(g) + ": " + err);
                    continue;
                }
                // Only the client end is known here; the other end reaches the peer listener and
                // is handed over through accepted.
                addConn(fd, false);
                ++pairs;
            }
        }
    }
    if (o.how == mode::tcp) {
        // Take every n-th connection that reached the peer listener.
        std::unique_lock lock(sh_.mu);
        // This worker has made all its own connections before it waits, so it does not hold up the
        // acceptor. acceptDone also comes when connections stop arriving, so a failed connect
        // cannot block here for good.
        sh_.cv.wait(lock, [&] { return sh_.acceptDone; });
        for (std::size_t i = static_cast<std::size_t>(index_); i < sh_.accepted.size();
             i += static_cast<std::size_t>(o.threads))
            addConn(sh_.accepted[i], false);
    }
}

void worker::addConn(int fd, bool control) {
    auto k = std::make_unique<conn>();
    k->fd = fd;
    k->control = control;
    k->id = sh_.nextId.fetch_add(1);
    setNonblocking(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Points at the heap object, so it stays valid when the unique_ptr moves into conns_ and when
    // that vector grows.
    ev.data.ptr = k.get();
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    conns_.push_back(std::move(k));
}

// The epoll set must exist before setUp, since addConn registers with it, and the slots are filled
// only once conns_ is complete. ready is raised last, because runGames starts the warm phase on
// it.
void worker::run(int firstGame, int games) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    setUp(firstGame, games);
    // Spread the sends of one period over its ticks at random.
    auto period = std::chrono::duration<double>(1.0 / sh_.o.rate);
    // At 20 messages a second the period is 50 ms, giving 50 slots. Above 1000 a second the
    // division truncates to 0 and is raised to 1, so a connection sends at most one original per
    // tick.
    auto n = std::max<std::size_t>(1, static_cast<std::size_t>(period / tick));
    slots_.resize(n);
    // The seed depends only on the worker's index, so runs with the same settings spread their
    // connections over the slots in the same way.
    std::mt19937 rng(static_cast<unsigned>(index_ + 1));
    for (auto& k : conns_)
        if (!k->control) slots_[rng() % n].push_back(k.get());
    sh_.ready.fetch_add(1);
    loop();
}

// Runs once every worker has left its loop, so that no worker sees its
// peers' sockets close while it still counts errors.
void worker::closeAll() {
    // Dead connections are closed here too, as fail leaves their descriptors open.
    for (auto& k : conns_) ::close(k->fd);
    conns_.clear();
    ::close(ep_);
}

void worker::loop() {
    std::vector<epoll_event> evs(1024);
    clock::time_point start{};
    // In the first sending pass done is -1, so start becomes now and cur is 0: slot 0 goes out at
    // once and done becomes 0. The tick count then runs on from warm into measure without a
    // restart.
    std::int64_t done = -1;  // last tick whose sends went out
    auto lastKeep = clock::now();
    for (;;) {
        // Read once per pass, so all originals sent in a pass carry the same measured flag.
        int ph = sh_.phase.load(std::memory_order_acquire);
        seen.store(ph, std::memory_order_release);
        if (ph == stop) return;
        int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 1);
        auto now = clock::now();
        for (int i = 0; i < n; ++i) {
            auto& k = *static_cast<conn*>(evs[i].data.ptr);
            if (k.dead) continue;
            if (evs[i].events & EPOLLOUT) onWrite(k);
            // onWrite may just have failed the connection, hence the second test of dead. Errors
            // and hang-ups go to onRead as well, where recv reports them.
            if (!k.dead && (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) onRead(k, nowNs());
        }
        if (ph == warm || ph == measure) {
            if (done < 0) start = now;
            auto cur = static_cast<std::int64_t>((now - start) / tick);
            // A loop that fell behind by more than a period sends each
            // slot once rather than bursting.
            if (cur - done > static_cast<std::int64_t>(slots_.size())) {
                // With 50 slots, done = 100 and cur = 180, the loop is 80 ticks behind: 30 are
                // counted as late, done becomes 130, and ticks 131 to 180 send each slot once.
                lateTicks += static_cast<std::uint64_t>(cur - done - static_cast<std::int64_t>(slots_.size()));
                done = cur - static_cast<std::int64_t>(slots_.size());
            }
            for (; done < cur; ++done)
                for (conn* k : slots_[static_cast<std::size_t>(done + 1) % slots_.size()])
                    if (!k->dead) originate(*k, ph == measure);
        }
        if (now - lastKeep > keepAliveEvery) {
            lastKeep = now;
            keepAlive();
        }
    }
}

// Goes through send like the messages do, so a line the socket takes only in part is queued and
// finished later. The length leaves off the terminating NUL.
void worker::keepAlive() {
    static const char line[] = "INFO name=relaybench\tplayers=5\tmax=5\n";
    for (auto& k : conns_)
        if (k->control && !k->dead) send(*k, line, sizeof line - 1);
}

void worker::originate(conn& k, bool measured) {
    char rec[msgSize] = {};
    message m{msgMagic, kindOrig, static_cast<std::uint8_t>(measured), 0, k.id, ++k.seq, nowNs()};
    std::memcpy(rec, &m, sizeof m);
    send(k, rec, msgSize);
    // Counted even if the bytes were only queued or the connection failed in send; such a message
    // then shows up as lost unless its echo returns.
    if (measured) c.sent.fetch_add(1, std::memory_order_relaxed);
}

// Sends at once what the socket takes and queues the rest. The queue copies the bytes, so the
// caller may reuse its buffer, as onRead does with buf_.
void worker::send(conn& k, const char* p, std::size_t n) {
    // Bytes are already waiting, so new ones must go behind them or records would interleave on
    // the stream. EPOLLOUT is already armed in this state.
    if (!k.out.empty()) {
        k.out.append(p, n);
        return;
    }
    ssize_t w = ::send(k.fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        fail(k);
        return;
    }
    // A full socket buffer counts as 0 bytes taken, so the whole message goes to the queue.
    auto sent = static_cast<std::size_t>(w < 0 ? 0 : w);
    if (sent == n) return;
    k.out.append(p + sent, n - sent);
    // Counts the times a backlog began, not the messages later appended to it.
    ++outBlocked;
    k.wantOut = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = &k;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, k.fd, &ev);
}

void worker::onWrite(conn& k) {
    while (!k.out.empty()) {
        ssize_t w = ::send(k.fd, k.out.data(), k.out.size(), MSG_NOSIGNAL);
        if (w < 0) {
            // EPOLLOUT stays armed, so the rest goes out when the socket next has room.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            fail(k);
            return;
        }
        k.out.erase(0, static_cast<std::size_t>(w));
    }
    k.wantOut = false;
    epoll_event ev{};
    // With the queue empty EPOLLOUT has to go: an idle socket is nearly always writable, and
    // epoll_wait would return at once in every pass.
    ev.events = EPOLLIN;
    ev.data.ptr = &k;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, k.fd, &ev);
}

// Counts a connection's failure once, however often it is called. Leaving the epoll set stops a
// closed socket from being reported again in each pass.
void worker::fail(conn& k) {
    if (k.dead) return;
    k.dead = true;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, k.fd, nullptr);
    if (k.control) {
        ++controlLost;
    } else {
        ++connErrors;
    }
}

// Does one recv per event; the set is level-triggered, so data left in the socket is reported
// again. Originals are turned into echoes inside the buffer and go back in one send, while
// returned echoes are timed and counted.
void worker::onRead(conn& k, std::uint64_t now) {
    char* b = buf_.data();
    if (k.control) {
        ssize_t r = ::recv(k.fd, b, readChunk, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) fail(k);
        return;  // only PING lines come here
    }
    std::memcpy(b, k.part, k.partLen);
    ssize_t r = ::recv(k.fd, b + k.partLen, readChunk, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        fail(k);
        return;
    }
    // Nothing to read after all: part and partLen are untouched, so the carried bytes remain for
    // the next call.
    if (r < 0) return;
    // For example, 40 carried bytes and 270 new ones give 310: three records are handled, used
    // ends at 300, and 10 bytes are carried to the next read.
    std::size_t have = k.partLen + static_cast<std::size_t>(r), used = 0;
    std::size_t echoes = 0;  // originals turned into echoes in place, moved to the front
    std::uint64_t got = 0;
    for (; have - used >= msgSize; used += msgSize) {
        char* rec = b + used;
        message m;
        std::memcpy(&m, rec, sizeof m);
        ++got;
        if (m.magic != msgMagic) {
            ++badMagic;
            continue;
        }
        if (m.kind == kindOrig) {
            // The first original tells which connection is at the other end. Later originals with
            // another origin mean that the stream carried somebody else's data.
            if (k.from == 0) k.from = m.origin;
            if (m.origin != k.from) ++misrouted;
            // Only the kind changes. origin, seq and sentNs go back as they came, which lets the
            // sender recognise its echo and time it.
            rec[offsetof(message, kind)] = static_cast<char>(kindEcho);
            // In a read of original, echo, original, the third record moves from offset 200 to
            // 100, over the echo already handled, so that the replies are contiguous for a single
            // send.
            if (echoes * msgSize != used) std::memmove(b + echoes * msgSize, rec, msgSize);
            ++echoes;
        } else if (m.origin != k.id) {
            ++misrouted;
        } else if (m.measured) {
            c.echoed.fetch_add(1, std::memory_order_relaxed);
            // now was taken before the recv and serves all records of this read. The clamp keeps
            // the unsigned difference from wrapping to a huge value.
            std::uint64_t took = now > m.sentNs ? now - m.sentNs : 0;
            rtt.add(took);
            // Sorted by the time the original was sent, not by when its echo arrived.
            if (sh_.o.upgrades > 0) (sh_.inWindow(m.sentNs) ? inside : outside).add(took);
        }
    }
    c.received.fetch_add(got, std::memory_order_relaxed);
    k.partLen = static_cast<std::uint8_t>(have - used);
    std::memcpy(k.part, b + used, k.partLen);
    if (echoes) send(k, b, echoes * msgSize);
}

// tcp mode: collects the peer side's connections until every pair has
// one, or until none has come for acceptIdle.
void acceptAll(shared& sh, int listener, int want) {
    constexpr double acceptIdle = 10;
    auto last = clock::now();
    std::vector<int> got;
    while (static_cast<int>(got.size()) < want && since(last) < acceptIdle) {
        int fd = acceptWithin(listener, 1000);
        if (fd < 0) continue;
        got.push_back(fd);
        last = clock::now();
    }
    // List and flag are published together under the lock, also when fewer than want connections
    // came, so waiting workers are released either way.
    std::lock_guard lock(sh.mu);
    sh.accepted = std::move(got);
    sh.acceptDone = true;
    sh.cv.notify_all();
}

template <class F>
std::uint64_t sum(std::vector<std::unique_ptr<worker>>& ws, F f) {
    std::uint64_t s = 0;
    for (auto& w : ws) s += f(*w);
    return s;
}

void sleepFor(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A process as /proc shows it: its state letter and its parent; none once
// it is gone.
bool procState(int pid, char& state, int& ppid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The process name stands in parentheses and may itself contain spaces or a ')', so parsing
    // starts after the last one: from "12 (a) b) S 1" it reads state S and parent 1.
    const char* p = std::strrchr(buf, ')');
    return p && std::sscanf(p + 1, " %c %d", &state, &ppid) == 2;
}

// A zombie counts as gone: it has ended, but its /proc entry remains until its parent collects it.
bool gone(int pid) {
    char st;
    int ppid;
    return !procState(pid, st, ppid) || st == 'Z' || st == 'X';
}

// The child of parent that it started with --handover, or 0.
int successorOf(int parent) {
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (dirent* e = ::readdir(d)) {
        int pid = std::atoi(e->d_name);
        char st;
        int ppid;
        // Names that are not numbers, such as "self", become 0 in atoi and are skipped.
        if (pid <= 0 || !procState(pid, st, ppid) || ppid != parent || st == 'Z') continue;
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
        if (!f) continue;
        char cmd[4096];
        std::size_t n = std::fread(cmd, 1, sizeof cmd, f);
        std::fclose(f);
        // Arguments in cmdline are separated by NUL bytes, so the search covers the length read
        // instead of stopping at the first NUL.
        if (std::string_view(cmd, n).find("--handover=") != std::string_view::npos) found = pid;
    }
    ::closedir(d);
    return found;
}

// One upgrade in place of the relay pid: asks for it (USR2), finds the
// successor it starts, and waits until the old relay is gone. The new
// pid, or 0 when the handover did not happen; took: from the request to
// the old relay's end.
int upgradeOnce(int pid, double& took) {
    auto t0 = clock::now();
    if (::kill(pid, SIGUSR2) != 0) return 0;
    int next = 0;
    while (since(t0) < 15) {
        // Looked up before the test for the old relay's end: a child gets another parent once its
        // own has exited, and successorOf could no longer find it.
        if (!next) next = successorOf(pid);
        if (gone(pid)) {
            took = since(t0);
            return next;
        }
        if (next && gone(next)) return 0;  // the successor ended and the relay serves on
        // The polling step, together with the /proc scans, limits how finely took can resolve.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return 0;
}
}  // namespace

// Starts the workers, then steers them by phase alone and samples counters around the measured
// time. Returns 1 only when the tcp listener cannot be opened; setup and connection errors go into
// the report and the result is still 0.
int runGames(const options& o, report& r) {
    shared sh(o);
    int listener = -1;
    std::thread acceptor;
    if (o.how == mode::tcp) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(o.peerPort));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string err;
        listener = listenOn(at, err);
        if (listener < 0) {
            std::fprintf(stderr, "games: %s\n", err.c_str());
            return 1;
        }
        acceptor = std::thread(acceptAll, std::ref(sh), listener, o.games * o.players);
    }

    auto t0 = clock::now();
    int threads = std::max(1, std::min(o.threads, o.games));
    std::vector<std::unique_ptr<worker>> ws;
    std::vector<std::thread> ts;
    for (int i = 0, first = 0; i < threads; ++i) {
        // 10 games on 4 threads give shares of 3, 3, 2 and 2, starting at games 0, 3, 6 and 8, so
        // no game number is used twice.
        int share = o.games / threads + (i < o.games % threads ? 1 : 0);
        // The thread keeps a plain pointer to its worker, which stays valid when ws grows because
        // the worker is on the heap.
        ws.push_back(std::make_unique<worker>(sh, i));
        ts.emplace_back(&worker::run, ws.back().get(), first, share);
        first += share;
    }
    while (sh.ready.load() < threads && since(t0) < 300) sleepFor(0.01);
    if (acceptor.joinable()) acceptor.join();
    double setupS = since(t0);
    auto pairs = sum(ws, [](worker& w) { return static_cast<std::uint64_t>(w.pairs); });
    std::fprintf(stderr, "games %s: %llu pairs up in %.1f s\n", o.label.c_str(), static_cast<unsigned long long>(pairs),
                 setupS);

    sh.phase = warm;
    sleepFor(o.warmup);
    auto recv = [&] { return sum(ws, [](worker& w) { return w.c.received.load(std::memory_order_relaxed); }); };
    // Upgrades: the server's processes change; only its CPUs are sampled.
    options sampled = o;
    if (o.upgrades > 0) sampled.serverPids.clear();
    sh.phase = measure;
    auto m0 = recv();
    auto c0 = sampleServer(sampled);
    double g0 = selfCpu();
    auto w0 = clock::now();
    std::vector<double> takeovers;
    int failedUpgrades = 0, relayPid = o.serverPids.empty() ? 0 : o.serverPids.front();
    // With 60 seconds and 3 upgrades the requests go out at 10, 30 and 50 s. If one takes past the
    // next one's time, that next one starts at once. At most maxWindows handovers are made, the
    // size of the windows array.
    for (int k = 0; k < o.upgrades && k < static_cast<int>(maxWindows); ++k) {
        // Evenly spread, each in the middle of its share of the time.
        sleepFor(std::max(0.0, (k + 0.5) * o.seconds / o.upgrades - since(w0)));
        sh.windows[k] = static_cast<std::uint64_t>(nowNs() - std::chrono::nanoseconds(windowBefore).count());
        // Publishes the start written just above. A message sent in the 50 ms before the request
        // whose echo is already back was sorted before this, and so counts as outside.
        sh.windowCount.store(k + 1, std::memory_order_release);
        double took = 0;
        int next = upgradeOnce(relayPid, took);
        if (next) {
            relayPid = next;
            takeovers.push_back(took);
        } else {
            ++failedUpgrades;
        }
    }
    sleepFor(std::max(0.0, o.seconds - since(w0)));
    sh.phase = drain;
    auto m1 = recv();
    auto c1 = sampleServer(sampled);
    double g1 = selfCpu();
    // Taken from the clock because handovers can run past o.seconds; the rates below divide by
    // this time.
    double dt = since(w0);

    auto sent = [&] { return sum(ws, [](worker& w) { return w.c.sent.load(); }); };
    auto echoed = [&] { return sum(ws, [](worker& w) { return w.c.echoed.load(); }); };
    auto d0 = clock::now();
    // Once every worker has stopped sending, the counts can only converge.
    auto allSeen = [&] {
        // Until each worker has acted on drain, sent may still grow, and comparing it with echoed
        // could end the wait too early.
        for (auto& w : ws)
            if (w->seen.load() != drain) return false;
        return true;
    };
    while (!allSeen() && since(d0) < 1) sleepFor(0.001);
    while (echoed() < sent() && since(d0) < o.drain) sleepFor(0.01);
    double drainS = since(d0);
    sh.phase = stop;
    // All threads are joined before any socket is closed. After this the workers' plain counters
    // and histograms can be read without locks.
    for (auto& t : ts) t.join();
    for (auto& w : ws) w->closeAll();
    if (listener >= 0) ::close(listener);

    histogram h;
    for (auto& w : ws) h.merge(w->rtt);
    auto s = sent(), e = echoed();
    auto msgs = m1 - m0;
    r.putInt("games", o.games);
    r.putInt("pairs", static_cast<long long>(pairs));
    r.put("rate", o.rate, 3);
    r.put("setup_s", setupS, 2);
    r.put("seconds", dt, 2);
    r.put("p50_us", static_cast<double>(h.quantile(0.50)) / 1e3, 1);
    r.put("p99_us", static_cast<double>(h.quantile(0.99)) / 1e3, 1);
    r.put("p999_us", static_cast<double>(h.quantile(0.999)) / 1e3, 1);
    r.put("max_us", static_cast<double>(h.max()) / 1e3, 1);
    r.putInt("sent", static_cast<long long>(s));
    // These are echoes of measured originals, not the received counter, which covers all records
    // and feeds msgs_per_s.
    r.putInt("received", static_cast<long long>(e));
    // min keeps the unsigned subtraction from wrapping if more echoes than originals were counted.
    r.putInt("lost", static_cast<long long>(s - std::min(s, e)));
    r.put("drain_s", drainS, 2);
    r.put("msgs_per_s", static_cast<double>(msgs) / dt, 0);
    // Each pair has two senders, and each original is received once and its echo once, hence 4:
    // 8000 pairs at 20 a second offer 640,000 messages a second.
    r.put("offered_msgs_per_s", static_cast<double>(pairs) * 4 * o.rate, 0);
    r.putInt("misrouted", static_cast<long long>(sum(ws, [](worker& w) { return w.misrouted + w.badMagic; })));
    r.putInt("conn_errors", static_cast<long long>(sum(ws, [](worker& w) { return w.connErrors; })));
    r.putInt("control_lost", static_cast<long long>(sum(ws, [](worker& w) { return w.controlLost; })));
    r.putInt("setup_errors", static_cast<long long>(sum(ws, [](worker& w) { return static_cast<std::uint64_t>(w.setupErrors); })));
    r.putInt("gen_late_ticks", static_cast<long long>(sum(ws, [](worker& w) { return w.lateTicks; })));
    r.putInt("gen_blocked_writes", static_cast<long long>(sum(ws, [](worker& w) { return w.outBlocked; })));
    for (auto& w : ws)
        if (!w->firstError.empty()) {
            r.put("first_setup_error", w->firstError);
            break;
        }
    putServer(r, sampled, c0, c1, dt, static_cast<double>(msgs), "msg");
    if (o.upgrades > 0) {
        histogram in, out;
        for (auto& w : ws) {
            in.merge(w->inside);
            out.merge(w->outside);
        }
        r.putInt("upgrades", static_cast<long long>(takeovers.size()));
        r.putInt("upgrades_failed", failedUpgrades);
        double worst = 0;
        std::string each;
        for (double t : takeovers) {
            worst = std::max(worst, t);
            if (!each.empty()) each += ' ';
            // Whole milliseconds, cut off rather than rounded: 0.0237 s is written as 23.
            each += std::to_string(static_cast<long long>(t * 1e3));
        }
        r.put("takeover_ms", each);
        r.put("takeover_max_ms", worst * 1e3, 1);
        r.putInt("in_n", static_cast<long long>(in.count()));
        r.put("in_p50_us", static_cast<double>(in.quantile(0.5)) / 1e3, 1);
        r.put("in_p99_us", static_cast<double>(in.quantile(0.99)) / 1e3, 1);
        r.put("in_max_us", static_cast<double>(in.max()) / 1e3, 1);
        r.putInt("out_n", static_cast<long long>(out.count()));
        r.put("out_p50_us", static_cast<double>(out.quantile(0.5)) / 1e3, 1);
        r.put("out_p99_us", static_cast<double>(out.quantile(0.99)) / 1e3, 1);
        r.put("out_max_us", static_cast<double>(out.max()) / 1e3, 1);
        // The last successor, or the first server pid given if no handover succeeded, so a caller
        // can go on with the relay that is running now.
        r.putInt("server_pid_now", relayPid);
        std::fprintf(stderr, "upgrade %s: %zu handovers (%d failed), inside p99 %.1f ms max %.1f ms, outside p99 %.1f ms "
                     "max %.1f ms, from the request to the old relay's end: %s ms\n",
                     o.label.c_str(), takeovers.size(), failedUpgrades, static_cast<double>(in.quantile(0.99)) / 1e6,
                     static_cast<double>(in.max()) / 1e6, static_cast<double>(out.quantile(0.99)) / 1e6,
                     static_cast<double>(out.max()) / 1e6, each.c_str());
    }
    // 100 stands for one CPU kept busy, so several worker threads can bring it above 100.
    r.put("gen_cpu_pct", 100 * (g1 - g0) / dt, 1);
    std::fprintf(stderr, "games %s: p50 %.1f us, p99 %.1f us, sent %llu, lost %llu\n", o.label.c_str(),
                 static_cast<double>(h.quantile(0.5)) / 1e3, static_cast<double>(h.quantile(0.99)) / 1e3,
                 static_cast<unsigned long long>(s), static_cast<unsigned long long>(s - std::min(s, e)));
    return 0;
}
}  // namespace bench
