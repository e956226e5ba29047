/* Base64, MD5, SHA-1, password hashing, checking and prompting. */
#ifndef VKR_CRYPTO_H
#define VKR_CRYPTO_H

#include "vkr_pools.h"

VKR_BEGIN_DECLS

/* ---- base64 (standard alphabet, padded) ---- */
/* Length of the encoding of len bytes, the terminating NUL included. */
int vkr_base64_encode_len(int len);
/* Encode; returns the length written, the NUL included. */
int vkr_base64_encode(char *coded_dst, const char *plain_src, int len_plain_src);
int vkr_base64_encode_binary(char *coded_dst, const unsigned char *plain_src, int len_plain_src);
/* Upper bound of the decoded length (NUL included). */
int vkr_base64_decode_len(const char *coded_src);
/* Decode up to the first character outside the alphabet; NUL-terminates,
 * returns the length without the NUL. */
int vkr_base64_decode(char *plain_dst, const char *coded_src);
int vkr_base64_decode_binary(unsigned char *plain_dst, const char *coded_src);
char *vkr_pbase64_encode(vkr_pool *p, const char *string);
char *vkr_pbase64_decode(vkr_pool *p, const char *bufcoded);

/* ---- MD5 ---- */
#define VKR_MD5_DIGESTSIZE 16
typedef struct vkr_md5_ctx {
    void *evp; /* the library's digest context */
} vkr_md5_ctx;

vkr_status vkr_md5_init(vkr_md5_ctx *context);
vkr_status vkr_md5_update(vkr_md5_ctx *context, const void *input, size_t inputLen);
/* Writes the digest and releases the context. */
vkr_status vkr_md5_final(unsigned char digest[VKR_MD5_DIGESTSIZE], vkr_md5_ctx *context);
vkr_status vkr_md5(unsigned char digest[VKR_MD5_DIGESTSIZE], const void *input, size_t inputLen);
/* The salted MD5 crypt form "$1$salt$hash" (salt of up to 8 characters;
 * a leading "$1$" on salt is skipped). ERANGE when result is too small. */
vkr_status vkr_md5_encode(const char *password, const char *salt, char *result, size_t nbytes);

/* ---- SHA-1 ---- */
#define VKR_SHA1_DIGESTSIZE 20
#define VKR_SHA1PW_ID "{SHA}"
#define VKR_SHA1PW_IDLEN 5
typedef struct vkr_sha1_ctx {
    void *evp;
} vkr_sha1_ctx;

vkr_status vkr_sha1_init(vkr_sha1_ctx *context);
vkr_status vkr_sha1_update(vkr_sha1_ctx *context, const void *input, size_t inputLen);
vkr_status vkr_sha1_final(unsigned char digest[VKR_SHA1_DIGESTSIZE], vkr_sha1_ctx *context);
/* "{SHA}" followed by the base64 of the SHA-1 of clear; out holds at
 * least 34 bytes (5 + 28 + NUL). */
void vkr_sha1_base64(const char *clear, int len, char *out);

/* ---- passwords ---- */
/* VKR_SUCCESS when passwd matches hash, VKR_STATUS_MISMATCH when not.
 * Accepted forms: "$1$" salted MD5, "{SHA}" base64 SHA-1, every form of the
 * system crypt() ("$2y$"/"$2b$"/"$2a$" bcrypt, "$5$", "$6$", DES, ...), and
 * plain text. */
vkr_status vkr_password_validate(const char *passwd, const char *hash);
/* Prompt on the terminal (standard error when there is none), read a line
 * without echo into pwbuf (*bufsize bytes, NUL included); *bufsize gets the
 * length. A line longer than the buffer gives ENAMETOOLONG (the buffer
 * holds its start); end of input before any newline gives VKR_STATUS_EOF. */
vkr_status vkr_password_get(const char *prompt, char *pwbuf, size_t *bufsize);
/* bcrypt through the system crypt(): cost 4..31, salt of 16 random bytes.
 * VKR_STATUS_NOT_IMPLEMENTED without bcrypt support. */
vkr_status vkr_bcrypt_encode(const char *pw, unsigned int count, const unsigned char *salt,
                             size_t salt_len, char *out, size_t out_len);
/* The system crypt() of pw with setting into out. */
vkr_status vkr_crypt(const char *pw, const char *setting, char *out, size_t out_len);

VKR_END_DECLS

#endif
