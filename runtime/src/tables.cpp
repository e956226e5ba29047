// Arrays and tables.
//
// Table lookups compare a checksum of the first four upper-cased key bytes
// before the full case-insensitive comparison, so a miss on a header table
// costs a few integer compares per entry and never allocates.

#include <array>
#include <cstring>

#include "vkr_strings.h"
#include "vkr_tables.h"

/* ---- arrays ---- */

namespace {

// Sets up an empty array with room for at least one element, so a request for zero or fewer still
// gets storage. Pass zeroed as false only if slots are written before they are read.
void array_init(vkr_array *a, vkr_pool *p, int nelts, int elt_size, bool zeroed = true)
{
    if (nelts < 1)
        nelts = 1;
    a->pool = p;
    a->elt_size = elt_size;
    a->nelts = 0;
    a->nalloc = nelts;
    const size_t size = static_cast<size_t>(nelts) * static_cast<size_t>(elt_size);
    a->elts = static_cast<char *>(zeroed ? vkr_pcalloc(p, size) : vkr_palloc(p, size));
}

// Makes room for need elements in total. The old block is neither freed nor altered, so pointers
// into it keep showing the old contents, and callers must fetch elts again after a push.
void array_grow(vkr_array *a, int need)
{
    if (need <= a->nalloc)
        return;
    // The capacity doubles so that repeated pushes copy little. It can be 0 in a header made by
    // vkr_array_copy_hdr from an empty array, and doubling 0 would never end.
    int n = a->nalloc ? a->nalloc * 2 : 1;
    while (n < need)
        n *= 2;
    auto *elts = static_cast<char *>(
        vkr_pcalloc(a->pool, static_cast<size_t>(n) * static_cast<size_t>(a->elt_size)));
    if (a->nelts)
        std::memcpy(elts, a->elts,
                    static_cast<size_t>(a->nelts) * static_cast<size_t>(a->elt_size));
    a->elts = elts;
    a->nalloc = n;
}

} // namespace

vkr_array *vkr_array_make(vkr_pool *p, int nelts, int elt_size)
{
    auto *a = static_cast<vkr_array *>(vkr_palloc(p, sizeof(vkr_array)));
    array_init(a, p, nelts, elt_size);
    return a;
}

// Returns the new slot for the caller to fill in. The pointer goes stale once a later push moves
// the storage.
void *vkr_array_push(vkr_array *arr)
{
    array_grow(arr, arr->nelts + 1);
    void *slot = arr->elts + static_cast<size_t>(arr->elt_size) * static_cast<size_t>(arr->nelts);
    // A slot may hold old data after a pop or clear, or come from an array made without zeroing,
    // so it is cleared on every push.
    std::memset(slot, 0, static_cast<size_t>(arr->elt_size));
    ++arr->nelts;
    return slot;
}

// The element stays in the array's storage, so the result holds only until the next push reuses
// that slot.
void *vkr_array_pop(vkr_array *arr)
{
    if (arr->nelts <= 0)
        return nullptr;
    --arr->nelts;
    return arr->elts + static_cast<size_t>(arr->elt_size) * static_cast<size_t>(arr->nelts);
}

// Keeps the storage, so refilling up to the old capacity allocates nothing.
void vkr_array_clear(vkr_array *arr) { arr->nelts = 0; }

int vkr_is_empty_array(const vkr_array *a) { return a == nullptr || a->nelts == 0; }

// Appends src's elements byte for byte. Both arrays must have the same element size, since the
// destination offset uses dst's and the copied length uses src's.
void vkr_array_cat(vkr_array *dst, const vkr_array *src)
{
    if (!src || src->nelts == 0)
        return;
    array_grow(dst, dst->nelts + src->nelts);
    std::memcpy(dst->elts + static_cast<size_t>(dst->elt_size) * static_cast<size_t>(dst->nelts),
                src->elts, static_cast<size_t>(src->elt_size) * static_cast<size_t>(src->nelts));
    dst->nelts += src->nelts;
}

