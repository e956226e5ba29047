// The shared session state of the TLS module. One anonymous shared memory
// area, made by the parent for each generation and inherited by its
// children, holds the ticket keys and a fixed table of cached sessions; one
// global lock from the mutex registry ("tls-session-cache") guards it. A
// restart makes a new area: new ticket keys, an empty cache.
#include <cstring>
#include <ctime>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ral_oshen.h"
#include "tls_sessions.h"
#include "vk_mutex.h"

namespace {

// Lets server processes resume each other's TLS sessions, through tickets sealed with shared keys
// and through a table of serialized sessions. The start-up function sizes and zeroes the area,
// creates the lock and fills the first keys; attaching a context then installs OpenSSL callbacks
// according to what was set up, so it must come afterwards. The session callbacks hash the id to a
// few neighbouring slots and touch them only under the lock. The ticket callback copies the keys
// without the lock and takes it only to rotate them. When the lock cannot be had, caching is
// skipped and the current key stays in use.
const char *const lock_type = "tls-session-cache";

constexpr size_t key_name_len = 16;
constexpr size_t key_part_len = 32;
constexpr size_t file_key_len = key_name_len + 2 * key_part_len;
constexpr int max_file_keys = 8;
// A session with a longer encoding is not cached. The callbacks also keep a stack buffer of this
// size, so that encoding and decoding happen outside the lock.
constexpr size_t max_session_der = 2048;
// Store, lookup and removal must probe the same number of slots, or an entry could be stored where
// it is not found.
constexpr int probe_slots = 4;

struct ticket_key {
    unsigned char name[key_name_len];
    unsigned char hmac[key_part_len];
    unsigned char aes[key_part_len];
    int64_t created; // 0: an empty slot
};

struct cache_entry {
    int64_t expires; // 0: free
    unsigned int id_len;
    unsigned char id[SSL_MAX_SSL_SESSION_ID_LENGTH];
    unsigned int der_len;
    unsigned char der[max_session_der];
};

struct key_set {
    int64_t rotation_seconds; // 0 with keys from a file
    int nkeys;                // keys from a file; the ring size otherwise
    int newest;               // the encrypting key
    ticket_key keys[max_file_keys];
};

struct shared_area {
    // Odd while a rotation writes the keys. Readers take no lock: a
    // generation that a restart replaced keeps its children serving while
    // they drain, and the parent has destroyed that generation's lock.
    uint64_t key_seq;
    key_set ks;
    uint32_t nslots;
    cache_entry slots[1]; // nslots of them
};

shared_area *area = nullptr;
vkr_global_mutex *lock = nullptr;
const char *lock_file = nullptr;
bool tickets_on = false;

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

// Holds the lock for a scope. Callers must test held, because a missing lock or a failed
// acquisition leaves the scope unguarded.
struct locked {
    bool held;
    locked() : held(lock && vkr_global_mutex_lock(lock) == VKR_SUCCESS) {}
    ~locked()
    {
        if (held)
            vkr_global_mutex_unlock(lock);
    }
};

// The key counts as present only once created is set, which happens after all three random parts
// succeeded.
bool fresh_key(ticket_key *k, int64_t now)
{
    if (RAND_bytes(k->name, key_name_len) != 1 || RAND_bytes(k->hmac, key_part_len) != 1 ||
        RAND_bytes(k->aes, key_part_len) != 1)
        return false;
    k->created = now;
    return true;
}

// Copies the keys without a lock: an even counter that is unchanged after the copy means no
// rotation overlapped it. If it reads 4 before and 6 after, the copy may mix old and new keys and
// is made again. The copy holds secrets, so the caller wipes it.
void snapshot_keys(key_set *out)
{
    for (;;) {
        const uint64_t before = __atomic_load_n(&area->key_seq, __ATOMIC_ACQUIRE);
        if (before & 1)
            continue;
        memcpy(out, &area->ks, sizeof(*out));
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&area->key_seq, __ATOMIC_RELAXED) == before)
            return;
    }
}

