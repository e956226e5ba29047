// Arrays, tables and hashes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vkr_hash.h"
#include "vkr_tables.h"

namespace {

// Exercises the pool-backed arrays, string tables and hashes through their public calls, checking
// the contents after each change. SetUp initializes the runtime before it creates a pool, and
// TearDown destroys that pool before terminating the runtime. The containers are made in the pool,
// so the tests release nothing themselves. dump flattens a table into "key=value" strings in
// storage order, which shows order, duplicates and key spelling in one comparison, where
// vkr_table_get shows only the first match.
struct TablesTest : ::testing::Test {
    vkr_pool *pool = nullptr;
    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        vkr_terminate();
    }

    static std::vector<std::string> dump(const vkr_table *t)
    {
        std::vector<std::string> out;
        const vkr_array *a = vkr_table_elts(t);
        auto *e = vkr_array_elts<vkr_table_entry>(a);
        for (int i = 0; i < a->nelts; ++i)
            out.push_back(std::string(e[i].key) + "=" + e[i].val);
        return out;
    }
};

TEST_F(TablesTest, ArraysGrowCopyAndJoin)
{
    // Room is requested for one element, so the 100 pushes have to outgrow it, and reading back
    // index 99 shows that the push landed after the growth.
    vkr_array *a = vkr_array_make(pool, 1, sizeof(int));
    for (int i = 0; i < 100; ++i)
        vkr_array_push_as<int>(a) = i;
    ASSERT_EQ(a->nelts, 100);
    EXPECT_EQ(vkr_array_elts<int>(a)[99], 99);
    // The popped pointer is read at once, before another push can reuse the slot.
    EXPECT_EQ(*static_cast<int *>(vkr_array_pop(a)), 99);
    EXPECT_EQ(a->nelts, 99);

    // After the pop, a has 99 elements and a used slot at index 99. A push through the copied
    // header that wrote in place would land in that slot.
    vkr_array *hdr = vkr_array_copy_hdr(pool, a);
    vkr_array_push_as<int>(hdr) = -1; // must not write into a's storage
    EXPECT_EQ(a->nelts, 99);
    EXPECT_EQ(vkr_array_elts<int>(hdr)[99], -1);

    vkr_array *strs = vkr_array_make(pool, 2, sizeof(char *));
    vkr_array_push_as<const char *>(strs) = "a";
    vkr_array_push_as<const char *>(strs) = "bc";
    vkr_array_push_as<const char *>(strs) = "d";
    EXPECT_STREQ(vkr_array_pstrcat(pool, strs, ','), "a,bc,d");
    // A separator of 0 means none: the parts are joined directly and no NUL is put between them.
    EXPECT_STREQ(vkr_array_pstrcat(pool, strs, 0), "abcd");
    // Both arguments are the same array, so the result has 3 + 3 elements while the source must
    // keep its 3.
    vkr_array *both = vkr_array_append(pool, strs, strs);
    EXPECT_EQ(both->nelts, 6);
    EXPECT_EQ(strs->nelts, 3);
    vkr_array_clear(strs);
    EXPECT_TRUE(vkr_is_empty_array(strs));
}

TEST_F(TablesTest, GetSetAddMergeUnsetSemantics)
{
    vkr_table *t = vkr_table_make(pool, 2);
    vkr_table_add(t, "Accept", "a");
    vkr_table_add(t, "Host", "h");
    vkr_table_add(t, "accept", "b");
    EXPECT_STREQ(vkr_table_get(t, "ACCEPT"), "a"); // first match, any case
    EXPECT_EQ(vkr_table_get(t, "Missing"), nullptr);
    EXPECT_STREQ(vkr_table_getm(pool, t, "Accept"), "a, b");

    // Only the first match changes: "a" becomes "a, c", while the later "accept=b" stays a
    // separate entry.
    vkr_table_merge(t, "Accept", "c"); // appended to the first
    EXPECT_EQ(dump(t), (std::vector<std::string>{"Accept=a, c", "Host=h", "accept=b"}));
    vkr_table_merge(t, "New", "n"); // absent: added
    EXPECT_STREQ(vkr_table_get(t, "new"), "n");

    // The first match keeps its position and its "Accept" spelling and takes the new value; the
    // later "accept" entry goes.
    vkr_table_set(t, "ACCEPT", "only"); // replaces all
    EXPECT_EQ(dump(t), (std::vector<std::string>{"Accept=only", "Host=h", "New=n"}));
    vkr_table_add(t, "New", "m");
    vkr_table_unset(t, "new"); // removes all
    EXPECT_EQ(dump(t), (std::vector<std::string>{"Accept=only", "Host=h"}));

    // Writable arrays, so they can be changed after the call. Had the table kept these pointers,
    // its key would now read "Xey" and the lookup of "Key" would fail.
    char key[] = "Key", val[] = "Val";
    vkr_table_set(t, key, val); // copies
    key[0] = val[0] = 'X';
    EXPECT_STREQ(vkr_table_get(t, "Key"), "Val");
}

