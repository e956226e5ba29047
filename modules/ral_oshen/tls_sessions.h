// The TLS module's shared session state: a session cache and the session
// ticket keys, in one shared memory area under one lock, so that a client
// resumes whichever child accepts it.
#ifndef RAL_OSHEN_TLS_SESSIONS_H
#define RAL_OSHEN_TLS_SESSIONS_H

#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

#include "vk_config.h"

struct tls_session_settings {
    size_t cache_bytes;          // 0: no session cache
    int64_t rotation_seconds;    // ticket key lifetime as the encrypting key; 0: no tickets
    const char *ticket_key_file; // keys from this file instead of rotation; NULL if none
};

// Before the configuration is read: register the lock type.
void tls_sessions_pre_config(vkr_pool *pconf);
// Make the shared area and its lock and the first keys. NULL, or the
// message that stops the start.
const char *tls_sessions_post_config(vkr_pool *pconf, vk_server *s,
                                     const tls_session_settings *settings);
// In each child: re-attach the lock.
void tls_sessions_child_init(vkr_pool *pchild);
// Give the context the shared cache and the ticket keys; sid_ctx keeps the
// sessions of one context from resuming in another.
void tls_sessions_attach(SSL_CTX *ctx, const unsigned char *sid_ctx, unsigned int sid_ctx_len);

#endif
