// The overload scenario's two ends, outside kivdnsproxy: a load generator that
// keeps to a schedule whatever comes back, and a stand-in resolver that answers
// each query after the delay its name asks for. bench/dns-forwarding compiles it
// (g++ -O2) into its work folder and runs it inside its own network namespace.
//
//   overload-load resolve --listen ADDRESS --port N [--pause-every S --pause-ms MS --pause-phase S]
//   overload-load load --target ADDRESS:PORT --t0 T [--deadline S] [--slice S]
//                      [--stride W --offset I] --stream SPEC...
//
// A query name is "q<k>.<stream>.<class>.bench.test"; the class is the label
// before the zone: "d<ms>" is answered after that many milliseconds, "drop" is
// never answered; a name without a class (a readiness probe) is answered at once.
// The resolver keeps one queue per delay, so every queue is in due order and a
// query in flight costs a record, not a thread or a timer. It pauses (reads and
// answers nothing) for --pause-ms every --pause-every seconds, the first pause
// --pause-phase seconds after the first query with a class. SIGTERM ends it; it
// prints its counts as one JSON line.
//
// The load generator sends each stream's queries on a schedule from --t0 (a
// CLOCK_MONOTONIC time in seconds, shared by every worker): query k of a rate
// stream is due at start + k / rate, of a burst at start + (k / clump) * every.
// Several workers (processes, for their descriptors) split a stream by
// --stride and --offset: worker `offset` sends k = offset, offset + stride, ...
// A stream spec is "name:key=value,...": rate, start, seconds (a paced stream),
// or count, clump, every (a burst); ports (a fixed set of client sockets; 0 or
// "fresh": a new socket for each query), class, aim (the query id is chosen so
// that (id + client port) mod aim == 0), window (at most this many outstanding;
// a due query waits), wait (0: the end does not wait for its answers).
// A query is answered when a reply with its id reaches its socket within
// --deadline seconds of its sending. Prints one JSON line: per stream, queries
// sent and answered, per --slice of sending time, and the answers' latencies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Nanos = std::int64_t;
constexpr Nanos kSecond = 1'000'000'000;
constexpr int kNever = -1;  // the "drop" class's delay
constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxDatagram = 512;
constexpr int kSocketBuffer = 4 << 20;

volatile sig_atomic_t stopRequested = 0;

Nanos now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * kSecond + ts.tv_nsec;
}

