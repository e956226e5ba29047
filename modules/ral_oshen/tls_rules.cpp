// The pure rules of the TLS module: protocol words and certificate names.
#include <cstring>
#include <strings.h>

#include "ral_oshen.h"

// Judges single pieces of TLS input without keeping state: each function works from its arguments
// alone and allocates nothing, so they can be called in any order. Configuration words and sizes
// come back as numbers with one value reserved for rejection; the name, server_name and key-age
// checks answer yes or no. Text arguments must be non-null, NUL-terminated strings. A parsed host
// name points into the caller's body and lives no longer than that buffer.
int tls_protocol_version(const char *word)
{
    if (!strcasecmp(word, "TLSv1.2"))
        return 0x0303;
    if (!strcasecmp(word, "TLSv1.3"))
        return 0x0304;
    return 0;
}

bool tls_name_covers(const char *cert_name, const char *host)
{
    size_t host_len = strlen(host);
    if (host_len > 0 && host[host_len - 1] == '.')
        --host_len;
    if (host_len == 0 || !*cert_name)
        return false;
    if (cert_name[0] == '*' && cert_name[1] == '.') {
        // "*.example.org" covers "www.example.org", not "example.org" nor
        // "a.b.example.org".
        const char *suffix = cert_name + 1; // ".example.org"
        const size_t suffix_len = strlen(suffix);
        // The suffix keeps at least two labels: "*.org" covers nothing.
        if (suffix_len < 4 || !memchr(suffix + 1, '.', suffix_len - 1) ||
            suffix[suffix_len - 1] == '.' || host_len <= suffix_len)
            return false;
        const size_t label_len = host_len - suffix_len;
        if (memchr(host, '.', label_len))
            return false;
        return strncasecmp(host + label_len, suffix, suffix_len) == 0;
    }
    return strlen(cert_name) == host_len && strncasecmp(cert_name, host, host_len) == 0;
}

bool tls_parse_sni(const unsigned char *body, size_t len, const unsigned char **name,
                   size_t *name_len)
{
    if (len < 2)
        return false;
    const size_t list_len = (size_t{body[0]} << 8) | body[1];
    if (list_len != len - 2)
        return false;
    size_t at = 2;
    while (at + 3 <= len) {
        const unsigned type = body[at];
        const size_t n = (size_t{body[at + 1]} << 8) | body[at + 2];
        at += 3;
        // The loop keeps at within len, so the subtraction cannot wrap whatever length the entry
        // claims.
        if (n > len - at)
            return false;
        if (type == 0) {
            if (n == 0 || n > 255 || memchr(body + at, 0, n))
                return false;
            *name = body + at;
            *name_len = n;
            return true;
        }
        at += n;
    }
    return false;
}

bool tls_ticket_rotation_due(int64_t newest_created, int64_t interval, int64_t now)
{
    return now < newest_created || now - newest_created >= interval;
}

bool tls_ticket_key_usable(int64_t created, int64_t interval, int64_t now)
{
    if (interval == 0)
        return true;
    // With an interval of 3600 a key still decrypts at age 10799 and stops at 10800.
    return now >= created && now - created < interval * tls_ticket_ring;
}

int64_t tls_parse_cache_size(const char *text)
{
    if (!strcasecmp(text, "none"))
        return 0;
    int64_t v = 0;
    const char *p = text;
    if (*p < '0' || *p > '9')
        return -1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Stopping at 2^30 inside the loop bounds the multiplication below to 2^50, so neither
        // long digits nor a suffix can overflow.
        if (v > (int64_t{1} << 30))
            return -1;
    }
    if ((*p == 'K' || *p == 'k') && !p[1])
        v *= 1024;
    else if ((*p == 'M' || *p == 'm') && !p[1])
        v *= 1024 * 1024;
    else if (*p)
        return -1;
    if (v < 8192 || v > (int64_t{1} << 30))
        return -1;
    return v;
}
