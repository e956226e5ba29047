// DBM files: the operations every built format shares, modes, locking and
// file names; the SDBM format itself (layout, splits, limits, corrupt
// files); and the GDBM and NDBM files checked against Python's dbm modules.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vkr_dbm.h"
#include "vkr_errno.h"
#include "vkr_file_io.h"
#include "vkr_pools.h"

namespace {

namespace fs = std::filesystem;

// Wraps bytes without copying them, so the string must outlive the datum; a temporary lasts until
// the end of the full call expression. The cast only satisfies the non-const pointer type. A
// literal passed directly ends at its first NUL, which is why binary keys are built as std::string
// with a length.
vkr_datum D(std::string_view s) { return vkr_datum{const_cast<char *>(s.data()), s.size()}; }

// Copies the bytes out, so the result no longer depends on the library's memory. A null pointer
// and an empty value both give "", so a caller that must tell them apart looks at dptr.
std::string S(vkr_datum d) { return d.dptr ? std::string(d.dptr, d.dsize) : std::string(); }

std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    // A file that cannot be opened gives the same empty string as an empty file.
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Replaces the whole file. The ASSERT macros need a void function and return only from this
// helper, so the calling test carries on after a failure here.
void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

// The format's hash as its definition states it: h = c + 65599 * h over
// signed chars, modulo 2^32.
uint32_t reference_sdbm_hash(std::string_view s)
{
    // Bytes from 0x80 up count as negative: "\xff" starts from -1, which is 4294967295 modulo
    // 2^32. For plain letters, "ab" gives 98 + 65599 * 97 = 6363201. Unsigned arithmetic makes the
    // wrap-around well defined.
    uint32_t h = 0;
    for (char c : s)
        h = static_cast<uint32_t>(static_cast<signed char>(c)) + 65599u * h;
    return h;
}

// Gives each test its own temporary directory, with path as the base name from which a format
// derives its files. Tests may leave a database open: destroying the pool in TearDown closes it,
// and only after that is the directory removed.
struct DbmFixture : ::testing::Test {
    vkr_pool *pool = nullptr;
    std::string dir;
    std::string path; // the database name inside dir

    void SetUp() override
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // rather than a pointer to a literal.
        char tmpl[] = "/tmp/vkr_dbm_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/db";
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        vkr_terminate();
        // With an error code the removal does not throw, so a failed cleanup cannot turn a passing
        // test into a failing one.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Opens whatever path names at the time of the call, so a test switches databases by changing
    // path. A failure is recorded and gives null, and callers assert on that before using the
    // handle.
    vkr_dbm *open(const char *type, int32_t mode, vkr_fileperms perm = VKR_FPROT_OS_DEFAULT)
    {
        vkr_dbm *db = nullptr;
        vkr_status rv = vkr_dbm_open_ex(&db, type, path.c_str(), mode, perm, pool);
        EXPECT_EQ(rv, VKR_SUCCESS) << type << " mode " << mode;
        return rv == VKR_SUCCESS ? db : nullptr;
    }

    // A missing key is a successful fetch with a null pointer, so the returned "" alone does not
    // tell it from an empty value. The found flag does.
    static std::string fetch(vkr_dbm *db, std::string_view key, bool *found = nullptr)
    {
        vkr_datum v{};
        EXPECT_EQ(vkr_dbm_fetch(db, D(key), &v), VKR_SUCCESS) << key;
        if (found)
            *found = v.dptr != nullptr;
        return S(v);
    }

    // Walks the database from firstkey through nextkey until a null key and fetches each value on
    // the way. The map alone would hide a key returned twice, so that is checked before inserting.
    // The guard stops an iteration that never ends.
    static std::map<std::string, std::string> contents(vkr_dbm *db)
    {
        std::map<std::string, std::string> all;
        vkr_datum k{};
        EXPECT_EQ(vkr_dbm_firstkey(db, &k), VKR_SUCCESS);
        for (int guard = 0; k.dptr && guard < 100000; ++guard) {
            // The key is copied before anything else is called, since the fetch that follows works
            // on the same handle.
            std::string key = S(k);
            EXPECT_EQ(all.count(key), 0u) << "key returned twice: " << key;
            all[key] = fetch(db, key);
            EXPECT_EQ(vkr_dbm_nextkey(db, &k), VKR_SUCCESS);
        }
        return all;
    }

    static std::string error_text(vkr_dbm *db, int *code)
    {
        char buf[256];
        vkr_dbm_geterror(db, code, buf, sizeof buf);
        return buf;
    }

