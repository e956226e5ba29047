// MD5 digests on the runtime's MD5 (OpenSSL underneath).
#include <cstring>

#include "vk_md5.h"
#include "vk_util.h"

extern "C" {

char *vk_md5_binary(vkr_pool *p, const unsigned char *buf, size_t length)
{
    unsigned char digest[VKR_MD5_DIGESTSIZE];
    if (vkr_md5(digest, buf, length) != VKR_SUCCESS)
        return nullptr;
    char *hex = static_cast<char *>(vkr_palloc(p, 2 * VKR_MD5_DIGESTSIZE + 1));
    vk_bin2hex(digest, sizeof digest, hex);
    return hex;
}

char *vk_md5(vkr_pool *p, const unsigned char *string)
{
    return vk_md5_binary(p, string, strlen(reinterpret_cast<const char *>(string)));
}

char *vk_md5contextTo64(vkr_pool *p, vkr_md5_ctx *context)
{
    unsigned char digest[VKR_MD5_DIGESTSIZE];
    if (vkr_md5_final(digest, context) != VKR_SUCCESS)
        return nullptr;
    char *encoded = static_cast<char *>(vkr_palloc(p, vkr_base64_encode_len(sizeof digest)));
    vkr_base64_encode_binary(encoded, digest, sizeof digest);
    return encoded;
}

char *vk_md5digest(vkr_pool *p, vkr_file *infile)
{
    vkr_md5_ctx context;
    if (vkr_md5_init(&context) != VKR_SUCCESS)
        return nullptr;
    vkr_off offset = 0;
    vkr_status rv = vkr_file_seek(infile, VKR_SET, &offset);
    char buf[4096];
    while (rv == VKR_SUCCESS) {
        size_t n = sizeof buf;
        rv = vkr_file_read(infile, buf, &n);
        if (n)
            vkr_md5_update(&context, buf, n);
        if (rv == VKR_SUCCESS && n == 0)
            rv = VKR_STATUS_EOF;
    }
    offset = 0;
    vkr_file_seek(infile, VKR_SET, &offset);
    if (rv != VKR_STATUS_EOF) {
        unsigned char discard[VKR_MD5_DIGESTSIZE];
        vkr_md5_final(discard, &context); // releases the context
        return nullptr;
    }
    return vk_md5contextTo64(p, &context);
}

} // extern "C"
