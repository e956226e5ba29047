// Chained hash tables in a pool. Entries removed are kept on a free list
// for reuse; the bucket array doubles when the table gets full.

#include <cstring>

#include "vkr_hash.h"

namespace {

// Maps keys given as pointer and length to value pointers, with all memory drawn from a pool.
// Lookup, insertion and removal share one search that returns the link where the key's entry hangs
// or would hang, so the caller can splice there directly. Storing a NULL value means removal, so a
// stored value is non-NULL. Iteration walks the buckets in index order, each chain from its head.
// Copy and merge build a separate table that still points at the same keys and values.
struct hash_entry {
    hash_entry *next;
    // The full hash, not the bucket number: expand() redistributes entries from it without reading
    // keys, and find_entry() uses it to skip most key comparisons.
    unsigned int hash;
    // Only the pointer is stored, so the key's bytes must stay valid and unchanged while the entry
    // is in the table.
    const void *key;
    ssize_t klen;
    const void *val;
};

constexpr unsigned int kInitialMax = 15; // buckets - 1; always 2^n - 1

} // namespace

struct vkr_hash_index {
    vkr_hash *ht;
    // next_entry is fetched before the caller sees this_entry, so the current entry may be removed
    // during a walk, but not the one after it.
    hash_entry *this_entry, *next_entry;
    unsigned int index;
};

struct vkr_hash {
    vkr_pool *pool;
    hash_entry **array;
    vkr_hash_index iterator; // for vkr_hash_first(NULL, ...)
    // max is the highest bucket index and doubles as the bit mask for choosing a bucket, which
    // works only while it is 2^n - 1.
    unsigned int count, max, seed;
    vkr_hashfunc hash_func;
    hash_entry *free_entries;
};

namespace {

hash_entry **alloc_array(vkr_hash *ht, unsigned int max)
{
    // The zeroed memory matters: a NULL bucket is an empty chain.
    return static_cast<hash_entry **>(vkr_pcalloc(ht->pool, sizeof(hash_entry *) * (max + 1)));
}

unsigned int hash_bytes(const char *key, ssize_t *klen, unsigned int hash)
{
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    // The string case measures the key while hashing and writes the length back through klen. From
    // seed 0, "ab" gives 97, then 97 * 33 + 98 = 3299, which lands in bucket 3299 & 15 = 3.
    if (*klen == VKR_HASH_KEY_STRING) {
        for (; *p; ++p)
            hash = hash * 33 + *p;
        *klen = reinterpret_cast<const char *>(p) - key;
    } else {
        for (ssize_t i = *klen; i; --i, ++p)
            hash = hash * 33 + *p;
    }
    return hash;
}

unsigned int compute_hash(const vkr_hash *ht, const void *key, ssize_t *klen)
{
    // A custom function must also replace VKR_HASH_KEY_STRING with the real length, because
    // find_entry() compares and reads that many bytes.
    if (ht->hash_func)
        return ht->hash_func(static_cast<const char *>(key), klen);
    return hash_bytes(static_cast<const char *>(key), klen, ht->seed);
}

void expand(vkr_hash *ht)
{
    unsigned int new_max = ht->max * 2 + 1;
    hash_entry **new_array = alloc_array(ht, new_max);
    for (unsigned int i = 0; i <= ht->max; ++i) {
        hash_entry *e = ht->array[i];
        while (e) {
            hash_entry *next = e->next;
            // One more hash bit now counts: with max going from 15 to 31, hash 19 moves from
            // bucket 3 to bucket 19, while hash 3 stays. Pushing at the head can reverse the
            // relative order within a chain, so iteration order may change here.
            unsigned int j = e->hash & new_max;
            e->next = new_array[j];
            new_array[j] = e;
            e = next;
        }
    }
    ht->array = new_array;
    ht->max = new_max;
}

// The link pointing at the entry for key (or at the terminating NULL).
hash_entry **find_entry(vkr_hash *ht, const void *key, ssize_t klen, unsigned int *hash_out)
{
    // klen is this function's own copy, so the length resolved here does not reach the caller.
    unsigned int hash = compute_hash(ht, key, &klen);
    *hash_out = hash;
    hash_entry **hep = &ht->array[hash & ht->max];
    for (; *hep; hep = &(*hep)->next) {
        hash_entry *he = *hep;
        if (he->hash == hash && he->klen == klen &&
            std::memcmp(he->key, key, static_cast<size_t>(klen)) == 0)
            break;
    }
    return hep;
}

vkr_hash *make(vkr_pool *pool, vkr_hashfunc func)
{
    auto *ht = static_cast<vkr_hash *>(vkr_pcalloc(pool, sizeof(vkr_hash)));
    ht->pool = pool;
    ht->max = kInitialMax;
    ht->array = alloc_array(ht, ht->max);
    ht->hash_func = func;
    // A fixed seed keeps iteration order (and so every report) the same
    // from run to run.
    ht->seed = 0;
    return ht;
}

} // namespace

unsigned int vkr_hashfunc_default(const char *key, ssize_t *klen)
{
    return hash_bytes(key, klen, 0);
}

vkr_hash *vkr_hash_make(vkr_pool *pool) { return make(pool, nullptr); }
vkr_hash *vkr_hash_make_custom(vkr_pool *pool, vkr_hashfunc hash_func)
{
    return make(pool, hash_func);
}

