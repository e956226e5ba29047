/* IP subnets: parse "address[/mask]" and test addresses against them. */
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "vkr_network_io.h"
#include "vkr_pools.h"

// Turns an address and an optional mask into a family plus address and mask words in network byte
// order, and matches socket addresses against them. Creation parses the address first, because its
// family decides how the mask is read, then folds IPv4-mapped subnets to plain IPv4 and clears the
// host bits. Testing is then a bitwise AND and a comparison per word.
struct vkr_ipsubnet {
    int family;
    /* Network byte order; IPv4 uses word 0 only. */
    uint32_t sub[4];
    // In a finished subnet, sub has no bit set outside mask; the test compares against sub
    // directly and relies on that.
    uint32_t mask[4];
};

namespace {

/* Does the text look like an address at all? Anything else (a host name)
 * is EINVAL, so callers can fall back to name matching. */
bool looks_like_ip(std::string_view text)
{
    // all_of() is true for an empty range, so empty text has to be turned away first.
    if (text.empty())
        return false;
    if (text.find(':') != std::string_view::npos)
        return true;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

/* Leading octets of an IPv4 address: "10", "10.1", "10.1.", "10.1.2.3".
 * The mask covers the octets given. */
vkr_status parse_ipv4(std::string_view text, vkr_ipsubnet *ipsub)
{
    uint32_t addr = 0;
    int octets = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        if (octets == 4)
            return VKR_STATUS_BAD_IP;
        size_t end = text.find('.', pos);
        std::string_view part =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Rejects "10..1" and a leading dot. looks_like_ip() has let through only digits and dots,
        // so each part holds digits alone, and three of them cannot overflow value.
        if (part.empty() || part.size() > 3)
            return VKR_STATUS_BAD_IP;
        unsigned value = 0;
        for (char c : part)
            value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255)
            return VKR_STATUS_BAD_IP;
        // The first octet goes into the top byte: "10.1" gives 0x0a000000, then 0x0a010000.
        addr |= value << (24 - 8 * octets);
        octets++;
        if (end == std::string_view::npos)
            break;
        pos = end + 1; /* a trailing dot ends the text */
    }
    if (octets == 0)
        return VKR_STATUS_BAD_IP;
    // Two octets give ~0x0000ffff = 0xffff0000. Four are handled apart because shifting a 32-bit
    // value by 32 is undefined.
    uint32_t mask = octets == 4 ? 0xffffffffu : ~(0xffffffffu >> (8 * octets));
    ipsub->family = AF_INET;
    ipsub->sub[0] = htonl(addr);
    ipsub->mask[0] = htonl(mask);
    return VKR_SUCCESS;
}

vkr_status parse_ipv6(std::string_view text, vkr_ipsubnet *ipsub)
{
    char buf[INET6_ADDRSTRLEN];
    // INET6_ADDRSTRLEN counts the terminating NUL, so text of that length or more would not fit;
    // inet_pton() needs the terminated copy.
    if (text.size() >= sizeof(buf))
        return VKR_STATUS_BAD_IP;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    struct in6_addr a6;
    if (inet_pton(AF_INET6, buf, &a6) != 1)
        return VKR_STATUS_BAD_IP;
    ipsub->family = AF_INET6;
    std::memcpy(ipsub->sub, &a6, sizeof(a6));
    // With no mask given, all 128 bits count and the subnet is a single address.
    std::fill(std::begin(ipsub->mask), std::end(ipsub->mask), 0xffffffffu);
    return VKR_SUCCESS;
}

void mask_from_bits(vkr_ipsubnet *ipsub, unsigned bits)
{
    const int words = ipsub->family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; i++) {
        // Each word takes up to 32 bits of the prefix: /40 is spread as 32, 8, 0, 0, giving
        // 0xffffffff, 0xff000000, 0, 0 before the byte swap. Zero and 32 are treated separately
        // below, the latter to avoid a shift by the full width.
        unsigned take = std::min(bits, 32u);
        bits -= take;
        uint32_t m = take == 0 ? 0 : take == 32 ? 0xffffffffu : ~(0xffffffffu >> take);
        ipsub->mask[i] = htonl(m);
    }
}

