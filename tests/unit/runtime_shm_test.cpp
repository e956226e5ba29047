// Shared memory, process mutexes and global mutexes.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vkr.h"

namespace {

// Exercises shared memory segments, process mutexes and global mutexes across real forked
// processes. Each test gets a new pool and a temporary directory, while the library is initialised
// once for the suite. Code meant for another process is a callable run in a forked child, which
// reports through its exit code because a gtest failure recorded there would not reach the parent.
// The mutex tests show exclusion by a counter in shared memory that loses updates if two holders
// overlap, or by a trylock that must come back busy.
class Shm : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vkr_initialize(), VKR_SUCCESS); }
    static void TearDownTestSuite() { vkr_terminate(); }
    void SetUp() override
    {
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/vkr_shm_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        // Some tests leave segments or mutexes to the pool, so it is destroyed before the
        // directory that holds their files.
        vkr_pool_destroy(pool);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(const char *name) const { return dir + "/" + name; }

    // Run body in a forked child; its result is the child's exit code.
    int in_child(const std::function<int()> &body)
    {
        vkr_proc proc;
        vkr_status rv = vkr_proc_fork(&proc, pool);
        // The child ends with _exit so that it does not return into the test, run the parent's
        // atexit handlers or flush copied stdio buffers. Bodies therefore have to return a code
        // and cannot rely on destructors further up the stack.
        if (rv == VKR_STATUS_IN_CHILD)
            _exit(body());
        EXPECT_EQ(rv, VKR_STATUS_IN_PARENT);
        return wait_for(proc);
    }

    // Like in_child, but returns while the child may still be running, so several can compete for
    // a lock. The caller has to pass the result to wait_for to collect the exit code and reap the
    // process.
    vkr_proc start_child(const std::function<int()> &body)
    {
        vkr_proc proc;
        vkr_status rv = vkr_proc_fork(&proc, pool);
        if (rv == VKR_STATUS_IN_CHILD)
            _exit(body());
        EXPECT_EQ(rv, VKR_STATUS_IN_PARENT);
        return proc;
    }

    // Blocks until the child ends and returns its exit code. A failed wait or an end other than a
    // normal exit gives -1, which differs from the codes the bodies return, so a crash cannot pass
    // for success.
    static int wait_for(vkr_proc &proc)
    {
        int code = -1;
        vkr_exit_why_e why;
        // The order of the tests matters: why is read only once the wait has reported a finished
        // child.
        if (vkr_proc_wait(&proc, &code, &why, VKR_WAIT) != VKR_STATUS_CHILD_DONE ||
            why != VKR_PROC_EXIT)
            return -1;
        return code;
    }

    vkr_pool *pool = nullptr;
    std::string dir;
};

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// msync fails with ENOMEM when part of the range is not mapped, which probes an address without
// touching it. Any other error counts as mapped, so base must be page aligned: a misaligned one
// gives EINVAL and would look mapped.
bool mapped(void *base, size_t size) { return msync(base, size, MS_ASYNC) == 0 || errno != ENOMEM; }

TEST_F(Shm, AnonymousSegmentIsSharedAcrossFork)
{
    vkr_shm *m = nullptr;
    // 4097 is one byte more than a 4096-byte page. The size read back below must be the 4097 asked
    // for, not a figure rounded up to whole pages.
    ASSERT_EQ(vkr_shm_create(&m, 4097, nullptr, pool), VKR_SUCCESS);
    auto *base = static_cast<char *>(vkr_shm_baseaddr_get(m));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % sysconf(_SC_PAGESIZE), 0u);
    EXPECT_EQ(vkr_shm_size_get(m), 4097u);
    EXPECT_EQ(vkr_shm_pool_get(m), pool);

    strcpy(base, "from the parent");
    EXPECT_EQ(in_child([&] {
                  if (strcmp(base, "from the parent") != 0)
                      return 1;
                  // The reply takes 15 bytes with its terminator, offsets 4000 to 4014, so it fits
                  // in the 4097 and leaves the parent's text at the start alone.
                  strcpy(base + 4000, "from the child");
                  return 0;
              }),
              0);
    EXPECT_STREQ(base + 4000, "from the child");

    // An anonymous segment has no name to remove, so delete reports that and leaves the mapping in
    // place; destroy is still needed to unmap it.
    EXPECT_EQ(vkr_shm_delete(m), VKR_STATUS_ANONYMOUS);
    vkr_shm *none = nullptr;
    EXPECT_EQ(vkr_shm_attach(&none, nullptr, pool), VKR_STATUS_ANONYMOUS);
    EXPECT_EQ(vkr_shm_destroy(m), VKR_SUCCESS);
    // base is dangling from here on and may only be handed to mapped, not dereferenced.
    EXPECT_FALSE(mapped(base, 4097));
}

