/* Socket addresses: lookups, reverse lookups, parsing and comparison. */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "net_internal.h"
#include "vkr_network_io.h"
#include "vkr_pools.h"

namespace vkr_net {

// Fills in what follows from the family: lengths, the address pointer and the port, but not the
// address bytes. ipaddr_ptr points into sa itself, so this has to run again after a record is
// copied. The port is kept in host order in sa->port and in network order in the socket address.
void sockaddr_vars_set(vkr_sockaddr *sa, int family, vkr_port port)
{
    sa->family = family;
    sa->sa.sas.ss_family = static_cast<sa_family_t>(family);
    sa->port = port;
    switch (family) {
    case AF_INET:
        sa->salen = sizeof(struct sockaddr_in);
        sa->ipaddr_ptr = &sa->sa.sin.sin_addr;
        sa->ipaddr_len = sizeof(struct in_addr);
        sa->addr_str_len = INET_ADDRSTRLEN;
        sa->sa.sin.sin_port = htons(port);
        break;
    case AF_INET6:
        sa->salen = sizeof(struct sockaddr_in6);
        sa->ipaddr_ptr = &sa->sa.sin6.sin6_addr;
        sa->ipaddr_len = sizeof(struct in6_addr);
        sa->addr_str_len = INET6_ADDRSTRLEN;
        sa->sa.sin6.sin6_port = htons(port);
        break;
    case AF_UNIX:
        // This is the full structure size. Callers that know the real path length overwrite salen
        // afterwards.
        sa->salen = sizeof(struct sockaddr_un);
        sa->ipaddr_ptr = sa->sa.unx.sun_path;
        sa->ipaddr_len = sizeof(sa->sa.unx.sun_path);
        sa->addr_str_len = sizeof(sa->sa.unx.sun_path);
        break;
    // For another family the whole storage counts as the address, and there are no address bytes
    // to point at.
    default:
        sa->salen = sizeof(sa->sa);
        sa->ipaddr_ptr = nullptr;
        sa->ipaddr_len = 0;
        sa->addr_str_len = 0;
        break;
    }
}

void sockaddr_from_kernel(vkr_sockaddr *sa, const struct sockaddr *from, socklen_t len)
{
    // Cleared first, so a shorter address leaves no bytes of an earlier one behind.
    std::memset(&sa->sa, 0, sizeof(sa->sa));
    // The copy is capped at the size of the union, whatever length the caller passes.
    std::memcpy(&sa->sa, from, std::min<size_t>(len, sizeof(sa->sa)));
    const int family = from->sa_family;
    vkr_port port = 0;
    if (family == AF_INET)
        port = ntohs(sa->sa.sin.sin_port);
    else if (family == AF_INET6)
        port = ntohs(sa->sa.sin6.sin6_port);
    // The port is read out of the copied bytes before this call, which writes it back. Passing 0
    // instead would wipe it.
    sockaddr_vars_set(sa, family, port);
    if (family == AF_UNIX)
        sa->salen = len; /* unnamed sockets report a short length */
}

// Maps getaddrinfo and getnameinfo codes into the status range that starts at VKR_OS_START_EAIERR.
// With glibc, EAI_NONAME is -2 and becomes VKR_OS_START_EAIERR + 2.
vkr_status eai_status(int eai)
{
    if (eai == 0)
        return VKR_SUCCESS;
    // The system's own error is in errno.
    if (eai == EAI_SYSTEM)
        return errno ? errno : VKR_STATUS_GENERAL;
    // Anything else keeps the resolver's code, so that its text ("Name or
    // service not known") reaches the message rather than a guess of ours.
    const int magnitude = eai < 0 ? -eai : eai;
    // A code too large for the range would run into the numbers after it, so it becomes the
    // general error.
    if (magnitude >= VKR_OS_EAIERR_SPACE)
        return VKR_STATUS_GENERAL;
    return VKR_OS_START_EAIERR + magnitude;
}

} // namespace vkr_net

