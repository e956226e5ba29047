// Bucket types and the bucket allocator.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vkr.h"

namespace {

// The step of 7 shares no factor with 26, so the letters repeat after 26 bytes and not sooner (a,
// h, o, v, c, ...). Data taken from a wrong offset shows unless it is off by a multiple of 26.
// Different seeds shift the sequence.
std::string pattern(size_t n, size_t seed = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

// Reading may change the type and length of e and put a new bucket behind it. The result is a
// copy, so it stays valid after e is destroyed. A failed read is recorded and gives an empty
// string.
std::string read_all(vkr_bucket *e)
{
    const char *str = nullptr;
    size_t len = 0;
    vkr_status rv = vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ);
    EXPECT_EQ(rv, VKR_SUCCESS);
    return rv == VKR_SUCCESS ? std::string(str, len) : std::string();
}

// Every byte of the brigade, reading (and so morphing) each bucket.
std::string brigade_text(vkr_brigade *bb)
{
    std::string out;
    // The next pointer is taken after the read, so a remainder that the read has just inserted is
    // visited too.
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb); e = e->next)
        out += read_all(e);
    return out;
}

size_t count_buckets(vkr_brigade *bb)
{
    size_t n = 0;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb); e = e->next)
        ++n;
    return n;
}

// Has internal linkage through the unnamed namespace, so it is separate from a variable of the
// same name in another test file. SetUp puts it back to 0.
int frees_seen = 0;
void counting_free(void *data)
{
    ++frees_seen;
    delete[] static_cast<char *>(data);
}

// Each test works in its own root pool; the allocator and the brigade come from it and end with
// it. Buckets that are not in a brigade have to be destroyed by the test.
class Buckets : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vkr_initialize(), VKR_SUCCESS); }
    static void TearDownTestSuite() { vkr_terminate(); }

    void SetUp() override
    {
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
        list = vkr_bucket_alloc_create(pool);
        ASSERT_NE(list, nullptr);
        bb = vkr_brigade_create(pool, list);
        frees_seen = 0;
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        for (const std::string &path : temp_paths)
            unlink(path.c_str());
    }

    // A file holding content, opened for reading in p (the test pool by default).
    vkr_file *temp_file(const std::string &content, vkr_pool *p = nullptr, int32_t flags = 0)
    {
        // The pool p decides how long the open file lives, apart from the path, which is removed
        // in TearDown. Extra flags are added to plain reading.
        char path[] = "/tmp/vkr_buckets_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        temp_paths.push_back(path);
        vkr_file *f = nullptr;
        EXPECT_EQ(
            vkr_file_open(&f, path, VKR_FOPEN_READ | flags, VKR_FPROT_OS_DEFAULT, p ? p : pool),
            VKR_SUCCESS);
        return f;
    }

    vkr_pool *pool = nullptr;
    vkr_bucket_allocator *list = nullptr;
    vkr_brigade *bb = nullptr;
    std::vector<std::string> temp_paths;
};

/* ---- the allocator ---- */

TEST_F(Buckets, AllocatorReusesSmallBlocksAndServesLargeOnes)
{
    // Both requests are small enough to be served with the same kind of block, so the second gets
    // the address just freed although its size differs.
    void *a = vkr_bucket_alloc(sizeof(vkr_bucket), list);
    vkr_bucket_free(a);
    // The freed block is the next one handed out: no system allocation in
    // the steady state.
    void *b = vkr_bucket_alloc(100, list);
    EXPECT_EQ(a, b);
    vkr_bucket_free(b);

    for (size_t size :
         {size_t{0}, size_t{1}, size_t{128}, size_t{129}, size_t{8000}, size_t{100000}}) {
        // A size of 0 must give a usable pointer as well, and alignment to 16 holds for small and
        // large requests alike.
        auto *p = static_cast<unsigned char *>(vkr_bucket_alloc(size, list));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        memset(p, 0xa5, size); // the whole size is usable (ASan checks)
        vkr_bucket_free(p);
    }
}