vkr_status parse_mask(std::string_view text, vkr_ipsubnet *ipsub)
{
    const unsigned max_bits = ipsub->family == AF_INET ? 32 : 128;
    if (!text.empty() && text.size() <= 3 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        unsigned bits = 0;
        for (char c : text)
            bits = bits * 10 + static_cast<unsigned>(c - '0');
        if (bits > max_bits)
            return VKR_STATUS_BAD_MASK;
        mask_from_bits(ipsub, bits);
        return VKR_SUCCESS;
    }
    if (ipsub->family != AF_INET || text.size() >= INET_ADDRSTRLEN)
        return VKR_STATUS_BAD_MASK;
    char buf[INET_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    struct in_addr m;
    if (inet_pton(AF_INET, buf, &m) != 1)
        return VKR_STATUS_BAD_MASK;
    /* A network mask is a run of ones: 255.0.255.0 names no subnet. */
    uint32_t host = ntohl(m.s_addr);
    if ((~host & (~host + 1)) != 0)
        return VKR_STATUS_BAD_MASK;
    ipsub->mask[0] = m.s_addr;
    return VKR_SUCCESS;
}

/* "::ffff:10.0.0.0/104" is the IPv4 subnet 10.0.0.0/8. */
void fold_v4mapped(vkr_ipsubnet *ipsub)
{
    if (ipsub->family != AF_INET6)
        return;
    const uint32_t ffff = htonl(0xffff);
    if (ipsub->sub[0] != 0 || ipsub->sub[1] != 0 || ipsub->sub[2] != ffff)
        return;
    const uint32_t ones = 0xffffffffu;
    // The mask must cover the whole 96-bit prefix; a shorter one also takes in addresses that are
    // not IPv4-mapped, so the subnet stays IPv6. For /104, the 8 bits left over in word 3 become
    // the IPv4 mask.
    if (ipsub->mask[0] != ones || ipsub->mask[1] != ones || ipsub->mask[2] != ones)
        return;
    ipsub->family = AF_INET;
    ipsub->sub[0] = ipsub->sub[3];
    ipsub->mask[0] = ipsub->mask[3];
    for (int i = 1; i < 4; i++)
        ipsub->sub[i] = ipsub->mask[i] = 0;
}

} // namespace

extern "C" {

vkr_status vkr_ipsubnet_create(vkr_ipsubnet **ipsub, const char *ipstr, const char *mask_or_numbits,
                               vkr_pool *p)
{
    if (!ipsub || !ipstr || !p)
        return EINVAL;
    *ipsub = nullptr;
    std::string_view text(ipstr);
    if (!looks_like_ip(text))
        return EINVAL;
    vkr_ipsubnet sub{};
    const bool v6 = text.find(':') != std::string_view::npos;
    vkr_status rv = v6 ? parse_ipv6(text, &sub) : parse_ipv4(text, &sub);
    if (rv != VKR_SUCCESS)
        return rv;
    if (mask_or_numbits && (rv = parse_mask(mask_or_numbits, &sub)) != VKR_SUCCESS)
        return rv;
    fold_v4mapped(&sub);
    const int words = sub.family == AF_INET ? 1 : 4;
    for (int i = 0; i < words; i++)
        sub.sub[i] &= sub.mask[i];

    auto *out = static_cast<vkr_ipsubnet *>(vkr_palloc(p, sizeof(vkr_ipsubnet)));
    *out = sub;
    *ipsub = out;
    return VKR_SUCCESS;
}

int vkr_ipsubnet_test(vkr_ipsubnet *ipsub, vkr_sockaddr *sa)
{
    if (!ipsub || !sa)
        return 0;
    uint32_t words[4];
    if (sa->family == AF_INET) {
        if (ipsub->family != AF_INET)
            return 0;
        std::memcpy(words, &sa->sa.sin.sin_addr, sizeof(uint32_t));
        return (words[0] & ipsub->mask[0]) == ipsub->sub[0];
    }
    if (sa->family != AF_INET6)
        return 0;
    std::memcpy(words, &sa->sa.sin6.sin6_addr, sizeof(words));
    if (ipsub->family == AF_INET) {
        // An IPv4 client on an IPv6 socket appears as ::ffff:a.b.c.d, with the IPv4 address in the
        // last word.
        if (!IN6_IS_ADDR_V4MAPPED(&sa->sa.sin6.sin6_addr))
            return 0;
        return (words[3] & ipsub->mask[0]) == ipsub->sub[0];
    }
    for (int i = 0; i < 4; i++)
        if ((words[i] & ipsub->mask[i]) != ipsub->sub[i])
            return 0;
    return 1;
}

} // extern "C"