TEST_F(Shm, NamedSegmentAttachedByAnotherProcess)
{
    std::string name = path("segment");
    vkr_shm *m = nullptr;
    ASSERT_EQ(vkr_shm_create(&m, 10000, name.c_str(), pool), VKR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    // The file is exactly as long as the request: neither rounded up to a page nor extended by a
    // header.
    EXPECT_EQ(st.st_size, 10000);
    auto *base = static_cast<char *>(vkr_shm_baseaddr_get(m));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % sysconf(_SC_PAGESIZE), 0u);

    vkr_shm *again = nullptr;
    // Creating is exclusive. A second create under a live name fails and does not attach to the
    // first segment.
    EXPECT_EQ(vkr_shm_create(&again, 10000, name.c_str(), pool), EEXIST);

    base[0] = 'P';
    EXPECT_EQ(in_child([&] {
                  // Attached afresh, not through the inherited mapping.
                  vkr_pool *p = nullptr;
                  vkr_shm *a = nullptr;
                  if (vkr_pool_create(&p, nullptr) != VKR_SUCCESS ||
                      vkr_shm_attach(&a, name.c_str(), p) != VKR_SUCCESS)
                      return 1;
                  auto *view = static_cast<char *>(vkr_shm_baseaddr_get(a));
                  // The inherited mapping still occupies base in the child, so a truly new mapping
                  // must have another address. Code 1 means setting up failed, 2 a wrong size,
                  // address or content, and 3 a failed detach.
                  if (vkr_shm_size_get(a) != 10000 || view == base || view[0] != 'P')
                      return 2;
                  // Offset 9999 is the last byte of the 10000. The parent reads it through its own
                  // mapping, which proves that both views share the same memory.
                  view[9999] = 'C';
                  return vkr_shm_detach(a) == VKR_SUCCESS ? 0 : 3;
              }),
              0);
    EXPECT_EQ(base[9999], 'C');

    // Destroying a named segment also removes its file, so the remove and the attach that follow
    // both find nothing.
    EXPECT_EQ(vkr_shm_destroy(m), VKR_SUCCESS);
    EXPECT_FALSE(exists(name));
    EXPECT_EQ(vkr_shm_remove(name.c_str(), pool), ENOENT);
    vkr_shm *missing = nullptr;
    EXPECT_EQ(vkr_shm_attach(&missing, name.c_str(), pool), ENOENT);
    // A size of zero is refused even without a name.
    EXPECT_EQ(vkr_shm_create(&missing, 0, nullptr, pool), EINVAL);
}

