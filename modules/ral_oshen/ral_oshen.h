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

#endif
