// URI references: parsing into parts and writing them back.
//
// vkr_uri_parse follows the generic syntax: [scheme ":"] ["//" authority]
// path ["?" query] ["#" fragment], where the authority is
// [user[":" password] "@"] host [":" port] and an IPv6 host is written in
// brackets. Parts that are absent stay NULL; a part that is present but
// empty ("?" with nothing after it) is the empty string. Control
// characters anywhere, characters that cannot be in a host name, a port
// that is not a number up to 65535, and a bracketed host that is not an
// IPv6 address make the text unparsable.
#include <arpa/inet.h>

#include <algorithm>

#include <cstring>
#include <string_view>

#include "vkr_strings.h"
#include "vkr_uri.h"

namespace {

// Splits URI text into separately allocated parts in a pool and joins such parts back into text.
// Parsing scans left to right, with one position moving past scheme, authority, path, query and
// fragment; parse_authority handles the site part for both full URIs and CONNECT targets. The
// scheme has to be stored before the authority is parsed, because it supplies the port when none
// is given. Unparsing uses the same table to leave out a port that is the scheme's default.
struct scheme_port {
    const char *name;
    vkr_port port;
};

constexpr scheme_port scheme_ports[] = {
    {"http", VKR_URI_HTTP_DEFAULT_PORT},     {"https", VKR_URI_HTTPS_DEFAULT_PORT},
    {"ftp", VKR_URI_FTP_DEFAULT_PORT},       {"ssh", VKR_URI_SSH_DEFAULT_PORT},
    {"telnet", VKR_URI_TELNET_DEFAULT_PORT}, {"gopher", VKR_URI_GOPHER_DEFAULT_PORT},
    {"pop", VKR_URI_POP_DEFAULT_PORT},       {"nntp", VKR_URI_NNTP_DEFAULT_PORT},
    {"imap", VKR_URI_IMAP_DEFAULT_PORT},     {"prospero", VKR_URI_PROSPERO_DEFAULT_PORT},
    {"wais", VKR_URI_WAIS_DEFAULT_PORT},     {"ldap", VKR_URI_LDAP_DEFAULT_PORT},
    {"rtsp", VKR_URI_RTSP_DEFAULT_PORT},     {"snews", VKR_URI_SNEWS_DEFAULT_PORT},
    {"acap", VKR_URI_ACAP_DEFAULT_PORT},     {"nfs", VKR_URI_NFS_DEFAULT_PORT},
    {"tip", VKR_URI_TIP_DEFAULT_PORT},       {"sip", VKR_URI_SIP_DEFAULT_PORT},
};

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters where char is signed: bytes from 0x80 up would be negative and count as control
// characters.
constexpr bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
constexpr bool is_scheme_char(char c)
{
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}
constexpr bool is_unreserved(char c)
{
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// A view into the input has no terminating NUL at the end of its part, so each part is duplicated
// into the pool for use as a C string.
char *copy(vkr_pool *p, std::string_view s) { return vkr_pstrmemdup(p, s.data(), s.size()); }

// "0".."65535"; empty text is handled by the caller.
bool parse_port(std::string_view text, vkr_port &port)
{
    if (text.empty())
        return false;
    unsigned long value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit, so value cannot overflow however long the text is: "65536"
        // fails on its last digit. Leading zeros are accepted, so "0080" is 80.
        if (value > 65535)
            return false;
    }
    port = static_cast<vkr_port>(value);
    return true;
}

// An IPv6 address, optionally with a zone ("%25eth0" in a URI, or the
// plain "%eth0" people write).
bool is_ipv6_literal(std::string_view text)
{
    std::string_view zone;
    // The zone is cut off before the address check, since inet_pton is given only the address.
    // "fe80::1%25eth0" yields address "fe80::1" and zone "eth0".
    if (const size_t percent = text.find('%'); percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        // "25" is dropped only when something follows it, so "%25" on its own is read as a plain
        // zone named 25.
        if (zone.starts_with("25") && zone.size() > 2)
            zone.remove_prefix(2);
        if (zone.empty())
            return false;
        for (char c : zone)
            if (!is_unreserved(c) && c != '%')
                return false;
    }
    char address[64];
    // inet_pton needs a terminated string, hence the local copy; the limit leaves one byte for the
    // NUL.
    if (text.empty() || text.size() >= sizeof address)
        return false;
    memcpy(address, text.data(), text.size());
    address[text.size()] = '\0';
    unsigned char binary[16];
    return inet_pton(AF_INET6, address, binary) == 1;
}

bool is_host_name(std::string_view host)
{
    for (char c : host)
        if (c == ' ' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == '@' ||
            c == '\\')
            return false;
    return true;
}

// The authority "[user[:password]@]host[:port]". With port_required the
// port must be there and not empty (the CONNECT form).
vkr_status parse_authority(vkr_pool *p, std::string_view authority, vkr_uri *uptr,
                           bool port_required)
{
    // Keeps the whole authority as written, including any user name and password. Parts are stored
    // as they are found, so after a failure uptr may be partly filled.
    uptr->hostinfo = copy(p, authority);
    std::string_view hostport = authority;
    // The last "@" ends the user information, so "a@b@host" gives user "a@b" and host "host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // The first colon separates the password, which may itself contain colons: "u:p:q" gives
        // user "u" and password "p:q". With no colon, substr takes the whole text as user and
        // password stays NULL.
        const size_t colon = userinfo.find(':');
        uptr->user = copy(p, userinfo.substr(0, colon));
        if (colon != std::string_view::npos)
            uptr->password = copy(p, userinfo.substr(colon + 1));
        hostport = authority.substr(at + 1);
    }

