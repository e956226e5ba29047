// Brigade operations and the buffered brigade writers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vkr.h"

namespace {

// Works on a copy taken from bb->p, so the brigade keeps its bytes and can be flattened again. If
// the call fails, the expectation is recorded and an empty string comes back.
std::string flatten(vkr_brigade *bb)
{
    char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(vkr_brigade_pflatten(bb, &text, &len, bb->p), VKR_SUCCESS);
    return text ? std::string(text, len) : std::string();
}

// Counts links without reading, so a file or socket bucket is not turned into something else by
// being counted. An empty brigade starts at its sentinel and gives 0.
size_t count_buckets(vkr_brigade *bb)
{
    size_t n = 0;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb); e = e->next)
        ++n;
    return n;
}

// Shared by the tests of this file and set back to 0 in SetUp, so each test can compare it with
// absolute counts.
int frees_seen = 0;
void counting_free(void *data)
{
    ++frees_seen;
    delete[] static_cast<char *>(data);
}

// The copy has no terminating NUL. Passing counting_free hands the array over to the bucket, and
// new[] here must stay paired with the delete[] there.
vkr_bucket *counted_heap(const char *text, vkr_bucket_allocator *list)
{
    size_t n = strlen(text);
    char *copy = new char[n];
    memcpy(copy, text, n);
    return vkr_bucket_heap_create(copy, n, counting_free, list);
}

// Gives each test a fresh root pool, with the bucket allocator and the brigade bb both made from
// it, so a test may leave buckets in bb at its end. The library itself is started once for the
// suite.
class Brigades : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vkr_initialize(), VKR_SUCCESS); }
    static void TearDownTestSuite() { vkr_terminate(); }

    void SetUp() override
    {
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
        list = vkr_bucket_alloc_create(pool);
        bb = vkr_brigade_create(pool, list);
        frees_seen = 0;
    }
    // The peer end is a bare descriptor unknown to the pool, so it is closed by hand. A test that
    // closes it earlier must set peer to -1 to avoid a second close.
    void TearDown() override
    {
        if (peer >= 0)
            close(peer);
        vkr_pool_destroy(pool);
        for (const std::string &path : temp_paths)
            unlink(path.c_str());
    }

    // The bytes are written through the mkstemp descriptor and the file is then reopened for
    // reading through the library, in the test pool. The path must be a writable array because
    // mkstemp fills in its last six characters.
    vkr_file *temp_file(const std::string &content)
    {
        char path[] = "/tmp/vkr_brigade_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        temp_paths.push_back(path);
        vkr_file *f = nullptr;
        EXPECT_EQ(vkr_file_open(&f, path, VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, pool), VKR_SUCCESS);
        return f;
    }

    // Buckets described by (type, text): 'H' heap, 'I' immortal, 'F' a file
    // bucket over the same bytes of a file holding the whole text.
    struct segment {
        char type;
        std::string text;
    };
    // The first pass joins all texts, because a file bucket's offset is its position in the whole.
    // With "GET / HT" (8 bytes) and "TP/1.1\r\nHo" (10 bytes) in front, the file bucket for "st:
    // x\r\n" starts at offset 18 and is 7 long.
    void fill(vkr_brigade *to, const std::vector<segment> &segments)
    {
        std::string all;
        for (const segment &s : segments)
            all += s.text;
        vkr_file *f = nullptr;
        vkr_off offset = 0;
        for (const segment &s : segments) {
            vkr_bucket *e = nullptr;
            if (s.type == 'H') {
                // With no free function the bucket copies the bytes, so the segment strings may go
                // away after the call.
                e = vkr_bucket_heap_create(s.text.data(), s.text.size(), nullptr, list);
            } else if (s.type == 'I') {
                // Immortal data must outlive the brigade: keep it in the pool.
                e = vkr_bucket_immortal_create(vkr_pstrmemdup(pool, s.text.data(), s.text.size()),
                                               s.text.size(), list);
            } else {
                // The file is made at the first file segment and shared by later ones in the same
                // call. Types other than 'H' and 'I' end up here.
                if (!f)
                    f = temp_file(all);
                e = vkr_bucket_file_create(f, offset, s.text.size(), pool, list);
            }
            vkr_brigade_insert_tail(to, e);
            // Moves on for memory segments too, since the file holds their bytes as well.
            offset += static_cast<vkr_off>(s.text.size());
        }
    }

    // A socket bucket on one end of a socket pair; the test writes to peer.
    vkr_bucket *socket_bucket()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // There is room for one peer, so a test calls this at most once; a second call would lose
        // the first descriptor.
        peer = fds[1];
        vkr_os_sock os = fds[0];
        vkr_socket *sock = nullptr;
        EXPECT_EQ(vkr_os_sock_put(&sock, &os, pool), VKR_SUCCESS);
        // The pool closes the library's end when it is destroyed. The second callback is the one
        // for child processes and does nothing.
        vkr_pool_cleanup_register(
            pool, sock, [](void *s) { return vkr_socket_close(static_cast<vkr_socket *>(s)); },
            vkr_pool_cleanup_null);
        vkr_socket_timeout_set(sock, -1);
        return vkr_bucket_socket_create(sock, list);
    }
    // The kernel buffers these short writes, so one thread can send first and read afterwards.
    void send_peer(const std::string &s)
    {
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    vkr_pool *pool = nullptr;
    vkr_bucket_allocator *list = nullptr;
    vkr_brigade *bb = nullptr;
    int peer = -1;
    std::vector<std::string> temp_paths;
};

