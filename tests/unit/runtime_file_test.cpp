// Files, file information, directories, pipes, memory maps, environment
// and user lookups. Results are checked against the system calls directly
// (stat, read of the file, getpwnam), not against the runtime itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vkr_file_io.h"
#include "vkr_strings.h"

namespace {

namespace fs = std::filesystem;

// Gives every test a fresh pool and a private temporary directory, then drives the runtime's calls
// on files in that directory and looks at the outcome from outside. Tests usually prepare a file
// with spill, open it through the runtime with open, and compare the bytes that reached the kernel
// with slurp. Files are allocated in the shared pool, so a test that leaves one open relies on
// clearing or destroying the pool to flush and close it. Many tests loop over kModes, reusing one
// file name, so each pass has to reset the content by spilling again or opening with truncation.
struct FileTest : ::testing::Test {
    vkr_pool *pool = nullptr;
    std::string dir;

    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body but still run TearDown.
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/vkr_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        // The pool goes first, so files a test left open are flushed, closed or deleted while
        // their directory still exists. The runtime is terminated last because the pool was
        // created under it.
        vkr_pool_destroy(pool);
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
        vkr_terminate();
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Reads through plain system calls, so bytes still held in a runtime buffer do not show up.
    // Tests use this to tell "written to the buffer" from "written to the file". A file that
    // cannot be opened gives "<missing>", which differs from the empty string of an empty file.
    static std::string slurp(const std::string &p)
    {
        std::string out;
        int fd = ::open(p.c_str(), O_RDONLY);
        if (fd < 0)
            return "<missing>";
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return out;
    }
    // Replaces the whole content, which lets the mode loops start each pass from the same bytes.
    // The assertions are fatal here only in the sense that they leave this helper; the calling
    // test continues.
    static void spill(const std::string &p, const std::string &content, mode_t mode = 0644)
    {
        // The mode given to open is reduced by the umask, so the chmod at the end is what makes
        // the permissions exact. Tests that compare mode bits depend on that.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
        ::chmod(p.c_str(), mode);
    }