    std::string_view host, port_text;
    bool has_port = false;
    if (hostport.starts_with('[')) {
        const size_t close = hostport.find(']');
        if (close == std::string_view::npos)
            return VKR_STATUS_BAD_URI;
        // The hostname is stored without its brackets; vkr_uri_unparse puts them back.
        host = hostport.substr(1, close - 1);
        if (!is_ipv6_literal(host))
            return VKR_STATUS_BAD_URI;
        const std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return VKR_STATUS_BAD_URI;
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        // Cutting at the first colon makes an unbracketed IPv6 address fail: "::1" gives an empty
        // host and port text ":1", which parse_port rejects.
        const size_t colon = hostport.find(':');
        host = hostport.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = hostport.substr(colon + 1);
        }
        if (!is_host_name(host))
            return VKR_STATUS_BAD_URI;
    }
    uptr->hostname = copy(p, host);

    if (has_port) {
        // An empty port, as in "host:", is stored as an empty port_str and then treated like a
        // missing one: an error if the port is required, otherwise the scheme's default.
        uptr->port_str = copy(p, port_text);
        if (!port_text.empty()) {
            if (!parse_port(port_text, uptr->port))
                return VKR_STATUS_BAD_URI;
            return VKR_SUCCESS;
        }
    }
    if (port_required)
        return VKR_STATUS_BAD_URI;
    uptr->port = vkr_uri_port_of_scheme(uptr->scheme);
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

// Ignores case and returns 0 for a NULL or unlisted scheme, which callers take to mean that there
// is no default port.
vkr_port vkr_uri_port_of_scheme(const char *scheme_str)
{
    if (!scheme_str)
        return 0;
    for (const scheme_port &s : scheme_ports)
        if (vkr_cstr_casecmp(scheme_str, s.name) == 0)
            return s.port;
    return 0;
}

vkr_status vkr_uri_parse(vkr_pool *p, const char *uri, vkr_uri *uptr)
{
    if (!p || !uptr)
        return EINVAL;
    // Clearing everything first is what leaves absent parts NULL, and it also removes results of
    // an earlier parse.
    memset(uptr, 0, sizeof *uptr);
    uptr->is_initialized = 1;
    if (!uri)
        return VKR_STATUS_BAD_URI;
    const std::string_view s(uri);
    for (char c : s)
        if (is_control(c))
            return VKR_STATUS_BAD_URI;

    size_t pos = 0;
    // A scheme counts only if a letter starts it and a colon directly ends the run of scheme
    // characters; otherwise pos stays 0 and the text is a relative reference. "localhost:80"
    // therefore parses as scheme "localhost" and path "80".
    if (!s.empty() && is_alpha(s[0])) {
        size_t i = 1;
        while (i < s.size() && is_scheme_char(s[i]))
            ++i;
        if (i < s.size() && s[i] == ':') {
            uptr->scheme = copy(p, s.substr(0, i));
            pos = i + 1;
        }
    }
    if (s.substr(pos).starts_with("//")) {
        pos += 2;
        // A search that finds nothing returns npos, which min turns into the end of the text; the
        // path and query limits below work the same way.
        const size_t end = std::min(s.find_first_of("/?#", pos), s.size());
        const vkr_status rv = parse_authority(p, s.substr(pos, end - pos), uptr, false);
        if (rv != VKR_SUCCESS)
            return rv;
        pos = end;
    }

    const size_t path_end = std::min(s.find_first_of("?#", pos), s.size());
    // An empty path stays NULL, unlike an empty query or fragment, which becomes an empty string.
    if (path_end > pos)
        uptr->path = copy(p, s.substr(pos, path_end - pos));
    pos = path_end;
    if (pos < s.size() && s[pos] == '?') {
        // Only "#" ends the query, so further question marks belong to it.
        const size_t query_end = std::min(s.find('#', pos + 1), s.size());
        uptr->query = copy(p, s.substr(pos + 1, query_end - pos - 1));
        pos = query_end;
    }
    if (pos < s.size() && s[pos] == '#')
        uptr->fragment = copy(p, s.substr(pos + 1));
    return VKR_SUCCESS;
}