// Copies the elements into new storage and keeps the source's capacity. Pointers held in the
// elements are copied as they are, so what they point to is shared.
vkr_array *vkr_array_copy(vkr_pool *p, const vkr_array *arr)
{
    auto *res = static_cast<vkr_array *>(vkr_palloc(p, sizeof(vkr_array)));
    array_init(res, p, arr->nalloc, arr->elt_size);
    std::memcpy(res->elts, arr->elts,
                static_cast<size_t>(arr->elt_size) * static_cast<size_t>(arr->nelts));
    res->nelts = arr->nelts;
    return res;
}

// Copies only the header; the elements are shared with arr until the copy grows, so writing to an
// existing element through either array shows in both.
vkr_array *vkr_array_copy_hdr(vkr_pool *p, const vkr_array *arr)
{
    auto *res = static_cast<vkr_array *>(vkr_palloc(p, sizeof(vkr_array)));
    res->pool = p;
    res->elt_size = arr->elt_size;
    res->nelts = arr->nelts;
    res->elts = arr->elts;
    // nalloc == nelts: the first push copies, so the original is never written.
    res->nalloc = arr->nelts;
    return res;
}

// first is not modified: adding second makes the copied header move to storage of its own. If
// second is null or empty, no growth happens and the result still shares first's elements.
vkr_array *vkr_array_append(vkr_pool *p, const vkr_array *first, const vkr_array *second)
{
    vkr_array *res = vkr_array_copy_hdr(p, first);
    vkr_array_cat(res, second);
    return res;
}

// Joins an array of char pointers. A null element adds no text but keeps its separator, so "a",
// null, "b" with ',' gives "a,,b". A sep of 0 joins without separators.
char *vkr_array_pstrcat(vkr_pool *p, const vkr_array *arr, const char sep)
{
    if (!arr || arr->nelts <= 0)
        return vkr_pstrdup(p, "");
    auto **strs = reinterpret_cast<char **>(arr->elts);
    // This pass must count exactly what the copying pass below writes; change both together.
    size_t len = 0;
    for (int i = 0; i < arr->nelts; ++i) {
        if (strs[i])
            len += std::strlen(strs[i]);
        if (sep && i + 1 < arr->nelts)
            ++len;
    }
    auto *res = static_cast<char *>(vkr_palloc(p, len + 1));
    char *d = res;
    for (int i = 0; i < arr->nelts; ++i) {
        if (strs[i]) {
            size_t l = std::strlen(strs[i]);
            std::memcpy(d, strs[i], l);
            d += l;
        }
        if (sep && i + 1 < arr->nelts)
            *d++ = sep;
    }
    *d = '\0';
    return res;
}

/* ---- tables ---- */

struct vkr_table {
    vkr_array a;
};

namespace {

constexpr auto upper_table = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return t;
}();

// Widening to 32 bits before the caller shifts by 24 keeps that shift in unsigned arithmetic.
inline uint32_t upper(unsigned char c) { return upper_table[c]; }

// Every lookup computes it: without a loop, and branching only on the end.
inline uint32_t key_checksum(const char *key)
{
    const auto *k = reinterpret_cast<const unsigned char *>(key);
    // Testing each byte in turn avoids reading past the NUL of a short key. "Host" gives
    // 0x484F5354 and "TE" gives 0x54450000.
    if (!k[0])
        return 0;
    if (!k[1])
        return upper(k[0]) << 24;
    if (!k[2])
        return upper(k[0]) << 24 | upper(k[1]) << 16;
    return upper(k[0]) << 24 | upper(k[1]) << 16 | upper(k[2]) << 8 | upper(k[3]);
}

inline vkr_table_entry *entries(const vkr_table *t)
{
    return reinterpret_cast<vkr_table_entry *>(t->a.elts);
}