TEST_F(Buckets, AllocatorReturnsOutstandingBlocksWhenItGoes)
{
    // LeakSanitizer fails the run if any of these outlive their allocator.
    vkr_pool *sub = nullptr;
    ASSERT_EQ(vkr_pool_create(&sub, pool), VKR_SUCCESS);
    vkr_bucket_allocator *on_pool = vkr_bucket_alloc_create(sub);
    // The results are dropped on purpose: small and large blocks alternate, and destroying the
    // pool has to release both kinds.
    for (int i = 0; i < 200; ++i)
        vkr_bucket_alloc(i % 2 ? 64 : 9000, on_pool);
    vkr_pool_destroy(sub);

    vkr_allocator *allocator = nullptr;
    ASSERT_EQ(vkr_allocator_create(&allocator), VKR_SUCCESS);
    // This bucket allocator hangs on no pool, so it must be destroyed by hand, and before the
    // allocator its memory comes from.
    vkr_bucket_allocator *own = vkr_bucket_alloc_create_ex(allocator);
    void *keep = vkr_bucket_alloc(20000, own);
    void *gone = vkr_bucket_alloc(20000, own);
    // One of two large blocks is freed early, so the destroy below meets a mixture of returned and
    // outstanding ones. Writing to keep afterwards shows that its neighbour's release left it
    // alone.
    vkr_bucket_free(gone);
    memset(keep, 1, 20000);
    for (int i = 0; i < 200; ++i)
        vkr_bucket_alloc(48, own);
    vkr_bucket_alloc_destroy(own);
    vkr_allocator_destroy(allocator);
}

TEST_F(Buckets, AllocatorGivesBackExtraBlocksOnlyWhenNoneOfTheirsIsInUse)
{
    vkr_allocator *allocator = nullptr;
    ASSERT_EQ(vkr_allocator_create(&allocator), VKR_SUCCESS);
    vkr_pool *owner = nullptr;
    // The pool gets an allocator of its own, so no other pool takes or returns blocks there and
    // the probe below can tell what came back.
    ASSERT_EQ(vkr_pool_create_ex(&owner, pool, nullptr, allocator), VKR_SUCCESS);
    // A region of a few small blocks; the rest come from one extra block.
    vkr_bucket_allocator *small = vkr_bucket_alloc_create_in(owner, 512);
    std::vector<void *> blocks;
    // 40 blocks of 64 bytes are 2560 bytes, more than the region of 512 can hold. The first
    // therefore lies in the region and the last in an extra block.
    for (int i = 0; i < 40; ++i)
        blocks.push_back(vkr_bucket_alloc(64, small));
    void *in_region = blocks.front();
    void *in_extra = blocks.back();
    for (void *b : blocks)
        if (b != in_region && b != in_extra)
            vkr_bucket_free(b);
    // The allocator's next block is an extra one given back, or a new one.
    auto given_back = [&](const void *at) {
        // Takes the next block, checks whether the address lies inside it and puts it back, so the
        // probe can be repeated. The address is compared but not read through, as its memory may
        // already be gone.
        vkr_memnode *n = vkr_allocator_alloc(allocator, 1000);
        const bool back = at >= static_cast<void *>(n) && at < static_cast<void *>(n->endp);
        vkr_allocator_free(allocator, n);
        return back;
    };

    // One small block of an extra block is in use: nothing goes.
    vkr_bucket_alloc_release_free(small);
    EXPECT_FALSE(given_back(in_extra));
    memset(in_extra, 1, 64); // still ours (ASan checks)
    vkr_bucket_free(in_extra);

    // Only the region's block is in use: the extra blocks go, it stays.
    vkr_bucket_alloc_release_free(small);
    EXPECT_TRUE(given_back(in_extra));
    memset(in_region, 2, 64);
    // And small blocks come as before, from new extra blocks when needed.
    blocks.clear();
    // 6400 bytes again exceed the region, so the allocator has to fetch new extra blocks after
    // giving the old ones back.
    for (int i = 0; i < 100; ++i) {
        blocks.push_back(vkr_bucket_alloc(64, small));
        memset(blocks.back(), 3, 64);
    }
    for (void *b : blocks)
        vkr_bucket_free(b);
    vkr_bucket_free(in_region);
    // The pool's memory comes from the allocator, so the pool has to go first.
    vkr_pool_destroy(owner);
    vkr_allocator_destroy(allocator);
}

