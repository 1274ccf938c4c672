#include "platform/ne/Interception.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "platform/ne/DNSProxyPreferences.hpp"

namespace platform::ne {

namespace {

std::atomic<std::uint32_t> socketMark{0};

// libnftables keeps caches and output buffers per context: one call at a time.
std::mutex& nftablesMutex() {
    static std::mutex mutex;
    return mutex;
}

// A table name goes into command text: only nftables' plain identifiers.
bool plainIdentifier(const std::string& name) {
    if (name.empty() || name.size() > 64 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string hex(std::uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// The address a family's datagrams are translated to: a wildcard socket also
// receives what is sent to loopback.
std::string targetAddress(const asio::ip::udp::endpoint& endpoint) {
    if (endpoint.address().is_v4()) {
        return (endpoint.address().is_unspecified() ? asio::ip::address_v4::loopback()
                                                    : endpoint.address().to_v4())
            .to_string();
    }
    auto address =
        endpoint.address().is_unspecified() ? asio::ip::address_v6::loopback() : endpoint.address().to_v6();
    address.scope_id(0);
    return address.to_string();
}

std::string target(const asio::ip::udp::endpoint& endpoint) {
    const auto port = std::to_string(endpoint.port());
    if (endpoint.address().is_v4()) return "dnat ip to " + targetAddress(endpoint) + ":" + port;
    return "dnat ip6 to [" + targetAddress(endpoint) + "]:" + port;
}

std::string deleteTable(const std::string& table) {
    // "add" makes the delete succeed when there is nothing to delete.
    return "add table inet " + table + "\ndelete table inet " + table + "\n";
}

std::vector<std::string> nameServers(const std::string& path) {
    std::vector<std::string> servers;
    std::string error;
    const auto text = readSmallFile(path, 1 << 16, error);
    if (!text) return servers;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        if (words >> keyword >> address && keyword == "nameserver") servers.push_back(address);
    }
    return servers;
}

bool loopback(const std::string& text) {
    asio::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) return false;
    return address.is_v4() ? address.to_v4().is_loopback() : address.to_v6().is_loopback();
}

}  // namespace

std::string interceptionRuleset(const std::string& table, std::uint32_t mark,
                                const std::vector<asio::ip::udp::endpoint>& listening,
                                std::vector<std::string>* uncovered) {
    std::string redirections;
    std::string refusals;
    std::string udpRefusals;
    for (const bool v4 : {true, false}) {
        const auto it = std::find_if(listening.begin(), listening.end(),
                                     [v4](const auto& endpoint) { return endpoint.address().is_v4() == v4; });
        if (it == listening.end()) {
            if (uncovered) uncovered->push_back(v4 ? "IPv4" : "IPv6");
            continue;
        }
        const std::string family = std::string("        meta nfproto ") + (v4 ? "ipv4" : "ipv6");
        redirections += family + " udp dport 53 " + target(*it) + "\n";
        // The proxy takes no TCP: a query over TCP would pass it unfiltered, so it is
        // refused, with a reset so that the client gives up at once rather than after
        // its timeout. Every packet, not only the first: a connection made before the
        // table existed ends at its next query too.
        refusals += family + " tcp dport 53 reject with tcp reset\n";
        // A UDP flow that the translation missed (one the kernel tracked before the table
        // was there and still tracks, one exempted from tracking) would reach its server
        // unfiltered: refused, as TCP is. What passes: what was translated, the listening
        // address itself (a query sent there straight is translated to itself, which the
        // kernel does not count as translated) and a server of this computer answering a
        // client that asks from port 53, which only a privileged program can.
        udpRefusals += family + " udp sport 53 udp dport 53 ct direction reply return\n";
        std::string udp = family;
        udp.append(" udp dport 53");
        if (it->port() == 53) udp.append(v4 ? " ip daddr != " : " ip6 daddr != ").append(targetAddress(*it));
        udpRefusals.append(udp).append(" ct status & dnat == 0 reject\n");
        udpRefusals.append(udp).append(" ct state untracked reject\n");
    }
    const auto passMarked = "        meta mark " + hex(mark) + " return\n";
    // The proxy's own connections carry their mark into the kernel's connection
    // tracking too, where the socket's mark is not seen: installing leaves them be.
    const auto passAndNoteMarked =
        "        meta mark " + hex(mark) + " ct mark set " + hex(mark) + " return\n";
    // Translations happen in a nat chain, which sees only a connection's first packet;
    // refusals in a filter chain, which sees every one.
    return deleteTable(table) + "table inet " + table +
           " {\n"
           "    chain output {\n"
           "        type nat hook output priority -100; policy accept;\n" +
           passMarked + redirections +
           "    }\n"
           "    chain refuse {\n"
           "        type filter hook output priority 0; policy accept;\n" +
           passAndNoteMarked + refusals + udpRefusals + "    }\n}\n";
}

namespace {

// The process's one context, made once (nftablesMutex held). Its netlink socket is
// opened with it, while the process holds few descriptors: libnftables waits on
// that socket with select(), which aborts the process for a descriptor past
// FD_SETSIZE, and a proxy with a thousand queries in flight holds more than that
// when it removes its table on the way out.
nft_ctx* nftablesContext() {
    static const std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> context = [] {
        std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> made(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
        if (made) {
            nft_ctx_buffer_output(made.get());
            nft_ctx_buffer_error(made.get());
        }
        return made;
    }();
    return context.get();
}

}  // namespace

void prepareNftables() {
    std::lock_guard lock(nftablesMutex());
    nftablesContext();
}

std::string runNftables(const std::string& commands) {
    std::lock_guard lock(nftablesMutex());
    nft_ctx* const context = nftablesContext();
    if (!context) return "nftables cannot be used (no context)";
    // Read (and so rewound) after every command, whatever its outcome.
    const auto clearOutput = [context] { nft_ctx_get_output_buffer(context); };
    if (nft_run_cmd_from_buffer(context, commands.c_str()) == 0) {
        clearOutput();
        nft_ctx_get_error_buffer(context);
        return {};
    }
    clearOutput();
    std::string error = nft_ctx_get_error_buffer(context);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    // The first line says why; the rest quotes our own command text back.
    if (const auto newline = error.find('\n'); newline != std::string::npos) error.resize(newline);
    return error.empty() ? "nftables refused the change" : error;
}

Interception::Interception(InterceptionSettings settings) : settings_(std::move(settings)) {
    prepareNftables();
}

Interception::~Interception() { remove(); }

std::string Interception::install(const std::vector<asio::ip::udp::endpoint>& listening,
                                  ForgottenFlows* forgotten) {
    std::lock_guard lock(mutex_);
    if (!plainIdentifier(settings_.table)) return "bad nftables table name: " + settings_.table;
    if (listening.empty()) return "nothing listens";
    // Marked before the table exists, so that no upstream socket made in between
    // is taken back in; unmarked again when the table cannot be made.
    const auto previous = upstreamSocketMark();
    setUpstreamSocketMark(settings_.mark);
    auto error = runNftables(interceptionRuleset(settings_.table, settings_.mark, listening));
    if (!error.empty()) {
        setUpstreamSocketMark(previous);
        return error;
    }
    installed_ = true;
    // Only now: a flow forgotten before the table was there would be tracked again
    // at its next packet, untranslated.
    auto flows = forgetDNSFlows(TrackedDNSFlows::untranslated, settings_.mark);
    if (forgotten) *forgotten = std::move(flows);
    return {};
}

std::string Interception::remove(ForgottenFlows* forgotten) {
    std::lock_guard lock(mutex_);
    if (!installed_) return {};
    auto error = runNftables(deleteTable(settings_.table));
    if (!error.empty()) return error;
    installed_ = false;
    auto flows = forgetDNSFlows(TrackedDNSFlows::translated, settings_.mark);
    if (forgotten) *forgotten = std::move(flows);
    return {};
}

bool Interception::installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

std::string clearInterception(const std::string& table, ForgottenFlows* forgotten) {
    if (!plainIdentifier(table)) return "bad nftables table name: " + table;
    auto error = runNftables(deleteTable(table));
    if (!error.empty()) return error;
    auto flows = forgetDNSFlows(TrackedDNSFlows::translated, kUpstreamSocketMark);
    if (forgotten) *forgotten = std::move(flows);
    return {};
}

namespace {

// This computer's addresses: a flow that one of them began is the computer's own,
// not one it forwards or serves.
class LocalAddresses {
public:
    LocalAddresses() {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return;
        for (const ifaddrs* at = list; at; at = at->ifa_next) {
            if (!at->ifa_addr) continue;
            if (at->ifa_addr->sa_family == AF_INET) {
                v4_.push_back(reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr);
            } else if (at->ifa_addr->sa_family == AF_INET6) {
                std::array<std::uint8_t, 16> bytes;
                std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr,
                            16);
                v6_.push_back(bytes);
            }
        }
        ::freeifaddrs(list);
    }
    bool holds(const nf_conntrack& flow) const {
        if (nfct_get_attr_u8(&flow, ATTR_ORIG_L3PROTO) == AF_INET) {
            const std::uint32_t source = nfct_get_attr_u32(&flow, ATTR_ORIG_IPV4_SRC);
            // The whole of 127.0.0.0/8 is this computer's.
            if ((ntohl(source) >> 24) == 127) return true;
            return std::find(v4_.begin(), v4_.end(), source) != v4_.end();
        }
        const auto* raw = static_cast<const std::uint8_t*>(nfct_get_attr(&flow, ATTR_ORIG_IPV6_SRC));
        if (!raw) return false;
        std::array<std::uint8_t, 16> source;
        std::memcpy(source.data(), raw, 16);
        return std::find(v6_.begin(), v6_.end(), source) != v6_.end();
    }

private:
    std::vector<std::uint32_t> v4_;  // network order
    std::vector<std::array<std::uint8_t, 16>> v6_;
};

using TrackedFlow = std::unique_ptr<nf_conntrack, void (*)(nf_conntrack*)>;

struct FlowSearch {
    TrackedDNSFlows which;
    std::uint32_t mark;
    const LocalAddresses* local;
    std::vector<TrackedFlow> found;
};

bool forgettable(const nf_conntrack& flow, const FlowSearch& search) {
    if (nfct_get_attr_u8(&flow, ATTR_ORIG_L4PROTO) != IPPROTO_UDP) return false;
    if (ntohs(nfct_get_attr_u16(&flow, ATTR_ORIG_PORT_DST)) != 53) return false;
    const bool translated = (nfct_get_attr_u32(&flow, ATTR_STATUS) & IPS_DST_NAT) != 0;
    if (translated != (search.which == TrackedDNSFlows::translated)) return false;
    if (nfct_attr_is_set(&flow, ATTR_MARK) > 0 && nfct_get_attr_u32(&flow, ATTR_MARK) == search.mark)
        return false;
    return search.local->holds(flow);
}

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

ForgottenFlows forgetDNSFlows(TrackedDNSFlows which, std::uint32_t mark) {
    ForgottenFlows result;
    const std::unique_ptr<nfct_handle, int (*)(nfct_handle*)> handle(nfct_open(CONNTRACK, 0), nfct_close);
    if (!handle) {
        result.error = failure("connection tracking cannot be opened");
        return result;
    }
    const LocalAddresses local;
    FlowSearch search{which, mark, &local, {}};
    nfct_callback_register(
        handle.get(), NFCT_T_ALL,
        [](nf_conntrack_msg_type, nf_conntrack* flow, void* data) -> int {
            auto& search = *static_cast<FlowSearch*>(data);
            if (forgettable(*flow, search)) {
                if (nf_conntrack* copy = nfct_clone(flow)) search.found.emplace_back(copy, nfct_destroy);
            }
            return NFCT_CB_CONTINUE;
        },
        &search);
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        const std::unique_ptr<nfct_filter_dump, void (*)(nfct_filter_dump*)> filter(nfct_filter_dump_create(),
                                                                                    nfct_filter_dump_destroy);
        if (!filter) {
            result.error = failure("connection tracking cannot be read");
            return result;
        }
        nfct_filter_dump_set_attr_u8(filter.get(), NFCT_FILTER_DUMP_L3NUM, family);
        if (nfct_query(handle.get(), NFCT_Q_DUMP_FILTER, filter.get()) != 0) {
            result.error = failure("connection tracking cannot be read");
            return result;
        }
    }
    nfct_callback_unregister(handle.get());
    for (const auto& flow : search.found) {
        if (nfct_query(handle.get(), NFCT_Q_DESTROY, flow.get()) == 0) {
            ++result.count;
        } else if (errno != ENOENT && result.error.empty()) {  // ENOENT: it ended meanwhile
            result.error = failure("a connection tracking entry cannot be deleted");
        }
    }
    return result;
}

void setUpstreamSocketMark(std::uint32_t mark) { socketMark.store(mark, std::memory_order_relaxed); }

std::uint32_t upstreamSocketMark() { return socketMark.load(std::memory_order_relaxed); }

std::string computerResolvConf(const std::string& path, const std::string& resolvedPath) {
    const auto servers = nameServers(path);
    const bool onlyStub = !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const auto& s) {
        return s == "127.0.0.53" || s == "127.0.0.54";
    });
    if (!onlyStub) return path;
    std::string error;
    return readSmallFile(resolvedPath, 1 << 16, error) ? resolvedPath : path;
}

std::vector<std::string> loopbackNameServers(const std::string& path) {
    auto servers = nameServers(path);
    servers.erase(std::remove_if(servers.begin(), servers.end(), [](const auto& s) { return !loopback(s); }),
                  servers.end());
    return servers;
}

}  // namespace platform::ne