namespace {

using vkr_net::sockaddr_vars_set;

// Tries once to open an IPv6 socket and remembers the answer for the life of the process. The
// static is initialised safely between threads, but a later change in the system goes unnoticed.
bool ipv6_available()
{
    static const bool available = [] {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }();
    return available;
}

char *port_text(vkr_pool *p, vkr_port port)
{
    // Eight bytes are enough for the five digits of 65535. to_chars writes no NUL, so the length
    // is passed on explicitly.
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof(buf), static_cast<unsigned>(port));
    return vkr_pstrmemdup(p, buf, static_cast<size_t>(res.ptr - buf));
}

// hostname and servname are stored as pointers, not copied, so they must live as long as the
// record. The address bytes stay zero from the allocation, which is what makes a record built for
// a null host name the wildcard.
vkr_sockaddr *new_sockaddr(vkr_pool *p, int family, vkr_port port, char *hostname, char *servname)
{
    auto *sa = static_cast<vkr_sockaddr *>(vkr_pcalloc(p, sizeof(vkr_sockaddr)));
    sa->pool = p;
    sa->hostname = hostname;
    sa->servname = servname;
    sockaddr_vars_set(sa, family, port);
    return sa;
}

bool is_v4mapped(const vkr_sockaddr *sa)
{
    return sa->family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&sa->sa.sin6.sin6_addr);
}

/* The IPv4 address inside an IPv4-mapped IPv6 address. */
const void *v4mapped_part(const vkr_sockaddr *sa) { return sa->sa.sin6.sin6_addr.s6_addr + 12; }

/* Dotted-quad text of four address bytes, as inet_ntop writes it: every
 * connection formats two addresses, and the library's version goes
 * through sprintf. */
vkr_status ipv4_text(const void *addr, char *buf, size_t buflen)
{
    const auto *b = static_cast<const unsigned char *>(addr);
    char text[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned v = b[i];
        if (v >= 100)
            text[n++] = static_cast<char>('0' + v / 100);
        // Testing the whole value keeps inner zeros and drops leading ones: 105 gives '1', '0',
        // '5', while 7 gives just '7'.
        if (v >= 10)
            text[n++] = static_cast<char>('0' + v / 10 % 10);
        text[n++] = static_cast<char>('0' + v % 10);
        text[n++] = i < 3 ? '.' : '\0';
    }
    if (n > buflen) {
        buf[0] = '\0';
        return ENOSPC;
    }
    std::memcpy(buf, text, n);
    return VKR_SUCCESS;
}

/* The address bytes by family: ipaddr_ptr of a record copied by plain
 * assignment still points into the original. */
const void *addr_bytes(const vkr_sockaddr *sa, size_t *len)
{
    if (sa->family == AF_INET) {
        *len = sizeof(struct in_addr);
        return &sa->sa.sin.sin_addr;
    }
    if (sa->family == AF_INET6) {
        *len = sizeof(struct in6_addr);
        return &sa->sa.sin6.sin6_addr;
    }
    *len = 0;
    return nullptr;
}

// Used to drop duplicates, so it is stricter than vkr_sockaddr_equal: the scope must match, as one
// link-local address on two interfaces is two destinations, and an IPv4-mapped address differs
// from its IPv4 form. Ports are not compared.
bool same_address(const vkr_sockaddr *a, const vkr_sockaddr *b)
{
    if (a->family != b->family)
        return false;
    if (a->family == AF_INET6 && a->sa.sin6.sin6_scope_id != b->sa.sin6.sin6_scope_id)
        return false;
    size_t la, lb;
    const void *pa = addr_bytes(a, &la), *pb = addr_bytes(b, &lb);
    return pa && pb && la == lb && std::memcmp(pa, pb, la) == 0;
}