/* ---- life of a brigade ---- */

TEST_F(Brigades, ClearingThePoolEmptiesTheBrigadeAndDestroyDetaches)
{
    vkr_pool *sub = nullptr;
    ASSERT_EQ(vkr_pool_create(&sub, pool), VKR_SUCCESS);
    // The brigade lives in the subpool but its buckets come from the longer-lived list. Clearing
    // the subpool therefore has to free both heap buckets through the brigade's cleanup, which
    // gives the count of 2.
    vkr_brigade *b = vkr_brigade_create(sub, list);
    vkr_brigade_insert_tail(b, counted_heap("one", list));
    vkr_brigade_insert_tail(b, counted_heap("two", list));
    vkr_pool_clear(sub);
    EXPECT_EQ(frees_seen, 2);

    // The clear took the memory of the old brigade with it, so b must be created anew before it is
    // used.
    b = vkr_brigade_create(sub, list);
    vkr_brigade_insert_tail(b, counted_heap("three", list));
    EXPECT_EQ(vkr_brigade_destroy(b), VKR_SUCCESS);
    EXPECT_EQ(frees_seen, 3);
    vkr_pool_destroy(sub); // the killed cleanup does not run again
    EXPECT_EQ(frees_seen, 3);
}

TEST_F(Brigades, SplitExMovesTheTailIntoAnEmptiedBrigade)
{
    fill(bb, {{'H', "a"}, {'I', "b"}, {'H', "c"}});
    vkr_brigade *other = vkr_brigade_create(pool, list);
    // This bucket must be freed by the split, not kept in front of the moved tail: the count goes
    // to 1 and other reads "bc". The tail is relinked rather than copied, hence the pointer
    // comparison with b.
    vkr_brigade_insert_tail(other, counted_heap("stale", list));

    vkr_bucket *b = vkr_brigade_first(bb)->next;
    EXPECT_EQ(vkr_brigade_split_ex(bb, b, other), other);
    EXPECT_EQ(frees_seen, 1);
    EXPECT_EQ(vkr_brigade_first(other), b);
    EXPECT_EQ(flatten(bb), "a");
    EXPECT_EQ(flatten(other), "bc");

    // Splitting at the sentinel moves nothing: the new brigade is empty and bb keeps its "a".
    vkr_brigade *fresh = vkr_brigade_split(bb, vkr_brigade_sentinel(bb));
    EXPECT_TRUE(vkr_brigade_empty(fresh));
    EXPECT_EQ(flatten(bb), "a");
}