// The CONNECT target: host and port, both required (a tunnel has no
// default port); user information is accepted in front.
vkr_status vkr_uri_parse_hostinfo(vkr_pool *p, const char *hostinfo, vkr_uri *uptr)
{
    if (!p || !uptr)
        return EINVAL;
    memset(uptr, 0, sizeof *uptr);
    uptr->is_initialized = 1;
    if (!hostinfo)
        return VKR_STATUS_BAD_URI;
    const std::string_view s(hostinfo);
    for (char c : s)
        if (is_control(c))
            return VKR_STATUS_BAD_URI;
    return parse_authority(p, s, uptr, true);
}

// OMITQUERY leaves out the fragment too: whatever the caller appends in
// place of the query must not land behind a "#".
char *vkr_uri_unparse(vkr_pool *p, const vkr_uri *uptr, unsigned flags)
{
    if (!p || !uptr)
        return nullptr;
    // Every piece starts as an empty string, so the final concatenation can list them all. None
    // may be NULL, because vkr_pstrcat takes a null pointer as the end of its arguments.
    const char *scheme = "", *scheme_colon = "", *slashes = "", *user = "", *pw_colon = "",
               *password = "", *at = "", *open_bracket = "", *host = "", *close_bracket = "",
               *port_colon = "", *port = "";
    if (!(flags & VKR_URI_UNP_OMITSITEPART)) {
        if (uptr->scheme) {
            scheme = uptr->scheme;
            scheme_colon = ":";
        }
        // Without a hostname no "//" is written, so a URI such as "mailto:x" comes back as scheme,
        // colon and path. An empty hostname still counts as present.
        if (uptr->hostname) {
            slashes = "//";
            const bool show_user = uptr->user && !(flags & VKR_URI_UNP_OMITUSER);
            const bool show_password = uptr->password && !(flags & VKR_URI_UNP_OMITPASSWORD);
            if (show_user)
                user = uptr->user;
            if (show_password) {
                pw_colon = ":";
                // The password is masked by a fixed text unless the caller asks for it, so the
                // result then does not parse back to the same password.
                password = (flags & VKR_URI_UNP_REVEALPASSWORD) ? uptr->password : "XXXXXXXX";
            }
            if (show_user || show_password)
                at = "@";
            host = uptr->hostname;
            // A colon in the hostname means an IPv6 address, which needs brackets to keep it apart
            // from the port.
            if (strchr(host, ':')) {
                open_bracket = "[";
                close_bracket = "]";
            }
            const vkr_port default_port = vkr_uri_port_of_scheme(uptr->scheme);
            if (uptr->port_str && *uptr->port_str) {
                // The port's original text is written unless it equals the scheme's default. With
                // no known default it is written in every case, even when the port is 0.
                if (uptr->port != default_port || default_port == 0) {
                    port_colon = ":";
                    port = uptr->port_str;
                }
            } else if (uptr->port != 0 && uptr->port != default_port) {
                port_colon = ":";
                port = vkr_psprintf(p, "%u", static_cast<unsigned>(uptr->port));
            }
        }
    }

    const char *slash = "", *path = "", *question = "", *query = "", *hash = "", *fragment = "";
    if (!(flags & VKR_URI_UNP_OMITPATHINFO)) {
        if (uptr->path) {
            path = uptr->path;
            // After a site part, a path without a leading slash would run into the host: host "h"
            // and path "x" must give "//h/x".
            if (*slashes && *path && *path != '/')
                slash = "/";
        }
        // Nested inside the path test, so OMITPATHINFO drops the query and fragment as well.
        if (!(flags & VKR_URI_UNP_OMITQUERY)) {
            if (uptr->query) {
                question = "?";
                query = uptr->query;
            }
            if (uptr->fragment) {
                hash = "#";
                fragment = uptr->fragment;
            }
        }
    }
    return vkr_pstrcat(p, scheme, scheme_colon, slashes, user, pw_colon, password, at, open_bracket,
                       host, close_bracket, port_colon, port, slash, path, question, query, hash,
                       fragment, static_cast<char *>(nullptr));
}

} // extern "C"