/* Move the addresses of the preferred family to the front, keeping order. */
vkr_sockaddr *prefer_family(vkr_sockaddr *list, int family)
{
    // Two lists are built through pointers to their last link and then joined. With AF_INET
    // preferred, v6a, v4a, v6b, v4b becomes v4a, v4b, v6a, v6b.
    vkr_sockaddr *first = nullptr, **first_tail = &first;
    vkr_sockaddr *rest = nullptr, **rest_tail = &rest;
    for (vkr_sockaddr *sa = list; sa;) {
        // The link is saved before it is cut, since the walk still needs it.
        vkr_sockaddr *next = sa->next;
        sa->next = nullptr;
        if (sa->family == family) {
            *first_tail = sa;
            first_tail = &sa->next;
        } else {
            *rest_tail = sa;
            rest_tail = &sa->next;
        }
        sa = next;
    }
    *first_tail = rest;
    // If no address had the preferred family, first_tail still pointed at first, so this is the
    // old list in its old order.
    return first;
}

/* A numeric address of either family (the other family's lookup of it
 * must not fall through to the resolver). */
bool numeric_host(const char *host)
{
    char buf[INET6_ADDRSTRLEN];
    // The scope is cut off, because inet_pton does not take "%eth0".
    size_t len = std::strcspn(host, "%");
    // Text too long for the buffer cannot be a numeric address.
    if (len >= sizeof(buf))
        return false;
    std::memcpy(buf, host, len);
    buf[len] = '\0';
    unsigned char bytes[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, buf, bytes) == 1 || inet_pton(AF_INET6, buf, bytes) == 1;
}

// Resolves a host to a list of distinct IPv4 and IPv6 addresses in the resolver's order. All
// memory comes from the pool, and *out is written only on success.
vkr_status lookup(vkr_sockaddr **out, const char *hostname, int family, vkr_port port, vkr_pool *p)
{
    struct addrinfo hints {};
    hints.ai_family = family;
    // Naming one socket type stops getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    /* A numeric host never touches the resolver. No AI_ADDRCONFIG: a host
     * with only loopback must still resolve its loopback names. */
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(hostname, nullptr, &hints, &res);
    // Only text that is not a numeric address gets the second pass through the resolver. "::1"
    // asked for as AF_INET keeps the error of the first pass.
    if (rc == EAI_NONAME && !numeric_host(hostname)) {
        hints.ai_flags = 0;
        rc = getaddrinfo(hostname, nullptr, &hints, &res);
    }
    if (rc != 0)
        return vkr_net::eai_status(rc);

    // All entries of the list share this one copy of the host name and of the port text.
    char *host_copy = vkr_pstrdup(p, hostname);
    char *serv = port ? port_text(p, port) : nullptr;
    vkr_sockaddr *head = nullptr, **tail = &head;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        if (ai->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        vkr_sockaddr *sa = new_sockaddr(p, ai->ai_family, 0, host_copy, serv);
        vkr_net::sockaddr_from_kernel(sa, ai->ai_addr, ai->ai_addrlen);
        // No service was given to getaddrinfo, and sockaddr_from_kernel took over the port it
        // found there, so the wanted port can only be set afterwards.
        vkr_sockaddr_port_set(sa, port);
        /* The resolver may list an address once per hosts-file line. */
        bool duplicate = false;
        for (vkr_sockaddr *seen = head; seen && !duplicate; seen = seen->next)
            duplicate = same_address(seen, sa);
        // The record is just not linked in; its memory goes back with the pool.
        if (duplicate)
            continue;
        *tail = sa;
        tail = &sa->next;
    }
    freeaddrinfo(res);
    // The resolver can succeed and still leave nothing, since other families were skipped above.
    if (!head)
        return VKR_STATUS_NOT_FOUND;
    *out = head;
    return VKR_SUCCESS;
}