    // Returns full paths, so the result can be compared directly with names built from path. A set
    // makes the order of the listing irrelevant.
    std::set<std::string> files_in_dir() const
    {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.insert(e.path().string());
        return names;
    }
};

// ---------------------------------------------------------------------------
// Every built format.

std::vector<std::string> built_types()
{
    // SDBM is in every build; the others are added when their macro is nonzero. Each name doubles
    // as the type argument of the open call and as the test's name suffix.
    std::vector<std::string> types{"SDBM"};
    if (VKR_HAVE_GDBM)
        types.push_back("GDBM");
    if (VKR_HAVE_NDBM)
        types.push_back("NDBM");
    if (VKR_HAVE_DB)
        types.push_back("DB");
    return types;
}

struct EveryType : DbmFixture, ::testing::WithParamInterface<std::string> {
    // The pointer refers to the parameter's own string, which lives as long as the test does.
    const char *type() const { return GetParam().c_str(); }
};

TEST_P(EveryType, StoreFetchReplaceDeleteExists)
{
    vkr_dbm *db = open(type(), VKR_DBM_RWCREATE);
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(vkr_dbm_type_name(db), type());

    bool found = true;
    fetch(db, "alice", &found);
    EXPECT_FALSE(found) << "a missing key is success with no data";
    EXPECT_FALSE(vkr_dbm_exists(db, D("alice")));

    ASSERT_EQ(vkr_dbm_store(db, D("alice"), D("$apr1$first")), VKR_SUCCESS);
    EXPECT_EQ(fetch(db, "alice"), "$apr1$first");
    EXPECT_TRUE(vkr_dbm_exists(db, D("alice")));
    ASSERT_EQ(vkr_dbm_store(db, D("alice"), D("second, and longer than the first")), VKR_SUCCESS);
    EXPECT_EQ(fetch(db, "alice"), "second, and longer than the first");

    // Bytes, not strings: embedded NULs, and an empty value that is there.
    const std::string bin_key("a\0b", 3), bin_value("\0\1\2\xff", 4);
    ASSERT_EQ(vkr_dbm_store(db, D(bin_key), D(bin_value)), VKR_SUCCESS);
    // A null pointer with size 0 is a valid empty value. The check near the end shows the limit of
    // this: a null pointer that claims 3 bytes is refused.
    ASSERT_EQ(vkr_dbm_store(db, D("empty"), vkr_datum{nullptr, 0}), VKR_SUCCESS);
    EXPECT_EQ(fetch(db, bin_key), bin_value);
    // The key "a" must not find "a\0b", as it would if keys were cut at the first NUL.
    fetch(db, "a", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(fetch(db, "empty", &found), "");
    EXPECT_TRUE(found);
    // The three records are "alice", the binary key and "empty".
    EXPECT_EQ(contents(db).size(), 3u) << "replacing must not add a second record";

    EXPECT_EQ(vkr_dbm_delete(db, D("alice")), VKR_SUCCESS);
    fetch(db, "alice", &found);
    EXPECT_FALSE(found);
    EXPECT_FALSE(vkr_dbm_exists(db, D("alice")));
    EXPECT_EQ(fetch(db, bin_key), bin_value);

    int code = 0;
    EXPECT_EQ(error_text(db, &code), "no error");
    EXPECT_EQ(code, VKR_SUCCESS);
    // Deleting a key that is gone is an error, unlike fetching one. The handle keeps the failure,
    // and error_text then reports it with both a code and a message.
    EXPECT_EQ(vkr_dbm_delete(db, D("alice")), VKR_STATUS_NOT_FOUND);
    EXPECT_FALSE(error_text(db, &code).empty());
    EXPECT_EQ(code, VKR_STATUS_NOT_FOUND);

    vkr_datum none{};
    EXPECT_EQ(vkr_dbm_fetch(db, vkr_datum{nullptr, 0}, &none), EINVAL);
    EXPECT_EQ(vkr_dbm_store(db, D("k"), vkr_datum{nullptr, 3}), EINVAL);
    vkr_dbm_close(db);
}

TEST_P(EveryType, IterationVisitsEveryKeyOnceWhileFetching)
{
    vkr_dbm *db = open(type(), VKR_DBM_RWCREATE);
    ASSERT_NE(db, nullptr);
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 600; ++i) {
        std::string key = "user" + std::to_string(i);
        // The filler runs from 0 to 96 characters and the number follows, so values differ in
        // length as well as content and a value returned for the wrong key is noticed.
        std::string value = std::string(static_cast<size_t>(i % 97), 'v') + std::to_string(i);
        expected[key] = value;
        ASSERT_EQ(vkr_dbm_store(db, D(key), D(value)), VKR_SUCCESS);
    }
    // contents() fetches each key between nextkey calls, as a listing does.
    EXPECT_EQ(contents(db), expected);
    vkr_dbm_close(db);

    // A new base name gives a second, untouched database next to the first.
    path += "-empty";
    db = open(type(), VKR_DBM_RWCREATE);
    ASSERT_NE(db, nullptr);
    // The datum starts out pointing at something, so the null checked below must have been written
    // by firstkey.
    vkr_datum k{D("stale")};
    EXPECT_EQ(vkr_dbm_firstkey(db, &k), VKR_SUCCESS);
    EXPECT_EQ(k.dptr, nullptr);
}

TEST_P(EveryType, ModesReopenReadOnlyAndTruncate)
{
    vkr_dbm *db = nullptr;
    // Both modes need an existing database. They must report ENOENT, leave the handle null and put
    // no file in the directory.
    for (int32_t mode : {VKR_DBM_READONLY, VKR_DBM_READWRITE}) {
        EXPECT_EQ(vkr_dbm_open_ex(&db, type(), path.c_str(), mode, VKR_FPROT_OS_DEFAULT, pool),
                  ENOENT)
            << "mode " << mode << " must not create";
        EXPECT_EQ(db, nullptr);
    }
    EXPECT_TRUE(files_in_dir().empty());

    db = open(type(), VKR_DBM_RWCREATE);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vkr_dbm_store(db, D("a"), D("1")), VKR_SUCCESS);
    ASSERT_EQ(vkr_dbm_store(db, D("b"), D("2")), VKR_SUCCESS);
    vkr_dbm_close(db);

    db = open(type(), VKR_DBM_RWCREATE); // keeps what is there
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vkr_dbm_store(db, D("c"), D("3")), VKR_SUCCESS);
    vkr_dbm_close(db);

    db = open(type(), VKR_DBM_READWRITE);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vkr_dbm_store(db, D("b"), D("two")), VKR_SUCCESS);
    vkr_dbm_close(db);

    db = open(type(), VKR_DBM_READONLY);
    ASSERT_NE(db, nullptr);
    std::map<std::string, std::string> abc{{"a", "1"}, {"b", "two"}, {"c", "3"}};
    EXPECT_EQ(contents(db), abc);
    // A read-only handle refuses changes with EACCES, and the contents are compared again
    // afterwards to show that neither attempt altered anything.
    EXPECT_EQ(vkr_dbm_store(db, D("d"), D("4")), EACCES);
    EXPECT_EQ(vkr_dbm_delete(db, D("a")), EACCES);
    int code = 0;
    EXPECT_NE(error_text(db, &code).find("read-only"), std::string::npos);
    EXPECT_EQ(code, EACCES);
    EXPECT_EQ(contents(db), abc);
    vkr_dbm_close(db);

    db = open(type(), VKR_DBM_RWTRUNC);
    ASSERT_NE(db, nullptr);
    // Truncating starts from nothing, so after the next reopen "z" must be the only key.
    EXPECT_TRUE(contents(db).empty());
    ASSERT_EQ(vkr_dbm_store(db, D("z"), D("26")), VKR_SUCCESS);
    vkr_dbm_close(db);

    db = open(type(), VKR_DBM_READONLY);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(contents(db), (std::map<std::string, std::string>{{"z", "26"}}));
    vkr_dbm_close(db);
    vkr_dbm_close(db); // a second close is harmless
}