TEST_F(Shm, RemoveOldThenCreate)
{
    // What the scoreboard does with a segment left by an earlier run.
    std::string name = path("scoreboard");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the create below. Its content is no segment at all, yet the mere existence of the name must
    // block the create.
    std::ofstream(name) << "stale";
    vkr_shm *m = nullptr;
    EXPECT_EQ(vkr_shm_create(&m, 64, name.c_str(), pool), EEXIST);
    ASSERT_EQ(vkr_shm_remove(name.c_str(), pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_shm_create(&m, 64, name.c_str(), pool), VKR_SUCCESS);
    // A reused file would show the 's' of "stale" here. The segment is not destroyed in the test
    // but left to the pool.
    EXPECT_EQ(static_cast<char *>(vkr_shm_baseaddr_get(m))[0], '\0') << "a fresh segment";
}

TEST_F(Shm, DeleteKeepsTheMappingAndForgetsTheName)
{
    std::string name = path("deleted");
    vkr_shm *m = nullptr;
    ASSERT_EQ(vkr_shm_create(&m, 128, name.c_str(), pool), VKR_SUCCESS);
    // Delete unlinks the name only. The memory stays usable through m, as the write to its last
    // byte shows, and the name is free for another create.
    ASSERT_EQ(vkr_shm_delete(m), VKR_SUCCESS);
    EXPECT_FALSE(exists(name));
    auto *base = static_cast<char *>(vkr_shm_baseaddr_get(m));
    base[127] = 'x';
    EXPECT_EQ(base[127], 'x');
    // Somebody else's segment now has that name: destroy must leave it.
    vkr_shm *other = nullptr;
    ASSERT_EQ(vkr_shm_create(&other, 128, name.c_str(), pool), VKR_SUCCESS);
    // m gave up its name when it was deleted, so this destroy may unmap memory but must not unlink
    // the file that now belongs to other.
    EXPECT_EQ(vkr_shm_destroy(m), VKR_SUCCESS);
    EXPECT_TRUE(exists(name));
    EXPECT_EQ(vkr_shm_destroy(other), VKR_SUCCESS);
    EXPECT_FALSE(exists(name));
}

TEST_F(Shm, PoolClearUnmaps)
{
    std::string name = path("cleared");
    vkr_pool *sub = nullptr;
    // The three segments belong to this subpool, so destroying it must unmap them without any call
    // to destroy or detach.
    ASSERT_EQ(vkr_pool_create(&sub, pool), VKR_SUCCESS);
    vkr_shm *anon = nullptr, *named = nullptr, *attached = nullptr;
    ASSERT_EQ(vkr_shm_create(&anon, 8192, nullptr, sub), VKR_SUCCESS);
    ASSERT_EQ(vkr_shm_create(&named, 8192, name.c_str(), sub), VKR_SUCCESS);
    ASSERT_EQ(vkr_shm_attach(&attached, name.c_str(), sub), VKR_SUCCESS);
    // The addresses are copied out first because the segment handles are not to be used once their
    // pool is gone.
    void *bases[] = {vkr_shm_baseaddr_get(anon), vkr_shm_baseaddr_get(named),
                     vkr_shm_baseaddr_get(attached)};
    for (void *b : bases)
        EXPECT_TRUE(mapped(b, 8192));
    vkr_pool_destroy(sub);
    for (void *b : bases)
        EXPECT_FALSE(mapped(b, 8192));
}

/* ---- process mutexes ---- */

struct mech_case {
    vkr_lockmech_e mech;
    // The name the mutex must report, which for the default mechanism is that of the one it
    // resolves to.
    const char *name;
    const char *file; // lock file or semaphore name under the test directory
};

// The file mechanisms appear with and without a path, since both forms must work. Nothing here
// creates the "named" directory, so the named semaphore has to be creatable without it. The last
// row checks what the default turns into.
const mech_case kMechanisms[] = {
    {VKR_LOCK_FCNTL, "fcntl", "fcntl.lock"},  {VKR_LOCK_FCNTL, "fcntl", nullptr},
    {VKR_LOCK_FLOCK, "flock", "flock.lock"},  {VKR_LOCK_FLOCK, "flock", nullptr},
    {VKR_LOCK_SYSVSEM, "sysvsem", nullptr},   {VKR_LOCK_PROC_PTHREAD, "pthread", nullptr},
    {VKR_LOCK_POSIXSEM, "posixsem", nullptr}, {VKR_LOCK_POSIXSEM, "posixsem", "named/sem"},
    {VKR_LOCK_DEFAULT, "pthread", nullptr},
};

std::string describe(const mech_case &c)
{
    return std::string(c.name) + (c.file ? std::string(" ") + c.file : std::string(" (no name)"));
}

// Deliberately a plain long and not an atomic: the mutex under test is all that keeps two
// read-modify-write sequences apart.
struct shared_counter {
    long value;
};

TEST_F(Shm, EveryMechanismSerialisesProcesses)
{
    EXPECT_STREQ(vkr_proc_mutex_defname(), "pthread");
    constexpr int kChildren = 4;
    constexpr int kRounds = 1000;
    for (const auto &c : kMechanisms) {
        SCOPED_TRACE(describe(c));
        std::string fname = c.file ? path(c.file) : std::string();
        vkr_proc_mutex *m = nullptr;
        ASSERT_EQ(vkr_proc_mutex_create(&m, c.file ? fname.c_str() : nullptr, c.mech, pool),
                  VKR_SUCCESS);
        EXPECT_STREQ(vkr_proc_mutex_name(m), c.name);
        EXPECT_EQ(vkr_proc_mutex_mech(m),
                  c.mech == VKR_LOCK_DEFAULT ? VKR_LOCK_PROC_PTHREAD : c.mech);
        bool file_based = c.mech == VKR_LOCK_FCNTL || c.mech == VKR_LOCK_FLOCK;
        if (file_based && c.file) {
            EXPECT_EQ(vkr_proc_mutex_lockfile(m), fname);
        }
        if (!file_based) {
            // This includes the semaphore that was given a name: a name alone does not make a lock
            // file.
            EXPECT_EQ(vkr_proc_mutex_lockfile(m), nullptr);
        }

        vkr_shm *shm = nullptr;
        ASSERT_EQ(vkr_shm_create(&shm, sizeof(shared_counter), nullptr, pool), VKR_SUCCESS);
        auto *counter = static_cast<shared_counter *>(vkr_shm_baseaddr_get(shm));
        std::vector<vkr_proc> children;
        for (int i = 0; i < kChildren; ++i) {
            children.push_back(start_child([&] {
                vkr_proc_mutex *mine = m;
                // child_init may replace the handle it is given, so the child works through its
                // own pointer from here on.
                if (vkr_proc_mutex_child_init(&mine, nullptr, pool) != VKR_SUCCESS)
                    return 1;
                for (int n = 0; n < kRounds; ++n) {
                    if (vkr_proc_mutex_lock(mine) != VKR_SUCCESS)
                        return 2;
                    // Reading and writing are separate steps, with a yield between them in 63 of
                    // the 1000 rounds (n = 0, 16, ... 992). If the lock failed to exclude, another
                    // child could run in that gap and one of the two increments would be lost.
                    long v = counter->value;
                    if (n % 16 == 0)
                        sched_yield();
                    counter->value = v + 1;
                    if (vkr_proc_mutex_unlock(mine) != VKR_SUCCESS)
                        return 3;
                }
                return 0;
            }));
        }
        for (auto &child : children)
            EXPECT_EQ(wait_for(child), 0);
        // Four children times 1000 rounds make 4000; a lost update leaves less. The value is read
        // only after all children have been waited for.
        EXPECT_EQ(counter->value, kChildren * kRounds);
        EXPECT_EQ(vkr_proc_mutex_destroy(m), VKR_SUCCESS);
        vkr_shm_destroy(shm);
    }
}

TEST_F(Shm, TrylockIsBusyWhileAnotherProcessHolds)
{
    for (const auto &c : kMechanisms) {
        SCOPED_TRACE(describe(c));
        std::string fname = c.file ? path(c.file) : std::string();
        vkr_proc_mutex *m = nullptr;
        ASSERT_EQ(vkr_proc_mutex_create(&m, c.file ? fname.c_str() : nullptr, c.mech, pool),
                  VKR_SUCCESS);
        // Returns 0 if the child could take and release the lock, and 10 if it was busy. The codes
        // 1, 2 and 3 stand for errors, so a broken call is not mistaken for either answer.
        auto try_in_child = [&] {
            return in_child([&] {
                vkr_proc_mutex *mine = m;
                // This step matters most for flock, whose locks belong to the open file
                // description that fork shares. Through the inherited descriptor the child would
                // be granted the lock its parent holds.
                if (vkr_proc_mutex_child_init(&mine, nullptr, pool) != VKR_SUCCESS)
                    return 1;
                vkr_status rv = vkr_proc_mutex_trylock(mine);
                if (rv == VKR_SUCCESS)
                    return vkr_proc_mutex_unlock(mine) == VKR_SUCCESS ? 0 : 2;
                return rv == VKR_STATUS_BUSY ? 10 : 3;
            });
        };
        ASSERT_EQ(vkr_proc_mutex_lock(m), VKR_SUCCESS);
        EXPECT_EQ(try_in_child(), 10) << "busy while we hold it";
        ASSERT_EQ(vkr_proc_mutex_unlock(m), VKR_SUCCESS);
        EXPECT_EQ(try_in_child(), 0) << "free once we let go";
        // Taking it again here shows that the child's unlock really released the lock and that a
        // successful trylock pairs with an ordinary unlock.
        ASSERT_EQ(vkr_proc_mutex_trylock(m), VKR_SUCCESS);
        ASSERT_EQ(vkr_proc_mutex_unlock(m), VKR_SUCCESS);
        EXPECT_EQ(vkr_proc_mutex_destroy(m), VKR_SUCCESS);
    }
}

TEST_F(Shm, ALockHolderThatDiesReleasesTheLock)
{
    // POSIX semaphores keep no owner, so they cannot do this.
    for (vkr_lockmech_e mech :
         {VKR_LOCK_FCNTL, VKR_LOCK_FLOCK, VKR_LOCK_SYSVSEM, VKR_LOCK_PROC_PTHREAD}) {
        SCOPED_TRACE(mech);
        vkr_proc_mutex *m = nullptr;
        ASSERT_EQ(vkr_proc_mutex_create(&m, nullptr, mech, pool), VKR_SUCCESS);
        EXPECT_EQ(in_child([&] {
                      vkr_proc_mutex *mine = m;
                      vkr_proc_mutex_child_init(&mine, nullptr, pool);
                      // The child exits still holding the lock, and _exit skips any pool cleanup,
                      // so the release has to come from the mechanism itself.
                      return vkr_proc_mutex_lock(mine) == VKR_SUCCESS ? 0 : 1;
                  }),
                  0);
        EXPECT_EQ(vkr_proc_mutex_trylock(m), VKR_SUCCESS);
        EXPECT_EQ(vkr_proc_mutex_unlock(m), VKR_SUCCESS);
        // One more round shows that the lock recovered fully. A robust pthread mutex, for example,
        // can be locked once after its owner died but becomes unusable if it is unlocked without
        // being marked consistent.
        EXPECT_EQ(vkr_proc_mutex_lock(m), VKR_SUCCESS);
        EXPECT_EQ(vkr_proc_mutex_unlock(m), VKR_SUCCESS);
    }
}

TEST_F(Shm, AChildsCleanupLeavesTheLockToItsCreator)
{
    for (vkr_lockmech_e mech :
         {VKR_LOCK_FCNTL, VKR_LOCK_FLOCK, VKR_LOCK_SYSVSEM, VKR_LOCK_PROC_PTHREAD}) {
        SCOPED_TRACE(mech);
        std::string fname = path("inherited.lock");
        vkr_proc_mutex *m = nullptr;
        ASSERT_EQ(vkr_proc_mutex_create(&m, fname.c_str(), mech, pool), VKR_SUCCESS);
        // A forked child clears what it inherited.
        EXPECT_EQ(in_child([&] { return vkr_proc_mutex_destroy(m) == VKR_SUCCESS ? 0 : 1; }), 0);
        // The other two mechanisms are given the path as well, but only these two are expected to
        // have a file there.
        if (mech == VKR_LOCK_FCNTL || mech == VKR_LOCK_FLOCK) {
            EXPECT_TRUE(exists(fname));
        }
        // Still a working lock between us and another child.
        ASSERT_EQ(vkr_proc_mutex_lock(m), VKR_SUCCESS);
        EXPECT_EQ(in_child([&] {
                      vkr_proc_mutex *mine = m;
                      if (vkr_proc_mutex_child_init(&mine, nullptr, pool) != VKR_SUCCESS)
                          return 1;
                      // Busy is the proof that the first child's destroy did no harm. Had it
                      // removed a System V semaphore set, for example, the set would be gone for
                      // every process.
                      return vkr_proc_mutex_trylock(mine) == VKR_STATUS_BUSY ? 0 : 2;
                  }),
                  0);
        ASSERT_EQ(vkr_proc_mutex_unlock(m), VKR_SUCCESS);
        EXPECT_EQ(vkr_proc_mutex_destroy(m), VKR_SUCCESS);
        // The next round uses the same path. A leftover file would then count as one that existed
        // before, which destroy leaves in place.
        EXPECT_FALSE(exists(fname)) << "the creator removes the lock file it made";
    }
}

// A graceful restart lets the old generation's lock go while its children
// still finish their requests: those children must keep a working lock.
TEST_F(Shm, ChildrenKeepALockTheirCreatorLetGo)
{
    for (vkr_lockmech_e mech : {VKR_LOCK_FCNTL, VKR_LOCK_PROC_PTHREAD, VKR_LOCK_POSIXSEM}) {
        SCOPED_TRACE(mech);
        std::string fname = path("let-go.lock");
        vkr_proc_mutex *m = nullptr;
        ASSERT_EQ(vkr_proc_mutex_create(&m, fname.c_str(), mech, pool), VKR_SUCCESS);
        // The pipe fixes the order of events: the child blocks in read until the parent has
        // destroyed its mutex and sent one byte. Without it the child might finish locking before
        // the destroy and the test would prove nothing.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        vkr_proc child = start_child([&] {
            char c;
            if (read(go[0], &c, 1) != 1)
                return 3;
            if (vkr_proc_mutex_lock(m) != VKR_SUCCESS)
                return 1;
            return vkr_proc_mutex_unlock(m) == VKR_SUCCESS ? 0 : 2;
        });
        // The child was forked before this call and uses the inherited m directly, without
        // child_init. What the creator releases here must not take away what the child needs for
        // lock and unlock.
        EXPECT_EQ(vkr_proc_mutex_destroy(m), VKR_SUCCESS);
        ASSERT_EQ(write(go[1], "x", 1), 1);
        EXPECT_EQ(wait_for(child), 0);
        close(go[0]);
        close(go[1]);
    }
}