/* ---- memory buckets ---- */

TEST_F(Buckets, MemoryTypesSplitAndCopy)
{
    static const char text[] = "0123456789";
    std::string owned = text; // stays alive for the transient bucket
    using make_fn = vkr_bucket *(*)(vkr_pool *, vkr_bucket_allocator *, const char *);
    struct maker {
        const char *name;
        make_fn make;
    };
    // One common signature lets the same checks run on each type. The pool maker first copies the
    // text into the pool, because a pool bucket refers to memory that its pool owns.
    const maker makers[] = {
        {"immortal", [](vkr_pool *, vkr_bucket_allocator *l,
                        const char *s) { return vkr_bucket_immortal_create(s, 10, l); }},
        {"transient", [](vkr_pool *, vkr_bucket_allocator *l,
                         const char *s) { return vkr_bucket_transient_create(s, 10, l); }},
        {"heap", [](vkr_pool *, vkr_bucket_allocator *l,
                    const char *s) { return vkr_bucket_heap_create(s, 10, nullptr, l); }},
        {"pool", [](vkr_pool *p, vkr_bucket_allocator *l,
                    const char *s) { return vkr_bucket_pool_create(vkr_pstrdup(p, s), 10, p, l); }},
    };
    for (const maker &m : makers) {
        // Points 0 and 10 leave an empty bucket on one side, which is allowed; point 4 gives
        // "0123" and "456789".
        for (size_t point : {size_t{0}, size_t{4}, size_t{10}}) {
            vkr_bucket *e = m.make(pool, list, owned.c_str());
            vkr_brigade_insert_tail(bb, e);
            ASSERT_EQ(vkr_bucket_split(e, point), VKR_SUCCESS) << m.name << " at " << point;
            EXPECT_EQ(e->length, point) << m.name;
            EXPECT_EQ(read_all(e), std::string(text, point)) << m.name;
            EXPECT_EQ(read_all(e->next), std::string(text + point)) << m.name;

            vkr_bucket *c = nullptr;
            // The second half is copied because its data does not begin at the start of the
            // storage, so a copy that lost the offset would show. The copy is in no brigade and
            // needs its own destroy.
            ASSERT_EQ(vkr_bucket_copy(e->next, &c), VKR_SUCCESS) << m.name;
            EXPECT_EQ(c->type, e->type) << m.name;
            EXPECT_EQ(read_all(c), std::string(text + point)) << m.name;
            vkr_bucket_destroy(c);
            vkr_brigade_cleanup(bb);
        }
        vkr_bucket *e = m.make(pool, list, owned.c_str());
        // One past the 10 bytes is refused, and the bucket must come out of the failed call
        // unchanged.
        EXPECT_EQ(vkr_bucket_split(e, 11), EINVAL) << m.name;
        EXPECT_EQ(e->length, 10u) << m.name;
        vkr_bucket_destroy(e);
    }
}

TEST_F(Buckets, HeapDataIsFreedOnceWithTheLastReference)
{
    char *data = new char[6];
    memcpy(data, "abcdef", 6);
    vkr_bucket *e = vkr_bucket_heap_create(data, 6, counting_free, list);
    vkr_brigade_insert_tail(bb, e);
    ASSERT_EQ(vkr_bucket_split(e, 2), VKR_SUCCESS);
    vkr_bucket *c = nullptr;
    ASSERT_EQ(vkr_bucket_copy(e, &c), VKR_SUCCESS);
    // The two halves of the split and the copy refer to one record, and the bytes are not
    // duplicated.
    EXPECT_EQ(static_cast<vkr_bucket_heap *>(e->data)->refcount.refcount, 3);

    // Delete also unlinks the bucket from bb, while the copy was never linked and is just
    // destroyed. That leaves one reference, so "cdef" must still be readable and the free function
    // not yet called.
    vkr_bucket_delete(e);
    vkr_bucket_destroy(c);
    EXPECT_EQ(frees_seen, 0);
    EXPECT_EQ(brigade_text(bb), "cdef");
    vkr_brigade_cleanup(bb);
    EXPECT_EQ(frees_seen, 1);

    // Without a free function the bytes are copied.
    char source[] = "copy me";
    e = vkr_bucket_heap_create(source, 7, nullptr, list);
    source[0] = 'X';
    EXPECT_EQ(read_all(e), "copy me");
    vkr_bucket_destroy(e);
}

