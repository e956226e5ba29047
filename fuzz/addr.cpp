// Address texts: vkr_parse_addr_port on the whole input, and
// vkr_ipsubnet_create on the input split at its first '/' into address and
// mask (no '/' means no mask). A NUL ends the input early.
//
// Beyond not crashing: an address and port written back in the form they
// were read parse to the same parts; a subnet contains its own address,
// loses it when the last network bit flips and keeps it when the first host
// bit flips (for the prefix lengths the text states).
#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

#include "harness.h"

namespace {

bool same(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

void addr_port_round_trip(vkr_pool *p, const std::string &text)
{
    char *addr = nullptr, *scope = nullptr;
    vkr_port port = 0;
    if (vkr_parse_addr_port(&addr, &scope, &port, text.c_str(), p) != VKR_SUCCESS)
        return;
    fuzz::check(addr || !scope, "scope without an address", text);

    std::string written;
    if (!addr) {
        written = std::to_string(port);
    } else if (text[0] == '[') {
        written = std::string("[") + addr + (scope ? std::string("%") + scope : "") +
                  "]:" + std::to_string(port);
    } else if (strchr(addr, ':')) {
        fuzz::check(port == 0, "port on an address without brackets", text);
        written = std::string(addr) + (scope ? std::string("%") + scope : "");
    } else {
        fuzz::check(!scope, "scope on a host name", text);
        written = std::string(addr) + ":" + std::to_string(port);
    }

    char *addr2 = nullptr, *scope2 = nullptr;
    vkr_port port2 = 0;
    if (vkr_parse_addr_port(&addr2, &scope2, &port2, written.c_str(), p) != VKR_SUCCESS)
        fuzz::fail("written address does not parse", text + " -> " + written);
    fuzz::check(same(addr, addr2) && same(scope, scope2) && port == port2,
                "written address parses to other parts", text + " -> " + written);
}

// The address as the kernel would hold it, or nothing when the text is not
// one complete address (leading octets like "10.1" name a subnet only).
std::optional<vkr_sockaddr> full_address(const std::string &ip)
{
    vkr_sockaddr sa{};
    if (inet_pton(AF_INET, ip.c_str(), &sa.sa.sin.sin_addr) == 1) {
        sa.family = AF_INET;
        sa.sa.sin.sin_family = AF_INET;
        return sa;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &sa.sa.sin6.sin6_addr) == 1) {
        sa.family = AF_INET6;
        sa.sa.sin6.sin6_family = AF_INET6;
        return sa;
    }
    return std::nullopt;
}

// Flip bit n (0 = the most significant) of the address.
vkr_sockaddr flip(vkr_sockaddr sa, unsigned n)
{
    auto *bytes = sa.family == AF_INET ? reinterpret_cast<unsigned char *>(&sa.sa.sin.sin_addr)
                                       : reinterpret_cast<unsigned char *>(&sa.sa.sin6.sin6_addr);
    bytes[n / 8] ^= static_cast<unsigned char>(0x80u >> (n % 8));
    return sa;
}

// A prefix length written as 1 to 3 decimal digits, as the subnet reads it.
std::optional<unsigned> prefix_bits(const char *mask)
{
    const size_t len = strlen(mask);
    if (len == 0 || len > 3 || strspn(mask, "0123456789") != len)
        return std::nullopt;
    return static_cast<unsigned>(atoi(mask));
}

void subnet(vkr_pool *p, const std::string &text)
{
    const size_t slash = text.find('/');
    const std::string ip = text.substr(0, slash);
    const std::string mask = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    const char *mask_arg = slash == std::string::npos ? nullptr : mask.c_str();

    vkr_ipsubnet *sub = nullptr;
    const vkr_status rv = vkr_ipsubnet_create(&sub, ip.c_str(), mask_arg, p);
    fuzz::check((rv == VKR_SUCCESS) == (sub != nullptr), "subnet result and status disagree", text);
    if (rv != VKR_SUCCESS)
        return;

    const std::optional<vkr_sockaddr> own = full_address(ip);
    if (!own)
        return;
    fuzz::check(vkr_ipsubnet_test(sub, const_cast<vkr_sockaddr *>(&*own)),
                "subnet does not contain its own address", text);

    const unsigned width = own->family == AF_INET ? 32 : 128;
    std::optional<unsigned> bits =
        mask_arg ? prefix_bits(mask_arg) : std::optional<unsigned>(width);
    if (!bits || *bits > width)
        return;
    if (*bits > 0) {
        vkr_sockaddr outside = flip(*own, *bits - 1);
        fuzz::check(!vkr_ipsubnet_test(sub, &outside), "flipping a network bit stays inside", text);
    }
    if (*bits < width) {
        vkr_sockaddr inside = flip(*own, *bits);
        fuzz::check(vkr_ipsubnet_test(sub, &inside), "flipping a host bit leaves the subnet", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vkr_pool *p = fuzz::input_pool();
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string text = input.substr(0, input.find('\0'));
    addr_port_round_trip(p, text);
    subnet(p, text);
    vkr_pool_destroy(p);
    return 0;
}