// Keys equal without regard to case always have equal checksums, so a difference settles the
// matter. Equality does not: "Content-Type" and "Content-Length" share theirs, hence the full
// comparison.
inline bool key_matches(const vkr_table_entry &e, uint32_t checksum, const char *key)
{
    return e.key_checksum == checksum && vkr_cstr_casecmp(e.key, key) == 0;
}

vkr_table_entry *table_push(vkr_table *t)
{
    return static_cast<vkr_table_entry *>(vkr_array_push(&t->a));
}

// Remove entries [i] for which keep() is false, preserving order.
template <class Pred>
void table_remove_if(vkr_table *t, int from, Pred remove)
{
    vkr_table_entry *e = entries(t);
    // Entries for which the predicate returns true are dropped, and the rest slide down over the
    // gaps in one pass. out is the next place to fill and never passes i, so nothing is
    // overwritten before it is examined.
    int out = from;
    for (int i = from; i < t->a.nelts; ++i) {
        if (remove(e[i]))
            continue;
        if (out != i)
            e[out] = e[i];
        ++out;
    }
    t->a.nelts = out;
}

// Replaces the value of the first match, which keeps its position and its key's spelling, then
// removes later duplicates so that one entry for the key remains. With no match, an entry is
// appended. The pointers are stored as given.
void table_set_impl(vkr_table *t, const char *key, const char *val)
{
    uint32_t checksum = key_checksum(key);
    vkr_table_entry *e = entries(t);
    for (int i = 0; i < t->a.nelts; ++i) {
        if (key_matches(e[i], checksum, key)) {
            e[i].val = const_cast<char *>(val);
            table_remove_if(
                t, i + 1, [&](const vkr_table_entry &x) { return key_matches(x, checksum, key); });
            return;
        }
    }
    vkr_table_entry *n = table_push(t);
    n->key = const_cast<char *>(key);
    n->val = const_cast<char *>(val);
    n->key_checksum = checksum;
}

// Appends without looking for the key, so duplicates build up. The strings are not copied and must
// live as long as the table.
void table_add_impl(vkr_table *t, const char *key, const char *val)
{
    vkr_table_entry *n = table_push(t);
    n->key = const_cast<char *>(key);
    n->val = const_cast<char *>(val);
    n->key_checksum = key_checksum(key);
}

} // namespace

vkr_table *vkr_table_make(vkr_pool *p, int nelts)
{
    auto *t = static_cast<vkr_table *>(vkr_palloc(p, sizeof(vkr_table)));
    // Entries are written whole as they are added: a request's tables are
    // made larger than most requests fill, and clearing that costs.
    array_init(&t->a, p, nelts, sizeof(vkr_table_entry), false);
    return t;
}

// Copies the entries into a new block but shares the key and value strings with t, so these must
// outlive the copy. vkr_table_clone duplicates the strings too.
vkr_table *vkr_table_copy(vkr_pool *p, const vkr_table *t)
{
    auto *n = static_cast<vkr_table *>(vkr_palloc(p, sizeof(vkr_table)));
    array_init(&n->a, p, t->a.nalloc > t->a.nelts ? t->a.nalloc : t->a.nelts,
               sizeof(vkr_table_entry));
    std::memcpy(n->a.elts, t->a.elts, sizeof(vkr_table_entry) * static_cast<size_t>(t->a.nelts));
    n->a.nelts = t->a.nelts;
    return n;
}

vkr_table *vkr_table_clone(vkr_pool *p, const vkr_table *t)
{
    vkr_table *n = vkr_table_make(p, t->a.nelts);
    const vkr_table_entry *e = entries(t);
    for (int i = 0; i < t->a.nelts; ++i)
        vkr_table_addn(n, vkr_pstrdup(p, e[i].key), vkr_pstrdup(p, e[i].val));
    return n;
}