TEST_F(TablesTest, ShortAndSimilarKeysAreDistinct)
{
    vkr_table *t = vkr_table_make(pool, 4);
    // Each key is a prefix of the next, so a lookup that compared only the shared part would
    // return a wrong value. "ABC" is left out until its absence has been checked.
    vkr_table_setn(t, "", "empty");
    vkr_table_setn(t, "A", "1");
    vkr_table_setn(t, "AB", "2");
    vkr_table_setn(t, "ABCD", "4");
    vkr_table_setn(t, "ABCDE", "5");
    EXPECT_STREQ(vkr_table_get(t, ""), "empty");
    EXPECT_STREQ(vkr_table_get(t, "a"), "1");
    EXPECT_STREQ(vkr_table_get(t, "ab"), "2");
    EXPECT_EQ(vkr_table_get(t, "abc"), nullptr);
    EXPECT_STREQ(vkr_table_get(t, "abcd"), "4");
    EXPECT_STREQ(vkr_table_get(t, "abcde"), "5");
    // Only letters fold: the bytes next to them in ASCII stay apart.
    vkr_table_setn(t, "ABC", "3");
    // '{' is 0x7B and '[' is 0x5B, apart by the same 0x20 bit as the two cases of a letter, and so
    // are '`' and '@'. Folding by that bit alone would make "x[" find "x{".
    vkr_table_setn(t, "x{", "brace");
    vkr_table_setn(t, "`a", "grave");
    EXPECT_STREQ(vkr_table_get(t, "abc"), "3");
    EXPECT_STREQ(vkr_table_get(t, "X{"), "brace");
    EXPECT_EQ(vkr_table_get(t, "x["), nullptr);
    EXPECT_STREQ(vkr_table_get(t, "`A"), "grave");
    EXPECT_EQ(vkr_table_get(t, "@a"), nullptr);
}

TEST_F(TablesTest, DoVisitsInOrderUntilZero)
{
    vkr_table *t = vkr_table_make(pool, 4);
    vkr_table_addn(t, "a", "1");
    vkr_table_addn(t, "b", "2");
    vkr_table_addn(t, "a", "3");
    vkr_table_addn(t, "c", "4");
    std::vector<std::string> seen;
    auto collect = [](void *rec, const char *k, const char *v) -> int {
        auto *s = static_cast<std::vector<std::string> *>(rec);
        s->push_back(std::string(k) + v);
        // Zero stops the walk, but only after the entry was recorded, so "a3" is still in the
        // list.
        return std::string(v) != "3";
    };
    EXPECT_EQ(vkr_table_do(collect, &seen, t, nullptr), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2", "a3"}));
    seen.clear();
    // Named keys are visited in argument order, not table order, and nullptr ends the list. No
    // callback returned 0, so the result is 1.
    EXPECT_EQ(vkr_table_do(collect, &seen, t, "c", "b", nullptr), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"c4", "b2"}));
}