    // Hides the system call of the same name inside the fixture, which is why slurp and spill
    // write ::open. It returns a value, so it has to use EXPECT instead of ASSERT, and callers
    // check the pointer themselves.
    vkr_file *open(const std::string &name, int32_t flags)
    {
        vkr_file *f = nullptr;
        EXPECT_EQ(vkr_file_open(&f, path(name).c_str(), flags, VKR_FPROT_OS_DEFAULT, pool),
                  VKR_SUCCESS);
        return f;
    }
};

// Truncation matters in the mode loops: without it a pass would start with the bytes the previous
// mode left behind.
constexpr int32_t kReadWrite =
    VKR_FOPEN_READ | VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_TRUNCATE;

// Each I/O behaviour must hold with and without the user-space buffer.
constexpr struct {
    // Goes to SCOPED_TRACE, so a failure message names the mode that broke.
    const char *name;
    // Combined with the flags the test itself needs; 0 adds nothing and leaves the file
    // unbuffered.
    int32_t flags;
} kModes[] = {{"unbuffered", 0},
              {"buffered", VKR_FOPEN_BUFFERED},
              {"buffered+xthread", VKR_FOPEN_BUFFERED | VKR_FOPEN_XTHREAD}};

// Reads from the current position to the end of the file, not from the start, so callers seek
// first if they want everything.
std::string read_all(vkr_file *f)
{
    std::string out;
    char buf[7]; // small on purpose: many calls, partial buffers
    // Bounds the loop in case end of file is never reported. At 7 bytes a call it covers about
    // 700000 bytes, far above what the tests here pass through it.
    for (int guard = 0; guard < 100000; ++guard) {
        // The count is in and out: capacity before the call, bytes delivered after it. It must be
        // reset every time, or a short read would shrink all later ones.
        size_t n = sizeof buf;
        vkr_status rv = vkr_file_read(f, buf, &n);
        if (rv == VKR_STATUS_EOF) {
            // A plain read hands over its last bytes with success and reports the end on the next
            // call with a count of zero. vkr_file_read_full differs: it can return EOF together
            // with data.
            EXPECT_EQ(n, 0u);
            break;
        }
        EXPECT_EQ(rv, VKR_SUCCESS);
        out.append(buf, n);
    }
    return out;
}

TEST_F(FileTest, WriteSeekReadRoundTripsInEveryMode)
{
    for (auto mode : kModes) {
        SCOPED_TRACE(mode.name);
        vkr_file *f = open("rt", kReadWrite | mode.flags);
        ASSERT_NE(f, nullptr);
        std::string text = "hello\nworld\n";
        size_t n = text.size();
        ASSERT_EQ(vkr_file_write(f, text.data(), &n), VKR_SUCCESS);
        EXPECT_EQ(n, text.size());

        // The offset is also in and out: the distance to move goes in, the resulting absolute
        // position comes out.
        vkr_off off = 0;
        ASSERT_EQ(vkr_file_seek(f, VKR_SET, &off), VKR_SUCCESS);
        EXPECT_EQ(off, 0);
        EXPECT_EQ(read_all(f), text);
        EXPECT_EQ(vkr_file_eof(f), VKR_STATUS_EOF);

        // Reading again at the end gives EOF with nothing.
        char c = 'x';
        n = 1;
        EXPECT_EQ(vkr_file_read(f, &c, &n), VKR_STATUS_EOF);
        EXPECT_EQ(n, 0u);

        // Relative seek from the caller's position, not the buffer's.
        off = 2;
        // Index 2 of the text is the first 'l'. Reading it moves the position to 3, so the
        // relative seek by 1 below must report 4, even if the buffer has already read the file to
        // its end.
        ASSERT_EQ(vkr_file_seek(f, VKR_SET, &off), VKR_SUCCESS);
        ASSERT_EQ(vkr_file_getc(&c, f), VKR_SUCCESS);
        EXPECT_EQ(c, 'l');
        off = 1;
        ASSERT_EQ(vkr_file_seek(f, VKR_CUR, &off), VKR_SUCCESS);
        EXPECT_EQ(off, 4);
        // The seek away from the end has to clear the end-of-file state that the earlier reads
        // set.
        EXPECT_EQ(vkr_file_eof(f), VKR_SUCCESS);
        // The text has 12 bytes, so 3 back from the end is position 9, the 'l' of "world". The
        // character put there next turns the word into "worLd".
        off = -3;
        ASSERT_EQ(vkr_file_seek(f, VKR_END, &off), VKR_SUCCESS);
        EXPECT_EQ(off, static_cast<vkr_off>(text.size() - 3));

        // A write in the middle lands where the caller is.
        ASSERT_EQ(vkr_file_putc('L', f), VKR_SUCCESS);
        // Closing before slurp is necessary, since in the buffered modes the new character may not
        // have left the buffer yet.
        ASSERT_EQ(vkr_file_close(f), VKR_SUCCESS);
        EXPECT_EQ(slurp(path("rt")), "hello\nworLd\n");
    }
}

TEST_F(FileTest, WriteAfterReadAndReadAfterWriteSeeEachOther)
{
    for (auto mode : kModes) {
        SCOPED_TRACE(mode.name);
        // Written anew for each mode, because the previous pass changed the file.
        spill(path("mix"), "abcdefghij");
        // Opened without create or truncate, so the spilled content survives.
        vkr_file *f = open("mix", VKR_FOPEN_READ | VKR_FOPEN_WRITE | mode.flags);
        ASSERT_NE(f, nullptr);
        char buf[3];
        size_t n = sizeof buf;
        ASSERT_EQ(vkr_file_read(f, buf, &n), VKR_SUCCESS);
        ASSERT_EQ(std::string(buf, n), "abc");
        // The buffer read ahead; the write must still go to offset 3.
        ASSERT_EQ(vkr_file_puts("XY", f), VKR_SUCCESS);
        // And the read after it must see offset 5 and the written bytes on
        // a re-read.
        ASSERT_EQ(vkr_file_getc(buf, f), VKR_SUCCESS);
        // The read ended at 3 and the two written bytes moved the position to 5, where the file
        // holds 'f'. A 'd' here would mean the read continued from stale buffer content.
        EXPECT_EQ(buf[0], 'f');
        vkr_off off = 0;
        ASSERT_EQ(vkr_file_seek(f, VKR_SET, &off), VKR_SUCCESS);
        EXPECT_EQ(read_all(f), "abcXYfghij");
        ASSERT_EQ(vkr_file_close(f), VKR_SUCCESS);
        EXPECT_EQ(slurp(path("mix")), "abcXYfghij");
    }
}

TEST_F(FileTest, GetsKeepsNewlinesSplitsLongLinesAndEndsWithEof)
{
    for (auto mode : kModes) {
        SCOPED_TRACE(mode.name);
        spill(path("lines"), "one\n\nthree is long\nlast");
        vkr_file *f = open("lines", VKR_FOPEN_READ | mode.flags);
        ASSERT_NE(f, nullptr);
        std::vector<std::string> got;
        // Room for 7 characters and the terminator. "three is long" plus its newline is 14
        // characters, so it arrives as two full pieces, "three i" and "s long" with the newline.
        char line[8];
        vkr_status rv;
        // The guard stops a reader that never reports the end; five lines and one EOF are
        // expected, well under 20.
        for (int guard = 0; guard < 20 && (rv = vkr_file_gets(line, sizeof line, f)) == VKR_SUCCESS;
             ++guard)
            got.push_back(line);
        EXPECT_EQ(rv, VKR_STATUS_EOF);
        // At the end the caller's buffer is emptied, so it does not still show "last". That last
        // line had no newline and was nevertheless returned with success; EOF came only on the
        // following call.
        EXPECT_STREQ(line, "");
        EXPECT_EQ(got, (std::vector<std::string>{"one\n", "\n", "three i", "s long\n", "last"}));
        vkr_file_close(f);
    }
}

TEST_F(FileTest, UngetcGivesTheCharacterBackAndCountsInThePosition)
{
    for (auto mode : kModes) {
        SCOPED_TRACE(mode.name);
        spill(path("u"), "xyz");
        vkr_file *f = open("u", VKR_FOPEN_READ | mode.flags);
        ASSERT_NE(f, nullptr);
        char c;
        ASSERT_EQ(vkr_file_getc(&c, f), VKR_SUCCESS);
        ASSERT_EQ(vkr_file_ungetc(c, f), VKR_SUCCESS);
        // A relative seek by 0 asks for the position. One character was read and one given back,
        // so it must be 0 again.
        vkr_off off = 0;
        ASSERT_EQ(vkr_file_seek(f, VKR_CUR, &off), VKR_SUCCESS);
        EXPECT_EQ(off, 0);
        // Proves that the seek neither lost the returned character nor delivered it twice.
        EXPECT_EQ(read_all(f), "xyz");
        // This character is not in the file and is pushed back after the end was reached. It has
        // to lift the end-of-file state, be delivered once, and then let EOF return.
        ASSERT_EQ(vkr_file_ungetc('q', f), VKR_SUCCESS);
        EXPECT_EQ(vkr_file_eof(f), VKR_SUCCESS);
        ASSERT_EQ(vkr_file_getc(&c, f), VKR_SUCCESS);
        EXPECT_EQ(c, 'q');
        EXPECT_EQ(vkr_file_getc(&c, f), VKR_STATUS_EOF);
        vkr_file_close(f);
    }
}

TEST_F(FileTest, BufferedDataReachesTheFileOnFlushInfoCloseAndPoolClear)
{
    // This is 24593 bytes, more than three times the 8192-byte buffer size that the standard
    // stream test expects, so the write cannot fit in the buffer at once.
    std::string big(3 * 8192 + 17, 'z');
    vkr_file *f = open("b", VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(vkr_file_puts("head", f), VKR_SUCCESS);
    EXPECT_EQ(slurp(path("b")), ""); // still in the buffer
    vkr_finfo fi;
    // The size has to include the four bytes that slurp could not see a moment ago, which means
    // asking for information must write the buffer out first.
    ASSERT_EQ(vkr_file_info_get(&fi, VKR_FINFO_SIZE, f), VKR_SUCCESS);
    EXPECT_EQ(fi.size, 4);
    size_t n;
    ASSERT_EQ(vkr_file_write_full(f, big.data(), big.size(), &n), VKR_SUCCESS);
    EXPECT_EQ(n, big.size());
    ASSERT_EQ(vkr_file_flush(f), VKR_SUCCESS);
    EXPECT_EQ(slurp(path("b")), "head" + big);
    ASSERT_EQ(vkr_file_puts("tail", f), VKR_SUCCESS);
    // The file record belongs to the pool, so the pointer must not be used after this line.
    vkr_pool_clear(pool); // the cleanup flushes and closes
    EXPECT_EQ(slurp(path("b")), "head" + big + "tail");

    // A wrapped descriptor is flushed but not closed.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    vkr_file *w;
    vkr_os_file os = fds[1];
    ASSERT_EQ(vkr_os_file_put(&w, &os, VKR_FOPEN_WRITE | VKR_FOPEN_BUFFERED, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_puts("kept", w), VKR_SUCCESS);
    vkr_pool_clear(pool);
    // F_GETFD fails on a closed descriptor, which makes it a cheap test of whether a descriptor is
    // still open. The tests below use it the same way.
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    ::close(fds[1]);
    char buf[16];
    // The write end is closed before this read, so if the flush had been lost the read would
    // return 0 instead of blocking forever.
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "kept");
    ::close(fds[0]);
}

TEST_F(FileTest, VectoredAndFormattedWrites)
{
    for (auto mode : kModes) {
        SCOPED_TRACE(mode.name);
        vkr_file *f = open("v", kReadWrite | mode.flags);
        ASSERT_NE(f, nullptr);
        std::string a = "alpha ", b(10000, 'b'), c = " gamma";
        // The pieces are 6, 10000 and 6 bytes. The middle one is larger than the buffer, so small
        // and oversized pieces have to keep their order.
        vkr_iovec vec[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
        size_t n;
        ASSERT_EQ(vkr_file_writev_full(f, vec, 3, &n), VKR_SUCCESS);
        EXPECT_EQ(n, a.size() + b.size() + c.size());
        // More than the formatter's own buffer, so its flush path runs.
        std::string wide(6000, 'w');
        // The precision in %.3s cuts "xyzzy" to "xyz", and the long string in the middle pushes
        // the output past any one chunk.
        ASSERT_EQ(vkr_file_printf(f, "|%d-%s-%.3s|", 42, wide.c_str(), "xyzzy"), VKR_SUCCESS);
        ASSERT_EQ(vkr_file_close(f), VKR_SUCCESS);
        EXPECT_EQ(slurp(path("v")), a + b + c + "|42-" + wide + "-xyz|");
    }
}

TEST_F(FileTest, ReadFullStopsAtEndOfFileWithWhatItGot)
{
    spill(path("short"), "12345");
    vkr_file *f = open("short", VKR_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    char buf[16];
    // Starts with a value no call here can produce, so an untouched count would be noticed.
    size_t n = 99;
    EXPECT_EQ(vkr_file_read_full(f, buf, 3, &n), VKR_SUCCESS);
    EXPECT_EQ(n, 3u);
    // Two of the five bytes are left when 16 are requested. The call keeps reading until the end
    // and returns EOF with a count of 2, so callers must look at the count even when the status is
    // not success.
    EXPECT_EQ(vkr_file_read_full(f, buf, sizeof buf, &n), VKR_STATUS_EOF);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(buf, 2), "45");
}

TEST_F(FileTest, ReadAtTakesItsOffsetSeesBufferedWritesAndKeepsThePosition)
{
    vkr_file *f =
        open("at", VKR_FOPEN_READ | VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    size_t n = 10;
    ASSERT_EQ(vkr_file_write(f, "0123456789", &n), VKR_SUCCESS);
    char buf[16];
    n = 4;
    // Still in the write buffer: read_at must flush it first.
    EXPECT_EQ(vkr_file_read_at(f, 3, buf, &n), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "3456");
    n = sizeof buf;
    // Only two bytes exist from offset 8 on; a short result is a success, and EOF is kept for an
    // offset at or past the end, such as 10 below.
    EXPECT_EQ(vkr_file_read_at(f, 8, buf, &n), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "89");
    n = sizeof buf;
    EXPECT_EQ(vkr_file_read_at(f, 10, buf, &n), VKR_STATUS_EOF);
    EXPECT_EQ(n, 0u);
    n = 1;
    // A negative offset is rejected as an argument error and is not taken as a distance from the
    // end.
    EXPECT_EQ(vkr_file_read_at(f, -1, buf, &n), EINVAL);
    vkr_off pos = 0;
    ASSERT_EQ(vkr_file_seek(f, VKR_CUR, &pos), VKR_SUCCESS);
    // The write left the position at 10, and none of the reads at other offsets may have moved it.
    EXPECT_EQ(pos, 10);
}

TEST_F(FileTest, SharedXthreadBufferKeepsEveryWriteWhole)
{
    // The threads share this one file and its buffer, so XTHREAD is what has to keep their writes
    // apart.
    vkr_file *f = open("mt", VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_APPEND |
                                 VKR_FOPEN_BUFFERED | VKR_FOPEN_XTHREAD);
    ASSERT_NE(f, nullptr);
    constexpr int kThreads = 4, kLines = 20000;
    // Counts arrived threads; each spins until all four are here. Without this the first thread
    // could finish before the last one starts, and nothing would be contended.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([f, t, &ready] {
            // 37 copies of a letter that belongs to this thread plus a newline, 38 bytes in all.
            // Any mixture of two threads inside a line is therefore visible.
            std::string line = std::string(37, static_cast<char>('a' + t)) + "\n";
            // Start together so the writes really overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                // Reset for each write because the call stores the written count in it. The status
                // is not looked at here; lost bytes show up in the total size below.
                size_t n = line.size();
                vkr_file_write(f, line.data(), &n);
            }
        });
    for (auto &th : threads)
        th.join();
    ASSERT_EQ(vkr_file_close(f), VKR_SUCCESS);
    std::string all = slurp(path("mt"));
    // 4 threads times 20000 lines times 38 bytes is 3040000. This has to hold before the loop
    // below may step through the content in units of 38.
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines * 38));
    // Takes the first letter of each line and looks for the first character that differs. In a
    // whole line that is the newline, 37 further on; a foreign letter would be found earlier.
    for (size_t pos = 0; pos < all.size(); pos += 38)
        ASSERT_EQ(all.find_first_not_of(all[pos], pos), pos + 37) << "torn line at " << pos;
}