// Reads what waits on `fd` without waiting, kBatch datagrams at a time for at most 16
// rounds (so that what falls due meanwhile is not held up), and hands each to
// take(bytes, length, sender, when read).
template <typename Take>
void receiveRounds(int fd, Take&& take) {
    std::array<std::array<std::uint8_t, kMaxDatagram>, kBatch> buffers{};
    std::array<sockaddr_in, kBatch> from{};
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> messages{};
    for (int round = 0; round < 16; ++round) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = {buffers[i].data(), buffers[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        const Nanos t = now();
        for (int i = 0; i < n; ++i) take(buffers[i].data(), std::size_t{messages[i].msg_len}, from[i], t);
        if (static_cast<std::size_t>(n) < kBatch) return;
    }
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "overload-load: %s%s%s\n", what.c_str(), errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    std::exit(2);
}

// Waits for the epoll descriptor until `until` (nanosecond precision: the pacing
// of a 30,000 q/s stream is a query every 33 us).
int waitEvents(int epoll, epoll_event* events, int count, Nanos until) {
    const Nanos left = std::max<Nanos>(0, until - now());
    const timespec timeout{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
    const int n = epoll_pwait2(epoll, events, count, &timeout, nullptr);
    if (n < 0 && errno != EINTR) fail("epoll_pwait2");
    return std::max(n, 0);
}

sockaddr_in parseAddress(const std::string& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) fail("not an IPv4 address: " + address);
    return sa;
}

void bigBuffers(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Offset just past the question of a DNS message, or nothing when it has none.
std::optional<std::size_t> questionEnd(const std::uint8_t* data, std::size_t size) {
    if (size < 12 || ((data[4] << 8) | data[5]) < 1) return std::nullopt;
    std::size_t at = 12;
    while (at < size) {
        const std::size_t length = data[at];
        if (length == 0) return at + 5 <= size ? std::optional<std::size_t>(at + 5) : std::nullopt;
        if (length > 63) return std::nullopt;  // no compression in a question we answer
        at += length + 1;
    }
    return std::nullopt;
}

// The class of a query name, the label before "bench.test": its delay in ms,
// kNever for "drop"; nothing for a name without a class.
std::optional<int> delayOf(const std::uint8_t* data, std::size_t end) {
    std::vector<std::string_view> labels;
    for (std::size_t at = 12; at < end && data[at] != 0; at += data[at] + 1) {
        labels.emplace_back(reinterpret_cast<const char*>(data + at + 1), data[at]);
    }
    if (labels.size() < 4) return std::nullopt;
    const std::string_view label = labels[labels.size() - 3];
    if (label == "drop") return kNever;
    if (label.size() < 2 || label[0] != 'd') return std::nullopt;
    int ms = 0;
    for (char c : label.substr(1)) {
        if (c < '0' || c > '9' || ms > 1'000'000) return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    return ms;
}

// ---------------------------------------------------------------- resolver --

struct Pending {
    Nanos due = 0;
    sockaddr_in to{};
    std::uint16_t size = 0;
    std::array<std::uint8_t, kMaxDatagram> reply{};
};

struct ResolverOptions {
    std::string listen = "127.0.0.2";
    int port = 53;
    double pauseEvery = 0;
    double pauseMs = 0;
    double pausePhase = 0;
};

class Resolver {
public:
    explicit Resolver(const ResolverOptions& options) : options_(options) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail("socket");
        bigBuffers(fd_);
        const sockaddr_in sa = parseAddress(options.listen, options.port);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) fail("bind " + options.listen);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &event) != 0) fail("epoll");
    }

    void run() {
        std::array<epoll_event, 4> events{};
        while (!stopRequested) {
            Nanos t = now();
            if (const auto end = pausedUntil(t)) {
                const timespec ts{static_cast<time_t>((*end - t) / kSecond),
                                  static_cast<long>((*end - t) % kSecond)};
                nanosleep(&ts, nullptr);
                ++pauses_;
                continue;
            }
            sendDue(t);
            Nanos next = t + kSecond / 10;
            for (const auto& [delay, queue] : queues_) {
                if (!queue.empty()) next = std::min(next, queue.front().due);
            }
            if (const auto pause = nextPause()) next = std::min(next, *pause);
            if (waitEvents(epoll_, events.data(), static_cast<int>(events.size()), next) > 0) receive();
        }
        std::printf(
            "{\"received\": %llu, \"answered\": %llu, \"dropped\": %llu, \"send_failed\": %llu, "
            "\"pending_at_end\": %zu, \"pauses\": %llu}\n",
            received_, answered_, dropped_, sendFailed_, pendingCount(), pauses_);
    }