// Accepts one to five digits and nothing else, so no sign or space. Five digits reach 99999 at
// most, which cannot overflow before the range check. "00080" is 80, "000080" is refused, and 0 is
// allowed.
std::optional<vkr_port> parse_port(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<vkr_port>(value);
}

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/* "addr" or "addr%scope", addr a valid IPv6 address. */
vkr_status split_ipv6(std::string_view text, char **addr, char **scope_id, vkr_pool *p)
{
    // This stays empty when there is no '%'; *scope_id is then not written and keeps the caller's
    // value.
    std::string_view scope;
    size_t pct = text.find('%');
    if (pct != std::string_view::npos) {
        scope = text.substr(pct + 1);
        text = text.substr(0, pct);
        // A '%' with nothing after it, as in "fe80::1%", is an error.
        if (scope.empty())
            return EINVAL;
    }
    // The limit leaves room for the NUL that inet_pton needs and a string_view does not have.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return EINVAL;
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    struct in6_addr a6;
    if (inet_pton(AF_INET6, buf, &a6) != 1)
        return EINVAL;
    *addr = vkr_pstrmemdup(p, text.data(), text.size());
    // The scope is passed on as text, without a check that such an interface exists.
    if (!scope.empty())
        *scope_id = vkr_pstrmemdup(p, scope.data(), scope.size());
    return VKR_SUCCESS;
}

// A loose check that only rules out empty text, blanks, control characters, brackets and slashes.
// Whether the name exists is left to the lookup.
bool valid_host_text(std::string_view host)
{
    if (host.empty())
        return false;
    return std::none_of(host.begin(), host.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        auto u = static_cast<unsigned char>(c);
        return u <= ' ' || u == 0x7f || c == '[' || c == ']' || c == '/';
    });
}

} // namespace

extern "C" {

// Gives a list of addresses for a host, a socket path or the wildcard, all allocated from p. *sa
// is null on failure once the first check has passed.
vkr_status vkr_sockaddr_info_get(vkr_sockaddr **sa, const char *hostname, int32_t family,
                                 vkr_port port, int32_t flags, vkr_pool *p)
{
    if (!sa || !p)
        return EINVAL;
    *sa = nullptr;
    // Each flag asks for its family first, so both together contradict each other.
    if ((flags & VKR_IPV4_ADDR_OK) && (flags & VKR_IPV6_ADDR_OK))
        return EINVAL;
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6 && family != AF_UNIX)
        return EAFNOSUPPORT;

    if (family == AF_UNIX) {
        if (!hostname)
            return EINVAL;
        vkr_sockaddr *un = new_sockaddr(p, AF_UNIX, 0, vkr_pstrdup(p, hostname), nullptr);
        size_t len = std::strlen(hostname);
        // The path and its NUL must both fit, so a path as long as sun_path is already too long.
        if (len >= sizeof(un->sa.unx.sun_path))
            return ENAMETOOLONG;
        std::memcpy(un->sa.unx.sun_path, hostname, len + 1);
        // The length covers just the path and its NUL. On Linux, where the path starts at offset
        // 2, "/tmp/s" gives 2 + 6 + 1 = 9.
        un->salen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + 1);
        *sa = un;
        return VKR_SUCCESS;
    }

    if (!hostname) {
        /* The wildcard. For any family: IPv6 first (where the system has
         * it), since an IPv6 wildcard socket also takes IPv4-mapped
         * connections; VKR_IPV4_ADDR_OK puts IPv4 first. */
        char *serv = port ? port_text(p, port) : nullptr;
        vkr_sockaddr *v4 = nullptr, *v6 = nullptr;
        if (family == AF_INET || family == AF_UNSPEC)
            v4 = new_sockaddr(p, AF_INET, port, nullptr, serv);
        // The check for IPv6 support applies only when any family will do; a caller that asks for
        // AF_INET6 gets the record regardless.
        if (family == AF_INET6 || (family == AF_UNSPEC && ipv6_available()))
            v6 = new_sockaddr(p, AF_INET6, port, nullptr, serv);
        if (v4 && v6) {
            if (flags & VKR_IPV4_ADDR_OK) {
                v4->next = v6;
                *sa = v4;
            } else {
                v6->next = v4;
                *sa = v6;
            }
        } else {
            *sa = v4 ? v4 : v6;
        }
        return VKR_SUCCESS;
    }

    vkr_sockaddr *list = nullptr;
    vkr_status rv = lookup(&list, hostname, family, port, p);
    if (rv != VKR_SUCCESS)
        return rv;
    /* The preference orders the list; the other family stays behind as a
     * fallback for callers that walk it. */
    if (family == AF_UNSPEC && (flags & VKR_IPV4_ADDR_OK))
        list = prefer_family(list, AF_INET);
    else if (family == AF_UNSPEC && (flags & VKR_IPV6_ADDR_OK))
        list = prefer_family(list, AF_INET6);
    *sa = list;
    return VKR_SUCCESS;
}