/* ---- lines ---- */

TEST_F(Brigades, SplitLineCases)
{
    // Lines of 31 to 33 bytes, 13090 in all. Each is far below the limit of 8192 while the sum is
    // above it, so the limit has to start afresh with each call.
    std::string long_text;
    std::vector<std::string> long_lines;
    for (int i = 0; i < 400; ++i) {
        long_lines.push_back("X-Header-" + std::to_string(i) + ": value value value\r\n");
        long_text += long_lines.back();
    }
    struct split_case {
        const char *name;
        std::vector<segment> segments;
        vkr_off maxbytes;
        std::vector<std::string> lines;
    };
    // A piece ends after an LF or at maxbytes, whichever comes first. With limit 3 over "ab",
    // "cdef", "g\n", the first piece takes "ab" and one byte of the file bucket, the second "def",
    // the last "g\n". Input that ends without either comes back whole, with success.
    const split_case cases[] = {
        {"line across buckets",
         {{'H', "GET / HT"}, {'I', "TP/1.1\r\nHo"}, {'F', "st: x\r\n"}, {'H', "\r\n"}},
         8192,
         {"GET / HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}},
        {"LF ends each bucket",
         {{'I', "a\n"}, {'F', "b\n"}, {'H', "c\n"}},
         8192,
         {"a\n", "b\n", "c\n"}},
        {"limit inside a bucket", {{'H', "abcdefghij\n"}}, 4, {"abcd", "efgh", "ij\n"}},
        {"limit right after LF", {{'F', "abc\nd"}}, 4, {"abc\n", "d"}},
        {"limit across buckets",
         {{'I', "ab"}, {'F', "cdef"}, {'H', "g\n"}},
         3,
         {"abc", "def", "g\n"}},
        {"no LF at all", {{'H', "abc"}, {'F', "def"}, {'I', "ghi"}}, 8192, {"abcdefghi"}},
        {"empty lines", {{'I', "\n\n"}, {'F', "x\n\n"}}, 8192, {"\n", "\n", "x\n", "\n"}},
        {"file past one read buffer", {{'F', long_text}}, 8192, long_lines},
    };
    for (const split_case &c : cases) {
        vkr_brigade *in = vkr_brigade_create(pool, list);
        vkr_brigade *out = vkr_brigade_create(pool, list);
        fill(in, c.segments);
        std::vector<std::string> lines;
        // The guard ends the loop if a call takes nothing from in, so such a failure shows in the
        // comparison and not as a hang. The longest case needs 400 calls.
        for (int guard = 0; !vkr_brigade_empty(in) && guard < 1000; ++guard) {
            ASSERT_EQ(vkr_brigade_split_line(out, in, VKR_BLOCK_READ, c.maxbytes), VKR_SUCCESS)
                << c.name;
            lines.push_back(flatten(out));
            // The split appends to out, so the finished line has to go before the next one is
            // read.
            vkr_brigade_cleanup(out);
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        vkr_brigade_destroy(in);
        vkr_brigade_destroy(out);
    }
}

TEST_F(Brigades, SplitLineNonBlockingReturnsAgainWithThePartialLine)
{
    vkr_brigade *out = vkr_brigade_create(pool, list);
    vkr_brigade_insert_tail(bb, socket_bucket());
    send_peer("GET /in");
    // The bytes that did arrive move to out although the status is AGAIN, and the socket bucket
    // stays first in bb. Leaving out as it is lets the next call complete the same line.
    EXPECT_EQ(vkr_brigade_split_line(out, bb, VKR_NONBLOCK_READ, 8192), VKR_STATUS_AGAIN);
    EXPECT_EQ(flatten(out), "GET /in");
    ASSERT_TRUE(vkr_bucket_is_socket(vkr_brigade_first(bb)));

    send_peer("dex HTTP/1.1\r\nHost: a\r\n");
    ASSERT_EQ(vkr_brigade_split_line(out, bb, VKR_NONBLOCK_READ, 8192), VKR_SUCCESS);
    EXPECT_EQ(flatten(out), "GET /index HTTP/1.1\r\n");
    vkr_brigade_cleanup(out);
    // The header came with the previous send, so this blocking call finds a whole line and does
    // not wait.
    ASSERT_EQ(vkr_brigade_split_line(out, bb, VKR_BLOCK_READ, 8192), VKR_SUCCESS);
    EXPECT_EQ(flatten(out), "Host: a\r\n");
}

/* ---- positions and lengths ---- */

TEST_F(Brigades, PartitionAtEveryKindOfPoint)
{
    // 22 bytes, with bucket edges at 6, 15 and 17. Points 3 and 10 fall inside a heap and a file
    // bucket (10 leaves "big " and "world"), 6 and 17 on edges, and 23 is one past the data.
    const std::string text = "hello big world, again";
    struct partition_case {
        vkr_off point;
        vkr_status status;
    };
    const partition_case cases[] = {
        {0, VKR_SUCCESS},  {3, VKR_SUCCESS},  {6, VKR_SUCCESS},           {10, VKR_SUCCESS},
        {17, VKR_SUCCESS}, {22, VKR_SUCCESS}, {23, VKR_STATUS_INCOMPLETE}};
    for (const partition_case &c : cases) {
        vkr_brigade *b = vkr_brigade_create(pool, list);
        fill(b, {{'H', "hello "}, {'F', "big world"}, {'I', ", "}, {'H', "again"}});
        vkr_brigade_insert_tail(b, vkr_bucket_eos_create(list));
        vkr_bucket *after = nullptr;
        ASSERT_EQ(vkr_brigade_partition(b, c.point, &after), c.status) << c.point;
        vkr_brigade *back = vkr_brigade_split(b, after);
        // Caps point 23 at 22, because substr throws for a start beyond the end of the string.
        size_t cut = std::min<size_t>(static_cast<size_t>(c.point), text.size());
        EXPECT_EQ(flatten(b), text.substr(0, cut)) << c.point;
        EXPECT_EQ(flatten(back), text.substr(cut)) << c.point;
        if (c.point == 22) { // the point at the end lands on what follows the data
            EXPECT_TRUE(vkr_bucket_is_eos(vkr_brigade_first(back)));
        }
        if (c.status == VKR_STATUS_INCOMPLETE) {
            EXPECT_TRUE(vkr_brigade_empty(back));
        }
    }
    // In an empty brigade point 0 is still found, and the position is the sentinel.
    vkr_bucket *after = nullptr;
    EXPECT_EQ(vkr_brigade_partition(bb, 0, &after), VKR_SUCCESS);
    EXPECT_EQ(after, vkr_brigade_sentinel(bb));
}

TEST_F(Brigades, PartitionAndLengthReadUnknownLengths)
{
    fill(bb, {{'H', "ab"}});
    vkr_brigade_insert_tail(bb, socket_bucket());
    vkr_off length = 0;
    // With 0 as the second argument nothing is read, and the unread socket makes the total
    // unknown, reported as -1.
    ASSERT_EQ(vkr_brigade_length(bb, 0, &length), VKR_SUCCESS);
    EXPECT_EQ(length, -1);

    send_peer("cdef");
    vkr_bucket *after = nullptr;
    // "ab" covers 2 of the 4 bytes, so the socket must be read. Its "cdef" is then split after 2
    // bytes, leaving "ef" in front of the socket bucket.
    ASSERT_EQ(vkr_brigade_partition(bb, 4, &after), VKR_SUCCESS);
    // Looks at the heap record directly: start counts from the base of storage that both halves of
    // a split share.
    EXPECT_EQ(std::string(static_cast<vkr_bucket_heap *>(after->data)->base + after->start,
                          after->length),
              "ef");
    EXPECT_TRUE(vkr_bucket_is_socket(after->next));

    send_peer("gh");
    // Asking for the length with reading goes on until end of stream. With the peer still open and
    // no timeout set, the call below would wait forever.
    close(peer);
    peer = -1;
    ASSERT_EQ(vkr_brigade_length(bb, 1, &length), VKR_SUCCESS);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(flatten(bb), "abcdefgh");
}

TEST_F(Brigades, FlattenCopiesAtMostTheBuffer)
{
    fill(bb, {{'H', "abc"}, {'F', "defg"}, {'I', "hi"}});
    char buf[16];
    // Goes in as the room in buf and comes out as the bytes written, so it has to be set again
    // before the second call. Five bytes take "abc" and the first two of the file bucket.
    size_t len = 5;
    ASSERT_EQ(vkr_brigade_flatten(bb, buf, &len), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "abcde");
    len = sizeof buf;
    ASSERT_EQ(vkr_brigade_flatten(bb, buf, &len), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "abcdefghi");

    char *text = nullptr;
    ASSERT_EQ(vkr_brigade_pflatten(bb, &text, &len, pool), VKR_SUCCESS);
    // The length leaves out the terminating NUL that the string comparison relies on.
    EXPECT_EQ(len, 9u);
    EXPECT_STREQ(text, "abcdefghi");
}

TEST_F(Brigades, ToIovecSkipsEmptyBuckets)
{
    fill(bb, {{'H', "ab"}});
    vkr_brigade_insert_tail(bb, vkr_bucket_flush_create(list));
    fill(bb, {{'I', "cd"}, {'H', "ef"}});
    struct iovec vec[8];
    // Slots available on the way in, slots filled on the way out. The flush bucket uses none, so
    // two slots hold "ab" and "cd", and eight allow all three pieces.
    int n = 2;
    ASSERT_EQ(vkr_brigade_to_iovec(bb, vec, &n), VKR_SUCCESS);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::string(static_cast<char *>(vec[1].iov_base), vec[1].iov_len), "cd");
    n = 8;
    ASSERT_EQ(vkr_brigade_to_iovec(bb, vec, &n), VKR_SUCCESS);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string(static_cast<char *>(vec[2].iov_base), vec[2].iov_len), "ef");
}

TEST_F(Brigades, InsertFileSplitsHugeRanges)
{
    vkr_file *f = temp_file("contents");
    vkr_bucket *one = vkr_brigade_insert_file(bb, f, 2, 5, pool);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(count_buckets(bb), 1u);
    EXPECT_EQ(flatten(bb), "ntent");
    vkr_brigade_cleanup(bb);

    // Nothing is read until asked, so a range far past the file is fine here.
    const vkr_off max = VKR_BUCKET_FILE_MAX_SIZE;
    vkr_bucket *last = vkr_brigade_insert_file(bb, f, 10, 2 * max + 7, pool);
    ASSERT_EQ(count_buckets(bb), 3u);
    EXPECT_EQ(last, vkr_brigade_last(bb));
    const vkr_off starts[] = {10, 10 + max, 10 + 2 * max};
    const vkr_off lengths[] = {max, max, 7};
    int i = 0;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb); e = e->next, ++i) {
        EXPECT_TRUE(vkr_bucket_is_file(e));
        EXPECT_EQ(e->start, starts[i]);
        EXPECT_EQ(static_cast<vkr_off>(e->length), lengths[i]);
        EXPECT_EQ(e->data, last->data); // one shared file record
    }
    // A negative length is refused with a null result.
    EXPECT_EQ(vkr_brigade_insert_file(bb, f, 0, -1, pool), nullptr);
}