TEST_F(Buckets, MetadataBucketsCarryNoBytes)
{
    // There is nothing to divide, so a split is refused even at 0, while setaside has nothing to
    // save and succeeds.
    for (vkr_bucket *e : {vkr_bucket_flush_create(list), vkr_bucket_eos_create(list)}) {
        EXPECT_TRUE(vkr_bucket_is_metadata(e));
        EXPECT_EQ(read_all(e), "");
        EXPECT_EQ(e->length, 0u);
        EXPECT_EQ(vkr_bucket_split(e, 0), VKR_STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(vkr_bucket_setaside(e, pool), VKR_SUCCESS);
        vkr_bucket *c = nullptr;
        ASSERT_EQ(vkr_bucket_copy(e, &c), VKR_SUCCESS);
        EXPECT_EQ(c->type, e->type);
        vkr_bucket_destroy(c);
        vkr_bucket_destroy(e);
    }
    // _make turns an existing record into the type.
    vkr_bucket *e = vkr_bucket_immortal_create("abc", 3, list);
    // The record keeps its address but gives up its data and its length of 3.
    EXPECT_TRUE(vkr_bucket_is_flush(vkr_bucket_flush_make(e)));
    EXPECT_EQ(e->length, 0u);
    vkr_bucket_destroy(e);
}

TEST_F(Buckets, TransientSetasideCopiesTheBytes)
{
    std::string text = pattern(300);
    // Heap storage with its own lifetime, so it can be freed while the bucket lives on. After the
    // split at 100 and the delete, the remaining bucket covers bytes 100 to 299, and setaside has
    // to copy from there and not from the start.
    auto *source = new std::vector<char>(text.begin(), text.end());
    std::string expect(source->data() + 100, 200);
    vkr_bucket *e = vkr_bucket_transient_create(source->data(), source->size(), list);
    vkr_brigade_insert_tail(bb, e);
    ASSERT_EQ(vkr_bucket_split(e, 100), VKR_SUCCESS);
    vkr_bucket_delete(e);
    e = vkr_brigade_first(bb);
    ASSERT_EQ(vkr_bucket_setaside(e, pool), VKR_SUCCESS);
    EXPECT_TRUE(vkr_bucket_is_heap(e));
    delete source; // ASan reports a read of the freed buffer
    EXPECT_EQ(read_all(e), expect);
}

TEST_F(Buckets, PoolBucketOutlivesItsPool)
{
    vkr_pool *data_pool = nullptr;
    ASSERT_EQ(vkr_pool_create(&data_pool, pool), VKR_SUCCESS);
    std::string text = pattern(5000);
    char *data = vkr_pstrdup(data_pool, text.c_str());
    vkr_bucket *e = vkr_bucket_pool_create(data, text.size(), data_pool, list);
    vkr_brigade_insert_tail(bb, e);
    // Now e, its second half and the copy c share the data. When the pool goes, the bytes must be
    // saved once for all three, with the offset of 1000 still valid for the last two.
    ASSERT_EQ(vkr_bucket_split(e, 1000), VKR_SUCCESS);
    vkr_bucket *c = nullptr;
    ASSERT_EQ(vkr_bucket_copy(e->next, &c), VKR_SUCCESS);

    vkr_pool_destroy(data_pool); // the pools free their memory under ASan
    EXPECT_EQ(brigade_text(bb), text);
    EXPECT_TRUE(vkr_bucket_is_heap(e));
    EXPECT_EQ(read_all(c), text.substr(1000));
    vkr_bucket_destroy(c);

    // A pool bucket deleted first leaves nothing behind on its pool.
    ASSERT_EQ(vkr_pool_create(&data_pool, pool), VKR_SUCCESS);
    // Creating the bucket ties it to its pool, and destroying it must undo that. Otherwise the
    // pool's end would reach for a record that has been given back.
    e = vkr_bucket_pool_create(vkr_pstrdup(data_pool, "x"), 1, data_pool, list);
    vkr_bucket_destroy(e);
    vkr_pool_destroy(data_pool);
}

TEST_F(Buckets, PoolBucketSetasideCopiesOnlyForUnrelatedPools)
{
    // child lies below parent, so data in parent outlives it and setaside can leave the bucket
    // alone. other is a sibling that may live longer than parent, so there the bytes are copied.
    vkr_pool *parent = nullptr, *child = nullptr, *other = nullptr;
    ASSERT_EQ(vkr_pool_create(&parent, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_pool_create(&child, parent), VKR_SUCCESS);
    ASSERT_EQ(vkr_pool_create(&other, pool), VKR_SUCCESS);
    vkr_bucket *e = vkr_bucket_pool_create(vkr_pstrdup(parent, "hello"), 5, parent, list);
    vkr_brigade_insert_tail(bb, e);

    ASSERT_EQ(vkr_bucket_setaside(e, child), VKR_SUCCESS);
    EXPECT_TRUE(vkr_bucket_is_pool(e)); // the data already lives long enough
    ASSERT_EQ(vkr_bucket_setaside(e, other), VKR_SUCCESS);
    EXPECT_TRUE(vkr_bucket_is_heap(e));
    vkr_pool_destroy(parent);
    EXPECT_EQ(read_all(e), "hello");
    vkr_pool_destroy(other);
}

/* ---- files ---- */

TEST_F(Buckets, FileReadBecomesHeapFollowedByTheRest)
{
    std::string text = pattern(20000);
    vkr_file *f = temp_file(text);
    vkr_bucket *e = vkr_bucket_file_create(f, 100, 19000, pool, list);
    vkr_brigade_insert_tail(bb, e);
    // Without this the read could map the range instead of filling a buffer, and the sizes below
    // would not hold.
    ASSERT_EQ(vkr_bucket_file_enable_mmap(e, 0), VKR_SUCCESS);

    // A read returns at most one buffer. The bucket becomes heap data of that size, and a new file
    // bucket for the remaining bytes is put behind it.
    EXPECT_EQ(read_all(e), text.substr(100, VKR_BUCKET_BUFF_SIZE));
    EXPECT_TRUE(vkr_bucket_is_heap(e));
    vkr_bucket *rest = e->next;
    ASSERT_TRUE(vkr_bucket_is_file(rest));
    EXPECT_EQ(rest->start, 100 + VKR_BUCKET_BUFF_SIZE);
    EXPECT_EQ(rest->length, 19000u - VKR_BUCKET_BUFF_SIZE);

    // A smaller read size is honoured by the buckets that follow.
    ASSERT_EQ(vkr_bucket_file_set_buf_size(rest, 1000), VKR_SUCCESS);
    EXPECT_EQ(read_all(rest).size(), 1000u);
    EXPECT_EQ(brigade_text(bb), text.substr(100, 19000));
    // The first full buffer, the piece of 1000 just read, and ten more reads of up to 1000 bytes
    // for what was left.
    EXPECT_EQ(count_buckets(bb), 1u + 1u + 10u);
    EXPECT_EQ(vkr_bucket_file_enable_mmap(e, 1), EINVAL); // no longer a file bucket
}

TEST_F(Buckets, FileBucketSplitAndCopyShareTheFile)
{
    std::string text = pattern(3000, 5);
    vkr_file *f = temp_file(text);
    vkr_bucket *e = vkr_bucket_file_create(f, 0, text.size(), pool, list);
    vkr_brigade_insert_tail(bb, e);
    // Gives ranges of 1234 and 1766 bytes over one file record, which the copy then refers to as
    // the third user. Each range is read at its own offset, so the order of the reads does not
    // matter.
    ASSERT_EQ(vkr_bucket_split(e, 1234), VKR_SUCCESS);
    vkr_bucket *c = nullptr;
    ASSERT_EQ(vkr_bucket_copy(e, &c), VKR_SUCCESS);
    EXPECT_EQ(e->data, e->next->data);
    EXPECT_EQ(static_cast<vkr_bucket_file *>(e->data)->refcount.refcount, 3);

    // Out of order: the second part first, then the copy of the first.
    EXPECT_EQ(read_all(e->next), text.substr(1234));
    EXPECT_EQ(read_all(c), text.substr(0, 1234));
    EXPECT_EQ(read_all(e), text.substr(0, 1234));
    vkr_bucket_destroy(c);
}

TEST_F(Buckets, FileShorterThanItsBucketReportsEndOfFile)
{
    vkr_file *f = temp_file("short");
    // The bucket claims 100 bytes of a file that has 5. The first read succeeds with what there
    // is; the shortage is reported by the next one, and that bucket stays a file bucket.
    vkr_bucket *e = vkr_bucket_file_create(f, 0, 100, pool, list);
    vkr_brigade_insert_tail(bb, e);
    EXPECT_EQ(read_all(e), "short");
    const char *str;
    size_t len;
    EXPECT_EQ(vkr_bucket_read(e->next, &str, &len, VKR_BLOCK_READ), VKR_STATUS_EOF);
    EXPECT_TRUE(vkr_bucket_is_file(e->next));
}

TEST_F(Buckets, FileIsReadAtItsOffsetLeavingThePositionAlone)
{
    std::string text = pattern(9000, 3);
    // The open modes may reach the data in different ways, and the outcome must be the same for
    // each of them.
    for (int32_t flags : {0, VKR_FOPEN_XTHREAD, VKR_FOPEN_BUFFERED}) {
        SCOPED_TRACE(flags);
        vkr_file *f = temp_file(text, nullptr, flags);
        vkr_off pos = 17;
        ASSERT_EQ(vkr_file_seek(f, VKR_SET, &pos), VKR_SUCCESS);
        vkr_bucket *e = vkr_bucket_file_create(f, 500, 8500, pool, list);
        vkr_brigade_insert_tail(bb, e);
        vkr_bucket_file_enable_mmap(e, 0);
        EXPECT_EQ(brigade_text(bb), text.substr(500));
        vkr_brigade_cleanup(bb);
        char c = 0;
        size_t n = 1;
        // Reads one byte from the position set before. Byte 17 is 's', since 17 * 7 + 3 is 122 and
        // 122 % 26 is 18; a position moved by the bucket's reads would in general give another
        // letter.
        ASSERT_EQ(vkr_file_read(f, &c, &n), VKR_SUCCESS);
        EXPECT_EQ(c, text[17]);
    }
}

TEST_F(Buckets, LargeFileRangeIsMapped)
{
    std::string text = pattern(30000, 11);
    vkr_file *f = temp_file(text);
    // An offset of 1000 is no page boundary, while mmap needs one, so the bytes must still start
    // at the right place. The range comes as one mapped bucket with nothing behind it.
    vkr_bucket *e = vkr_bucket_file_create(f, 1000, 29000, pool, list);
    vkr_brigade_insert_tail(bb, e);
    EXPECT_EQ(read_all(e), text.substr(1000));
    EXPECT_TRUE(vkr_bucket_is_mmap(e));
    EXPECT_EQ(e->next, vkr_brigade_sentinel(bb));

    // Past the mapping limit: the first piece is mapped, the rest stays a file.
    vkr_brigade_cleanup(bb);
    char path[] = "/tmp/vkr_buckets_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    temp_paths.push_back(path);
    // Setting the size avoids writing the content, which is why temp_file is not used here. 5000
    // bytes over the limit leave exactly that many for the file bucket that follows.
    ASSERT_EQ(ftruncate(fd, VKR_MMAP_LIMIT + 5000), 0); // sparse: zeros
    close(fd);
    vkr_file *big = nullptr;
    ASSERT_EQ(vkr_file_open(&big, path, VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, pool), VKR_SUCCESS);
    e = vkr_bucket_file_create(big, 0, VKR_MMAP_LIMIT + 5000, pool, list);
    vkr_brigade_insert_tail(bb, e);
    EXPECT_EQ(read_all(e), std::string(VKR_MMAP_LIMIT, '\0'));
    EXPECT_TRUE(vkr_bucket_is_mmap(e));
    ASSERT_TRUE(vkr_bucket_is_file(e->next));
    EXPECT_EQ(e->next->start, VKR_MMAP_LIMIT);
    EXPECT_EQ(e->next->length, 5000u);
}

TEST_F(Buckets, SetasideMovesFileAndMappingIntoLongerPools)
{
    std::string text = pattern(12000, 2);
    vkr_pool *request = nullptr;
    ASSERT_EQ(vkr_pool_create(&request, pool), VKR_SUCCESS);
    vkr_file *f = temp_file(text, request);
    vkr_brigade *out = vkr_brigade_create(pool, list);
    vkr_bucket *mapped = vkr_bucket_file_create(f, 0, 10000, request, list);
    vkr_bucket *unread = vkr_bucket_file_create(f, 10000, 2000, request, list);
    vkr_brigade_insert_tail(out, mapped);
    vkr_brigade_insert_tail(out, unread);
    // The read turns the first bucket into a mapping, while the second stays an unread file range.
    // That way setaside is tried on both kinds.
    EXPECT_EQ(read_all(mapped), text.substr(0, 10000));
    ASSERT_TRUE(vkr_bucket_is_mmap(mapped));

    // The connection pool outlives the request: both must move up.
    ASSERT_EQ(vkr_bucket_setaside(mapped, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_bucket_setaside(unread, pool), VKR_SUCCESS);
    // Closes the file as it was opened in this pool. The text can then be read in full only if the
    // mapping and the file were both carried over; out itself lives in the longer pool.
    vkr_pool_destroy(request);
    EXPECT_EQ(brigade_text(out), text);
}

/* ---- pipes and sockets ---- */

TEST_F(Buckets, PipeBucketReadsUntilEndOfStream)
{
    vkr_file *in = nullptr, *out = nullptr;
    ASSERT_EQ(vkr_file_pipe_create(&in, &out, pool), VKR_SUCCESS);
    vkr_bucket *e = vkr_bucket_pipe_create(in, list);
    vkr_brigade_insert_tail(bb, e);
    // The largest size_t value marks a length that is unknown until the data has been read.
    EXPECT_EQ(e->length, static_cast<size_t>(-1));

    vkr_interval_time before = 0;
    // A non-blocking read may need another timeout for the moment of the try. The pipe belongs to
    // the caller, so the old value must be back afterwards, also when the result is AGAIN.
    ASSERT_EQ(vkr_file_pipe_timeout_get(in, &before), VKR_SUCCESS);
    const char *str;
    size_t len;
    EXPECT_EQ(vkr_bucket_read(e, &str, &len, VKR_NONBLOCK_READ), VKR_STATUS_AGAIN);
    EXPECT_TRUE(vkr_bucket_is_pipe(e));
    vkr_interval_time after = 0;
    ASSERT_EQ(vkr_file_pipe_timeout_get(in, &after), VKR_SUCCESS);
    EXPECT_EQ(after, before);

    size_t n = 5;
    ASSERT_EQ(vkr_file_write(out, "hello", &n), VKR_SUCCESS);
    // With the writing end closed, the blocking reads below come to an end of stream and do not
    // wait for more.
    vkr_file_close(out);
    EXPECT_EQ(read_all(e), "hello");
    EXPECT_TRUE(vkr_bucket_is_heap(e));
    vkr_bucket *next = e->next;
    ASSERT_TRUE(vkr_bucket_is_pipe(next));
    // The first read could not know that the stream was over, so it left a pipe bucket behind.
    // This one finds the end, becomes an empty bucket of another type and adds no successor, so a
    // loop over the brigade stops.
    EXPECT_EQ(read_all(next), "");
    EXPECT_EQ(next->length, 0u);
    EXPECT_FALSE(vkr_bucket_is_pipe(next));
    EXPECT_EQ(next->next, vkr_brigade_sentinel(bb));
}

// Starts each test with a brigade holding one bucket for a connected socket, whose other end the
// test writes to directly.
class SocketBuckets : public Buckets {
protected:
    void SetUp() override
    {
        Buckets::SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        vkr_os_sock os = fds[0];
        ASSERT_EQ(vkr_os_sock_put(&sock, &os, pool), VKR_SUCCESS);
        ASSERT_EQ(vkr_socket_timeout_set(sock, -1), VKR_SUCCESS);
        vkr_brigade_insert_tail(bb, vkr_bucket_socket_create(sock, list));
    }
    // The socket record was made in the test pool, so it has to be closed before the base class
    // destroys that pool.
    void TearDown() override
    {
        if (peer >= 0)
            close(peer);
        vkr_socket_close(sock);
        Buckets::TearDown();
    }
    void send_peer(const std::string &s)
    {
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    vkr_socket *sock = nullptr;
    int peer = -1;
};

TEST_F(SocketBuckets, ReadsDataAgainAndEndOfStream)
{
    vkr_bucket *e = vkr_brigade_first(bb);
    const char *str;
    size_t len;
    // Nothing has been sent yet. The non-blocking mode must win over the socket's own setting of
    // -1, and the bucket must stay as it was for the next try.
    EXPECT_EQ(vkr_bucket_read(e, &str, &len, VKR_NONBLOCK_READ), VKR_STATUS_AGAIN);
    EXPECT_TRUE(vkr_bucket_is_socket(e));
    vkr_interval_time t = 0;
    ASSERT_EQ(vkr_socket_timeout_get(sock, &t), VKR_SUCCESS);
    EXPECT_EQ(t, -1); // restored after the non-blocking try

    send_peer("GET / HTTP/1.1\r\n");
    ASSERT_EQ(vkr_bucket_read(e, &str, &len, VKR_NONBLOCK_READ), VKR_SUCCESS);
    EXPECT_EQ(std::string(str, len), "GET / HTTP/1.1\r\n");
    EXPECT_TRUE(vkr_bucket_is_heap(e));
    ASSERT_TRUE(vkr_bucket_is_socket(e->next));

    close(peer);
    peer = -1;
    // Left by the previous read for whatever comes later. With the peer closed it turns into a
    // heap bucket of length 0, and no further socket bucket follows.
    vkr_bucket *last = e->next;
    EXPECT_EQ(read_all(last), "");
    EXPECT_TRUE(vkr_bucket_is_heap(last));
    EXPECT_EQ(last->length, 0u);
    EXPECT_EQ(last->next, vkr_brigade_sentinel(bb));
}

TEST_F(SocketBuckets, SplitReadsFirstAndSetasideIsRefused)
{
    vkr_bucket *e = vkr_brigade_first(bb);
    // Unread data is still in the socket, so there is nothing the bucket could move to a longer
    // pool.
    EXPECT_EQ(vkr_bucket_setaside(e, pool), VKR_STATUS_NOT_IMPLEMENTED);
    send_peer("abcdef");
    // The length is unknown, so the split has to read first. The six bytes become a heap bucket
    // cut into "ab" and "cdef", and the socket bucket follows as the third.
    ASSERT_EQ(vkr_bucket_split(e, 2), VKR_SUCCESS);
    EXPECT_EQ(read_all(e), "ab");
    EXPECT_EQ(read_all(e->next), "cdef");
    EXPECT_TRUE(vkr_bucket_is_socket(e->next->next));
}

} // namespace
