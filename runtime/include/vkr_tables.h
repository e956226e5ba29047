/* Arrays and tables.
 *
 * A table is an ordered list of string pairs with case-insensitive keys and
 * repeats allowed: get returns the first match, set replaces all, add
 * appends, merge appends ", value" to the first match, unset removes all.
 * Lookups allocate nothing. */
#ifndef VKR_TABLES_H
#define VKR_TABLES_H

#include <stdarg.h>

#include "vkr_pools.h"

VKR_BEGIN_DECLS

typedef struct vkr_array {
    vkr_pool *pool;
    int elt_size;
    int nelts;
    int nalloc;
    char *elts;
} vkr_array;

vkr_array *vkr_array_make(vkr_pool *p, int nelts, int elt_size);
/* Room for one more element at the end (zeroed); returns its address. */
void *vkr_array_push(vkr_array *arr);
/* Removes the last element and returns its address, or NULL when empty. */
void *vkr_array_pop(vkr_array *arr);
void vkr_array_clear(vkr_array *arr);
int vkr_is_empty_array(const vkr_array *a);
/* Append the elements of src to dst. */
void vkr_array_cat(vkr_array *dst, const vkr_array *src);
vkr_array *vkr_array_copy(vkr_pool *p, const vkr_array *arr);
/* Copies the header only; the elements are shared until the copy grows. */
vkr_array *vkr_array_copy_hdr(vkr_pool *p, const vkr_array *arr);
vkr_array *vkr_array_append(vkr_pool *p, const vkr_array *first, const vkr_array *second);
/* Join an array of char* with sep (0 for none). */
char *vkr_array_pstrcat(vkr_pool *p, const vkr_array *arr, const char sep);

typedef struct vkr_table_entry {
    char *key; /* NULL marks an entry removed during vkr_table_do */
    char *val;
    uint32_t key_checksum; /* first bytes of the upper-cased key */
} vkr_table_entry;

typedef struct vkr_table vkr_table;

vkr_table *vkr_table_make(vkr_pool *p, int nelts);
/* A copy sharing the strings. */
vkr_table *vkr_table_copy(vkr_pool *p, const vkr_table *t);
/* A copy with the strings duplicated into p. */
vkr_table *vkr_table_clone(vkr_pool *p, const vkr_table *t);
const vkr_array *vkr_table_elts(const vkr_table *t);
int vkr_is_empty_table(const vkr_table *t);
void vkr_table_clear(vkr_table *t);

const char *vkr_table_get(const vkr_table *t, const char *key);
/* All values of key joined with ", " (NULL when absent). */
const char *vkr_table_getm(vkr_pool *p, const vkr_table *t, const char *key);
/* set/merge/add copy key and value; the n variants keep the pointers. */
void vkr_table_set(vkr_table *t, const char *key, const char *val);
void vkr_table_setn(vkr_table *t, const char *key, const char *val);
void vkr_table_unset(vkr_table *t, const char *key);
void vkr_table_merge(vkr_table *t, const char *key, const char *val);
void vkr_table_mergen(vkr_table *t, const char *key, const char *val);
void vkr_table_add(vkr_table *t, const char *key, const char *val);
void vkr_table_addn(vkr_table *t, const char *key, const char *val);

/* A new table holding the entries of overlay followed by those of base. */
vkr_table *vkr_table_overlay(vkr_pool *p, const vkr_table *overlay, const vkr_table *base);

/* Return 0 to stop the walk. */
typedef int(vkr_table_do_callback_fn)(void *rec, const char *key, const char *value);
/* Visit entries in order; with keys (a NULL-terminated list) only those
 * keys, one after the other. Returns 0 when a callback stopped it. */
int vkr_table_do(vkr_table_do_callback_fn *comp, void *rec, const vkr_table *t, ...) VKR_SENTINEL;
int vkr_table_vdo(vkr_table_do_callback_fn *comp, void *rec, const vkr_table *t, va_list vp);

#define VKR_OVERLAP_TABLES_SET 0   /* later value wins */
#define VKR_OVERLAP_TABLES_MERGE 1 /* values joined with ", " */
#define VKR_OVERLAP_TABLES_ADD 2   /* values kept as separate entries */
/* Add b's entries into a, then fold repeated keys of a by flags. */
void vkr_table_overlap(vkr_table *a, const vkr_table *b, unsigned flags);
/* Fold repeated keys by flags (SET keeps the last, MERGE joins). */
void vkr_table_compress(vkr_table *t, unsigned flags);

VKR_END_DECLS

#ifdef __cplusplus
/* Typed access for C++ callers. */
template <class T>
inline T *vkr_array_elts(const vkr_array *a)
{
    return reinterpret_cast<T *>(a->elts);
}
template <class T>
inline T &vkr_array_push_as(vkr_array *a)
{
    return *static_cast<T *>(vkr_array_push(a));
}
#endif

#endif