TEST_F(TablesTest, OverlayOverlapAndCompress)
{
    vkr_table *base = vkr_table_make(pool, 2), *over = vkr_table_make(pool, 2);
    vkr_table_addn(base, "x", "base");
    vkr_table_addn(base, "y", "base");
    vkr_table_addn(over, "x", "over");
    // Entries of over come first and duplicates are kept, which is why a lookup of "x" finds
    // "over".
    vkr_table *o = vkr_table_overlay(pool, over, base);
    EXPECT_EQ(dump(o), (std::vector<std::string>{"x=over", "x=base", "y=base"}));
    EXPECT_STREQ(vkr_table_get(o, "x"), "over");

    vkr_table *m = vkr_table_copy(pool, base);
    vkr_table_overlap(m, over, VKR_OVERLAP_TABLES_MERGE);
    EXPECT_EQ(dump(m), (std::vector<std::string>{"x=base, over", "y=base"}));
    vkr_table *s = vkr_table_copy(pool, base);
    vkr_table_overlap(s, over, VKR_OVERLAP_TABLES_SET);
    EXPECT_EQ(dump(s), (std::vector<std::string>{"x=over", "y=base"}));
    EXPECT_EQ(dump(base), (std::vector<std::string>{"x=base", "y=base"})); // untouched

    vkr_table *c = vkr_table_clone(pool, over);
    // Compares addresses, not text: the clone must own its strings.
    EXPECT_NE(vkr_array_elts<vkr_table_entry>(vkr_table_elts(c))[0].val,
              vkr_array_elts<vkr_table_entry>(vkr_table_elts(over))[0].val);
    EXPECT_STREQ(vkr_table_get(c, "x"), "over");
}

TEST_F(TablesTest, HashSetGetRemoveIterateCopyOverlay)
{
    vkr_hash *h = vkr_hash_make(pool);
    static int values[1000];
    for (int i = 0; i < 1000; ++i) {
        values[i] = i;
        std::string k = "key" + std::to_string(i);
        // k dies at the end of each round, so a key held by pointer needs the pool copy.
        vkr_hash_set(h, vkr_pstrdup(pool, k.c_str()), VKR_HASH_KEY_STRING, &values[i]);
    }
    EXPECT_EQ(vkr_hash_count(h), 1000u);
    EXPECT_EQ(*static_cast<int *>(vkr_hash_get(h, "key500", VKR_HASH_KEY_STRING)), 500);
    EXPECT_EQ(vkr_hash_get(h, "key5000", VKR_HASH_KEY_STRING), nullptr);
    EXPECT_EQ(*static_cast<int *>(vkr_hash_get(h, "key7xx", 4)), 7); // binary length

    // Remove while iterating.
    int visited = 0;
    for (vkr_hash_index *hi = vkr_hash_first(pool, h); hi; hi = vkr_hash_next(hi)) {
        ++visited;
        int v = *static_cast<int *>(vkr_hash_this_val(hi));
        // A null value removes the entry. Dropping the current one must not upset the iterator:
        // all 1000 are visited and the 500 odd values go.
        if (v % 2)
            vkr_hash_set(h, vkr_hash_this_key(hi), vkr_hash_this_key_len(hi), nullptr);
    }
    EXPECT_EQ(visited, 1000);
    EXPECT_EQ(vkr_hash_count(h), 500u);
    EXPECT_EQ(vkr_hash_get(h, "key1", VKR_HASH_KEY_STRING), nullptr);

    vkr_hash *copy = vkr_hash_copy(pool, h);
    vkr_hash_clear(h);
    EXPECT_EQ(vkr_hash_count(h), 0u);
    EXPECT_EQ(vkr_hash_count(copy), 500u);
    EXPECT_EQ(*static_cast<int *>(vkr_hash_get(copy, "key2", VKR_HASH_KEY_STRING)), 2);

    vkr_hash *over = vkr_hash_make(pool);
    vkr_hash_set(over, "key2", VKR_HASH_KEY_STRING, &values[999]);
    vkr_hash_set(over, "fresh", VKR_HASH_KEY_STRING, &values[1]);
    // "key2" is in both and "fresh" only in over, giving 500 + 1 entries, with over's value
    // winning.
    vkr_hash *merged = vkr_hash_overlay(pool, over, copy);
    EXPECT_EQ(vkr_hash_count(merged), 501u);
    EXPECT_EQ(*static_cast<int *>(vkr_hash_get(merged, "key2", VKR_HASH_KEY_STRING)), 999);
}

} // namespace