// Under the lock: a new newest key when the schedule says so.
void rotate_if_due(int64_t now)
{
    key_set &ks = area->ks;
    // The check is repeated here under the lock because another child may have rotated since the
    // caller took its snapshot; without it, two children could each use up a ring slot for one due
    // rotation.
    if (ks.rotation_seconds == 0 ||
        !tls_ticket_rotation_due(ks.keys[ks.newest].created, ks.rotation_seconds, now))
        return;
    // The key is made on the stack first, so a failure of the random source leaves the ring
    // untouched and readers spin only for a short copy.
    ticket_key k;
    if (!fresh_key(&k, now))
        return; // keep the old key rather than none
    // The counter turns odd before any key byte changes, and the fence keeps that order visible to
    // readers; the release store below turns it even once the keys are complete.
    __atomic_store_n(&area->key_seq, area->key_seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    // The ring fills in order, so the next slot is empty or holds the oldest key: with three keys
    // and newest at 2, slot 0 is overwritten.
    const int next = (ks.newest + 1) % ks.nkeys;
    ks.keys[next] = k;
    ks.newest = next;
    __atomic_store_n(&area->key_seq, area->key_seq + 1, __ATOMIC_RELEASE);
    OPENSSL_cleanse(&k, sizeof(k));
}

bool init_ciphers(const ticket_key &k, unsigned char *iv, EVP_CIPHER_CTX *cctx, EVP_MAC_CTX *hctx,
                  int enc)
{
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    // The MAC and the cipher must both be set up, since a ticket is authenticated as well as
    // encrypted; failure of either one fails the whole call.
    if (EVP_MAC_init(hctx, k.hmac, key_part_len, params) != 1)
        return false;
    return (enc ? EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes, iv)
                : EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes, iv)) == 1;
}

// 1: the key is set; 2 (decrypting): set, and the ticket is to be renewed;
// 0: no key for it (a full handshake); -1: failure.
int ticket_key_cb(SSL *, unsigned char key_name[16], unsigned char iv[EVP_MAX_IV_LENGTH],
                  EVP_CIPHER_CTX *cctx, EVP_MAC_CTX *hctx, int enc)
{
    // Without keys a new ticket cannot be sealed, which is an error, while a ticket that a client
    // presents just leads to a full handshake.
    if (!area)
        return enc ? -1 : 0;
    const int64_t now = now_seconds();
    key_set ks;
    snapshot_keys(&ks);
    // Rotation has no timer: it happens when a ticket is about to be issued and the newest key is
    // due. Decrypting never rotates.
    if (enc && ks.rotation_seconds &&
        tls_ticket_rotation_due(ks.keys[ks.newest].created, ks.rotation_seconds, now)) {
        // Without the lock (a replaced generation) the current key stays.
        locked guard;
        if (guard.held)
            rotate_if_due(now);
        // The keys are read again whether or not this process rotated, since another child may
        // have done it while this one waited.
        snapshot_keys(&ks);
    }
    ticket_key k;
    bool found = false, newest = false;
    if (enc) {
        k = ks.keys[ks.newest];
        found = newest = true;
    } else {
        for (int i = 0; i < ks.nkeys && !found; ++i) {
            const ticket_key &cand = ks.keys[i];
            // Three tests must pass: the slot is filled, the name matches the one in the ticket,
            // and the key is still within its span. A key that is too old is treated as not found.
            if (cand.created && !memcmp(cand.name, key_name, key_name_len) &&
                tls_ticket_key_usable(cand.created, ks.rotation_seconds, now)) {
                k = cand;
                found = true;
                newest = i == ks.newest;
            }
        }
    }
    OPENSSL_cleanse(&ks, sizeof(ks));
    if (!found)
        return 0;
    int rv;
    if (enc) {
        memcpy(key_name, k.name, key_name_len);
        // The name and the IV are outputs when encrypting: OpenSSL writes them into the ticket,
        // and the name is what finds the key again later.
        rv = RAND_bytes(iv, 16) == 1 && init_ciphers(k, iv, cctx, hctx, 1) ? 1 : -1;
    } else {
        rv = init_ciphers(k, iv, cctx, hctx, 0) ? (newest ? 1 : 2) : -1;
    }
    OPENSSL_cleanse(&k, sizeof(k));
    return rv;
}

// Every process must compute the same value for an id, since it picks the first slot to probe. The
// unsigned arithmetic wraps by design.
uint32_t hash_id(const unsigned char *id, unsigned int len)
{
    uint32_t h = 2166136261u;
    for (unsigned int i = 0; i < len; ++i)
        h = (h ^ id[i]) * 16777619u;
    return h;
}

// The table is circular: with 3 slots and a base that falls on slot 2, the probes visit 2, 0, 1
// and 2 again. It needs nslots above zero, which holds because the session callbacks are installed
// only then.
cache_entry *slot_at(uint32_t base, int i)
{
    return &area->slots[(base + static_cast<uint32_t>(i)) % area->nslots];
}

