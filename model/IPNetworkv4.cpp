/*
 * Parses one rule text into an IPNetworkv4 in one of three forms. parse picks the form by the
 * characters the text contains. Each form starts from the private constructor with a network and a
 * broadcast address, then fills only the optional fields that belong to it. The prefixed form
 * derives the mask, network, broadcast and host lists from the bits. The range form keeps its two
 * ends as given. The single form fills the /32 fields. A failure in any form becomes a single
 * invalidValue error.
 */
#include "model/IPNetworkv4.hpp"

#include "model/ParseInteger.hpp"

namespace model {

namespace {

// text split at separator with empty pieces dropped.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        auto at = text.find(separator);
        std::string_view part = text.substr(0, at);
        if (!part.empty()) parts.push_back(part);
        if (at == std::string_view::npos) break;
        // Steps past the separator itself, so the next piece starts after it.
        text.remove_prefix(at + 1);
    }
    return parts;
}

}  // namespace

Expected<IPNetworkv4, IPAddressParsingError> IPNetworkv4::parse(std::string_view text) {
    std::optional<IPNetworkv4> network;
    if (text.find('/') != std::string_view::npos) {
        network = parsePrefixed(text);
    } else if (text.find('-') != std::string_view::npos) {
        network = parseRange(text);
    } else {
        network = parseSingle(text);
    }
    if (!network) return unexpected(IPAddressParsingError{IPAddressParsingError::ErrorKind::invalidValue});
    return std::move(*network);
}

bool IPNetworkv4::isValidCIDR(std::string_view text) {
    auto parts = split(text, '/');  // pieces after the second are ignored
    if (parts.size() < 2 || !IPAddressv4::isValidIPv4(parts[0])) return false;
    auto length = parseInteger(parts[1], 10);
    // A length of 0 is rejected, as are text that is not a base-10 integer and any length above
    // 32.
    return length && *length >= 1 && *length <= maxPrefixLen;
}

std::vector<std::int64_t> IPNetworkv4::octets(const IPAddressv4& address) {
    return {address.integer >> 24, (address.integer >> 16) & 0xFF, (address.integer >> 8) & 0xFF,
            address.integer & 0xFF};
}

IPAddressv4 IPNetworkv4::netMask(int prefix) {
    // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined. Prefix 24
    // gives 0xFFFFFF00, which is 255.255.255.0.
    return IPAddressv4(prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix));
}

IPAddressv4 IPNetworkv4::networkAddress(std::string_view address, const IPAddressv4& netMask) {
    // Octet by octet, whatever the spelling of the address text.
    const auto bytes = octets(IPAddressv4(IPAddressv4::integerValue(address)));
    const auto mask = octets(netMask);
    std::uint32_t network = 0;
    for (std::size_t k = 0; k < 4; ++k)
        network = network << 8 | static_cast<std::uint32_t>(bytes[k] & mask[k]);
    return IPAddressv4(network);
}

IPAddressv4 IPNetworkv4::broadcastAddress(const IPAddressv4& network, int prefix) {
    return IPAddressv4(network.integer | ~netMask(prefix).integer);
}

IPNetworkv4::HostLists IPNetworkv4::networkHosts(const IPAddressv4& first, const IPAddressv4& last) {
    const std::uint32_t a = first.integer;
    const std::uint32_t b = last.integer;
    // The usable list needs at least three entries. For example, /24 covers 256 hosts with 254
    // usable; /31 covers 2 and /32 covers 1, each with none usable.
    return {IPv4HostList::range(a, b),
            a <= b && b - a >= 2 ? IPv4HostList::range(a + 1, b - 1) : IPv4HostList::none()};
}

IPNetworkv4::HostLists IPNetworkv4::rangeHosts(const IPAddressv4& first, const IPAddressv4& last) {
    auto hosts = IPv4HostList::range(first.integer, last.integer);
    return {hosts, hosts};
}

std::optional<IPNetworkv4> IPNetworkv4::parsePrefixed(std::string_view text) {
    if (!isValidCIDR(text)) return std::nullopt;
    const auto parts = split(text, '/');
    // Cannot be empty: isValidCIDR has already parsed this piece as 1 to 32.
    const int n = static_cast<int>(*parseInteger(parts[1], 10));

    auto mask = netMask(n);
    auto network = networkAddress(parts[0], mask);
    auto broadcast = broadcastAddress(network, n);
    auto lists = networkHosts(network, broadcast);

    IPNetworkv4 result{std::move(network), std::move(broadcast)};
    result.prefix_ = n;
    result.address_ = std::string(parts[0]);
    result.withNetMask_ = std::string(parts[0]) + "/" + mask.address;
    result.netMask_ = std::move(mask);
    result.hosts_ = std::move(lists.hosts);
    result.usableHosts_ = std::move(lists.usableHosts);
    result.withPrefix_ = std::string(text);
    return result;
}

std::optional<IPNetworkv4> IPNetworkv4::parseRange(std::string_view text) {
    auto parts = split(text, '-');  // pieces after the second are ignored
    if (parts.size() < 2) return std::nullopt;
    auto first = IPAddressv4::parse(parts[0]);
    auto last = IPAddressv4::parse(parts[1]);
    // Both ends must parse; prefix, mask and the two text forms stay empty for a range.
    if (!first || !last) return std::nullopt;

    auto lists = rangeHosts(*first, *last);
    // The network and broadcast slots hold the range's first and last addresses as given, not
    // computed values.
    IPNetworkv4 result{*first, *last};
    result.isRange_ = true;
    result.hosts_ = std::move(lists.hosts);
    result.usableHosts_ = std::move(lists.usableHosts);
    return result;
}

std::optional<IPNetworkv4> IPNetworkv4::parseSingle(std::string_view text) {
    auto address = IPAddressv4::parse(text);
    if (!address) return std::nullopt;

    IPNetworkv4 result{*address, *address};
    result.prefix_ = maxPrefixLen;
    result.netMask_ = IPAddressv4(0xFFFFFFFF);
    result.hosts_ = IPv4HostList::single(*address);
    result.usableHosts_ = result.hosts_;
    // Built from the text as given, with "/32" appended.
    result.withPrefix_ = std::string(text) + "/32";
    result.withNetMask_ = std::string(text) + "/255.255.255.255";
    return result;
}

}  // namespace model