const vkr_array *vkr_table_elts(const vkr_table *t) { return &t->a; }
int vkr_is_empty_table(const vkr_table *t) { return t == nullptr || t->a.nelts == 0; }
void vkr_table_clear(vkr_table *t) { t->a.nelts = 0; }

// Returns the value of the first entry with this key, as stored and without copying. Null means
// that the key is null or absent, or that the stored value is itself null.
const char *vkr_table_get(const vkr_table *t, const char *key)
{
    // Most lookups on a request's env and notes find them empty.
    if (!key || t->a.nelts == 0)
        return nullptr;
    uint32_t checksum = key_checksum(key);
    const vkr_table_entry *e = entries(t);
    for (int i = 0; i < t->a.nelts; ++i)
        if (key_matches(e[i], checksum, key))
            return e[i].val;
    return nullptr;
}

// Joins the values of all matching entries with ", " in table order. A single match returns the
// stored pointer itself, and p is used only from the second match on.
const char *vkr_table_getm(vkr_pool *p, const vkr_table *t, const char *key)
{
    uint32_t checksum = key_checksum(key);
    const vkr_table_entry *e = entries(t);
    const char *result = nullptr;
    for (int i = 0; i < t->a.nelts; ++i) {
        if (!key_matches(e[i], checksum, key))
            continue;
        result = result ? vkr_pstrcat(p, result, ", ", e[i].val, nullptr) : e[i].val;
    }
    return result;
}

// Copies key and value into the table's own pool before the search, so both copies are made even
// when the key exists and its old spelling is kept.
void vkr_table_set(vkr_table *t, const char *key, const char *val)
{
    table_set_impl(t, vkr_pstrdup(t->a.pool, key), vkr_pstrdup(t->a.pool, val));
}

// Stores the caller's pointers, so both strings must outlive the table.
void vkr_table_setn(vkr_table *t, const char *key, const char *val) { table_set_impl(t, key, val); }

// Removes all entries with this key, not just the first; an absent key changes nothing.
void vkr_table_unset(vkr_table *t, const char *key)
{
    uint32_t checksum = key_checksum(key);
    table_remove_if(t, 0, [&](const vkr_table_entry &x) { return key_matches(x, checksum, key); });
}

namespace {
void table_merge_impl(vkr_table *t, const char *key, const char *val, bool copy)
{
    uint32_t checksum = key_checksum(key);
    vkr_table_entry *e = entries(t);
    for (int i = 0; i < t->a.nelts; ++i) {
        if (key_matches(e[i], checksum, key)) {
            // Only the first match is extended, and later duplicates stay as they are. The joined
            // value is a new string in the table's pool, so the old value is untouched even if
            // others share it.
            e[i].val = vkr_pstrcat(t->a.pool, e[i].val, ", ", val, nullptr);
            return;
        }
    }
    // copy matters only for a new entry, since a merged value is newly built either way.
    if (copy)
        table_add_impl(t, vkr_pstrdup(t->a.pool, key), vkr_pstrdup(t->a.pool, val));
    else
        table_add_impl(t, key, val);
}
} // namespace

void vkr_table_merge(vkr_table *t, const char *key, const char *val)
{
    table_merge_impl(t, key, val, true);
}
void vkr_table_mergen(vkr_table *t, const char *key, const char *val)
{
    table_merge_impl(t, key, val, false);
}

void vkr_table_add(vkr_table *t, const char *key, const char *val)
{
    table_add_impl(t, vkr_pstrdup(t->a.pool, key), vkr_pstrdup(t->a.pool, val));
}

void vkr_table_addn(vkr_table *t, const char *key, const char *val) { table_add_impl(t, key, val); }