// Copies the whole list with its strings into p, so the copy does not depend on the source's pool.
// A null source gives an empty list and success.
vkr_status vkr_sockaddr_info_copy(vkr_sockaddr **dst, const vkr_sockaddr *src, vkr_pool *p)
{
    if (!dst || !p)
        return EINVAL;
    *dst = nullptr;
    vkr_sockaddr **tail = dst;
    for (const vkr_sockaddr *s = src; s; s = s->next) {
        auto *d = static_cast<vkr_sockaddr *>(vkr_palloc(p, sizeof(vkr_sockaddr)));
        std::memcpy(d, s, sizeof(*d));
        d->pool = p;
        d->hostname = vkr_pstrdup(p, s->hostname);
        d->servname = vkr_pstrdup(p, s->servname);
        d->next = nullptr;
        // sockaddr_vars_set is needed to aim ipaddr_ptr at the new record, but it also resets
        // salen to the family's full size. The saved value keeps the shorter length of a socket
        // path.
        const socklen_t salen = s->salen;
        sockaddr_vars_set(d, s->family, s->port);
        d->salen = salen;
        *tail = d;
        tail = &d->next;
    }
    return VKR_SUCCESS;
}

vkr_status vkr_getnameinfo(char **hostname, vkr_sockaddr *sa, int32_t flags)
{
    if (!hostname || !sa)
        return EINVAL;
    *hostname = nullptr;
    if (sa->family != AF_INET && sa->family != AF_INET6)
        return EAFNOSUPPORT;

    /* Ask about the IPv4 address itself: resolvers know 1.2.3.4, not
     * ::ffff:1.2.3.4. */
    struct sockaddr_in v4 {};
    const struct sockaddr *addr = reinterpret_cast<const struct sockaddr *>(&sa->sa);
    socklen_t len = sa->salen;
    if (is_v4mapped(sa)) {
        v4.sin_family = AF_INET;
        // Both fields are in network order, so the port is copied without conversion.
        v4.sin_port = sa->sa.sin6.sin6_port;
        std::memcpy(&v4.sin_addr, v4mapped_part(sa), sizeof(v4.sin_addr));
        addr = reinterpret_cast<const struct sockaddr *>(&v4);
        len = sizeof(v4);
    }
    char buf[NI_MAXHOST];
    // Without NI_NAMEREQD an address that has no name comes back as numeric text and counts as
    // success.
    int rc = getnameinfo(addr, len, buf, sizeof(buf), nullptr, 0,
                         (flags & VKR_NI_NAMEREQD) ? NI_NAMEREQD : 0);
    if (rc != 0)
        return vkr_net::eai_status(rc);
    if (!sa->pool)
        return EINVAL;
    // The name is also kept in the record, replacing any earlier one. The caller gets the same
    // string, not a copy of its own.
    sa->hostname = vkr_pstrdup(sa->pool, buf);
    *hostname = sa->hostname;
    return VKR_SUCCESS;
}

