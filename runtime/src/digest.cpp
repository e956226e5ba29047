// MD5 and SHA-1 over the OpenSSL EVP interface, and the salted MD5 crypt.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string_view>

#include "vkr_crypto.h"

namespace {

// Computes MD5 and SHA-1 digests through OpenSSL and builds the "$1$" password hash. The streaming
// calls share three templates: init allocates an EVP context into the caller's struct, update
// feeds it, and final reads the digest, frees the context and clears the pointer. Init must
// therefore come first, and final is needed to release the memory. The one-shot calls use
// EVP_Digest and keep no state. vkr_md5_encode works apart from these, with two md5_hasher objects
// that can be restarted.
template <class Context>
vkr_status digest_init(Context *context, const EVP_MD *md)
{
    if (!context)
        return EINVAL;
    EVP_MD_CTX *evp = EVP_MD_CTX_new();
    if (!evp)
        return ENOMEM;
    // A null md counts as a failed init. The new EVP context is freed and the pointer cleared, so
    // a later update or final on this struct reports EINVAL.
    if (!md || EVP_DigestInit_ex(evp, md, nullptr) != 1) {
        EVP_MD_CTX_free(evp);
        context->evp = nullptr;
        return VKR_STATUS_GENERAL;
    }
    context->evp = evp;
    return VKR_SUCCESS;
}

template <class Context>
vkr_status digest_update(Context *context, const void *input, size_t len)
{
    // A null input passes when len is 0. After final the evp pointer is null, so a late update
    // gets EINVAL instead of touching freed memory.
    if (!context || !context->evp || (!input && len))
        return EINVAL;
    if (len && EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context->evp), input, len) != 1)
        return VKR_STATUS_GENERAL;
    return VKR_SUCCESS;
}

template <class Context>
vkr_status digest_final(unsigned char *digest, Context *context)
{
    if (!context || !context->evp)
        return EINVAL;
    auto *evp = static_cast<EVP_MD_CTX *>(context->evp);
    const int ok = EVP_DigestFinal_ex(evp, digest, nullptr);
    // Freed whether or not the final step worked, so the caller has nothing to release after an
    // error and must call init again for the next digest.
    EVP_MD_CTX_free(evp);
    context->evp = nullptr;
    return ok == 1 ? VKR_SUCCESS : VKR_STATUS_GENERAL;
}

// One reusable EVP context for the thousand rounds of the MD5 crypt.
class md5_hasher {
public:
    // A failed allocation leaves evp_ null and makes start() return false. Callers must stop
    // there, because finish and a non-empty add don't test the pointer.
    md5_hasher() : evp_(EVP_MD_CTX_new()) {}
    ~md5_hasher() { EVP_MD_CTX_free(evp_); }
    md5_hasher(const md5_hasher &) = delete;
    md5_hasher &operator=(const md5_hasher &) = delete;

    bool start() { return evp_ && EVP_DigestInit_ex(evp_, EVP_md5(), nullptr) == 1; }
    bool add(const void *data, size_t len)
    {
        return len == 0 || EVP_DigestUpdate(evp_, data, len) == 1;
    }
    bool add(std::string_view s) { return add(s.data(), s.size()); }
    bool finish(unsigned char out[VKR_MD5_DIGESTSIZE])
    {
        return EVP_DigestFinal_ex(evp_, out, nullptr) == 1;
    }

private:
    EVP_MD_CTX *evp_;
};

constexpr char crypt64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view md5_magic = "$1$";

// Writes v as n characters, lowest six bits first, and returns the position after them without a
// terminator. With v = 65 and n = 2, 65 & 63 = 1 gives '/', then 65 >> 6 = 1 gives '/' again.
char *to64(char *s, unsigned long v, int n)
{
    while (--n >= 0) {
        *s++ = crypt64[v & 0x3f];
        v >>= 6;
    }
    return s;
}

} // namespace