/* ---- buffered writers ---- */

struct flush_sink {
    int flushes = 0;
    std::vector<size_t> sizes;
    std::string bytes;
    std::vector<const void *> transient_data;
    // When false, the callback plays a consumer that leaves the buckets where they are.
    bool empty_it = true;
};

// Notes transient buckets by pointer before reading them, to show whether the writer passed the
// caller's memory itself. The size is recorded first; if the brigade is kept, the bytes are
// dropped again so that a later flush of the same buckets would not count them twice.
vkr_status sink_flush(vkr_brigade *bb, void *ctx)
{
    auto *sink = static_cast<flush_sink *>(ctx);
    sink->flushes++;
    size_t before = sink->bytes.size();
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb); e = e->next) {
        if (vkr_bucket_is_transient(e))
            sink->transient_data.push_back(e->data);
        const char *str;
        size_t len;
        if (vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ) == VKR_SUCCESS)
            sink->bytes.append(str, len);
    }
    sink->sizes.push_back(sink->bytes.size() - before);
    if (sink->empty_it)
        vkr_brigade_cleanup(bb);
    else
        sink->bytes.resize(before);
    return VKR_SUCCESS;
}

TEST_F(Brigades, SmallWritesAreCoalescedIntoFullBuffers)
{
    flush_sink sink;
    std::string expect;
    for (int i = 0; i < 1000; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(30, '.') + "\n";
        // Keeps each write at 37 bytes whatever the number of digits, 37000 in all, so that the
        // bounds below can be given in writes.
        line.resize(37, '-');
        expect += line;
        ASSERT_EQ(vkr_brigade_write(bb, sink_flush, &sink, line.data(), line.size()), VKR_SUCCESS);
    }
    EXPECT_EQ(sink.bytes + flatten(bb), expect);
    EXPECT_EQ(sink.flushes, 4);
    // A flush comes when the next line no longer fits, so less than one line of room may be left
    // unused.
    for (size_t size : sink.sizes) {
        EXPECT_GT(size, static_cast<size_t>(VKR_BUCKET_BUFF_SIZE - 37));
        EXPECT_LE(size, static_cast<size_t>(VKR_BUCKET_BUFF_SIZE + 37));
    }
    EXPECT_EQ(count_buckets(bb), 1u); // the rest sits in one buffer
}