// Takes "80", "host", "host:80", "::1", "[::1]" and "[::1]:80", with an optional "%scope" on IPv6
// addresses. The results are stored only when the whole text is valid; an error after the argument
// check leaves them null and 0.
vkr_status vkr_parse_addr_port(char **addr, char **scope_id, vkr_port *port, const char *str,
                               vkr_pool *p)
{
    if (!addr || !scope_id || !port || !str || !p)
        return EINVAL;
    *addr = nullptr;
    *scope_id = nullptr;
    *port = 0;
    std::string_view text(str);
    if (text.empty())
        return EINVAL;

    // Digits alone are a port, not a host: "8080" gives port 8080 and a null address, while
    // "70000" is an error.
    if (all_digits(text)) {
        auto value = parse_port(text);
        if (!value)
            return EINVAL;
        *port = *value;
        return VKR_SUCCESS;
    }

    char *a = nullptr, *scope = nullptr;
    vkr_port pt = 0;
    if (text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos)
            return EINVAL;
        // In "[::1]:443" close is 4, so rest is ":443" and the address is the 3 characters from
        // index 1. A bare "[::1]:" fails because the port is empty.
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return EINVAL;
            auto value = parse_port(rest.substr(1));
            if (!value)
                return EINVAL;
            pt = *value;
        }
        vkr_status rv = split_ipv6(text.substr(1, close - 1), &a, &scope, p);
        if (rv != VKR_SUCCESS)
            return rv;
    } else {
        // A host name or IPv4 address has at most the one colon before its port, so two or more
        // mean an IPv6 address.
        size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
        if (colons > 1) {
            /* Without brackets an IPv6 address cannot carry a port. */
            vkr_status rv = split_ipv6(text, &a, &scope, p);
            if (rv != VKR_SUCCESS)
                return rv;
        } else {
            std::string_view host = text;
            if (colons == 1) {
                size_t colon = text.find(':');
                host = text.substr(0, colon);
                auto value = parse_port(text.substr(colon + 1));
                if (!value)
                    return EINVAL;
                pt = *value;
            }
            // This also refuses ":80", whose host part is empty.
            if (!valid_host_text(host))
                return EINVAL;
            a = vkr_pstrmemdup(p, host.data(), host.size());
        }
    }
    *addr = a;
    *scope_id = scope;
    *port = pt;
    return VKR_SUCCESS;
}

vkr_status vkr_gethostname(char *buf, int len, vkr_pool *cont)
{
    (void)cont;
    if (!buf || len <= 0)
        return EINVAL;
    if (gethostname(buf, static_cast<size_t>(len)) != 0) {
        buf[0] = '\0';
        return errno;
    }
    /* A name that filled the buffer may have been cut without a NUL. */
    if (std::memchr(buf, '\0', static_cast<size_t>(len)) == nullptr) {
        // The cut name is still terminated, so buf can be printed even though the call reports an
        // error.
        buf[len - 1] = '\0';
        return ENAMETOOLONG;
    }
    return VKR_SUCCESS;
}

vkr_status vkr_sockaddr_ip_getbuf(char *buf, size_t buflen, vkr_sockaddr *sockaddr)
{
    if (!buf || !sockaddr || buflen == 0)
        return EINVAL;
    if (sockaddr->family == AF_UNIX) {
        // A path that fills sun_path has no NUL, so the search is bounded by the array.
        size_t len = strnlen(sockaddr->sa.unx.sun_path, sizeof(sockaddr->sa.unx.sun_path));
        if (len >= buflen)
            return ENOSPC;
        std::memcpy(buf, sockaddr->sa.unx.sun_path, len);
        buf[len] = '\0';
        return VKR_SUCCESS;
    }
    if (sockaddr->family != AF_INET && sockaddr->family != AF_INET6)
        return EAFNOSUPPORT;
    /* A client that reached an IPv6 socket over IPv4 is shown as IPv4. */
    if (is_v4mapped(sockaddr))
        return ipv4_text(v4mapped_part(sockaddr), buf, buflen);
    size_t len;
    if (sockaddr->family == AF_INET)
        return ipv4_text(addr_bytes(sockaddr, &len), buf, buflen);
    // The text holds the address only; a scope id is not shown.
    if (!inet_ntop(AF_INET6, addr_bytes(sockaddr, &len), buf, static_cast<socklen_t>(buflen))) {
        buf[0] = '\0';
        return errno;
    }
    return VKR_SUCCESS;
}

vkr_status vkr_sockaddr_ip_get(char **addr, vkr_sockaddr *sockaddr)
{
    if (!addr || !sockaddr || !sockaddr->pool)
        return EINVAL;
    // The buffer is sized by family, for example 16 bytes for IPv4. An unknown family has a length
    // of 0 and gets the IPv6 size, and the call below then refuses it.
    size_t len =
        sockaddr->addr_str_len > 0 ? static_cast<size_t>(sockaddr->addr_str_len) : INET6_ADDRSTRLEN;
    *addr = static_cast<char *>(vkr_palloc(sockaddr->pool, len));
    return vkr_sockaddr_ip_getbuf(*addr, len, sockaddr);
}

