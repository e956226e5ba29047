// The standard random generator: a ChaCha20 key stream with fast key
// erasure. Each draw runs the cipher under the current key; the first 32
// bytes of its stream become the next key and the rest is the output, so a
// key that leaks later reveals nothing drawn before. Entropy and the pid
// after a fork are hashed into the key with SHA-256.
//
// A generator is not locked: callers that share one between threads guard
// it themselves.

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "vkr_random.h"

struct vkr_random {
    vkr_pool *pool;
    unsigned char key[32];
    size_t entropy; // bytes of entropy mixed in so far
};

namespace {

constexpr size_t kSeedBytes = 32;

vkr_status random_cleanup(void *data)
{
    auto *g = static_cast<vkr_random *>(data);
    OPENSSL_cleanse(g->key, sizeof g->key);
    return VKR_SUCCESS;
}

// key = SHA-256(key || label || data)
bool mix(vkr_random *g, const char *label, const void *data, size_t len)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, g->key, sizeof g->key) == 1 &&
              EVP_DigestUpdate(ctx, label, std::strlen(label) + 1) == 1 &&
              (len == 0 || EVP_DigestUpdate(ctx, data, len) == 1) &&
              EVP_DigestFinal_ex(ctx, digest, &dlen) == 1 && dlen == sizeof g->key;
    EVP_MD_CTX_free(ctx);
    if (ok)
        std::memcpy(g->key, digest, sizeof g->key);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

vkr_status draw(vkr_random *g, void *out, size_t bytes)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return ENOMEM;
    // Each key is used for one draw only, so a zero nonce never repeats
    // under the same key.
    unsigned char iv[16] = {};
    unsigned char next_key[sizeof g->key] = {};
    int outl = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, g->key, iv) == 1 &&
              EVP_EncryptUpdate(ctx, next_key, &outl, next_key, sizeof next_key) == 1;
    auto *dst = static_cast<unsigned char *>(out);
    while (ok && bytes > 0) {
        size_t chunk = std::min<size_t>(bytes, 1 << 20);
        std::memset(dst, 0, chunk);
        ok = EVP_EncryptUpdate(ctx, dst, &outl, dst, static_cast<int>(chunk)) == 1;
        dst += chunk;
        bytes -= chunk;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (ok)
        std::memcpy(g->key, next_key, sizeof g->key);
    OPENSSL_cleanse(next_key, sizeof next_key);
    return ok ? VKR_SUCCESS : VKR_STATUS_GENERAL;
}

} // namespace

vkr_random *vkr_random_standard_new(vkr_pool *p)
{
    auto *g = static_cast<vkr_random *>(vkr_pcalloc(p, sizeof(vkr_random)));
    g->pool = p;
    vkr_pool_cleanup_register(p, g, random_cleanup, vkr_pool_cleanup_null);
    return g;
}

void vkr_random_add_entropy(vkr_random *g, const void *entropy, size_t bytes)
{
    if (!g || !entropy || bytes == 0)
        return;
    // Entropy only counts once it is really in the key.
    if (mix(g, "entropy", entropy, bytes))
        g->entropy += bytes;
}

vkr_status vkr_random_secure_ready(const vkr_random *r)
{
    if (!r)
        return EINVAL;
    return r->entropy >= kSeedBytes ? VKR_SUCCESS : VKR_STATUS_NO_ENTROPY;
}

vkr_status vkr_random_secure_bytes(vkr_random *g, void *random, size_t bytes)
{
    if (!g || (!random && bytes))
        return EINVAL;
    if (g->entropy < kSeedBytes)
        return VKR_STATUS_NO_ENTROPY;
    return draw(g, random, bytes);
}

vkr_status vkr_random_insecure_bytes(vkr_random *g, void *random, size_t bytes)
{
    if (!g || (!random && bytes))
        return EINVAL;
    return draw(g, random, bytes);
}

void vkr_random_after_fork(vkr_random *g, pid_t pid)
{
    if (!g)
        return;
    if (pid <= 0)
        pid = getpid();
    mix(g, "fork", &pid, sizeof pid);
}