// Puts overlay's entries ahead of base's, so vkr_table_get finds the overlay value first.
// Duplicates are kept, and the strings are shared with both sources.
vkr_table *vkr_table_overlay(vkr_pool *p, const vkr_table *overlay, const vkr_table *base)
{
    auto *res = static_cast<vkr_table *>(vkr_palloc(p, sizeof(vkr_table)));
    array_init(&res->a, p, overlay->a.nelts + base->a.nelts, sizeof(vkr_table_entry));
    std::memcpy(res->a.elts, overlay->a.elts,
                sizeof(vkr_table_entry) * static_cast<size_t>(overlay->a.nelts));
    std::memcpy(res->a.elts + sizeof(vkr_table_entry) * static_cast<size_t>(overlay->a.nelts),
                base->a.elts, sizeof(vkr_table_entry) * static_cast<size_t>(base->a.nelts));
    res->a.nelts = overlay->a.nelts + base->a.nelts;
    return res;
}

// Calls comp on entries until it returns 0, which makes the result 0 as well; otherwise the result
// is 1. The arguments are a list of keys ended by a null pointer, and an empty list means every
// entry.
int vkr_table_vdo(vkr_table_do_callback_fn *comp, void *rec, const vkr_table *t, va_list vp)
{
    // The entry pointer is read once, so comp must not add to t: growth would move the entries
    // while the loop still reads the old block.
    const vkr_table_entry *e = entries(t);
    const char *key = va_arg(vp, const char *);
    if (!key) {
        for (int i = 0; i < t->a.nelts; ++i)
            if (e[i].key && !comp(rec, e[i].key, e[i].val))
                return 0;
        return 1;
    }
    // Goes key by key in argument order, so entries are visited grouped by key and not in table
    // order; a key listed twice visits its entries twice.
    for (; key; key = va_arg(vp, const char *)) {
        uint32_t checksum = key_checksum(key);
        for (int i = 0; i < t->a.nelts; ++i)
            if (e[i].key && key_matches(e[i], checksum, key) && !comp(rec, e[i].key, e[i].val))
                return 0;
    }
    return 1;
}

int vkr_table_do(vkr_table_do_callback_fn *comp, void *rec, const vkr_table *t, ...)
{
    va_list vp;
    va_start(vp, t);
    int rv = vkr_table_vdo(comp, rec, t, vp);
    va_end(vp);
    return rv;
}

// Folds duplicate keys into their first entry. For A=1, B=2, A=3, merging gives A="1, 3", B=2,
// while other flags let the last value win and give A=3, B=2.
void vkr_table_compress(vkr_table *t, unsigned flags)
{
    if (flags == VKR_OVERLAP_TABLES_ADD || t->a.nelts < 2)
        return;
    vkr_table_entry *e = entries(t);
    // Quadratic, but tables are small and this runs off the hot path.
    for (int i = 0; i < t->a.nelts; ++i) {
        if (!e[i].key)
            continue;
        for (int j = i + 1; j < t->a.nelts; ++j) {
            if (!e[j].key || !key_matches(e[j], e[i].key_checksum, e[i].key))
                continue;
            if (flags == VKR_OVERLAP_TABLES_MERGE)
                e[i].val = vkr_pstrcat(t->a.pool, e[i].val, ", ", e[j].val, nullptr);
            else
                e[i].val = e[j].val;
            // A null key marks the entry as absorbed, so both loops pass over it. The actual
            // removal waits until the end so that the indexes stay valid.
            e[j].key = nullptr;
        }
    }
    table_remove_if(t, 0, [](const vkr_table_entry &x) { return x.key == nullptr; });
}

// Adds b's entries after a's, then folds duplicates, so b's value wins when replacing and comes
// last when merging. Duplicates already in a are folded too. The strings are shared with b and
// must live as long as a.
void vkr_table_overlap(vkr_table *a, const vkr_table *b, unsigned flags)
{
    const vkr_table_entry *e = entries(b);
    // a must not be the same table as b: the loop runs to b's current count, which would then grow
    // with every entry added.
    for (int i = 0; i < b->a.nelts; ++i)
        table_add_impl(a, e[i].key, e[i].val);
    vkr_table_compress(a, flags);
}
