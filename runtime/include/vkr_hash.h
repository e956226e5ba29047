/* Hash tables keyed by byte strings; values are pointers (NULL removes). */
#ifndef VKR_HASH_H
#define VKR_HASH_H

#include "vkr_pools.h"

VKR_BEGIN_DECLS

/* Key length meaning "the key is a NUL-terminated string". */
#define VKR_HASH_KEY_STRING (-1)

typedef struct vkr_hash vkr_hash;
typedef struct vkr_hash_index vkr_hash_index;

typedef unsigned int (*vkr_hashfunc)(const char *key, ssize_t *klen);
unsigned int vkr_hashfunc_default(const char *key, ssize_t *klen);

vkr_hash *vkr_hash_make(vkr_pool *pool);
vkr_hash *vkr_hash_make_custom(vkr_pool *pool, vkr_hashfunc hash_func);
vkr_hash *vkr_hash_copy(vkr_pool *pool, const vkr_hash *h);
/* The key is not copied; a NULL value removes the entry. */
void vkr_hash_set(vkr_hash *ht, const void *key, ssize_t klen, const void *val);
void *vkr_hash_get(vkr_hash *ht, const void *key, ssize_t klen);
unsigned int vkr_hash_count(vkr_hash *ht);
void vkr_hash_clear(vkr_hash *ht);

/* Iteration; entries may be removed during it. A NULL pool uses an
 * iterator inside the table (one walk at a time). */
vkr_hash_index *vkr_hash_first(vkr_pool *p, vkr_hash *ht);
vkr_hash_index *vkr_hash_next(vkr_hash_index *hi);
void vkr_hash_this(vkr_hash_index *hi, const void **key, ssize_t *klen, void **val);
const void *vkr_hash_this_key(vkr_hash_index *hi);
ssize_t vkr_hash_this_key_len(vkr_hash_index *hi);
void *vkr_hash_this_val(vkr_hash_index *hi);

/* A new table with the entries of both; overlay wins on equal keys. */
vkr_hash *vkr_hash_overlay(vkr_pool *p, const vkr_hash *overlay, const vkr_hash *base);
/* Like overlay, but merger(p, key, klen, h1_val, h2_val, data) decides. */
vkr_hash *vkr_hash_merge(vkr_pool *p, const vkr_hash *h1, const vkr_hash *h2,
                         void *(*merger)(vkr_pool *p, const void *key, ssize_t klen,
                                         const void *h1_val, const void *h2_val, const void *data),
                         const void *data);

VKR_END_DECLS

#endif