TEST_F(Brigades, BigWriteIsPassedWithoutCopying)
{
    flush_sink sink;
    std::string big(20000, 'B');
    // These five bytes wait in a buffer. The big write has to send them ahead of its own data in
    // the same flush, 20005 bytes together.
    ASSERT_EQ(vkr_brigade_puts(bb, sink_flush, &sink, "head:"), VKR_SUCCESS);
    ASSERT_EQ(vkr_brigade_write(bb, sink_flush, &sink, big.data(), big.size()), VKR_SUCCESS);
    EXPECT_EQ(sink.flushes, 1);
    ASSERT_EQ(sink.transient_data.size(), 1u);
    EXPECT_EQ(sink.transient_data[0], big.data());
    EXPECT_EQ(sink.bytes, "head:" + big);
    EXPECT_TRUE(vkr_brigade_empty(bb));
}

TEST_F(Brigades, FlushThatKeepsTheBrigadeLeavesNoDanglingData)
{
    flush_sink sink;
    sink.empty_it = false;
    auto *big = new std::string(9000, 'k');
    // The caller's memory is good only during the call. As the callback leaves the bucket in
    // place, the writer must replace it with a copy before it returns.
    ASSERT_EQ(vkr_brigade_write(bb, sink_flush, &sink, big->data(), big->size()), VKR_SUCCESS);
    EXPECT_EQ(sink.flushes, 1);
    delete big; // ASan reports the brigade still pointing at it
    EXPECT_EQ(flatten(bb), std::string(9000, 'k'));
}