private:
    std::size_t pendingCount() const {
        std::size_t n = 0;
        for (const auto& entry : queues_) n += entry.second.size();
        return n;
    }

    // The end of the pause `t` falls in, if any.
    std::optional<Nanos> pausedUntil(Nanos t) const {
        if (options_.pauseEvery <= 0 || !firstLoad_) return std::nullopt;
        const Nanos every = static_cast<Nanos>(options_.pauseEvery * kSecond);
        const Nanos first = *firstLoad_ + static_cast<Nanos>(options_.pausePhase * kSecond);
        if (t < first) return std::nullopt;
        const Nanos into = (t - first) % every;
        const Nanos length = static_cast<Nanos>(options_.pauseMs * 1e6);
        if (into < length) return t - into + length;
        return std::nullopt;
    }

    std::optional<Nanos> nextPause() const {
        if (options_.pauseEvery <= 0 || !firstLoad_) return std::nullopt;
        const Nanos every = static_cast<Nanos>(options_.pauseEvery * kSecond);
        const Nanos first = *firstLoad_ + static_cast<Nanos>(options_.pausePhase * kSecond);
        const Nanos t = now();
        if (t < first) return first;
        return t + (every - (t - first) % every);
    }

    void receive() {
        receiveRounds(fd_, [this](const std::uint8_t* query, std::size_t size, const sockaddr_in& from,
                                  Nanos t) { take(query, size, from, t); });
    }

    void take(const std::uint8_t* query, std::size_t size, const sockaddr_in& from, Nanos t) {
        ++received_;
        const auto end = questionEnd(query, size);
        if (!end || (query[2] & 0x80)) return;
        const auto classed = delayOf(query, *end);
        if (classed && !firstLoad_) firstLoad_ = t;
        const int delay = classed.value_or(0);
        if (delay == kNever) {
            ++dropped_;
            return;
        }
        const bool typeA = query[*end - 4] == 0 && query[*end - 3] == 1;
        constexpr std::array<std::uint8_t, 16> kAnswer = {0xC0, 0x0C, 0, 1, 0,   1, 0, 0,
                                                          1,    0x2C, 0, 4, 192, 0, 2, 1};
        Pending pending;
        if (*end + kAnswer.size() > pending.reply.size()) return;
        pending.due = t + Nanos{delay} * 1'000'000;
        pending.to = from;
        std::memcpy(pending.reply.data(), query, *end);
        // A response to a recursive query, NOERROR, the question and (for A) one
        // answer; the querier's EDNS record and option are not echoed.
        pending.reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));
        pending.reply[3] = 0x80;
        const std::array<std::uint8_t, 8> counts = {0, 1, 0, typeA ? std::uint8_t{1} : std::uint8_t{0},
                                                    0, 0, 0, 0};
        std::memcpy(pending.reply.data() + 4, counts.data(), counts.size());
        std::size_t length = *end;
        if (typeA) {
            std::memcpy(pending.reply.data() + length, kAnswer.data(), kAnswer.size());
            length += kAnswer.size();
        }
        pending.size = static_cast<std::uint16_t>(length);
        queues_[delay].push_back(pending);
    }

    void sendDue(Nanos t) {
        std::array<iovec, kBatch> iov{};
        std::array<mmsghdr, kBatch> messages{};
        for (auto& [delay, queue] : queues_) {
            while (!queue.empty() && queue.front().due <= t) {
                std::size_t n = 0;
                while (n < kBatch && n < queue.size() && queue[n].due <= t) {
                    iov[n] = {queue[n].reply.data(), queue[n].size};
                    messages[n] = {};
                    messages[n].msg_hdr.msg_name = &queue[n].to;
                    messages[n].msg_hdr.msg_namelen = sizeof queue[n].to;
                    messages[n].msg_hdr.msg_iov = &iov[n];
                    messages[n].msg_hdr.msg_iovlen = 1;
                    ++n;
                }
                int sent = sendmmsg(fd_, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
                if (sent <= 0) {
                    // A full buffer or an unreachable querier: this answer is lost,
                    // as a datagram may be; the rest go on.
                    sent = 1;
                    ++sendFailed_;
                } else {
                    answered_ += static_cast<unsigned long long>(sent);
                }
                queue.erase(queue.begin(), queue.begin() + sent);
            }
        }
    }

    ResolverOptions options_;
    int fd_ = -1;
    int epoll_ = -1;
    std::map<int, std::deque<Pending>> queues_;  // by delay: each in due order
    std::optional<Nanos> firstLoad_;
    unsigned long long received_ = 0, answered_ = 0, dropped_ = 0, sendFailed_ = 0, pauses_ = 0;
};

// ------------------------------------------------------------------- load --

struct Stream {
    std::string name;
    // Paced: rate and seconds; burst: count, clump, every.
    double rate = 0, start = 0, seconds = 0;
    std::uint64_t count = 0, clump = 0;
    double every = 0;
    std::size_t ports = 0;  // 0: a fresh socket for each query
    std::string cls = "d0";
    unsigned aim = 0;
    std::size_t window = 0;  // 0: none
    bool wait = true;

    // Filled in by the generator.
    std::uint64_t total = 0;  // queries of the whole stream (all workers)
    std::uint64_t next = 0;   // the next k this worker sends
    std::vector<int> sockets;
    std::size_t firstSocket = 0;  // the generator's number of sockets[0]
    std::vector<std::uint16_t> socketPorts;
    std::vector<std::uint16_t> nextId;
    std::size_t outstanding = 0;
    std::uint64_t sent = 0, answered = 0, rcodeNonzero = 0, sendFailed = 0, noSocket = 0, idBusy = 0,
                  heldByWindow = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slices;  // (sent, answered) by sending time
    std::map<std::uint32_t, std::uint64_t> latency;               // 0.1-ms buckets
    Nanos behindMax = 0;
    double behindSum = 0;
};