TEST_P(EveryType, UsedNamesPermissionsAndCloseOnExec)
{
    const char *used1 = nullptr, *used2 = nullptr;
    ASSERT_EQ(vkr_dbm_get_usednames_ex(pool, type(), path.c_str(), &used1, &used2), VKR_SUCCESS);
    ASSERT_NE(used1, nullptr);

    // The mask is process-wide and depends on the environment, so it is set to a known value for
    // the open and put back at once. 022 takes nothing from the requested 0640, so the files must
    // show exactly that mode.
    mode_t old_mask = umask(022);
    vkr_dbm *db =
        open(type(), VKR_DBM_RWCREATE, VKR_FPROT_UREAD | VKR_FPROT_UWRITE | VKR_FPROT_GREAD);
    umask(old_mask);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vkr_dbm_store(db, D("key"), D("value")), VKR_SUCCESS);

    std::set<std::string> names{used1};
    // A format that keeps everything in one file returns null as the second name.
    if (used2)
        names.insert(used2);
    EXPECT_EQ(files_in_dir(), names) << "the used names are exactly the files the database has";
    for (const std::string &name : names) {
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }

    int ours = 0;
    // Each entry here is a link from a descriptor number to the file it has open. Those whose
    // target does not begin with the test directory are passed over, which leaves the descriptors
    // the open database holds.
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(e.path(), ec);
        if (ec || target.string().rfind(dir, 0) != 0)
            continue;
        int fd = std::stoi(e.path().filename().string());
        ++ours;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target << " is inherited by exec";
    }
    // Without this check the loop could pass by finding no descriptor to look at.
    EXPECT_GT(ours, 0);
    vkr_dbm_close(db);
}

TEST_P(EveryType, ForeignFilesFailCleanly)
{
    const char *used1 = nullptr, *used2 = nullptr;
    ASSERT_EQ(vkr_dbm_get_usednames_ex(pool, type(), path.c_str(), &used1, &used2), VKR_SUCCESS);
    std::string junk;
    uint32_t x = 7;
    for (int i = 0; i < 3 * 4096 + 100; ++i) {
        // A fixed seed makes the same junk on every run. The byte is taken from the upper bits
        // because the low bits of such a generator repeat quickly. The length, 12388, is 100 more
        // than a multiple of both 1024 and 4096, so the file also ends inside a page.
        x = x * 1103515245u + 12345u;
        junk += static_cast<char>(x >> 23);
    }
    write_file(used1, junk);
    if (used2)
        write_file(used2, junk.substr(1000));

    vkr_dbm *db = nullptr;
    vkr_status rv =
        vkr_dbm_open_ex(&db, type(), path.c_str(), VKR_DBM_READONLY, VKR_FPROT_OS_DEFAULT, pool);
    // A format may notice the junk when opening, in which case the handle must be null, or only
    // when it reads a page. In the second case at least one lookup or the iteration has to fail.
    if (rv != VKR_SUCCESS) {
        EXPECT_TRUE(rv == EUCLEAN || rv == EINVAL) << rv;
        EXPECT_EQ(db, nullptr);
        return;
    }
    // Opened: the lookups that read the junk must say so.
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
        vkr_datum v{};
        failures += vkr_dbm_fetch(db, D("key" + std::to_string(i)), &v) != VKR_SUCCESS;
    }
    vkr_datum k{};
    rv = vkr_dbm_firstkey(db, &k);
    for (int guard = 0; rv == VKR_SUCCESS && k.dptr && guard < 10000; ++guard)
        rv = vkr_dbm_nextkey(db, &k);
    EXPECT_TRUE(failures > 0 || rv != VKR_SUCCESS);
}

TEST_P(EveryType, ClearingThePoolClosesAndFlushes)
{
    // The handle lives in a pool of its own, so the test can end its life early while the
    // fixture's pool stays usable.
    vkr_pool *sub = nullptr;
    ASSERT_EQ(vkr_pool_create(&sub, pool), VKR_SUCCESS);
    vkr_dbm *db = nullptr;
    ASSERT_EQ(
        vkr_dbm_open_ex(&db, type(), path.c_str(), VKR_DBM_RWCREATE, VKR_FPROT_OS_DEFAULT, sub),
        VKR_SUCCESS);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(vkr_dbm_store(db, D("k" + std::to_string(i)), D("v" + std::to_string(i))),
                  VKR_SUCCESS);
    vkr_pool_destroy(sub); // no vkr_dbm_close

    const char *used1 = nullptr, *used2 = nullptr;
    ASSERT_EQ(vkr_dbm_get_usednames_ex(pool, type(), path.c_str(), &used1, &used2), VKR_SUCCESS);
    if (GetParam() != "GDBM") {
        // Our own lock must be gone, or the reopen below would wait forever.
        int fd = ::open(used1, O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // These locks belong to an open file description, so a probe through a new descriptor
        // conflicts even with a lock held by this same process. The braces zero the rest: start
        // and length 0 cover the whole file, and l_pid has to be 0 for this kind of lock.
        // F_OFD_SETLK fails at once instead of waiting.
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &probe), 0) << strerror(errno);
        ::close(fd);
    }
    db = open(type(), VKR_DBM_READWRITE);
    ASSERT_NE(db, nullptr);
    // Seeing all 50 records shows that destroying the pool also wrote them out.
    EXPECT_EQ(contents(db).size(), 50u);
    EXPECT_EQ(fetch(db, "k49"), "v49");
}

