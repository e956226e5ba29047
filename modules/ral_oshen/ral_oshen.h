/* The pure rules of the TLS module, kept apart so that unit tests can
 * reach them without a server. */
#ifndef RAL_OSHEN_H
#define RAL_OSHEN_H

#include <cstddef>
#include <cstdint>

/* A certificate that ends in fewer days than this is warned about at start. */
constexpr int tls_expiry_warning_days = 30;

/* The protocol version of a TLSProtocols word ("TLSv1.2", "TLSv1.3", any
 * case), or 0 for anything else: nothing below TLS 1.2 is offered. */
int tls_protocol_version(const char *word);

/* Whether a name of a certificate (a DNS name, or "*." and a suffix that
 * stands for exactly one leftmost label) covers host. Case-blind; a
 * trailing dot on host is ignored. */
bool tls_name_covers(const char *cert_name, const char *host);

/* The host name of a server_name extension's body (list length, then
 * entries of type, length and name). False when the body is malformed or
 * holds no host name; a name is 1 to 255 bytes without NUL. */
bool tls_parse_sni(const unsigned char *body, size_t len, const unsigned char **name,
                   size_t *name_len);

/* Session ticket keys live in a ring of tls_ticket_ring keys: the newest
 * encrypts, the older ones only decrypt (and their tickets are renewed).
 * A new key is due once the newest is interval seconds old, or when the
 * clock went back behind its birth. */
constexpr int tls_ticket_ring = 3;
bool tls_ticket_rotation_due(int64_t newest_created, int64_t interval, int64_t now);
/* A key decrypts while younger than the ring's span (ring * interval), so a
 * ticket outlives at most that; keys read from a file (interval 0) always do. */
bool tls_ticket_key_usable(int64_t created, int64_t interval, int64_t now);

/* "none", or a size in bytes with an optional K or M ("512K"); 0 for
 * none, -1 when unreadable or below 8K or above 1G. */
int64_t tls_parse_cache_size(const char *text);

#endif