TEST_F(Shm, AnExistingLockFileIsSharedAndKept)
{
    std::string fname = path("existing.lock");
    std::ofstream(fname) << "";
    vkr_proc_mutex *m = nullptr;
    ASSERT_EQ(vkr_proc_mutex_create(&m, fname.c_str(), VKR_LOCK_FCNTL, pool), VKR_SUCCESS);
    // A process that opens the same file on its own is excluded too.
    ASSERT_EQ(vkr_proc_mutex_lock(m), VKR_SUCCESS);
    EXPECT_EQ(in_child([&] {
                  // A pool and mutex of its own mean that the child shares nothing with the
                  // parent's lock but the path of the file.
                  vkr_pool *p = nullptr;
                  vkr_proc_mutex *own = nullptr;
                  if (vkr_pool_create(&p, nullptr) != VKR_SUCCESS ||
                      vkr_proc_mutex_create(&own, fname.c_str(), VKR_LOCK_FCNTL, p) != VKR_SUCCESS)
                      return 1;
                  return vkr_proc_mutex_trylock(own) == VKR_STATUS_BUSY ? 0 : 2;
              }),
              0);
    ASSERT_EQ(vkr_proc_mutex_unlock(m), VKR_SUCCESS);
    EXPECT_EQ(vkr_proc_mutex_destroy(m), VKR_SUCCESS);
    EXPECT_TRUE(exists(fname)) << "not ours to remove";
}

