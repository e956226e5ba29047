/* MD5 digests as hexadecimal text or base64 (the Content-MD5 form). */
#ifndef VK_MD5_H
#define VK_MD5_H

#include "vkr.h"

VKR_BEGIN_DECLS

/* 32 lower-case hexadecimal digits. */
char *vk_md5(vkr_pool *p, const unsigned char *string);
char *vk_md5_binary(vkr_pool *p, const unsigned char *buf, size_t length);
/* Finishes the digest of context: 24 base64 characters. */
char *vk_md5contextTo64(vkr_pool *p, vkr_md5_ctx *context);
/* The whole file's digest in base64, the file position set back to 0
 * afterwards; NULL when the file cannot be read. */
char *vk_md5digest(vkr_pool *p, vkr_file *infile);

VKR_END_DECLS

#endif