extern "C" {

vkr_status vkr_md5_init(vkr_md5_ctx *context) { return digest_init(context, EVP_md5()); }

vkr_status vkr_md5_update(vkr_md5_ctx *context, const void *input, size_t inputLen)
{
    return digest_update(context, input, inputLen);
}

vkr_status vkr_md5_final(unsigned char digest[VKR_MD5_DIGESTSIZE], vkr_md5_ctx *context)
{
    return digest_final(digest, context);
}

vkr_status vkr_md5(unsigned char digest[VKR_MD5_DIGESTSIZE], const void *input, size_t inputLen)
{
    if (!input && inputLen)
        return EINVAL;
    // Gives EVP_Digest a valid address for empty input, where a null pointer is accepted.
    static const unsigned char empty = 0;
    return EVP_Digest(input ? input : &empty, inputLen, digest, nullptr, EVP_md5(), nullptr) == 1
               ? VKR_SUCCESS
               : VKR_STATUS_GENERAL;
}

vkr_status vkr_sha1_init(vkr_sha1_ctx *context) { return digest_init(context, EVP_sha1()); }

vkr_status vkr_sha1_update(vkr_sha1_ctx *context, const void *input, size_t inputLen)
{
    return digest_update(context, input, inputLen);
}

vkr_status vkr_sha1_final(unsigned char digest[VKR_SHA1_DIGESTSIZE], vkr_sha1_ctx *context)
{
    return digest_final(digest, context);
}

// Writes the VKR_SHA1PW_ID prefix and the base64 form of the digest, 28 characters for 20 bytes.
// There is no size argument, so out must have room for both and a terminator. A null clear or a
// negative len is hashed as empty input.
void vkr_sha1_base64(const char *clear, int len, char *out)
{
    unsigned char digest[VKR_SHA1_DIGESTSIZE];
    static const char empty = 0;
    if (!clear || len < 0) {
        clear = &empty;
        len = 0;
    }
    if (EVP_Digest(clear, static_cast<size_t>(len), digest, nullptr, EVP_sha1(), nullptr) != 1) {
        // Never leave a value that could match a stored hash.
        out[0] = '\0';
        return;
    }
    memcpy(out, VKR_SHA1PW_ID, VKR_SHA1PW_IDLEN);
    vkr_base64_encode_binary(out + VKR_SHA1PW_IDLEN, digest, VKR_SHA1_DIGESTSIZE);
}

// The MD5 crypt: "$1$" salt "$" and 22 characters of the scrambled digest.
vkr_status vkr_md5_encode(const char *password, const char *salt, char *result, size_t nbytes)
{
    if (!password || !salt || !result)
        return EINVAL;
    const std::string_view pw(password);
    std::string_view sp(salt);
    // A complete stored hash can serve as the salt: from "$1$abc$..." the prefix goes here and the
    // loop below stops at the next '$', leaving "abc".
    if (sp.starts_with(md5_magic))
        sp.remove_prefix(md5_magic.size());
    // The salt ends at the first '$' and has at most 8 characters.
    size_t salt_len = 0;
    while (salt_len < sp.size() && salt_len < 8 && sp[salt_len] != '$')
        ++salt_len;
    sp = sp.substr(0, salt_len);

    // Prefix, salt, '$', digest characters and terminator: with an 8-character salt 3 + 8 + 1 + 22
    // + 1 = 35 bytes. Checked before hashing, so ERANGE leaves result untouched.
    const size_t needed = md5_magic.size() + sp.size() + 1 + 22 + 1;
    if (nbytes < needed)
        return ERANGE;

    md5_hasher ctx, ctx1;
    unsigned char final[VKR_MD5_DIGESTSIZE];
    bool ok = ctx.start() && ctx.add(pw) && ctx.add(md5_magic) && ctx.add(sp);
    ok = ok && ctx1.start() && ctx1.add(pw) && ctx1.add(sp) && ctx1.add(pw) && ctx1.finish(final);
    // Adds as many digest bytes as the password has characters, repeating the 16: a 20-character
    // password adds 16, then 4.
    for (size_t left = pw.size(); ok && left > 0; left -= left > 16 ? 16 : left)
        ok = ctx.add(final, left > 16 ? 16 : left);
    // The bit loop below takes its zero byte from final[0], so the digest must be wiped first. A
    // length of 5, binary 101, adds a zero byte, the first character and a zero byte.
    memset(final, 0, sizeof final);
    // One byte per bit of the length: a zero byte for a set bit, else the
    // password's first character.
    for (size_t i = pw.size(); ok && i; i >>= 1)
        ok = (i & 1) ? ctx.add(final, 1) : ctx.add(pw.data(), 1);
    ok = ok && ctx.finish(final);

    // The order of the pieces is part of the hash format; changing a modulus or swapping steps
    // would make stored hashes stop matching. Round 0 hashes digest and password, round 1
    // password, salt, password and digest.
    for (int i = 0; ok && i < 1000; ++i) {
        ok = ctx1.start();
        ok = ok && ((i & 1) ? ctx1.add(pw) : ctx1.add(final, VKR_MD5_DIGESTSIZE));
        ok = ok && (i % 3 == 0 || ctx1.add(sp));
        ok = ok && (i % 7 == 0 || ctx1.add(pw));
        ok = ok && ((i & 1) ? ctx1.add(final, VKR_MD5_DIGESTSIZE) : ctx1.add(pw));
        ok = ok && ctx1.finish(final);
    }
    if (!ok) {
        OPENSSL_cleanse(final, sizeof final);
        return VKR_STATUS_GENERAL;
    }

    char *p = result;
    memcpy(p, md5_magic.data(), md5_magic.size());
    p += md5_magic.size();
    memcpy(p, sp.data(), sp.size());
    p += sp.size();
    *p++ = '$';
    auto triple = [&](int a, int b, int c) {
        p = to64(p,
                 (static_cast<unsigned long>(final[a]) << 16) |
                     (static_cast<unsigned long>(final[b]) << 8) | final[c],
                 4);
    };
    // Five groups of three bytes give 4 characters apiece and the last byte gives 2, so 5 * 4 + 2
    // = 22. The byte order is fixed by the format.
    triple(0, 6, 12);
    triple(1, 7, 13);
    triple(2, 8, 14);
    triple(3, 9, 15);
    triple(4, 10, 5);
    p = to64(p, final[11], 2);
    *p = '\0';
    OPENSSL_cleanse(final, sizeof final);
    return VKR_SUCCESS;
}

} // extern "C"