Stream parseStream(const std::string& spec) {
    Stream s;
    const auto colon = spec.find(':');
    s.name = spec.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : spec.substr(colon + 1);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string::npos) fail("bad stream item " + item);
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "rate")
            s.rate = std::stod(value);
        else if (key == "start")
            s.start = std::stod(value);
        else if (key == "seconds")
            s.seconds = std::stod(value);
        else if (key == "count")
            s.count = std::stoull(value);
        else if (key == "clump")
            s.clump = std::stoull(value);
        else if (key == "every")
            s.every = std::stod(value);
        else if (key == "ports")
            s.ports = value == "fresh" ? 0 : std::stoul(value);
        else if (key == "class")
            s.cls = value;
        else if (key == "aim")
            s.aim = static_cast<unsigned>(std::stoul(value));
        else if (key == "window")
            s.window = std::stoul(value);
        else if (key == "wait")
            s.wait = value != "0";
        else
            fail("unknown stream key " + key);
    }
    s.total = s.rate > 0 ? static_cast<std::uint64_t>(std::llround(s.rate * s.seconds)) : s.count;
    if (s.total == 0) fail("stream " + s.name + " sends nothing");
    return s;
}

struct LoadOptions {
    sockaddr_in target{};
    Nanos t0 = 0;
    Nanos deadline = 5 * kSecond;
    double slice = 10;
    std::uint64_t stride = 1, offset = 0;
    std::vector<Stream> streams;
};

class Generator {
public:
    explicit Generator(LoadOptions options) : o_(std::move(options)), random_(std::random_device{}()) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) fail("epoll_create1");
        for (std::size_t i = 0; i < o_.streams.size(); ++i) prepare(i);
    }

    void run() {
        std::array<epoll_event, 256> events{};
        Nanos lastSend = o_.t0;
        while (true) {
            const Nanos t = now();
            bool sending = false;
            Nanos nextDue = t + kSecond / 10;
            for (std::size_t i = 0; i < o_.streams.size(); ++i) {
                Stream& s = o_.streams[i];
                // At most 256 a turn each, so that answers are read while a stream catches up.
                for (int n = 0; n < 256 && s.next < s.total; ++n) {
                    const Nanos due = dueOf(s, s.next);
                    if (due > t) break;
                    if (s.window && s.outstanding >= windowShare(s)) {
                        ++s.heldByWindow;
                        break;
                    }
                    send(i, s.next, due, t);
                    s.next += o_.stride;
                    lastSend = t;
                }
                if (s.next < s.total) {
                    sending = true;
                    if (!(s.window && s.outstanding >= windowShare(s)))
                        nextDue = std::min(nextDue, dueOf(s, s.next));
                }
            }
            expire(t);
            if (!sending && (waited_ == 0 || t >= lastSend + o_.deadline)) break;
            if (!expiries_.empty()) nextDue = std::min(nextDue, expiries_.front().sent + o_.deadline);
            const int n = waitEvents(epoll_, events.data(), static_cast<int>(events.size()), nextDue);
            for (int e = 0; e < n; ++e) readable(events[e].data.u64);
        }
        report();
    }