int new_session_cb(SSL *ssl, SSL_SESSION *sess)
{
    // A TLS 1.3 session resumes from its own ticket when tickets are on;
    // its entry in the cache would never be looked up.
    if (tickets_on && SSL_version(ssl) == TLS1_3_VERSION)
        return 0;
    unsigned int id_len = 0;
    const unsigned char *id = SSL_SESSION_get_id(sess, &id_len);
    // With a null output this call only measures, so the size is checked before anything is
    // written to the fixed buffer.
    const int der_len = i2d_SSL_SESSION(sess, nullptr);
    if (!area || id_len == 0 || der_len <= 0 || static_cast<size_t>(der_len) > max_session_der)
        return 0;
    unsigned char der[max_session_der];
    unsigned char *out = der;
    // The call advances out past the encoding, while der still marks its start for the copy below.
    i2d_SSL_SESSION(sess, &out);
    const int64_t expires = static_cast<int64_t>(SSL_SESSION_get_time(sess)) +
                            static_cast<int64_t>(SSL_SESSION_get_timeout(sess));
    const uint32_t base = hash_id(id, id_len);
    const int64_t now = now_seconds();
    locked guard;
    if (!guard.held) {
        OPENSSL_cleanse(der, sizeof(der));
        return 0;
    }
    // The same id, else a free or expired slot, else the one that ends first.
    cache_entry *victim = slot_at(base, 0);
    for (int i = 0; i < probe_slots; ++i) {
        cache_entry *e = slot_at(base, i);
        if (e->expires && e->id_len == id_len && !memcmp(e->id, id, id_len)) {
            victim = e;
            break;
        }
        // A free slot has expires 0, so this one test covers both free and expired slots.
        if (e->expires <= now) {
            victim = e;
            break;
        }
        if (e->expires < victim->expires)
            victim = e;
    }
    victim->expires = expires;
    victim->id_len = id_len;
    memcpy(victim->id, id, id_len);
    victim->der_len = static_cast<unsigned int>(der_len);
    memcpy(victim->der, der, static_cast<size_t>(der_len));
    OPENSSL_cleanse(der, sizeof(der));
    return 0; // we keep no reference
}

// The session returned is newly decoded and belongs to OpenSSL; copy is cleared so that it takes
// no extra reference, which would leak the session.
SSL_SESSION *get_session_cb(SSL *, const unsigned char *id, int len, int *copy)
{
    *copy = 0;
    if (!area || len <= 0 || len > SSL_MAX_SSL_SESSION_ID_LENGTH)
        return nullptr;
    const auto id_len = static_cast<unsigned int>(len);
    const uint32_t base = hash_id(id, id_len);
    const int64_t now = now_seconds();
    unsigned char der[max_session_der];
    unsigned int der_len = 0;
    {
        locked guard;
        if (!guard.held)
            return nullptr;
        // The search does not stop at a free slot, because a removal can leave a gap in front of
        // an entry that is still valid.
        for (int i = 0; i < probe_slots; ++i) {
            cache_entry *e = slot_at(base, i);
            if (e->expires > now && e->id_len == id_len && !memcmp(e->id, id, id_len)) {
                der_len = e->der_len;
                memcpy(der, e->der, der_len);
                break;
            }
        }
    }
    // Stored entries have a positive length, so zero means that nothing matched.
    if (der_len == 0)
        return nullptr;
    const unsigned char *in = der;
    SSL_SESSION *sess = d2i_SSL_SESSION(nullptr, &in, static_cast<long>(der_len));
    OPENSSL_cleanse(der, sizeof(der));
    return sess;
}

void remove_session_cb(SSL_CTX *, SSL_SESSION *sess)
{
    unsigned int id_len = 0;
    const unsigned char *id = SSL_SESSION_get_id(sess, &id_len);
    if (!area || id_len == 0)
        return;
    const uint32_t base = hash_id(id, id_len);
    locked guard;
    if (!guard.held)
        return;
    for (int i = 0; i < probe_slots; ++i) {
        cache_entry *e = slot_at(base, i);
        if (e->expires && e->id_len == id_len && !memcmp(e->id, id, id_len)) {
            // Wiping the entry erases the session secrets and also frees the slot, as expires
            // becomes 0.
            OPENSSL_cleanse(e, sizeof(*e));
            return;
        }
    }
}

// The keys of the file: whole 80-byte keys (name, HMAC secret, AES key);
// the first encrypts, all decrypt.
const char *read_key_file(vkr_pool *p, const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return vkr_psprintf(p, "TLSTicketKeyRotation: cannot read %s: %s", path, strerror(errno));
    // The extra byte exposes a file that is too long: eight keys take 640 bytes, so a read of 641
    // is refused instead of being cut short unnoticed.
    unsigned char buf[file_key_len * max_file_keys + 1];
    const size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    const char *err = nullptr;
    if (n == 0 || n % file_key_len != 0 || n > file_key_len * max_file_keys)
        err = vkr_psprintf(p, "TLSTicketKeyRotation: %s must hold 1 to %d keys of %zu bytes each",
                           path, max_file_keys, file_key_len);
    else {
        key_set &ks = area->ks;
        ks.nkeys = static_cast<int>(n / file_key_len);
        for (int i = 0; i < ks.nkeys; ++i) {
            const unsigned char *k = buf + i * file_key_len;
            memcpy(ks.keys[i].name, k, key_name_len);
            memcpy(ks.keys[i].hmac, k + key_name_len, key_part_len);
            memcpy(ks.keys[i].aes, k + key_name_len + key_part_len, key_part_len);
            // Any nonzero value marks the slot as filled; the age is not looked at, since keys
            // from a file have a rotation interval of 0.
            ks.keys[i].created = 1;
        }
        ks.newest = 0;
    }
    OPENSSL_cleanse(buf, sizeof(buf));
    return err;
}