TEST_F(FileTest, OpenFlagsAndErrors)
{
    vkr_file *f = nullptr;
    EXPECT_EQ(vkr_file_open(&f, path("none").c_str(), VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, pool),
              ENOENT);
    // Neither reading nor writing is requested. The file does not exist either, yet the answer is
    // EACCES, so the flags are judged before the file is looked up.
    EXPECT_EQ(vkr_file_open(&f, path("none").c_str(), 0, VKR_FPROT_OS_DEFAULT, pool), EACCES);
    spill(path("there"), "x");
    EXPECT_EQ(vkr_file_open(&f, path("there").c_str(),
                            VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_EXCL,
                            VKR_FPROT_OS_DEFAULT, pool),
              EEXIST);
    // The link target exists, so the ELOOP below can only come from refusing to follow the link.
    ASSERT_EQ(symlink(path("there").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(vkr_file_open(&f, path("link").c_str(), VKR_FOPEN_READ | VKR_FOPEN_NOFOLLOW,
                            VKR_FPROT_OS_DEFAULT, pool),
              ELOOP);

    // Explicit permissions, close-on-exec by default, inherit toggles it.
    ASSERT_EQ(vkr_file_open(&f, path("perm").c_str(), VKR_FOPEN_WRITE | VKR_FOPEN_CREATE,
                            VKR_FPROT_UREAD | VKR_FPROT_UWRITE | VKR_FPROT_GREAD, pool),
              VKR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path("perm").c_str(), &st), 0);
    // Owner read and write plus group read is 0400 + 0200 + 0040 = 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    vkr_os_file fd;
    ASSERT_EQ(vkr_os_file_get(&fd, f), VKR_SUCCESS);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(vkr_file_inherit_set(f), VKR_SUCCESS);
    EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(vkr_file_inherit_unset(f), VKR_SUCCESS);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    const char *name;
    ASSERT_EQ(vkr_file_name_get(&name, f), VKR_SUCCESS);
    // Comparing with a std::string compares the text, not the pointers.
    EXPECT_EQ(name, path("perm"));
    EXPECT_EQ(vkr_file_flags_get(f), VKR_FOPEN_WRITE | VKR_FOPEN_CREATE);
    EXPECT_EQ(vkr_file_pool_get(f), pool);

    // Delete-on-close.
    ASSERT_EQ(vkr_file_open(&f, path("gone").c_str(),
                            VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_DELONCLOSE,
                            VKR_FPROT_OS_DEFAULT, pool),
              VKR_SUCCESS);
    // The name stays visible while the file is open; it disappears with the close.
    EXPECT_TRUE(fs::exists(path("gone")));
    ASSERT_EQ(vkr_file_close(f), VKR_SUCCESS);
    EXPECT_FALSE(fs::exists(path("gone")));
    // A second close of the same record is reported as an error. This matters because the
    // descriptor number may by then belong to another file.
    EXPECT_EQ(vkr_file_close(f), EBADF);
}

TEST_F(FileTest, ChildCleanupClosesWithoutTouchingTheParentsData)
{
    vkr_file *plain = open("plain", kReadWrite);
    vkr_file *kept = open("kept", kReadWrite);
    // Buffered and deleted on close, so an ordinary cleanup in the child would both write the
    // parent's bytes and remove the parent's file.
    vkr_file *temp = open("temp", kReadWrite | VKR_FOPEN_DELONCLOSE | VKR_FOPEN_BUFFERED);
    ASSERT_EQ(vkr_file_inherit_set(kept), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_puts("parent's", temp), VKR_SUCCESS); // buffered only
    vkr_os_file plain_fd, kept_fd, temp_fd;
    // The numbers are fetched before the fork because the child has to examine the descriptors
    // after its cleanup has closed some of them.
    vkr_os_file_get(&plain_fd, plain);
    vkr_os_file_get(&kept_fd, kept);
    vkr_os_file_get(&temp_fd, temp);
    const std::string temp_path = path("temp");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child makes no gtest assertions, since their results would stay in its own copy of the
    // process. It collects failures as bits and passes them back in the exit status; 5, for
    // example, means that both plain and temp were still open.
    if (pid == 0) {
        vkr_pool_cleanup_for_exec();
        int bad = 0;
        if (fcntl(plain_fd, F_GETFD) != -1)
            bad |= 1;
        if (fcntl(kept_fd, F_GETFD) == -1)
            bad |= 2;
        if (fcntl(temp_fd, F_GETFD) != -1)
            bad |= 4;
        if (access(temp_path.c_str(), F_OK) != 0)
            bad |= 8;
        // _exit skips exit handlers and destructors, so the child does not run the parent's test
        // teardown or flush inherited stdio buffers.
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1 plain open, 2 inherited closed, 4 temp open, "
                                         "8 temp removed";
    // The child wrote none of the parent's buffer.
    EXPECT_EQ(slurp(temp_path), "");
    // The parent's buffer must have survived the fork untouched, and flushing it now writes the
    // text exactly once.
    ASSERT_EQ(vkr_file_flush(temp), VKR_SUCCESS);
    EXPECT_EQ(slurp(temp_path), "parent's");
}

TEST_F(FileTest, TruncSyncAndAttributesOfNames)
{
    vkr_file *f = open("t", kReadWrite | VKR_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(vkr_file_puts("0123456789", f), VKR_SUCCESS);
    // If the cut came before the flush, the ten buffered bytes would be written afterwards and the
    // file would grow past 4 again.
    ASSERT_EQ(vkr_file_trunc(f, 4), VKR_SUCCESS); // flushes first
    ASSERT_EQ(vkr_file_sync(f), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_datasync(f), VKR_SUCCESS);
    EXPECT_EQ(slurp(path("t")), "0123");

    ASSERT_EQ(vkr_file_perms_set(path("t").c_str(), VKR_FPROT_UREAD | VKR_FPROT_WREAD),
              VKR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path("t").c_str(), &st), 0);
    // Owner read is 0400 and world read is 0004. The odd combination shows that the two groups of
    // bits are not swapped.
    EXPECT_EQ(st.st_mode & 07777, 0404u);

    // The second argument is in microseconds: 250000 of them are the 250000000 nanoseconds
    // expected from stat below.
    vkr_time when = vkr_time_make(1000000000, 250000);
    ASSERT_EQ(vkr_file_mtime_set(path("t").c_str(), when, pool), VKR_SUCCESS);
    ASSERT_EQ(stat(path("t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);

    ASSERT_EQ(vkr_file_rename(path("t").c_str(), path("t2").c_str(), pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_link(path("t2").c_str(), path("t3").c_str()), VKR_SUCCESS);
    ASSERT_EQ(stat(path("t3").c_str(), &st), 0);
    // t2 and t3 are two names of one inode, hence a link count of 2. Removing t2 drops a name and
    // leaves t3.
    EXPECT_EQ(st.st_nlink, 2u);
    ASSERT_EQ(vkr_file_remove(path("t2").c_str(), pool), VKR_SUCCESS);
    EXPECT_EQ(vkr_file_remove(path("t2").c_str(), pool), ENOENT);
}

TEST_F(FileTest, LocksExcludeOtherOpenFiles)
{
    spill(path("l"), "");
    // Two separate opens in one process. The lock must belong to the open file and not to the
    // process, otherwise the second request would never conflict with the first.
    vkr_file *a = open("l", VKR_FOPEN_READ), *b = open("l", VKR_FOPEN_READ);
    ASSERT_EQ(vkr_file_lock(a, VKR_FLOCK_EXCLUSIVE), VKR_SUCCESS);
    // NONBLOCK is essential here: a waiting request would hang, because the holder is released by
    // this same thread later on.
    EXPECT_EQ(vkr_file_lock(b, VKR_FLOCK_SHARED | VKR_FLOCK_NONBLOCK), VKR_STATUS_AGAIN);
    ASSERT_EQ(vkr_file_unlock(a), VKR_SUCCESS);
    EXPECT_EQ(vkr_file_lock(b, VKR_FLOCK_SHARED | VKR_FLOCK_NONBLOCK), VKR_SUCCESS);
    // Shared locks coexist, so this succeeds although the other file holds one already.
    EXPECT_EQ(vkr_file_lock(a, VKR_FLOCK_SHARED | VKR_FLOCK_NONBLOCK), VKR_SUCCESS);
    // Zero names neither a shared nor an exclusive lock.
    EXPECT_EQ(vkr_file_lock(a, 0), EINVAL);
}

TEST_F(FileTest, DupDup2AndSetaside)
{
    vkr_file *f = open("d", kReadWrite | VKR_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(vkr_file_puts("one", f), VKR_SUCCESS);
    vkr_file *copy;
    ASSERT_EQ(vkr_file_dup(&copy, f, pool), VKR_SUCCESS); // flushes f first
    ASSERT_EQ(vkr_file_puts("two", copy), VKR_SUCCESS);
    // The copy has a buffer of its own, so "two" reaches the file no later than this close. The
    // original stays open.
    ASSERT_EQ(vkr_file_close(copy), VKR_SUCCESS);
    EXPECT_EQ(slurp(path("d")), "onetwo"); // one shared offset

    // dup2 points another record's descriptor at f's file.
    vkr_file *other = open("other", kReadWrite);
    // Remembered so that the test can show the number stays the same while the file behind it
    // changes.
    vkr_os_file other_fd;
    vkr_os_file_get(&other_fd, other);
    ASSERT_EQ(vkr_file_dup2(other, f, pool), VKR_SUCCESS);
    // This record was opened unbuffered, so the text is in the file at once, and it follows
    // "onetwo" because the offset is shared.
    ASSERT_EQ(vkr_file_puts("three", other), VKR_SUCCESS);
    vkr_os_file fd_after;
    vkr_os_file_get(&fd_after, other);
    EXPECT_EQ(fd_after, other_fd);
    // A plain dup2 system call leaves close-on-exec cleared on the target, so the runtime has to
    // see to the flag itself.
    EXPECT_TRUE(fcntl(other_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(slurp(path("d")), "onetwothree");

    // setaside moves the buffer and the close cleanup to another pool.
    vkr_pool *longer;
    ASSERT_EQ(vkr_pool_create(&longer, nullptr), VKR_SUCCESS);
    // Left in the buffer on purpose: these bytes have to travel with the file to the other pool
    // and appear only at the end.
    ASSERT_EQ(vkr_file_puts("four", f), VKR_SUCCESS);
    // The address of a local variable serves as a recognisable value; nothing reads through it.
    ASSERT_EQ(vkr_file_data_set(f, &longer, "key", nullptr), VKR_SUCCESS);
    vkr_file *moved;
    ASSERT_EQ(vkr_file_setaside(&moved, f, longer), VKR_SUCCESS);
    vkr_os_file moved_fd;
    vkr_os_file_get(&moved_fd, moved);
    // Ends everything still tied to the first pool. The moved file must stay open, so its cleanup
    // may no longer be registered here.
    vkr_pool_clear(pool);
    EXPECT_NE(fcntl(moved_fd, F_GETFD), -1);
    void *data = nullptr;
    ASSERT_EQ(vkr_file_data_get(&data, "key", moved), VKR_SUCCESS);
    EXPECT_EQ(data, &longer);
    // An unknown key is no error: the call succeeds and stores a null pointer, so callers have to
    // test the pointer.
    ASSERT_EQ(vkr_file_data_get(&data, "absent", moved), VKR_SUCCESS);
    EXPECT_EQ(data, nullptr);
    // Destroying the new owner flushes "four" and closes the descriptor, which the two checks
    // below confirm.
    vkr_pool_destroy(longer);
    EXPECT_EQ(fcntl(moved_fd, F_GETFD), -1);
    EXPECT_EQ(slurp(path("d")), "onetwothreefour");
}

TEST_F(FileTest, CopyTruncatesAppendAddsAndSourcePermsApplyToNewFiles)
{
    spill(path("src"), "short", 0640);
    spill(path("dst"), "a much longer old destination");
    ASSERT_EQ(vkr_file_copy(path("src").c_str(), path("dst").c_str(), VKR_FPROT_OS_DEFAULT, pool),
              VKR_SUCCESS);
    // Five bytes replaced 29. Without truncation the tail of the old text would still follow
    // "short".
    EXPECT_EQ(slurp(path("dst")), "short");

    ASSERT_EQ(vkr_file_append(path("src").c_str(), path("dst").c_str(), VKR_FPROT_OS_DEFAULT, pool),
              VKR_SUCCESS);
    EXPECT_EQ(slurp(path("dst")), "shortshort");

    ASSERT_EQ(
        vkr_file_copy(path("src").c_str(), path("new").c_str(), VKR_FPROT_FILE_SOURCE_PERMS, pool),
        VKR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path("new").c_str(), &st), 0);
    // The new file takes the mode that spill gave the source.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Larger than the copy buffer.
    std::string big;
    // The numbers 0 to 19999 written one after another make 88890 bytes. The digits keep changing,
    // so a block that is lost, repeated or misplaced would alter the text.
    for (int i = 0; i < 20000; ++i)
        big += std::to_string(i);
    spill(path("big"), big);
    ASSERT_EQ(vkr_file_copy(path("big").c_str(), path("dst").c_str(), VKR_FPROT_OS_DEFAULT, pool),
              VKR_SUCCESS);
    EXPECT_EQ(slurp(path("dst")), big);

    // A missing source leaves the destination alone.
    EXPECT_EQ(
        vkr_file_copy(path("missing").c_str(), path("dst").c_str(), VKR_FPROT_OS_DEFAULT, pool),
        ENOENT);
    // The source has to be opened before the destination is truncated, otherwise a mistyped source
    // name would empty an existing file.
    EXPECT_EQ(slurp(path("dst")), big);
    // An unwritable destination is reported.
    EXPECT_EQ(
        vkr_file_copy(path("src").c_str(), path("nodir/x").c_str(), VKR_FPROT_OS_DEFAULT, pool),
        ENOENT);

    // Onto itself: nothing is lost; appending doubles it once.
    ASSERT_EQ(vkr_file_copy(path("src").c_str(), path("src").c_str(), VKR_FPROT_OS_DEFAULT, pool),
              VKR_SUCCESS);
    // Truncating the destination first would have destroyed the source here, as both are one file.
    EXPECT_EQ(slurp(path("src")), "short");
    ASSERT_EQ(vkr_file_append(path("src").c_str(), path("src").c_str(), VKR_FPROT_OS_DEFAULT, pool),
              VKR_SUCCESS);
    // The append has to stop at the length the source had at the start. Reading on to a moving end
    // would pick up its own output and never finish.
    EXPECT_EQ(slurp(path("src")), "shortshort");
}

TEST_F(FileTest, MktempIsExclusivePrivateAndRemovedOnClose)
{
    // The runtime writes the chosen name into the string, so each call needs its own modifiable
    // copy of the template.
    std::string t1 = path("tmp.XXXXXX"), t2 = t1;
    vkr_file *a, *b;
    ASSERT_EQ(vkr_file_mktemp(&a, t1.data(), 0, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_mktemp(&b, t2.data(), 0, pool), VKR_SUCCESS);
    EXPECT_NE(t1, path("tmp.XXXXXX"));
    EXPECT_NE(t1, t2);
    struct stat st;
    ASSERT_EQ(stat(t1.c_str(), &st), 0);
    // Owner access only, so other users cannot read a temporary file while it is in use.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    vkr_os_file fd;
    vkr_os_file_get(&fd, a);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    const char *name;
    vkr_file_name_get(&name, a);
    EXPECT_EQ(name, t1);
    ASSERT_EQ(vkr_file_puts("data", a), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_close(a), VKR_SUCCESS);
    EXPECT_FALSE(fs::exists(t1));
    // The second file was never closed by the test; the pool cleanup has to delete it just as a
    // close does.
    vkr_pool_clear(pool);
    EXPECT_FALSE(fs::exists(t2));

    // Explicit flags without delete-on-close keep the file.
    std::string t3 = path("keep.XXXXXX");
    vkr_file *c;
    // Nonzero flags replace the defaults instead of adding to them, so leaving out DELONCLOSE is
    // enough to keep the file.
    ASSERT_EQ(vkr_file_mktemp(&c, t3.data(), VKR_FOPEN_READ | VKR_FOPEN_WRITE, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_close(c), VKR_SUCCESS);
    EXPECT_TRUE(fs::exists(t3));

    std::string bad = path("no-template");
    // There are no X characters to replace, so no unique name can be made.
    EXPECT_EQ(vkr_file_mktemp(&c, bad.data(), 0, pool), EINVAL);
}

TEST_F(FileTest, TempDirIsAWritableDirectoryAndStable)
{
    const char *first, *second;
    ASSERT_EQ(vkr_temp_dir_get(&first, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_temp_dir_get(&second, pool), VKR_SUCCESS);
    EXPECT_STREQ(first, second);
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_EQ(access(first, W_OK), 0);
}

// ---- pipes ----

double seconds_since(std::chrono::steady_clock::time_point start)
{
    // The steady clock is not affected when the system time is set, which would otherwise upset
    // the timeout checks.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(FileTest, PipeTimeoutsZeroNeverWaitsPositiveTimesOut)
{
    vkr_file *in, *out;
    ASSERT_EQ(vkr_file_pipe_create(&in, &out, pool), VKR_SUCCESS);
    vkr_interval_time t = 0;
    ASSERT_EQ(vkr_file_pipe_timeout_get(in, &t), VKR_SUCCESS);
    // A negative timeout means wait without limit, and that is how a new pipe starts.
    EXPECT_EQ(t, -1);

    char buf[64];
    size_t n = sizeof buf;
    ASSERT_EQ(vkr_file_pipe_timeout_set(in, 0), VKR_SUCCESS);
    // With a timeout of 0 an empty pipe gives AGAIN immediately. TIMEOUT is returned only after a
    // real wait, so callers can tell the two apart.
    EXPECT_EQ(vkr_file_read(in, buf, &n), VKR_STATUS_AGAIN);
    EXPECT_EQ(n, 0u);

    const vkr_interval_time timeout = 100000; // 100 ms
    ASSERT_EQ(vkr_file_pipe_timeout_set(in, timeout), VKR_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    n = sizeof buf;
    EXPECT_EQ(vkr_file_read(in, buf, &n), VKR_STATUS_TIMEOUT);
    double waited = seconds_since(start);
    // Leaves 1 ms of tolerance below the 100 ms. The upper bound is loose so that a busy machine
    // does not fail the test.
    EXPECT_GE(waited, 0.099);
    EXPECT_LT(waited, 10.0);

    // Data that is there comes at once, whatever the timeout.
    ASSERT_EQ(vkr_file_puts("ping", out), VKR_SUCCESS);
    n = sizeof buf;
    ASSERT_EQ(vkr_file_read(in, buf, &n), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "ping");

    // A writer blocked by a full pipe times out the same way.
    ASSERT_EQ(vkr_file_pipe_timeout_set(out, 0), VKR_SUCCESS);
    std::string chunk(65536, 'p');
    vkr_status rv = VKR_SUCCESS;
    // Nobody reads, so the pipe fills up and the write fails sooner or later. The limit of 4096
    // chunks, 256 MiB, keeps the loop finite if it never does.
    for (int i = 0; i < 4096 && rv == VKR_SUCCESS; ++i) {
        n = chunk.size();
        rv = vkr_file_write(out, chunk.data(), &n);
    }
    EXPECT_EQ(rv, VKR_STATUS_AGAIN);
    ASSERT_EQ(vkr_file_pipe_timeout_set(out, timeout), VKR_SUCCESS);
    start = std::chrono::steady_clock::now();
    n = chunk.size();
    EXPECT_EQ(vkr_file_write(out, chunk.data(), &n), VKR_STATUS_TIMEOUT);
    EXPECT_GE(seconds_since(start), 0.099);

    // Back to blocking clears O_NONBLOCK.
    ASSERT_EQ(vkr_file_pipe_timeout_set(out, -1), VKR_SUCCESS);
    vkr_os_file fd;
    vkr_os_file_get(&fd, out);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    // Timeouts belong to pipes.
    vkr_file *plain = open("plain", kReadWrite);
    EXPECT_EQ(vkr_file_pipe_timeout_set(plain, 0), EINVAL);
}

TEST_F(FileTest, PipeDeliversAcrossThreadsAndEndsWithEof)
{
    vkr_file *in, *out;
    // READ_BLOCK refers to the read end: that one waits, while the write end is created
    // nonblocking, as the two O_NONBLOCK checks show.
    ASSERT_EQ(vkr_file_pipe_create_ex(&in, &out, VKR_READ_BLOCK_PIPE, pool), VKR_SUCCESS);
    vkr_os_file rfd, wfd;
    vkr_os_file_get(&rfd, in);
    vkr_os_file_get(&wfd, out);
    EXPECT_FALSE(fcntl(rfd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(wfd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(rfd, F_GETFD) & FD_CLOEXEC);
    // Makes the write end wait too. Otherwise the writer thread could get AGAIN on a full pipe and
    // lose lines.
    ASSERT_EQ(vkr_file_pipe_timeout_set(out, -1), VKR_SUCCESS);

    std::thread writer([out] {
        for (int i = 0; i < 100; ++i)
            vkr_file_printf(out, "line %d\n", i);
        vkr_file_close(out);
    });
    std::string got;
    char line[32];
    int lines = 0;
    vkr_status rv;
    while ((rv = vkr_file_gets(line, sizeof line, in)) == VKR_SUCCESS && lines < 1000) {
        got += line;
        ++lines;
    }
    // Joined before the results are checked, because destroying a thread that is still joinable
    // terminates the program.
    writer.join();
    EXPECT_EQ(rv, VKR_STATUS_EOF);
    EXPECT_EQ(lines, 100);
    // Each of the first two lines is 7 characters long with its newline, 14 together.
    EXPECT_EQ(got.substr(0, 14), "line 0\nline 1\n");

    // A wrapped pipe end keeps its mode and honours timeouts.
    int fds[2];
    // The descriptor is nonblocking before it is wrapped, and the wrapper has to recognise that by
    // reporting a timeout of 0.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    vkr_file *wrapped;
    vkr_os_file os = fds[0];
    ASSERT_EQ(vkr_os_pipe_put_ex(&wrapped, &os, 1, pool), VKR_SUCCESS);
    vkr_interval_time t;
    ASSERT_EQ(vkr_file_pipe_timeout_get(wrapped, &t), VKR_SUCCESS);
    EXPECT_EQ(t, 0);
    size_t n = sizeof line;
    // Empty with a writer still open is AGAIN. Once the write end is closed, the same read gives
    // EOF.
    EXPECT_EQ(vkr_file_read(wrapped, line, &n), VKR_STATUS_AGAIN);
    ::close(fds[1]);
    n = sizeof line;
    EXPECT_EQ(vkr_file_read(wrapped, line, &n), VKR_STATUS_EOF);
    vkr_pool_clear(pool); // registered cleanup closes it
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);

    ASSERT_EQ(
        vkr_file_namedpipe_create(path("fifo").c_str(), VKR_FPROT_UREAD | VKR_FPROT_UWRITE, pool),
        VKR_SUCCESS);
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

TEST_F(FileTest, StandardStreamsAreWrappedNotClosed)
{
    vkr_file *err, *in;
    ASSERT_EQ(vkr_file_open_stderr(&err, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_file_open_flags_stdin(&in, VKR_FOPEN_BUFFERED, pool), VKR_SUCCESS);
    vkr_os_file fd;
    vkr_os_file_get(&fd, err);
    EXPECT_EQ(fd, STDERR_FILENO);
    EXPECT_TRUE(vkr_file_flags_get(err) & VKR_FOPEN_WRITE);
    EXPECT_TRUE(vkr_file_flags_get(in) & VKR_FOPEN_READ);
    // Asking for buffering on a wrapped stream gives it the default buffer size.
    EXPECT_EQ(vkr_file_buffer_size_get(in), 8192u);
    vkr_pool_clear(pool);
    // The streams belong to the process. Closing them with a pool would let the next opened file
    // take over number 0 or 2.
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
}

// ---- file information ----

TEST_F(FileTest, PermissionBitsConvertBothWays)
{
    // Each row is checked in both directions. The two forms are different numbers, as 07777
    // against 0xE777 shows, so a mode may not be passed where permissions are expected or the
    // other way round.
    constexpr struct {
        mode_t mode;
        vkr_fileperms perms;
    } cases[] = {
        {0, 0},
        {0644, VKR_FPROT_UREAD | VKR_FPROT_UWRITE | VKR_FPROT_GREAD | VKR_FPROT_WREAD},
        {0751, VKR_FPROT_UREAD | VKR_FPROT_UWRITE | VKR_FPROT_UEXECUTE | VKR_FPROT_GREAD |
                   VKR_FPROT_GEXECUTE | VKR_FPROT_WEXECUTE},
        {S_ISUID | 0100, VKR_FPROT_USETID | VKR_FPROT_UEXECUTE},
        {S_ISGID | 0010, VKR_FPROT_GSETID | VKR_FPROT_GEXECUTE},
        {S_ISVTX | 0002, VKR_FPROT_WSTICKY | VKR_FPROT_WWRITE},
        {07777, 0xE777},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.mode);
        // The file type bit is added to show that it is ignored; the way back yields permission
        // bits alone.
        EXPECT_EQ(vkr_unix_mode2perms(c.mode | S_IFREG), c.perms);
        EXPECT_EQ(vkr_unix_perms2mode(c.perms), c.mode);
    }
}

TEST_F(FileTest, StatFillsWantedFieldsAndReportsIncomplete)
{
    spill(path("f"), "12345", 0640);
    // A relative link target is resolved from the directory of the link, so this works wherever
    // the test runs.
    ASSERT_EQ(symlink("f", path("ln").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);

    vkr_finfo fi;
    // Kept in a variable because the result stores the caller's pointer. With a temporary string,
    // fname would dangle after the call.
    const std::string f_path = path("f");
    ASSERT_EQ(
        vkr_stat(&fi, f_path.c_str(), VKR_FINFO_NORM | VKR_FINFO_NLINK | VKR_FINFO_CSIZE, pool),
        VKR_SUCCESS);
    EXPECT_EQ(fi.filetype, VKR_REG);
    EXPECT_EQ(fi.size, 5);
    // st_blocks counts units of 512 bytes whatever the block size of the file system is.
    EXPECT_EQ(fi.csize, static_cast<vkr_off>(st.st_blocks) * 512);
    EXPECT_EQ(fi.inode, st.st_ino);
    EXPECT_EQ(fi.device, st.st_dev);
    EXPECT_EQ(fi.user, st.st_uid);
    EXPECT_EQ(fi.group, st.st_gid);
    EXPECT_EQ(fi.nlink, 1);
    EXPECT_EQ(fi.protection, VKR_FPROT_UREAD | VKR_FPROT_UWRITE | VKR_FPROT_GREAD);
    // The runtime's time has microsecond resolution, so the nanoseconds are divided by 1000 and
    // the rest is dropped.
    EXPECT_EQ(fi.mtime, vkr_time_make(st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000));
    EXPECT_EQ(fi.fname, f_path.c_str()); // the caller's string, not a copy
    EXPECT_EQ(fi.valid & VKR_FINFO_NORM, VKR_FINFO_NORM);

    // The name is the last component.
    ASSERT_EQ(vkr_stat(&fi, (dir + "/f").c_str(), VKR_FINFO_NAME | VKR_FINFO_TYPE, pool),
              VKR_SUCCESS);
    EXPECT_STREQ(fi.name, "f");
    ASSERT_EQ(vkr_stat(&fi, (dir + "/").c_str(), VKR_FINFO_NAME | VKR_FINFO_TYPE, pool),
              VKR_SUCCESS);
    EXPECT_EQ(fi.filetype, VKR_DIR);
    // The path ended in a slash, yet the name is the directory's own last component and not an
    // empty string.
    EXPECT_EQ(fi.name, fs::path(dir).filename().string());

    // Something we cannot tell: the rest is still there.
    EXPECT_EQ(vkr_stat(&fi, path("f").c_str(), VKR_FINFO_SIZE | VKR_FINFO_ICASE, pool),
              VKR_STATUS_INCOMPLETE);
    // On an incomplete result the valid mask decides which fields may be read.
    EXPECT_TRUE(fi.valid & VKR_FINFO_SIZE);
    EXPECT_FALSE(fi.valid & VKR_FINFO_ICASE);
    EXPECT_EQ(fi.size, 5);

    // Links: followed unless VKR_FINFO_LINK.
    ASSERT_EQ(vkr_stat(&fi, path("ln").c_str(), VKR_FINFO_TYPE, pool), VKR_SUCCESS);
    EXPECT_EQ(fi.filetype, VKR_REG);
    ASSERT_EQ(vkr_stat(&fi, path("ln").c_str(), VKR_FINFO_TYPE | VKR_FINFO_LINK, pool),
              VKR_SUCCESS);
    EXPECT_EQ(fi.filetype, VKR_LNK);
    // Following the link fails because its target is missing; the link itself does exist.
    EXPECT_EQ(vkr_stat(&fi, path("dangling").c_str(), VKR_FINFO_TYPE, pool), ENOENT);
    EXPECT_EQ(vkr_stat(&fi, path("nothing").c_str(), VKR_FINFO_MIN, pool), ENOENT);

    // Through an open file.
    vkr_file *f = open("f", VKR_FOPEN_READ);
    ASSERT_EQ(vkr_file_info_get(&fi, VKR_FINFO_NORM, f), VKR_SUCCESS);
    EXPECT_EQ(fi.inode, st.st_ino);
    EXPECT_EQ(fi.filehand, f);
}

TEST_F(FileTest, DirectoryListingWithTypesAndStatFallback)
{
    spill(path("a"), "aaa");
    ASSERT_EQ(vkr_dir_make(path("sub").c_str(), VKR_FPROT_OS_DEFAULT, pool), VKR_SUCCESS);
    ASSERT_EQ(symlink("a", path("ln").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);

    vkr_dir *d;
    ASSERT_EQ(vkr_dir_open(&d, dir.c_str(), pool), VKR_SUCCESS);
    // Collected by name because the order of directory entries is not defined.
    std::map<std::string, vkr_filetype> types;
    std::map<std::string, vkr_status> statuses;
    vkr_finfo fi;
    vkr_status rv;
    // The loop ends on NOT_FOUND and not on the first status other than success, since an
    // INCOMPLETE entry is still a usable one and more may follow.
    for (int guard = 0; guard < 100 && (rv = vkr_dir_read(&fi, VKR_FINFO_TYPE | VKR_FINFO_SIZE,
                                                          d)) != VKR_STATUS_NOT_FOUND;
         ++guard) {
        types[fi.name] = fi.filetype;
        statuses[fi.name] = rv;
        if (std::string(fi.name) == "a") {
            EXPECT_EQ(fi.size, 3);
        }
        if (std::string(fi.name) == "ln") {
            EXPECT_EQ(fi.size, 3); // the target's, since LINK was not asked
        }
    }
    EXPECT_EQ(rv, VKR_STATUS_NOT_FOUND);
    // Both links are followed here, so "ln" appears as the regular file behind it, and "dangling"
    // has no file to describe.
    std::map<std::string, vkr_filetype> want = {{".", VKR_DIR},  {"..", VKR_DIR},
                                                {"a", VKR_REG},  {"sub", VKR_DIR},
                                                {"ln", VKR_REG}, {"dangling", VKR_NOFILE}};
    EXPECT_EQ(types, want);
    EXPECT_EQ(statuses["a"], VKR_SUCCESS);
    EXPECT_EQ(statuses["dangling"], VKR_STATUS_INCOMPLETE);

    // With LINK the links are themselves; name and type need no stat.
    ASSERT_EQ(vkr_dir_rewind(d), VKR_SUCCESS);
    // The map above would hide an entry delivered twice; this count would not. Six are expected:
    // the two dot entries, a, sub, ln and dangling.
    int seen = 0;
    while (vkr_dir_read(&fi, VKR_FINFO_DIRENT | VKR_FINFO_TYPE | VKR_FINFO_LINK, d) ==
               VKR_SUCCESS &&
           seen < 100) {
        ++seen;
        // Directory entries carry a name but no full path, so fname must be null and not left over
        // from an earlier call.
        EXPECT_EQ(fi.fname, nullptr);
        if (std::string(fi.name) == "ln" || std::string(fi.name) == "dangling") {
            EXPECT_EQ(fi.filetype, VKR_LNK);
        }
    }
    EXPECT_EQ(seen, 6);
    ASSERT_EQ(vkr_dir_close(d), VKR_SUCCESS);
    EXPECT_EQ(vkr_dir_open(&d, path("missing").c_str(), pool), ENOENT);

    EXPECT_EQ(vkr_dir_remove(path("sub").c_str(), pool), VKR_SUCCESS);
    EXPECT_EQ(vkr_dir_remove(path("sub").c_str(), pool), ENOENT);
}

TEST_F(FileTest, MakeDirectoriesRecursively)
{
    // The doubled and the trailing slash must not produce empty components.
    ASSERT_EQ(vkr_dir_make_recursive(path("x//y/z/").c_str(), VKR_FPROT_OS_DEFAULT, pool),
              VKR_SUCCESS);
    EXPECT_TRUE(fs::is_directory(path("x/y/z")));
    // An existing directory counts as success for the recursive call, while the single-level call
    // below reports EEXIST.
    EXPECT_EQ(vkr_dir_make_recursive(path("x/y").c_str(), VKR_FPROT_OS_DEFAULT, pool), VKR_SUCCESS);
    EXPECT_EQ(vkr_dir_make(path("x/y").c_str(), VKR_FPROT_OS_DEFAULT, pool), EEXIST);
    spill(path("file"), "");
    // A plain file as the last component is an error, because the caller would not get a
    // directory. As a parent it gives ENOTDIR instead.
    EXPECT_EQ(vkr_dir_make_recursive(path("file").c_str(), VKR_FPROT_OS_DEFAULT, pool), EEXIST);
    EXPECT_EQ(vkr_dir_make_recursive(path("file/below").c_str(), VKR_FPROT_OS_DEFAULT, pool),
              ENOTDIR);
    ASSERT_EQ(vkr_dir_make_recursive(path("p/q").c_str(),
                                     VKR_FPROT_UREAD | VKR_FPROT_UWRITE | VKR_FPROT_UEXECUTE, pool),
              VKR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(path("p/q").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- memory maps ----

TEST_F(FileTest, MapsAnUnalignedRangeAndDuplicatesShareIt)
{
    // 12388 bytes, so the last page is only partly filled.
    std::string content(3 * 4096 + 100, '\0');
    // 4096 is not a multiple of 26, so the same place in another page holds another letter. A map
    // that is off by one page would therefore not compare equal.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    spill(path("m"), content);
    vkr_file *f = open("m", VKR_FOPEN_READ);
    vkr_mmap *m;
    // The system maps from page boundaries only, so the runtime has to map from 4096 and hand out
    // an address 13 bytes further on.
    const vkr_off offset = 4096 + 13;
    ASSERT_EQ(vkr_mmap_create(&m, f, offset, 5000, VKR_MMAP_READ, pool), VKR_SUCCESS);
    EXPECT_EQ(m->size, 5000u);
    EXPECT_EQ(std::string(static_cast<char *>(m->mm), 5000), content.substr(offset, 5000));
    void *at;
    ASSERT_EQ(vkr_mmap_offset(&at, m, 10), VKR_SUCCESS);
    EXPECT_EQ(*static_cast<char *>(at), content[offset + 10]);
    // The map is 5000 bytes long, so an offset beyond that must be refused.
    EXPECT_EQ(vkr_mmap_offset(&at, m, 5001), EINVAL);

    vkr_pool *other;
    ASSERT_EQ(vkr_pool_create(&other, nullptr), VKR_SUCCESS);
    vkr_mmap *dup;
    // The duplicate belongs to another pool and shares the mapping, which must stay until both
    // owners are gone.
    ASSERT_EQ(vkr_mmap_dup(&dup, m, other), VKR_SUCCESS);
    ASSERT_EQ(vkr_mmap_delete(m), VKR_SUCCESS);
    EXPECT_EQ(vkr_mmap_delete(m), VKR_SUCCESS);                            // twice is harmless
    EXPECT_EQ(static_cast<char *>(dup->mm)[4999], content[offset + 4999]); // still mapped
    // Goes back the 13 bytes to the page boundary that msync demands. The address is worked out
    // now, while the duplicate still exists. msync then serves as a probe: it fails with ENOMEM on
    // memory that is not mapped.
    void *page = static_cast<char *>(dup->mm) - 13;
    EXPECT_EQ(msync(page, 4096, MS_ASYNC), 0);
    vkr_pool_destroy(other); // the last owner unmaps
    EXPECT_EQ(msync(page, 4096, MS_ASYNC), -1);
    EXPECT_EQ(errno, ENOMEM);

    // Ranges past the end, empty ranges and writes to a read-only file.
    EXPECT_EQ(vkr_mmap_create(&m, f, 0, content.size() + 1, VKR_MMAP_READ, pool), EINVAL);
    EXPECT_EQ(
        vkr_mmap_create(&m, f, static_cast<vkr_off>(content.size()) + 1, 1, VKR_MMAP_READ, pool),
        EINVAL);
    EXPECT_EQ(vkr_mmap_create(&m, f, 0, 0, VKR_MMAP_READ, pool), EINVAL);
    // The file was opened for reading only, and a map may not grant more than the file does.
    EXPECT_EQ(vkr_mmap_create(&m, f, 0, 10, VKR_MMAP_READ | VKR_MMAP_WRITE, pool), EACCES);
}

TEST_F(FileTest, WritableMapSeesBufferedWritesAndWritesThrough)
{
    vkr_file *f = open("w", kReadWrite | VKR_FOPEN_BUFFERED);
    ASSERT_EQ(vkr_file_puts("0123456789", f), VKR_SUCCESS); // only in the buffer
    vkr_mmap *m;
    // The ten bytes have not been written yet, so the file is still empty at this point; the call
    // must flush them or the range would lie past the end.
    ASSERT_EQ(vkr_mmap_create(&m, f, 2, 5, VKR_MMAP_READ | VKR_MMAP_WRITE, pool), VKR_SUCCESS);
    EXPECT_EQ(std::string(static_cast<char *>(m->mm), 5), "23456");
    // The map starts at offset 2, so its first byte is the '2' of the file.
    static_cast<char *>(m->mm)[0] = '#';
    ASSERT_EQ(vkr_mmap_delete(m), VKR_SUCCESS);
    // No flush or close of the file is needed first, because a shared mapping and read see the
    // same file content.
    EXPECT_EQ(slurp(path("w")), "01#3456789");
}

// ---- environment and users ----

TEST_F(FileTest, EnvironmentSetGetDelete)
{
    const char *name = "VKR_FILE_TEST_VARIABLE";
    char *value;
    EXPECT_EQ(vkr_env_get(&value, name, pool), ENOENT);
    // The value contains an equals sign on purpose: only the name is barred from having one, as
    // the last check shows.
    ASSERT_EQ(vkr_env_set(name, "v=1", pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_env_get(&value, name, pool), VKR_SUCCESS);
    EXPECT_STREQ(value, "v=1");
    // The variable must be in the real process environment, where other code and child processes
    // find it, not just in a table of the runtime.
    EXPECT_STREQ(getenv(name), "v=1");
    ASSERT_EQ(vkr_env_delete(name, pool), VKR_SUCCESS);
    EXPECT_EQ(vkr_env_get(&value, name, pool), ENOENT);
    EXPECT_EQ(vkr_env_set("", "x", pool), EINVAL);
    EXPECT_EQ(vkr_env_set("A=B", "x", pool), EINVAL);
}

TEST_F(FileTest, UserAndGroupLookups)
{
    struct passwd *root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // Copied at once, because getpwnam returns static storage that a later lookup may overwrite.
    // The group name below is copied for the same reason.
    std::string root_home = root->pw_dir;
    struct group *root_group = getgrgid(0);
    ASSERT_NE(root_group, nullptr);
    std::string group_name = root_group->gr_name;

    // Starts at a value other than the expected 0, so a call that stores nothing is noticed.
    vkr_uid uid = 99;
    vkr_gid gid = 99;
    ASSERT_EQ(vkr_uid_get(&uid, &gid, "root", pool), VKR_SUCCESS);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
    char *name;
    ASSERT_EQ(vkr_uid_name_get(&name, 0, pool), VKR_SUCCESS);
    EXPECT_STREQ(name, "root");
    ASSERT_EQ(vkr_uid_homepath_get(&name, "root", pool), VKR_SUCCESS);
    EXPECT_EQ(name, root_home);
    ASSERT_EQ(vkr_gid_name_get(&name, 0, pool), VKR_SUCCESS);
    EXPECT_EQ(name, group_name);
    ASSERT_EQ(vkr_gid_get(&gid, group_name.c_str(), pool), VKR_SUCCESS);
    EXPECT_EQ(gid, 0u);

    const char *unknown = "no-such-user-vkr-test";
    EXPECT_EQ(vkr_uid_get(&uid, &gid, unknown, pool), ENOENT);
    EXPECT_EQ(vkr_uid_homepath_get(&name, unknown, pool), ENOENT);
    EXPECT_EQ(vkr_gid_get(&gid, unknown, pool), ENOENT);
    // An id with no account is reported as ENOENT, just like an unknown name, and not turned into
    // a number as text.
    EXPECT_EQ(vkr_uid_name_get(&name, 4000000001u, pool), ENOENT);
    EXPECT_EQ(vkr_gid_name_get(&name, 4000000001u, pool), ENOENT);

    ASSERT_EQ(vkr_uid_current(&uid, &gid, pool), VKR_SUCCESS);
    // The effective ids are the ones reported, which differ from the real ids in a set-user-id
    // program.
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
}

} // namespace