// semid -> (perms, uid) from the kernel's table.
std::map<int, std::pair<unsigned, unsigned>> sysv_semaphores()
{
    std::map<int, std::pair<unsigned, unsigned>> out;
    std::ifstream in("/proc/sysvipc/sem");
    std::string line;
    std::getline(in, line); // header: key semid perms nsems uid gid ...
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key;
        int semid;
        unsigned perms, nsems, uid;
        // The kernel prints the permissions in octal, so only that column is read as such: the
        // text 600 becomes 0600. A row that does not parse is left out, and without the table the
        // map is empty.
        if (fields >> key >> semid >> std::oct >> perms >> std::dec >> nsems >> uid)
            out[semid] = {perms, uid};
    }
    return out;
}

TEST_F(Shm, PermissionsGoToTheLockOwner)
{
    const vkr_fileperms perms = VKR_FPROT_UREAD | VKR_FPROT_UWRITE | VKR_FPROT_GREAD;
    // Only root may give a file away, so as root a different uid makes the change of owner
    // visible; otherwise the user's own uid keeps the call permitted.
    uid_t uid = geteuid() == 0 ? 65534 : geteuid();
    for (vkr_lockmech_e mech : {VKR_LOCK_FCNTL, VKR_LOCK_FLOCK}) {
        SCOPED_TRACE(mech);
        std::string fname = path("perms.lock");
        vkr_proc_mutex *m = nullptr;
        ASSERT_EQ(vkr_proc_mutex_create(&m, fname.c_str(), mech, pool), VKR_SUCCESS);
        ASSERT_EQ(vkr_proc_mutex_perms_set(m, perms, uid, getegid()), VKR_SUCCESS);
        struct stat st;
        ASSERT_EQ(stat(fname.c_str(), &st), 0);
        // The mask drops the file type bits. Read and write for the user plus read for the group
        // make 0640.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(st.st_uid, uid);
        vkr_proc_mutex_destroy(m);
    }

    auto before = sysv_semaphores();
    vkr_global_mutex *g = nullptr;
    ASSERT_EQ(vkr_global_mutex_create(&g, nullptr, VKR_LOCK_SYSVSEM, pool), VKR_SUCCESS);
    // The mutex calls used here reveal no semaphore id, so the new set is found as the id that is
    // in this snapshot but not in the earlier one.
    auto after = sysv_semaphores();
    int semid = -1;
    for (const auto &[id, info] : after)
        if (!before.count(id))
            semid = id;
    ASSERT_NE(semid, -1) << "the new semaphore set is in the kernel's table";
    // Before any call to perms_set the set is open to its owner alone.
    EXPECT_EQ(after[semid].first, 0600u);
    ASSERT_EQ(vkr_global_mutex_perms_set(g, perms, uid, getegid()), VKR_SUCCESS);
    after = sysv_semaphores();
    EXPECT_EQ(after[semid].first, 0640u);
    EXPECT_EQ(after[semid].second, uid);
    EXPECT_EQ(vkr_global_mutex_destroy(g), VKR_SUCCESS);
    // System V semaphore sets outlive the processes that use them, so one that destroy failed to
    // remove would stay in the kernel.
    EXPECT_FALSE(sysv_semaphores().count(semid)) << "removed with the mutex";

    for (vkr_lockmech_e mech : {VKR_LOCK_PROC_PTHREAD, VKR_LOCK_POSIXSEM}) {
        vkr_proc_mutex *m = nullptr;
        ASSERT_EQ(vkr_proc_mutex_create(&m, nullptr, mech, pool), VKR_SUCCESS);
        // These two have no lock file or table entry to inspect here, so the test only requires
        // the call to succeed.
        EXPECT_EQ(vkr_proc_mutex_perms_set(m, perms, uid, getegid()), VKR_SUCCESS);
    }
}

