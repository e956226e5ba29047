/* A growable text buffer. Small sizes come from the pool, larger ones from
 * the pool's allocator as one separate block that is given back when the
 * buffer grows again, is freed, or the pool is cleared. */
#ifndef VK_VARBUF_H
#define VK_VARBUF_H

#include "vkr.h"

VKR_BEGIN_DECLS

typedef struct vk_varbuf {
    char *buf;     /* always NUL-terminated */
    size_t avail;  /* usable size of buf, not counting the NUL */
    size_t strlen; /* length of the text, or VK_VARBUF_UNKNOWN */
    vkr_pool *pool;
    struct vk_varbuf_info *info; /* the block held outside the pool, or NULL */
} vk_varbuf;

#define VK_VARBUF_UNKNOWN ((size_t)-1)

void vk_varbuf_init(vkr_pool *pool, vk_varbuf *vb, size_t init_size);
/* Make room for at least new_size bytes (plus the NUL), keeping the text. */
void vk_varbuf_grow(vk_varbuf *vb, size_t new_size);
void vk_varbuf_strmemcat(vk_varbuf *vb, const char *str, size_t len);
static inline void vk_varbuf_strcat(vk_varbuf *vb, const char *str)
{
    vk_varbuf_strmemcat(vb, str, __builtin_strlen(str));
}
/* prepend + contents + append copied into pool p; *new_len gets the length. */
char *vk_varbuf_pdup(vkr_pool *p, vk_varbuf *vb, const char *prepend, size_t prepend_len,
                     const char *append, size_t append_len, size_t *new_len);
void vk_varbuf_free(vk_varbuf *vb);

VKR_END_DECLS

#endif