private:
    static constexpr std::uint64_t kFreshTag = 1ULL << 63;

    struct Outstanding {
        std::uint32_t stream;
        std::uint32_t slice;
        Nanos sent;
    };
    struct Fresh {
        int fd = -1;
        std::uint16_t id = 0;
        std::uint32_t stream = 0;
        std::uint32_t slice = 0;
        Nanos sent = 0;
    };
    struct Expiry {
        Nanos sent;
        std::uint64_t key;  // fixed: socket << 16 | id; fresh: kFreshTag | slot
    };

    std::size_t windowShare(const Stream& s) const { return std::max<std::size_t>(1, s.window / o_.stride); }

    Nanos dueOf(const Stream& s, std::uint64_t k) const {
        double at = s.start;
        if (s.rate > 0) {
            at += static_cast<double>(k) / s.rate;
        } else if (s.clump > 0) {
            at += static_cast<double>(k / s.clump) * s.every;
        }
        return o_.t0 + static_cast<Nanos>(at * kSecond);
    }

    // The slice of the stream's schedule that a query due at `due` counts in.
    std::size_t sliceOf(const Stream& s, Nanos due) const {
        const double into = static_cast<double>(std::max<Nanos>(0, due - dueOf(s, 0)));
        return std::min(s.slices.size() - 1, static_cast<std::size_t>(into / (o_.slice * kSecond)));
    }

    void prepare(std::size_t index) {
        Stream& s = o_.streams[index];
        s.next = o_.offset;
        const double length = s.rate > 0 ? s.seconds : (s.clump ? (s.total / s.clump) * s.every : 0);
        s.slices.resize(
            std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(length / o_.slice - 1e-9))));
        // This worker's share of a fixed set of ports.
        const std::size_t mine = s.ports ? (s.ports + o_.stride - 1 - o_.offset) / o_.stride : 0;
        s.firstSocket = socketOf_.size();
        for (std::size_t p = 0; p < mine; ++p) {
            const int fd = openSocket();
            if (fd < 0) fail("socket for stream " + s.name);
            const std::size_t socketIndex = socketOf_.size();
            s.sockets.push_back(fd);
            s.socketPorts.push_back(localPort(fd));
            s.nextId.push_back(static_cast<std::uint16_t>(random_()));
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = socketIndex;
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
            socketOf_.push_back({index, s.sockets.size() - 1});
        }
    }

    int openSocket() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static std::uint16_t localPort(int fd) {
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
        return ntohs(sa.sin_port);
    }

    // An id for a query from `port` that the aim allows, after `previous`.
    static std::uint16_t nextIdFor(std::uint16_t previous, std::uint16_t port, unsigned aim) {
        std::uint32_t id = static_cast<std::uint16_t>(previous + 1);
        if (aim > 1) {
            while ((id + port) % aim != 0) id = (id + 1) & 0xFFFF;
        }
        return static_cast<std::uint16_t>(id);
    }

    std::size_t query(std::array<std::uint8_t, kMaxDatagram>& out, std::uint16_t id, const Stream& s,
                      std::uint64_t k) const {
        out[0] = static_cast<std::uint8_t>(id >> 8);
        out[1] = static_cast<std::uint8_t>(id);
        const std::array<std::uint8_t, 10> rest = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};  // RD, one question
        std::memcpy(out.data() + 2, rest.data(), rest.size());
        std::size_t at = 12;
        const std::string first = "q" + std::to_string(k);
        for (const std::string& label : {first, s.name, s.cls, std::string("bench"), std::string("test")}) {
            out[at++] = static_cast<std::uint8_t>(label.size());
            std::memcpy(out.data() + at, label.data(), label.size());
            at += label.size();
        }
        const std::array<std::uint8_t, 5> tail = {0, 0, 1, 0, 1};  // root, A, IN
        std::memcpy(out.data() + at, tail.data(), tail.size());
        return at + tail.size();
    }

    void send(std::size_t index, std::uint64_t k, Nanos due, Nanos t) {
        Stream& s = o_.streams[index];
        std::array<std::uint8_t, kMaxDatagram> packet{};
        const Nanos behind = t - due;
        s.behindMax = std::max(s.behindMax, behind);
        s.behindSum += static_cast<double>(behind);
        const auto slice = static_cast<std::uint32_t>(sliceOf(s, due));
        std::uint64_t key = 0;
        int fd = -1;
        std::uint16_t id = 0;
        if (s.ports) {
            const std::size_t local = (k / o_.stride) % s.sockets.size();
            fd = s.sockets[local];
            const std::size_t socketIndex = s.firstSocket + local;
            // Skip ids still waiting for their answer on this socket.
            id = nextIdFor(s.nextId[local], s.socketPorts[local], s.aim);
            int tries = 0;
            while (outstanding_.count((std::uint64_t{socketIndex} << 16) | id) && ++tries < 64) {
                id = nextIdFor(id, s.socketPorts[local], s.aim);
            }
            if (tries == 64) {
                ++s.idBusy;
                return;
            }
            s.nextId[local] = id;
            key = (std::uint64_t{socketIndex} << 16) | id;
        } else {
            fd = openSocket();
            if (fd < 0) {
                ++s.noSocket;
                return;
            }
            id = static_cast<std::uint16_t>(random_());
            if (s.aim > 1) id = nextIdFor(id, localPort(fd), s.aim);
        }
        const std::size_t length = query(packet, id, s, k);
        if (sendto(fd, packet.data(), length, 0, reinterpret_cast<const sockaddr*>(&o_.target),
                   sizeof o_.target) < 0) {
            ++s.sendFailed;
            if (!s.ports) close(fd);
            return;
        }
        ++s.sent;
        ++s.slices[slice].first;
        ++s.outstanding;
        if (s.wait) ++waited_;
        if (s.ports) {
            outstanding_.emplace(key, Outstanding{static_cast<std::uint32_t>(index), slice, t});
        } else {
            const std::size_t slot = takeSlot();
            fresh_[slot] = {fd, id, static_cast<std::uint32_t>(index), slice, t};
            key = kFreshTag | slot;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = key;
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
        }
        expiries_.push_back({t, key});
    }

    std::size_t takeSlot() {
        if (!freeSlots_.empty()) {
            const std::size_t slot = freeSlots_.back();
            freeSlots_.pop_back();
            return slot;
        }
        fresh_.emplace_back();
        return fresh_.size() - 1;
    }

    void settle(std::uint32_t stream, std::uint32_t slice, Nanos sent, std::optional<Nanos> answeredAt,
                bool rcodeNonzero) {
        Stream& s = o_.streams[stream];
        --s.outstanding;
        if (s.wait) --waited_;
        if (!answeredAt) return;
        ++s.answered;
        if (rcodeNonzero) ++s.rcodeNonzero;
        ++s.slices[slice].second;
        ++s.latency[static_cast<std::uint32_t>((*answeredAt - sent) / 100'000)];
    }

    void readable(std::uint64_t key) {
        std::array<std::uint8_t, kMaxDatagram> buffer{};
        if (key & kFreshTag) {
            const std::size_t slot = key & ~kFreshTag;
            Fresh& f = fresh_[slot];
            if (f.fd < 0) return;
            while (true) {
                const ssize_t n = recv(f.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0) return;
                if (n < 12 || !(buffer[2] & 0x80) || ((buffer[0] << 8) | buffer[1]) != f.id) {
                    ++unmatched_;
                    continue;
                }
                settle(f.stream, f.slice, f.sent, now(), (buffer[3] & 0x0F) != 0);
                close(f.fd);
                f.fd = -1;
                freeSlots_.push_back(slot);
                return;
            }
        }
        const int fd = o_.streams[socketOf_[key].first].sockets[socketOf_[key].second];
        receiveRounds(fd, [this, key](const std::uint8_t* b, std::size_t size, const sockaddr_in&, Nanos t) {
            if (size < 12 || !(b[2] & 0x80)) {
                ++unmatched_;
                return;
            }
            const auto found = outstanding_.find((key << 16) | ((b[0] << 8) | b[1]));
            if (found == outstanding_.end()) {
                ++unmatched_;
                return;
            }
            settle(found->second.stream, found->second.slice, found->second.sent, t, (b[3] & 0x0F) != 0);
            outstanding_.erase(found);
        });
    }

    // Queries whose deadline has passed are unanswered for good.
    void expire(Nanos t) {
        while (!expiries_.empty() && expiries_.front().sent + o_.deadline <= t) {
            const Expiry e = expiries_.front();
            expiries_.pop_front();
            if (e.key & kFreshTag) {
                Fresh& f = fresh_[e.key & ~kFreshTag];
                if (f.fd >= 0 && f.sent == e.sent) {
                    settle(f.stream, f.slice, f.sent, std::nullopt, false);
                    close(f.fd);
                    f.fd = -1;
                    freeSlots_.push_back(e.key & ~kFreshTag);
                }
            } else {
                const auto found = outstanding_.find(e.key);
                if (found != outstanding_.end() && found->second.sent == e.sent) {
                    settle(found->second.stream, found->second.slice, found->second.sent, std::nullopt,
                           false);
                    outstanding_.erase(found);
                }
            }
        }
    }

    void report() const {
        std::string out = "{\"offset\": " + std::to_string(o_.offset) +
                          ", \"unmatched\": " + std::to_string(unmatched_) + ", \"streams\": {";
        bool firstStream = true;
        for (const Stream& s : o_.streams) {
            if (!firstStream) out += ", ";
            firstStream = false;
            out += "\"" + s.name + "\": {\"sent\": " + std::to_string(s.sent) +
                   ", \"answered\": " + std::to_string(s.answered) +
                   ", \"rcode_nonzero\": " + std::to_string(s.rcodeNonzero) +
                   ", \"send_failed\": " + std::to_string(s.sendFailed) +
                   ", \"no_socket\": " + std::to_string(s.noSocket) +
                   ", \"id_busy\": " + std::to_string(s.idBusy) +
                   ", \"window_waits\": " + std::to_string(s.heldByWindow) +
                   ", \"unanswered_at_end\": " + std::to_string(s.outstanding) +
                   ", \"behind_max_ms\": " + std::to_string(static_cast<double>(s.behindMax) / 1e6) +
                   ", \"behind_mean_ms\": " +
                   std::to_string(s.sent ? s.behindSum / static_cast<double>(s.sent) / 1e6 : 0.0) +
                   ", \"slices\": [";
            for (std::size_t i = 0; i < s.slices.size(); ++i) {
                out += (i ? ", [" : "[") + std::to_string(s.slices[i].first) + ", " +
                       std::to_string(s.slices[i].second) + "]";
            }
            out += "], \"latency_100us\": {";
            bool firstBucket = true;
            for (const auto& [bucket, count] : s.latency) {
                out +=
                    (firstBucket ? "\"" : ", \"") + std::to_string(bucket) + "\": " + std::to_string(count);
                firstBucket = false;
            }
            out += "}}";
        }
        out += "}}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    }

    LoadOptions o_;
    std::mt19937 random_;
    int epoll_ = -1;
    std::vector<std::pair<std::size_t, std::size_t>> socketOf_;   // socket index -> (stream, local)
    std::unordered_map<std::uint64_t, Outstanding> outstanding_;  // fixed sockets' queries
    std::vector<Fresh> fresh_;
    std::vector<std::size_t> freeSlots_;
    std::deque<Expiry> expiries_;  // in sending order, so in deadline order
    std::uint64_t waited_ = 0;     // outstanding queries the end waits for
    std::uint64_t unmatched_ = 0;
};

void onSignal(int) { stopRequested = 1; }

int usage() {
    std::fputs(
        "usage: overload-load resolve --listen ADDRESS --port N [--pause-every S --pause-ms MS --pause-phase "
        "S]\n"
        "       overload-load load --target ADDRESS:PORT --t0 T [--deadline S] [--slice S] [--stride W "
        "--offset I]\n"
        "                          --stream NAME:key=value,... [--stream ...]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    std::vector<std::pair<std::string, std::string>> options;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return usage();
        options.emplace_back(argv[i] + 2, argv[i + 1]);
    }
    if (argc % 2 != 0) return usage();
    // Pacing to the tens of microseconds: no timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (mode == "resolve") {
        ResolverOptions o;
        for (const auto& [key, value] : options) {
            if (key == "listen")
                o.listen = value;
            else if (key == "port")
                o.port = std::stoi(value);
            else if (key == "pause-every")
                o.pauseEvery = std::stod(value);
            else if (key == "pause-ms")
                o.pauseMs = std::stod(value);
            else if (key == "pause-phase")
                o.pausePhase = std::stod(value);
            else
                return usage();
        }
        Resolver resolver(o);
        resolver.run();
        return 0;
    }
    if (mode == "load") {
        LoadOptions o;
        std::string target;
        for (const auto& [key, value] : options) {
            if (key == "target")
                target = value;
            else if (key == "t0")
                o.t0 = static_cast<Nanos>(std::stod(value) * kSecond);
            else if (key == "deadline")
                o.deadline = static_cast<Nanos>(std::stod(value) * kSecond);
            else if (key == "slice")
                o.slice = std::stod(value);
            else if (key == "stride")
                o.stride = std::stoull(value);
            else if (key == "offset")
                o.offset = std::stoull(value);
            else if (key == "stream")
                o.streams.push_back(parseStream(value));
            else
                return usage();
        }
        const auto colon = target.rfind(':');
        if (colon == std::string::npos || o.streams.empty() || o.stride == 0 || o.offset >= o.stride ||
            o.slice <= 0)
            return usage();
        o.target = parseAddress(target.substr(0, colon), std::stoi(target.substr(colon + 1)));
        raiseDescriptorLimit();
        Generator generator(std::move(o));
        generator.run();
        return 0;
    }
    return usage();
}