// Keeps the host-order port of the record and the network-order one in its socket address in step.
vkr_status vkr_sockaddr_port_set(vkr_sockaddr *sockaddr, vkr_port port)
{
    if (!sockaddr)
        return EINVAL;
    sockaddr->port = port;
    if (sockaddr->family == AF_INET)
        sockaddr->sa.sin.sin_port = htons(port);
    else if (sockaddr->family == AF_INET6)
        sockaddr->sa.sin6.sin6_port = htons(port);
    else
        return EAFNOSUPPORT;
    return VKR_SUCCESS;
}

int vkr_sockaddr_equal(const vkr_sockaddr *addr1, const vkr_sockaddr *addr2)
{
    if (!addr1 || !addr2)
        return 0;
    if (addr1->family == AF_UNIX && addr2->family == AF_UNIX)
        return std::strncmp(addr1->sa.unx.sun_path, addr2->sa.unx.sun_path,
                            sizeof(addr1->sa.unx.sun_path)) == 0;
    if (addr1->family == addr2->family) {
        size_t l1, l2;
        const void *p1 = addr_bytes(addr1, &l1), *p2 = addr_bytes(addr2, &l2);
        // The families are the same here, so l1 is the length of both.
        return p1 && p2 && std::memcmp(p1, p2, l1) == 0;
    }
    const vkr_sockaddr *v6 = addr1->family == AF_INET6 ? addr1 : addr2;
    const vkr_sockaddr *v4 = addr1->family == AF_INET ? addr1 : addr2;
    // For mixed families, each pointer above falls back to addr2 when addr1 does not fit, so
    // either may have the wrong family. This line confirms both before any bytes are read.
    if (v4->family != AF_INET || !is_v4mapped(v6))
        return 0;
    return std::memcmp(v4mapped_part(v6), &v4->sa.sin.sin_addr, sizeof(struct in_addr)) == 0;
}

int vkr_sockaddr_is_wildcard(const vkr_sockaddr *addr)
{
    if (!addr)
        return 0;
    if (addr->family == AF_INET)
        return addr->sa.sin.sin_addr.s_addr == htonl(INADDR_ANY);
    if (addr->family == AF_INET6) {
        const struct in6_addr *a6 = &addr->sa.sin6.sin6_addr;
        if (IN6_IS_ADDR_UNSPECIFIED(a6))
            return 1;
        static const unsigned char zero[4] = {0, 0, 0, 0};
        return IN6_IS_ADDR_V4MAPPED(a6) && std::memcmp(a6->s6_addr + 12, zero, 4) == 0;
    }
    return 0;
}

vkr_status vkr_getservbyname(vkr_sockaddr *sockaddr, const char *servname)
{
    if (!sockaddr || !servname || !sockaddr->pool)
        return EINVAL;
    struct servent entry, *found = nullptr;
    // The reentrant lookup puts its strings in this buffer, and entry points into it, so nothing
    // from it may outlive the call. A record too big for it comes back as ERANGE.
    char buf[1024];
    int rc = getservbyname_r(servname, nullptr, &entry, buf, sizeof(buf), &found);
    if (rc != 0)
        return rc;
    // A return of zero without an entry means that no such service is known.
    if (!found)
        return VKR_STATUS_NOT_FOUND;
    // The port is set first, so servname changes only when the record's family can carry a port.
    // s_port is an int holding a 16-bit value in network order, hence the cast and ntohs.
    vkr_status rv = vkr_sockaddr_port_set(sockaddr, ntohs(static_cast<uint16_t>(found->s_port)));
    if (rv != VKR_SUCCESS)
        return rv;
    sockaddr->servname = vkr_pstrdup(sockaddr->pool, servname);
    return VKR_SUCCESS;
}

} // extern "C"