TEST_F(Brigades, WithoutFlushEverythingIsCopied)
{
    std::string a(5000, 'a'), b(5000, 'b'), c(20000, 'c');
    struct iovec vec[] = {{b.data(), b.size()}, {c.data(), c.size()}};
    ASSERT_EQ(vkr_brigade_write(bb, nullptr, nullptr, a.data(), a.size()), VKR_SUCCESS);
    ASSERT_EQ(vkr_brigade_writev(bb, nullptr, nullptr, vec, 2), VKR_SUCCESS);
    ASSERT_EQ(vkr_brigade_putc(bb, nullptr, nullptr, '!'), VKR_SUCCESS);
    std::string expect = a + b + c + "!";
    // Overwriting the sources would show up as 'x' in the result if a bucket still pointed at
    // them.
    a.assign(a.size(), 'x');
    b.assign(b.size(), 'x');
    c.assign(c.size(), 'x');
    EXPECT_EQ(flatten(bb), expect);
    size_t total = 0;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb); e = e->next) {
        EXPECT_TRUE(vkr_bucket_is_heap(e));
        total += e->length;
    }
    EXPECT_EQ(total, expect.size());
    // The second write tops up the buffer begun by the first: all of a, then as much of b as fits.
    EXPECT_EQ(vkr_brigade_first(bb)->length, static_cast<size_t>(VKR_BUCKET_BUFF_SIZE));
}