// Resets the process-wide pointers when the configuration pool is cleared, so that none of them
// outlives the memory it points to.
vkr_status forget_area(void *)
{
    area = nullptr;
    lock = nullptr;
    lock_file = nullptr;
    tickets_on = false;
    return VKR_SUCCESS;
}

} // namespace

void tls_sessions_pre_config(vkr_pool *pconf)
{
    vk_mutex_register(pconf, lock_type, nullptr, VKR_LOCK_DEFAULT, 0);
}

const char *tls_sessions_post_config(vkr_pool *pconf, vk_server *s,
                                     const tls_session_settings *settings)
{
    forget_area(nullptr);
    vkr_pool_cleanup_register(pconf, nullptr, forget_area, vkr_pool_cleanup_null);
    const bool want_tickets = settings->rotation_seconds > 0 || settings->ticket_key_file;
    if (settings->cache_bytes == 0 && !want_tickets)
        return nullptr;
    const size_t head = offsetof(shared_area, slots);
    static_assert(__atomic_always_lock_free(sizeof(uint64_t), nullptr));
    // The budget includes the header. Where the header takes 736 bytes and an entry 2096, 8192
    // bytes give 7456 / 2096, so 3 slots.
    size_t nslots =
        settings->cache_bytes > head ? (settings->cache_bytes - head) / sizeof(cache_entry) : 0;
    // One entry is allocated even with tickets alone, so the area covers the declared struct;
    // nslots stays 0 and the cache stays off.
    const size_t size = head + (nslots ? nslots : 1) * sizeof(cache_entry);
    vkr_shm *shm = nullptr;
    vkr_status rv = vkr_shm_create(&shm, size, nullptr, pconf);
    if (rv != VKR_SUCCESS)
        return vkr_psprintf(pconf, "cannot make the TLS session area of %zu bytes", size);
    area = static_cast<shared_area *>(vkr_shm_baseaddr_get(shm));
    // Zeroing is the initial state the rest relies on: an even key counter, newest at 0, and all
    // keys and slots empty.
    memset(area, 0, size);
    area->nslots = static_cast<uint32_t>(nslots);
    rv = vk_global_mutex_create(&lock, &lock_file, lock_type, nullptr, s, pconf, 0);
    if (rv != VKR_SUCCESS)
        return "cannot make the lock of the TLS session area";
    if (settings->ticket_key_file) {
        if (const char *err = read_key_file(pconf, settings->ticket_key_file))
            return err;
        // A key file wins over a configured interval; zero here turns off both rotation and key
        // ageing.
        area->ks.rotation_seconds = 0;
    } else if (settings->rotation_seconds > 0) {
        area->ks.rotation_seconds = settings->rotation_seconds;
        area->ks.nkeys = tls_ticket_ring;
        // Only the first slot gets a key. The others stay empty, and decryption passes over them
        // until rotations fill them.
        if (!fresh_key(&area->ks.keys[0], now_seconds()))
            return "cannot make a session ticket key";
    }
    // Set only after the keys are in place, so an early error return leaves the ticket callback
    // uninstalled.
    tickets_on = want_tickets;
    return nullptr;
}

void tls_sessions_child_init(vkr_pool *pchild)
{
    if (lock)
        vkr_global_mutex_child_init(&lock, lock_file, pchild);
}

void tls_sessions_attach(SSL_CTX *ctx, const unsigned char *sid_ctx, unsigned int sid_ctx_len)
{
    SSL_CTX_set_session_id_context(ctx, sid_ctx, sid_ctx_len);
    if (area && area->nslots) {
        // OpenSSL's own per-process cache is bypassed, so that lookups and stores go through the
        // shared table.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
        SSL_CTX_sess_set_new_cb(ctx, new_session_cb);
        SSL_CTX_sess_set_get_cb(ctx, get_session_cb);
        SSL_CTX_sess_set_remove_cb(ctx, remove_session_cb);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    if (tickets_on)
        SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key_cb);
    else
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // Without a cache, TLS 1.3 tickets would name sessions kept nowhere.
    if (!tickets_on && !(area && area->nslots))
        SSL_CTX_set_num_tickets(ctx, 0);
    // The cache adds this timeout to a session's start time, so an entry expires 300 seconds after
    // the session began.
    SSL_CTX_set_timeout(ctx, 300);
}