vkr_hash *vkr_hash_copy(vkr_pool *pool, const vkr_hash *orig)
{
    auto *ht = static_cast<vkr_hash *>(vkr_pcalloc(pool, sizeof(vkr_hash)));
    ht->pool = pool;
    ht->count = orig->count;
    ht->max = orig->max;
    ht->seed = orig->seed;
    ht->hash_func = orig->hash_func;
    ht->array = alloc_array(ht, ht->max);
    // One block holds all the entries; the size is kept above zero for an empty table.
    auto *new_vals = static_cast<hash_entry *>(
        vkr_palloc(pool, sizeof(hash_entry) * (orig->count ? orig->count : 1)));
    unsigned int j = 0;
    for (unsigned int i = 0; i <= orig->max; ++i) {
        hash_entry **target = &ht->array[i];
        for (hash_entry *e = orig->array[i]; e; e = e->next) {
            hash_entry *n = &new_vals[j++];
            *n = *e;
            n->next = nullptr;
            *target = n;
            // Appending at the tail keeps each chain in its original order, so the copy iterates
            // like the source.
            target = &n->next;
        }
    }
    return ht;
}

void vkr_hash_set(vkr_hash *ht, const void *key, ssize_t klen, const void *val)
{
    unsigned int hash;
    hash_entry **hep = find_entry(ht, key, klen, &hash);
    if (*hep) {
        if (!val) {
            // The entry is unlinked through hep before its next field is reused for the free list.
            // A replaced value, by contrast, leaves the entry and its original key pointer in
            // place.
            hash_entry *old = *hep;
            *hep = old->next;
            old->next = ht->free_entries;
            ht->free_entries = old;
            --ht->count;
        } else {
            (*hep)->val = val;
        }
        return;
    }
    if (!val)
        return;
    hash_entry *he = ht->free_entries;
    if (he)
        ht->free_entries = he->next;
    else
        he = static_cast<hash_entry *>(vkr_palloc(ht->pool, sizeof(hash_entry)));
    // find_entry() resolved the length only in its own copy, and a stored entry must carry the
    // real one to match later lookups.
    if (klen == VKR_HASH_KEY_STRING)
        klen = static_cast<ssize_t>(std::strlen(static_cast<const char *>(key)));
    he->next = nullptr;
    he->hash = hash;
    he->key = key;
    he->klen = klen;
    he->val = val;
    *hep = he;
    // The entry must be linked first, since expand() moves only what hangs in the buckets. With 16
    // buckets, the 16th entry triggers the growth to 32.
    if (++ht->count > ht->max)
        expand(ht);
}

void *vkr_hash_get(vkr_hash *ht, const void *key, ssize_t klen)
{
    unsigned int hash;
    hash_entry *he = *find_entry(ht, key, klen, &hash);
    return he ? const_cast<void *>(he->val) : nullptr;
}

unsigned int vkr_hash_count(vkr_hash *ht) { return ht->count; }

void vkr_hash_clear(vkr_hash *ht)
{
    for (unsigned int i = 0; i <= ht->max; ++i) {
        while (hash_entry *e = ht->array[i]) {
            // The bucket head advances before e->next is overwritten, and ends up NULL. The array
            // keeps its grown size.
            ht->array[i] = e->next;
            e->next = ht->free_entries;
            ht->free_entries = e;
        }
    }
    ht->count = 0;
}

vkr_hash_index *vkr_hash_next(vkr_hash_index *hi)
{
    hi->this_entry = hi->next_entry;
    // Skips empty buckets. index already names the bucket after the current chain, so with max 15
    // the walk ends once it reaches 16.
    while (!hi->this_entry) {
        if (hi->index > hi->ht->max)
            return nullptr;
        hi->this_entry = hi->ht->array[hi->index++];
    }
    hi->next_entry = hi->this_entry->next;
    return hi;
}

vkr_hash_index *vkr_hash_first(vkr_pool *p, vkr_hash *ht)
{
    // Without a pool the table's single built-in iterator is used, so a second such walk on the
    // same table restarts the first; nested walks need a pool.
    vkr_hash_index *hi =
        p ? static_cast<vkr_hash_index *>(vkr_palloc(p, sizeof(vkr_hash_index))) : &ht->iterator;
    hi->ht = ht;
    hi->index = 0;
    hi->this_entry = nullptr;
    hi->next_entry = nullptr;
    return vkr_hash_next(hi);
}

void vkr_hash_this(vkr_hash_index *hi, const void **key, ssize_t *klen, void **val)
{
    if (key)
        *key = hi->this_entry->key;
    if (klen)
        *klen = hi->this_entry->klen;
    if (val)
        *val = const_cast<void *>(hi->this_entry->val);
}

const void *vkr_hash_this_key(vkr_hash_index *hi) { return hi->this_entry->key; }
ssize_t vkr_hash_this_key_len(vkr_hash_index *hi) { return hi->this_entry->klen; }
void *vkr_hash_this_val(vkr_hash_index *hi) { return const_cast<void *>(hi->this_entry->val); }

vkr_hash *vkr_hash_merge(vkr_pool *p, const vkr_hash *overlay, const vkr_hash *base,
                         void *(*merger)(vkr_pool *p, const void *key, ssize_t klen,
                                         const void *h1_val, const void *h2_val, const void *data),
                         const void *data)
{
    vkr_hash *res = vkr_hash_copy(p, base);
    for (unsigned int i = 0; i <= overlay->max; ++i) {
        for (hash_entry *e = overlay->array[i]; e; e = e->next) {
            const void *val = e->val;
            if (merger) {
                // The merger runs only for keys in both tables and gets the overlay's value first.
                // Without one, the overlay's value wins.
                const void *existing = vkr_hash_get(res, e->key, e->klen);
                if (existing)
                    val = merger(p, e->key, e->klen, val, existing, data);
            }
            // If the merger returns NULL, this call removes the key from the result.
            vkr_hash_set(res, e->key, e->klen, val);
        }
    }
    return res;
}

vkr_hash *vkr_hash_overlay(vkr_pool *p, const vkr_hash *overlay, const vkr_hash *base)
{
    return vkr_hash_merge(p, overlay, base, nullptr, nullptr);
}