TEST_F(Shm, GlobalMutexExcludesThreadsAndProcesses)
{
    // fcntl locks alone do not exclude threads of one process.
    std::string fname = path("global.lock");
    vkr_global_mutex *g = nullptr;
    ASSERT_EQ(vkr_global_mutex_create(&g, fname.c_str(), VKR_LOCK_FCNTL, pool), VKR_SUCCESS);
    EXPECT_STREQ(vkr_global_mutex_name(g), "fcntl");
    EXPECT_EQ(vkr_global_mutex_mech(g), VKR_LOCK_FCNTL);
    EXPECT_EQ(vkr_global_mutex_lockfile(g), fname);

    vkr_shm *shm = nullptr;
    ASSERT_EQ(vkr_shm_create(&shm, sizeof(shared_counter), nullptr, pool), VKR_SUCCESS);
    auto *counter = static_cast<shared_counter *>(vkr_shm_baseaddr_get(shm));
    // Adds rounds to the counter under the given mutex and returns false at the first failed call.
    // Children turn that into an exit code, threads into the failures count.
    auto bump = [&](vkr_global_mutex *mutex, int rounds) {
        for (int n = 0; n < rounds; ++n) {
            if (vkr_global_mutex_lock(mutex) != VKR_SUCCESS)
                return false;
            long v = counter->value;
            if (n % 16 == 0)
                sched_yield();
            counter->value = v + 1;
            if (vkr_global_mutex_unlock(mutex) != VKR_SUCCESS)
                return false;
        }
        return true;
    };
    std::vector<vkr_proc> children;
    // The children are forked before any of the threads below exist. A fork copies only the
    // calling thread, so a lock held by another thread at that moment would stay locked in the
    // child.
    for (int i = 0; i < 2; ++i) {
        children.push_back(start_child([&] {
            vkr_global_mutex *mine = g;
            if (vkr_global_mutex_child_init(&mine, nullptr, pool) != VKR_SUCCESS)
                return 1;
            return bump(mine, 1000) ? 0 : 2;
        }));
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (!bump(g, 1000))
                ++failures;
        });
    for (auto &t : threads)
        t.join();
    for (auto &child : children)
        EXPECT_EQ(wait_for(child), 0);
    EXPECT_EQ(failures.load(), 0);
    // Two children and four threads with 1000 rounds each make 6000, read once all of them have
    // ended.
    EXPECT_EQ(counter->value, 6000);

    ASSERT_EQ(vkr_global_mutex_lock(g), VKR_SUCCESS);
    vkr_status other = -1;
    // The attempt comes from the same process, where an fcntl lock by itself would be granted
    // again. Busy therefore shows that threads are excluded too, and the join makes the result
    // readable here.
    std::thread t([&] { other = vkr_global_mutex_trylock(g); });
    t.join();
    EXPECT_EQ(other, VKR_STATUS_BUSY);
    ASSERT_EQ(vkr_global_mutex_unlock(g), VKR_SUCCESS);
    EXPECT_EQ(vkr_global_mutex_destroy(g), VKR_SUCCESS);
}

} // namespace