INSTANTIATE_TEST_SUITE_P(Dbm, EveryType, ::testing::ValuesIn(built_types()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

// ---------------------------------------------------------------------------
// Formats whose files we lock ourselves (GDBM locks in its library).

std::vector<std::string> self_locking_types()
{
    std::vector<std::string> types{"SDBM"};
    if (VKR_HAVE_NDBM)
        types.push_back("NDBM");
    if (VKR_HAVE_DB)
        types.push_back("DB");
    return types;
}

struct SelfLocking : DbmFixture, ::testing::WithParamInterface<std::string> {
    const char *type() const { return GetParam().c_str(); }

    // Whether another holder could take this lock right now.
    bool lockable(short lock_type)
    {
        const char *used1 = nullptr, *used2 = nullptr;
        EXPECT_EQ(vkr_dbm_get_usednames_ex(pool, type(), path.c_str(), &used1, &used2),
                  VKR_SUCCESS);
        // The probe needs a descriptor open for both reading and writing, because a read lock
        // requires the one and a write lock the other.
        int fd = ::open(used1, O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        struct flock probe {};
        probe.l_type = lock_type;
        probe.l_whence = SEEK_SET;
        // A lock that is granted is dropped again by the close below, so asking leaves nothing
        // behind that could block the next open.
        bool ok = fcntl(fd, F_OFD_SETLK, &probe) == 0;
        ::close(fd);
        return ok;
    }
};

TEST_P(SelfLocking, WritersExcludeAllReadersShare)
{
    vkr_dbm *db = open(type(), VKR_DBM_RWCREATE);
    ASSERT_NE(db, nullptr);
    // A writer's lock must keep out even a reader. A reader's lock, tested further down, admits
    // other readers and keeps out writers only.
    EXPECT_FALSE(lockable(F_RDLCK));
    vkr_dbm_close(db);
    EXPECT_TRUE(lockable(F_WRLCK));

    db = open(type(), VKR_DBM_READONLY);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(lockable(F_RDLCK));
    EXPECT_FALSE(lockable(F_WRLCK));
    vkr_dbm_close(db);
}

TEST_P(SelfLocking, ConcurrentProcessesLoseNoUpdate)
{
    vkr_dbm *db = open(type(), VKR_DBM_RWCREATE);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vkr_dbm_store(db, D("counter"), D("0")), VKR_SUCCESS);
    vkr_dbm_close(db);

    // Four children add 1 sixty times each, so the counter must end at 240. Any two of them
    // reading the same value would leave it lower.
    constexpr int children = 4, rounds = 60;
    std::vector<pid_t> pids;
    for (int c = 0; c < children; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child uses a pool of its own and leaves the one inherited from the fixture
            // alone.
            vkr_pool *p = nullptr;
            if (vkr_pool_create(&p, nullptr) != VKR_SUCCESS)
                _exit(2);
            for (int r = 0; r < rounds; ++r) {
                vkr_dbm *d = nullptr;
                // Opening for writing waits for the lock, which is held until vkr_dbm_close. The
                // fetch and the store below therefore act as one step that no other child can
                // enter.
                if (vkr_dbm_open_ex(&d, type(), path.c_str(), VKR_DBM_READWRITE,
                                    VKR_FPROT_OS_DEFAULT, p))
                    _exit(3);
                vkr_datum v{};
                // The different exit codes show in the parent's status message which step failed:
                // 2 the pool, 3 the open, 4 the fetch, 5 the store.
                if (vkr_dbm_fetch(d, D("counter"), &v) || !v.dptr)
                    _exit(4);
                std::string next = std::to_string(std::stoi(S(v)) + 1);
                if (vkr_dbm_store(d, D("counter"), D(next)))
                    _exit(5);
                vkr_dbm_close(d);
                // Clearing the pool after each round keeps its memory from growing over the sixty
                // opens.
                vkr_pool_clear(p);
            }
            // _exit is essential here: a child that returned would fork more children from the
            // loop and later run TearDown, removing the directory the others still use.
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    db = open(type(), VKR_DBM_READONLY);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(fetch(db, "counter"), std::to_string(children * rounds));
}

INSTANTIATE_TEST_SUITE_P(Dbm, SelfLocking, ::testing::ValuesIn(self_locking_types()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

TEST_F(DbmFixture, GdbmRefusesASecondHolder)
{
    if (!VKR_HAVE_GDBM)
        GTEST_SKIP() << "built without GDBM";
    vkr_dbm *writer = open("GDBM", VKR_DBM_RWCREATE);
    ASSERT_NE(writer, nullptr);
    vkr_dbm *other = nullptr;
    // GDBM answers a conflicting open at once with EAGAIN, for readers as well as writers, where
    // the formats tested above wait for the lock.
    for (int32_t mode : {VKR_DBM_READONLY, VKR_DBM_READWRITE})
        EXPECT_EQ(vkr_dbm_open_ex(&other, "GDBM", path.c_str(), mode, VKR_FPROT_OS_DEFAULT, pool),
                  EAGAIN);
    vkr_dbm_close(writer);
    other = open("GDBM", VKR_DBM_READONLY);
    EXPECT_NE(other, nullptr);
}

// ---------------------------------------------------------------------------
// Type names, availability, file names, arguments.

using DbmTypes = DbmFixture;

TEST_F(DbmTypes, AvailabilityAndNotBuiltTypes)
{
    struct Case {
        const char *type;
        bool built;
    } cases[] = {
        {"default", true},
        {"SDBM", true},
        {"GDBM", VKR_HAVE_GDBM != 0},
        {"NDBM", VKR_HAVE_NDBM != 0},
        {"DB", VKR_HAVE_DB != 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(vkr_dbm_type_available(c.type) != 0, c.built);
        // What remains below applies to known names that were not built. They give
        // VKR_STATUS_NOT_IMPLEMENTED, which a caller can tell from the EINVAL of an unknown name.
        if (c.built)
            continue;
        vkr_dbm *db = nullptr;
        EXPECT_EQ(vkr_dbm_open_ex(&db, c.type, path.c_str(), VKR_DBM_RWCREATE, VKR_FPROT_OS_DEFAULT,
                                  pool),
                  VKR_STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(db, nullptr);
        const char *u1 = nullptr, *u2 = nullptr;
        EXPECT_EQ(vkr_dbm_get_usednames_ex(pool, c.type, path.c_str(), &u1, &u2),
                  VKR_STATUS_NOT_IMPLEMENTED);
    }
    EXPECT_TRUE(files_in_dir().empty());
}

TEST_F(DbmTypes, UnknownTypeNamesAndBadArguments)
{
    // Names must match exactly, including case and length: "sdbm" and "SDBM " are both unknown. A
    // null name is accepted as an argument and treated the same way.
    for (const char *type :
         {"sdbm", "Default", "gdbm", "BDB", "", "SDBM ", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(type ? type : "(null)");
        EXPECT_EQ(vkr_dbm_type_available(type), 0);
        // Any non-null value would do; the variable's own address is at hand. The null check then
        // proves that the failed open wrote the handle. The two names below are preset for the
        // same reason.
        vkr_dbm *db = reinterpret_cast<vkr_dbm *>(&db);
        EXPECT_EQ(
            vkr_dbm_open_ex(&db, type, path.c_str(), VKR_DBM_RWCREATE, VKR_FPROT_OS_DEFAULT, pool),
            EINVAL);
        EXPECT_EQ(db, nullptr);
        const char *u1 = "x", *u2 = "y";
        EXPECT_EQ(vkr_dbm_get_usednames_ex(pool, type, path.c_str(), &u1, &u2), EINVAL);
        EXPECT_EQ(u1, nullptr);
        EXPECT_EQ(u2, nullptr);
    }
    vkr_dbm *db = nullptr;
    for (int32_t mode : {0, 5, -1})
        EXPECT_EQ(vkr_dbm_open_ex(&db, "SDBM", path.c_str(), mode, VKR_FPROT_OS_DEFAULT, pool),
                  EINVAL);
    EXPECT_EQ(vkr_dbm_open_ex(&db, "SDBM", nullptr, VKR_DBM_RWCREATE, VKR_FPROT_OS_DEFAULT, pool),
              EINVAL);
    EXPECT_EQ(vkr_dbm_open_ex(&db, "SDBM", "", VKR_DBM_RWCREATE, VKR_FPROT_OS_DEFAULT, pool),
              EINVAL);
    EXPECT_TRUE(files_in_dir().empty());
}

TEST_F(DbmTypes, UsedNamesPerType)
{
    struct Case {
        const char *type;
        bool built;
        // The suffix is what gets added to the base name. A null second suffix means that the
        // format has just one file.
        const char *suffix1, *suffix2;
    } cases[] = {
        {"default", true, ".dir", ".pag"},         {"SDBM", true, ".dir", ".pag"},
        {"GDBM", VKR_HAVE_GDBM != 0, "", nullptr}, {"NDBM", VKR_HAVE_NDBM != 0, ".dir", ".pag"},
        {"DB", VKR_HAVE_DB != 0, "", nullptr},
    };
    for (const Case &c : cases) {
        if (!c.built)
            continue;
        SCOPED_TRACE(c.type);
        // The second name starts as "unset", so a null afterwards must come from the call. Working
        // out names does not need the base path to exist.
        const char *u1 = nullptr, *u2 = "unset";
        ASSERT_EQ(vkr_dbm_get_usednames_ex(pool, c.type, "/x/base", &u1, &u2), VKR_SUCCESS);
        EXPECT_EQ(std::string(u1), std::string("/x/base") + c.suffix1);
        if (c.suffix2)
            EXPECT_EQ(std::string(u2 ? u2 : "(null)"), std::string("/x/base") + c.suffix2);
        else
            EXPECT_EQ(u2, nullptr);
    }
}

TEST_F(DbmTypes, DefaultIsSdbm)
{
    vkr_dbm *db = nullptr;
    ASSERT_EQ(vkr_dbm_open(&db, path.c_str(), VKR_DBM_RWCREATE, VKR_FPROT_OS_DEFAULT, pool),
              VKR_SUCCESS);
    EXPECT_STREQ(vkr_dbm_type_name(db), "SDBM");
    ASSERT_EQ(vkr_dbm_store(db, D("written"), D("as default")), VKR_SUCCESS);
    vkr_dbm_close(db);
    // Opening without a type must create the pair of SDBM files, and the reopen below reads them
    // with the type named.
    EXPECT_EQ(files_in_dir(), (std::set<std::string>{path + ".dir", path + ".pag"}));

    db = open("SDBM", VKR_DBM_READONLY);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(fetch(db, "written"), "as default");
}

// ---------------------------------------------------------------------------
// The SDBM format.

struct Sdbm : DbmFixture {
    static constexpr size_t page_size = 1024;

    static int16_t slot(const std::string &pag, size_t page, size_t i)
    {
        int16_t v;
        memcpy(&v, pag.data() + page * page_size + 2 * i, sizeof v);
        return v;
    }

    // A page holding pairs packed from its end, built from the format's
    // description.
    static std::string make_page(const std::vector<std::pair<std::string, std::string>> &pairs)
    {
        // Slot 0 holds the number of offsets, two per pair, followed by key and value offsets in
        // turn, each a 16-bit integer in the machine's byte order. Data grows down from the page
        // end. The single pair k1/v1 gives slots 2, 1022, 1020. The unused middle stays zero, so
        // whole pages can be compared byte for byte.
        std::string page(page_size, '\0');
        auto set = [&](size_t i, int v) {
            int16_t s = static_cast<int16_t>(v);
            memcpy(&page[2 * i], &s, sizeof s);
        };
        int off = static_cast<int>(page_size);
        size_t n = 0;
        for (const auto &[k, v] : pairs) {
            off -= static_cast<int>(k.size());
            memcpy(&page[static_cast<size_t>(off)], k.data(), k.size());
            set(++n, off);
            off -= static_cast<int>(v.size());
            memcpy(&page[static_cast<size_t>(off)], v.data(), v.size());
            set(++n, off);
        }
        set(0, static_cast<int>(n));
        return page;
    }

    // Fills a new database and returns what it should hold. Truncating on open lets a test call
    // this repeatedly on the same path, each time starting from undamaged files.
    std::map<std::string, std::string> fill(size_t count)
    {
        std::map<std::string, std::string> expected;
        vkr_dbm *db = open("SDBM", VKR_DBM_RWTRUNC);
        EXPECT_NE(db, nullptr);
        if (!db)
            return expected;
        for (size_t i = 0; i < count; ++i) {
            std::string key = "record-" + std::to_string(i);
            // Every ninth value is 600 to 899 bytes long, so two of them never share a 1024-byte
            // page and splits come early. The others are short and leave many pairs on a page.
            std::string value = i % 9 == 0
                                    ? std::string(600 + i % 300, static_cast<char>('a' + i % 26))
                                    : "value " + std::to_string(i * 7919);
            expected[key] = value;
            EXPECT_EQ(vkr_dbm_store(db, D(key), D(value)), VKR_SUCCESS) << key;
        }
        vkr_dbm_close(db);
        return expected;
    }
};

TEST_F(Sdbm, WritesPagesInTheFormatLayout)
{
    vkr_dbm *db = open("SDBM", VKR_DBM_RWCREATE);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vkr_dbm_store(db, D("k1"), D("v1")), VKR_SUCCESS);
    ASSERT_EQ(vkr_dbm_store(db, D("key2"), D("value2")), VKR_SUCCESS);
    ASSERT_EQ(vkr_dbm_store(db, D("k3"), D("third")), VKR_SUCCESS);
    // The file is read while the database is still open, so each store must have reached it
    // without waiting for a close.
    std::string pag = read_file(path + ".pag");
    EXPECT_EQ(pag, make_page({{"k1", "v1"}, {"key2", "value2"}, {"k3", "third"}}));
    EXPECT_EQ(read_file(path + ".dir"), "") << "no split, no directory bits";

    // Deleting closes the gap: the page is as if k1 had never been stored.
    ASSERT_EQ(vkr_dbm_delete(db, D("k1")), VKR_SUCCESS);
    EXPECT_EQ(read_file(path + ".pag"), make_page({{"key2", "value2"}, {"k3", "third"}}));
    ASSERT_EQ(vkr_dbm_delete(db, D("k3")), VKR_SUCCESS);
    // With only one pair left the count goes back to 2, and the bytes that the removed pairs used
    // must be zero again for the pages to be equal.
    EXPECT_EQ(read_file(path + ".pag"), make_page({{"key2", "value2"}}));
}

TEST_F(Sdbm, ReadsAHandBuiltSplitDatabase)
{
    // Directory bit 0 set: one split, pages chosen by hash bit 0.
    std::vector<std::string> keys{"alpha",   "beta",        "gamma",   "delta",
                                  "epsilon", "caf\xc3\xa9", "\xff\xfe"};
    std::vector<std::pair<std::string, std::string>> pages[2];
    // The last two keys contain bytes above 0x7f, so they reach the right page only if the
    // library's hash treats characters as signed, as the reference does.
    for (const std::string &k : keys)
        pages[reference_sdbm_hash(k) & 1].push_back({k, "value of " + k});
    // Keys on both pages are needed, or the choice between them would go untested.
    ASSERT_FALSE(pages[0].empty());
    ASSERT_FALSE(pages[1].empty());
    // A key on the page its hash does not lead to is not found by lookups.
    std::string misplaced = "misplaced";
    // The final exclusive or turns the correct page number into the other one.
    pages[(reference_sdbm_hash(misplaced) & 1) ^ 1].push_back({misplaced, "x"});
    write_file(path + ".dir", std::string(1, '\x01'));
    write_file(path + ".pag", make_page(pages[0]) + make_page(pages[1]));

    vkr_dbm *db = open("SDBM", VKR_DBM_READONLY);
    ASSERT_NE(db, nullptr);
    for (const std::string &k : keys)
        EXPECT_EQ(fetch(db, k), "value of " + k) << k;
    bool found = true;
    fetch(db, misplaced, &found);
    EXPECT_FALSE(found);
    // The count includes the misplaced key: the walk takes pages in file order and does not ask
    // the hash whether a key belongs there.
    EXPECT_EQ(contents(db).size(), keys.size() + 1) << "iteration walks every page";
}

TEST_F(Sdbm, ThousandsOfRecordsSplitPagesAndStayRetrievable)
{
    std::map<std::string, std::string> expected = fill(5000);
    struct stat st;
    ASSERT_EQ(stat((path + ".pag").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 500 * 1024) << "pages split";
    // The data file must consist of whole pages. The directory, empty as long as nothing has
    // split, must by now contain bits.
    EXPECT_EQ(st.st_size % 1024, 0);
    ASSERT_EQ(stat((path + ".dir").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);

    vkr_dbm *db = open("SDBM", VKR_DBM_READONLY);
    ASSERT_NE(db, nullptr);
    for (const auto &[k, v] : expected)
        ASSERT_EQ(fetch(db, k), v) << k;
    EXPECT_EQ(contents(db), expected);
    vkr_dbm_close(db);

    db = open("SDBM", VKR_DBM_READWRITE);
    ASSERT_NE(db, nullptr);
    size_t i = 0;
    // Removes every second key in the map's order. erase gives the following element, so only the
    // other branch advances the iterator, while i counts both. The database and the map shrink
    // together, leaving 2500 records to compare.
    for (auto it = expected.begin(); it != expected.end(); ++i) {
        if (i % 2 == 0) {
            ASSERT_EQ(vkr_dbm_delete(db, D(it->first)), VKR_SUCCESS) << it->first;
            it = expected.erase(it);
        } else {
            ++it;
        }
    }
    vkr_dbm_close(db);
    db = open("SDBM", VKR_DBM_READONLY);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(contents(db), expected);
}

TEST_F(Sdbm, PairLargerThanAPageIsRefused)
{
    vkr_dbm *db = open("SDBM", VKR_DBM_RWCREATE);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vkr_dbm_store(db, D("small"), D("kept")), VKR_SUCCESS);
    const std::string key(8, 'k');
    // Key and value together make 1008 bytes. With the 9 bytes of the first record and five 2-byte
    // slots that would be 1027, more than a page, so this store also has to split the two apart.
    ASSERT_EQ(vkr_dbm_store(db, D(key), D(std::string(1000, 'v'))), VKR_SUCCESS)
        << "1008 bytes fit";
    EXPECT_EQ(vkr_dbm_store(db, D(key), D(std::string(1001, 'w'))), EINVAL);
    int code = 0;
    EXPECT_NE(error_text(db, &code).find("too large"), std::string::npos);
    EXPECT_EQ(code, EINVAL);
    // Here the key alone is larger than a page, so the limit must hold for keys as well as for
    // values.
    EXPECT_EQ(vkr_dbm_store(db, D(std::string(5000, 'K')), D("v")), EINVAL);
    EXPECT_EQ(fetch(db, key), std::string(1000, 'v')) << "a refused replace keeps the old value";
    EXPECT_EQ(fetch(db, "small"), "kept");
    EXPECT_EQ(contents(db).size(), 2u);
}

TEST_F(Sdbm, KeysSharingTheirHashReportNoSpaceAndKeepData)
{
    // Two strings of one length and one hash make colliding keys of any
    // pair of them: they share every hash bit, so no split separates them,
    // and a page holds only two of these pairs.
    std::unordered_map<uint32_t, std::string> seen;
    std::string s1, s2;
    uint64_t x = 12345;
    // Random strings collide surprisingly soon: 400000 of them form about 8 * 10^10 pairs, so with
    // 2^32 hash values some 19 collisions are expected. The fixed seed makes every run find the
    // same one.
    for (int i = 0; i < 400000 && s1.empty(); ++i) {
        std::string candidate(8, 'a');
        for (char &c : candidate) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            c = static_cast<char>('a' + (x >> 33) % 26);
        }
        // emplace leaves an existing entry in place and reports it, so the iterator then leads to
        // the earlier string with the same hash.
        auto [it, fresh] = seen.emplace(reference_sdbm_hash(candidate), candidate);
        if (!fresh) {
            s1 = it->second;
            s2 = candidate;
        }
    }
    ASSERT_FALSE(s1.empty());
    // The hash runs from left to right and carries only its current value. After s1 or s2 that
    // value is the same, and the second halves collide again from there, so all three 16-byte keys
    // have one hash.
    const std::vector<std::string> keys{s1 + s1, s1 + s2, s2 + s1};
    // Each pair takes 16 + 490 = 506 bytes. Two of them and five 2-byte slots make 1022 of the
    // 1024, which leaves no room for a third.
    const std::string value(490, 'x'); // two such pairs fill a page

    vkr_dbm *db = open("SDBM", VKR_DBM_RWCREATE);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vkr_dbm_store(db, D("other"), D("elsewhere")), VKR_SUCCESS);
    ASSERT_EQ(vkr_dbm_store(db, D(keys[0]), D(value)), VKR_SUCCESS);
    ASSERT_EQ(vkr_dbm_store(db, D(keys[1]), D(value)), VKR_SUCCESS);
    // However often the page is split, the three keys stay together, so the store has to give up
    // with ENOSPC instead of splitting without end.
    EXPECT_EQ(vkr_dbm_store(db, D(keys[2]), D(value)), ENOSPC);
    // A replace that cannot fit leaves the old value rather than losing it.
    EXPECT_EQ(vkr_dbm_store(db, D(keys[0]), D(std::string(900, 'y'))), ENOSPC);
    vkr_dbm_close(db);

    db = open("SDBM", VKR_DBM_READONLY);
    ASSERT_NE(db, nullptr);
    // The check is made after reopening, so it covers what is in the files: the failed stores and
    // any splits they tried must not have cost a record.
    EXPECT_EQ(contents(db), (std::map<std::string, std::string>{
                                {"other", "elsewhere"}, {keys[0], value}, {keys[1], value}}));
}

TEST_F(Sdbm, CorruptFilesGiveErrorsNotCrashes)
{
    struct Case {
        const char *name;
        void (*damage)(const std::string &path);
        // Iteration walks the pages and not the directory. A data file cut at a page boundary, or
        // a directory that is wrong, therefore still lets the walk finish, while lookups that are
        // led to absent pages fail.
        bool iteration_fails;
    } cases[] = {
        {"pag cut inside a page",
         [](const std::string &p) { fs::resize_file(p + ".pag", fs::file_size(p + ".pag") - 300); },
         true},
        {"pag cut to its first page",
         [](const std::string &p) { fs::resize_file(p + ".pag", 1024); }, false},
        {"odd, huge count",
         [](const std::string &p) {
             std::string pag = read_file(p + ".pag");
             // On a little-endian machine these bytes make a count of 32767. It is odd, though
             // offsets come in pairs, and far more than a page can hold.
             pag[0] = '\xff';
             pag[1] = '\x7f';
             write_file(p + ".pag", pag);
         },
         true},
        {"offset past the page end",
         [](const std::string &p) {
             std::string pag = read_file(p + ".pag");
             int16_t v = 3000;
             // This is slot 1 of page 1, the offset of its first key. 3000 lies beyond the 1024
             // bytes of the page.
             memcpy(&pag[1024 + 2], &v, sizeof v);
             write_file(p + ".pag", pag);
         },
         true},
        {"offset inside the offset table",
         [](const std::string &p) {
             std::string pag = read_file(p + ".pag");
             int16_t n;
             memcpy(&n, &pag[2048], sizeof n);
             int16_t v = 1;
             // Slot n of page 2 is its last offset. The value 1 would put data on top of the count
             // and the offset table.
             memcpy(&pag[2048 + 2 * static_cast<size_t>(n)], &v, sizeof v);
             write_file(p + ".pag", pag);
         },
         true},
        {"negative offset",
         [](const std::string &p) {
             std::string pag = read_file(p + ".pag");
             int16_t v = -4;
             // Slot 2 of page 3 is the offset of its first value. Offsets are signed 16-bit
             // integers, so a check against the upper end alone would let -4 through.
             memcpy(&pag[3072 + 4], &v, sizeof v);
             write_file(p + ".pag", pag);
         },
         true},
        {"directory of set bits",
         [](const std::string &p) { write_file(p + ".dir", std::string(8192, '\xff')); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from newly written files, so one kind of damage does not carry over
        // into the next.
        std::map<std::string, std::string> expected = fill(400);
        c.damage(path);

        vkr_dbm *db = open("SDBM", VKR_DBM_READWRITE);
        ASSERT_NE(db, nullptr);
        int failures = 0;
        // A lookup has two permitted results: the right value, or EUCLEAN. A damaged page must not
        // look like a missing key either, since that would give "" and no stored value is empty.
        for (const auto &[k, v] : expected) {
            vkr_datum got{};
            vkr_status rv = vkr_dbm_fetch(db, D(k), &got);
            if (rv == VKR_SUCCESS) {
                EXPECT_EQ(S(got), v) << k << ": a lookup that succeeds gives the stored value";
            } else {
                EXPECT_EQ(rv, EUCLEAN) << k;
                ++failures;
            }
        }
        EXPECT_GT(failures, 0);
        int code = 0;
        EXPECT_NE(error_text(db, &code).find("corrupt"), std::string::npos);
        EXPECT_EQ(code, EUCLEAN);

        vkr_datum k{};
        vkr_status rv = vkr_dbm_firstkey(db, &k);
        for (int guard = 0; rv == VKR_SUCCESS && k.dptr && guard < 1000; ++guard)
            rv = vkr_dbm_nextkey(db, &k);
        // The loop ends at an error, at the last key or at the guard, which is set well above the
        // 400 records.
        EXPECT_EQ(rv != VKR_SUCCESS, c.iteration_fails) << rv;
        for (int i = 0; i < 50; ++i) {
            // Writing to damaged files may work where the page is intact or be refused as corrupt,
            // but no other error is accepted.
            rv = vkr_dbm_store(db, D("new" + std::to_string(i)), D("value"));
            EXPECT_TRUE(rv == VKR_SUCCESS || rv == EUCLEAN) << rv;
        }
        vkr_dbm_close(db);
    }
}

TEST_F(Sdbm, SplitUnderStaleDirectoryBitsIsRefused)
{
    // Bits 1 and 2 set below an unset bit 0: page 0 never split, yet the
    // directory claims its halves did. A store that needs the split must
    // fail rather than write pairs that lookups then walk past.
    write_file(path + ".dir", std::string(1, '\x06'));
    write_file(path + ".pag", "");
    vkr_dbm *db = open("SDBM", VKR_DBM_READWRITE);
    ASSERT_NE(db, nullptr);
    std::vector<std::string> stored;
    vkr_status rv = VKR_SUCCESS;
    for (int i = 0; i < 40 && rv == VKR_SUCCESS; ++i) {
        const std::string key = "record-" + std::to_string(i);
        // Each pair takes 8 + 100 bytes and two slots, 112 in all. Nine of them and the count fill
        // 1010 of the 1024 bytes, so the tenth store is the first to need a split and the limit of
        // 40 is ample.
        rv = vkr_dbm_store(db, D(key), D(std::string(100, 'v')));
        if (rv == VKR_SUCCESS)
            stored.push_back(key);
    }
    EXPECT_EQ(rv, EUCLEAN);
    // Some stores must have succeeded, or the loop over them at the end would check nothing.
    EXPECT_FALSE(stored.empty());
    int code = 0;
    EXPECT_NE(error_text(db, &code).find("corrupt SDBM directory"), std::string::npos);
    for (const std::string &key : stored)
        EXPECT_EQ(fetch(db, key), std::string(100, 'v')) << key;
    vkr_dbm_close(db);
}

// ---------------------------------------------------------------------------
// Files read and written by Python's dbm modules (Debian's python3).

struct Python {
    static std::string run(const std::string &script, const std::vector<std::string> &args,
                           int *status)
    {
        // The script and each argument are put between single quotes, so neither may contain one.
        // That is why the scripts below use double quotes and the data travels as hex. The status
        // is the raw wait status, or -1 if the shell could not be started.
        std::string cmd = "/usr/bin/python3 -c '" + script + "'";
        for (const std::string &a : args)
            cmd += " '" + a + "'";
        cmd += " 2>/dev/null";
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) {
            *status = -1;
            return out;
        }
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        *status = pclose(p);
        return out;
    }

    static bool has(const std::string &module_check)
    {
        if (access("/usr/bin/python3", X_OK) != 0)
            return false;
        int status = 0;
        std::string out = run(module_check, {}, &status);
        // The check passes only on the exact word "yes". A failed import gives a nonzero status,
        // and a script that answers "no" ends normally but differs in its output.
        return status == 0 && out == "yes\n";
    }
};

std::string hex(std::string_view s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Going through unsigned char keeps the shift within 0 to 15 for bytes above 0x7f, where a
    // signed value would index before the table.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(std::string_view h)
{
    std::string out;
    // Takes two digits at a time, so "00ff" gives two bytes. An odd digit at the end is ignored,
    // and an empty string stays empty.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

// key/value pairs printed one per line as "hexkey hexvalue".
std::map<std::string, std::string> parse_dump(const std::string &out)
{
    std::map<std::string, std::string> all;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        // If the last line has no newline, the position moves to the end of the text and the loop
        // stops.
        pos = end == std::string::npos ? out.size() : end + 1;
        size_t space = line.find(' ');
        // An empty value is printed as the key and a space, so the part after the space is "" and
        // the pair is kept. A line without a space is skipped.
        if (space != std::string::npos)
            all[unhex(line.substr(0, space))] = unhex(line.substr(space + 1));
    }
    return all;
}

std::map<std::string, std::string> sample_pairs()
{
    // The samples cover what is easily lost between two implementations: NULs in a key and a
    // value, an empty value, a byte above 0x7f, and a value of 5000 bytes.
    std::map<std::string, std::string> pairs{
        {"alice", "$apr1$salt$hash:a comment"},
        {std::string("nul\0key", 7), std::string("\0\xff\x01", 3)},
        {"empty", ""},
        {"long", std::string(5000, 'L')},
    };
    for (int i = 0; i < 200; ++i)
        pairs["k" + std::to_string(i)] = "v" + std::to_string(i * i);
    return pairs;
}

// Prints each pair in hex, so any byte value passes through the text output unchanged and
// parse_dump can split lines at newlines and spaces. The module name and the file are its
// arguments.
constexpr const char *dump_script = "import sys, importlib\n"
                                    "m = importlib.import_module(sys.argv[1])\n"
                                    "d = m.open(sys.argv[2], \"r\")\n"
                                    "keys = d.keys()\n"
                                    "for k in keys: print(k.hex(), d[k].hex())\n";

// After the module and the file, the arguments alternate between key and value in hex. Mode "c"
// opens an existing database for writing and creates one if there is none, so it suits both uses
// in both_ways.
constexpr const char *write_script =
    "import sys, importlib\n"
    "m = importlib.import_module(sys.argv[1])\n"
    "d = m.open(sys.argv[2], \"c\")\n"
    "a = sys.argv[3:]\n"
    "for i in range(0, len(a), 2): d[bytes.fromhex(a[i])] = bytes.fromhex(a[i + 1])\n"
    "d.close()\n";

struct PythonCrossCheck : DbmFixture {
    // Writes pairs with our layer, checks Python's dump of `file`, then
    // the other way round with a fresh database.
    void both_ways(const char *type, const char *module, const std::string &file_suffix)
    {
        const std::map<std::string, std::string> pairs = sample_pairs();
        vkr_dbm *db = open(type, VKR_DBM_RWCREATE);
        ASSERT_NE(db, nullptr);
        for (const auto &[k, v] : pairs)
            ASSERT_EQ(vkr_dbm_store(db, D(k), D(v)), VKR_SUCCESS);
        // The database is closed before Python opens it, so that everything is written out and our
        // lock is gone.
        vkr_dbm_close(db);
        int status = 0;
        std::string out = Python::run(dump_script, {module, path + file_suffix}, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(parse_dump(out), pairs);

        // The second half uses a new name, so none of the pairs written above can be found in
        // Python's database.
        path += "-python";
        if (!file_suffix.empty()) {
            // Python writes only the data file: let our layer lay out the pair.
            vkr_dbm *created = open(type, VKR_DBM_RWCREATE);
            ASSERT_NE(created, nullptr);
            vkr_dbm_close(created);
        }
        std::vector<std::string> args{module, path + file_suffix};
        std::map<std::string, std::string> theirs;
        // Values run from 3 to 152 bytes and consist mostly of the byte 0x80, which would suffer
        // from any text conversion on the way.
        for (int i = 0; i < 150; ++i)
            theirs["py" + std::to_string(i)] = std::string(static_cast<size_t>(i), '\x80') + "end";
        theirs[std::string("\0", 1)] = "zero byte key";
        for (const auto &[k, v] : theirs) {
            args.push_back(hex(k));
            args.push_back(hex(v));
        }
        Python::run(write_script, args, &status);
        ASSERT_EQ(status, 0);
        // Only after Python has closed the file with a zero status do we open it, and the contents
        // must equal its pairs exactly, with nothing added.
        db = open(type, VKR_DBM_READONLY);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(contents(db), theirs);
    }
};

TEST_F(PythonCrossCheck, GdbmFilesBothWays)
{
    if (!VKR_HAVE_GDBM)
        GTEST_SKIP() << "built without GDBM";
    if (!Python::has("import dbm.gnu; print(\"yes\")"))
        GTEST_SKIP() << "no /usr/bin/python3 with dbm.gnu";
    // A GDBM database is one file with the bare name, so no suffix is needed and both_ways leaves
    // its creation to Python.
    both_ways("GDBM", "dbm.gnu", "");
}

TEST_F(PythonCrossCheck, NdbmFilesBothWays)
{
    // The two modules want different names. dbm.ndbm takes the base name and adds the suffixes
    // itself, while dbm.gnu opens exactly the file it is given and so needs ".pag".
    if (!VKR_HAVE_NDBM)
        GTEST_SKIP() << "built without NDBM";
    // Python's dbm.ndbm is ours only when it is built on the same GDBM
    // compatibility library; otherwise the data file, name.pag, is a GDBM
    // file that dbm.gnu reads and writes.
    if (Python::has("import dbm.ndbm; print(\"yes\" if \"GNU\" in dbm.ndbm.library else \"no\")"))
        both_ways("NDBM", "dbm.ndbm", "");
    else if (Python::has("import dbm.gnu; print(\"yes\")"))
        both_ways("NDBM", "dbm.gnu", ".pag");
    else
        GTEST_SKIP() << "no /usr/bin/python3 with a GDBM-based dbm module";
}

} // namespace