TEST_F(Brigades, StringWritersKeepOrder)
{
    std::string x(3000, 'x');
    struct iovec vec[] = {
        {const_cast<char *>("v1"), 2}, {nullptr, 0}, {const_cast<char *>("v2"), 2}};
    // Immortal data must not be written to, so the first string needs a buffer of its own behind
    // this bucket.
    fill(bb, {{'I', "[pre]"}});
    // The null pointer ends the argument list; the empty string adds nothing and does not end it.
    ASSERT_EQ(vkr_brigade_putstrs(bb, nullptr, nullptr, "a", "", "bc", x.c_str(), nullptr),
              VKR_SUCCESS);
    ASSERT_EQ(vkr_brigade_putc(bb, nullptr, nullptr, '|'), VKR_SUCCESS);
    ASSERT_EQ(vkr_brigade_writev(bb, nullptr, nullptr, vec, 3), VKR_SUCCESS);
    ASSERT_EQ(vkr_brigade_puts(bb, nullptr, nullptr, "end"), VKR_SUCCESS);
    EXPECT_EQ(flatten(bb), "[pre]abc" + x + "|v1v2end");
    EXPECT_EQ(vkr_brigade_puts(bb, nullptr, nullptr, nullptr), EINVAL);
}

TEST_F(Brigades, PrintfStreamsLongOutputThroughTheBuffer)
{
    std::string big(20000, 'p');
    char tail[64];
    // The C library's output serves as the reference for the tail, "-42-003.1-ff|", 13 bytes.
    // Three rounds make 60039 bytes.
    snprintf(tail, sizeof tail, "-%d-%05.1f-%x|", 42, 3.14159, 255u);
    for (bool with_flush : {true, false}) {
        flush_sink sink;
        vkr_brigade *b = vkr_brigade_create(pool, list);
        std::string expect;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(vkr_brigade_printf(b, with_flush ? sink_flush : nullptr, &sink,
                                         "%s-%d-%05.1f-%x|", big.c_str(), 42, 3.14159, 255u),
                      VKR_SUCCESS);
            expect += big + tail;
        }
        // With a flush function the output is divided between the sink and the last partly filled
        // buffer; without one the sink stays empty and the brigade has it all.
        EXPECT_EQ(sink.bytes + flatten(b), expect) << with_flush;
        // Formatting fills each buffer to the brim before passing it.
        EXPECT_EQ(sink.flushes, with_flush ? int(expect.size() / VKR_BUCKET_BUFF_SIZE) : 0);
        for (size_t size : sink.sizes)
            EXPECT_EQ(size, static_cast<size_t>(VKR_BUCKET_BUFF_SIZE));
        vkr_brigade_destroy(b);
    }
    // Output of no bytes must not leave an empty bucket behind.
    ASSERT_EQ(vkr_brigade_printf(bb, nullptr, nullptr, "%s", ""), VKR_SUCCESS);
    EXPECT_TRUE(vkr_brigade_empty(bb));
}

} // namespace
