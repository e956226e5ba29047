// Process mutexes over five mechanisms, and global mutexes (a process mutex
// plus a thread mutex, since most process locks do not exclude threads of
// one process from each other).
//
// Shared names and objects (lock files we created, System V semaphores,
// the pthread mutex) are removed only by the process that made them: a
// forked child that clears an inherited pool must not pull the lock out
// from under its parent and siblings.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proc_internal.h"
#include "vkr_shm.h"
#include "vkr_thread_mutex.h"

namespace {
// Gives one locking interface over several system mechanisms by way of a table of functions.
// vkr_proc_mutex_create picks a table row, lets its create function fill in the descriptor,
// semaphore or mapping, and registers a pool cleanup; lock, trylock and unlock then check the live
// flag and call through the row. Destroying a mutex runs that same cleanup, and the flag makes it
// take effect once. After a fork a child calls vkr_proc_mutex_child_init, which gives it an open
// file of its own where the mechanism needs one. Global mutexes take their thread mutex first and
// the process mutex second, and release them in the opposite order.
struct lock_mechanism;
}

// One struct serves all mechanisms, and each uses only its own handle: fd for fcntl and flock,
// semid, pmutex or psem for the others. It is pool memory, so a forked child has a copy with the
// same handles.
struct vkr_proc_mutex {
    vkr_pool *pool;
    vkr_lockmech_e mech;
    const lock_mechanism *ops; // looked up once, at creation
    const char *fname;         // the lock file (fcntl, flock)
    // The pid that made this struct. Cleanup compares it with getpid() to tell the maker from a
    // forked child holding a copy.
    pid_t creator;
    bool owns_file; // we created the lock file: remove it at the end
    // True from registration until cleanup. The lock calls refuse a mutex without it, so a
    // destroyed one gives VKR_STATUS_NO_LOCK instead of reaching a closed handle.
    bool live;
    int fd;
    int semid;
    pthread_mutex_t *pmutex;
    sem_t *psem;
};

// Both parts come from the same pool as the struct. A thread must hold both to hold the global
// mutex.
struct vkr_global_mutex {
    vkr_pool *pool;
    vkr_proc_mutex *proc;
    vkr_thread_mutex *thread;
};

namespace {

using vkr_proc_detail::close_quietly;
using vkr_proc_detail::open_cloexec;

// What each mechanism does for each operation. A null perms_set means the
// lock has no owner to change.
struct lock_mechanism {
    const char *name;
    bool file_based;
    // True for flock alone. fcntl locks belong to the process and are not inherited over fork, and
    // the semaphores and the shared pthread mutex exclude forked processes from each other as they
    // are.
    bool reopen_in_child; // its lock belongs to the open file, shared across fork
    vkr_status (*create)(vkr_proc_mutex *m, const char *fname);
    vkr_status (*lock)(vkr_proc_mutex *m);
    vkr_status (*trylock)(vkr_proc_mutex *m);
    vkr_status (*unlock)(vkr_proc_mutex *m);
    vkr_status (*cleanup)(vkr_proc_mutex *m, bool creator);
    vkr_status (*perms_set)(vkr_proc_mutex *m, mode_t mode, vkr_uid uid, vkr_gid gid);
};

// The fourth argument of semctl; POSIX leaves it to the program to define this union.
union semaphore_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

constexpr mode_t kLockFileMode = 0644;

// The mechanisms report a held lock differently: fcntl with EAGAIN or EACCES, flock with
// EWOULDBLOCK, semaphores with EAGAIN, pthread with EBUSY. All become VKR_STATUS_BUSY; success and
// other errors pass through unchanged.
vkr_status busy_or(int err)
{
    return (err == EAGAIN || err == EWOULDBLOCK || err == EACCES || err == EBUSY) ? VKR_STATUS_BUSY
                                                                                  : err;
}

// Repeat a call that returns -1 with errno while a signal interrupts it.
template <typename Call>
vkr_status retry_interrupted(Call call)
{
    while (call() < 0)
        if (errno != EINTR)
            return errno;
    return VKR_SUCCESS;
}

// Open (creating if need be) the lock file. A file that exists already is
// shared, so that every process naming it is excluded; only a file we made
// is ours to remove.
vkr_status open_lock_file(vkr_proc_mutex *m, const char *fname)
{
    if (fname) {
        // O_EXCL makes the open fail if the file exists, which is how the code knows whether it
        // created it. Only then is owns_file set; a plain O_CREAT could not tell the two cases
        // apart.
        int fd = open_cloexec(fname, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kLockFileMode);
        if (fd >= 0) {
            m->owns_file = true;
        } else if (errno == EEXIST) {
            // Opened without O_CREAT. If the file vanishes between the two calls this fails with
            // ENOENT, which is returned to the caller. A symbolic link in the last path component
            // is refused in both.
            fd = open_cloexec(fname, O_RDWR | O_NOFOLLOW);
        }
        if (fd < 0)
            return errno;
        m->fd = fd;
        m->fname = vkr_pstrdup(m->pool, fname);
        return VKR_SUCCESS;
    }
    const char *dir = std::getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    char *templ = vkr_pstrcat(m->pool, dir, "/vkr_lock.XXXXXX", nullptr);
    int fd = mkostemp(templ, O_CLOEXEC);
    if (fd < 0)
        return errno;
    m->fd = fd;
    // An fcntl lock works in children through the inherited descriptor. flock keeps the name,
    // because vkr_proc_mutex_child_init must open the file again by it.
    if (m->mech == VKR_LOCK_FCNTL) {
        // The descriptor carries the lock; nobody needs the name.
        unlink(templ);
    } else {
        m->fname = templ;
        m->owns_file = true;
    }
    return VKR_SUCCESS;
}

vkr_status close_lock_file(vkr_proc_mutex *m, bool creator)
{
    // The close error is taken before unlink, which could overwrite errno. The file is removed
    // even when close reports an error.
    vkr_status rv = close(m->fd) < 0 ? errno : VKR_SUCCESS;
    m->fd = -1;
    if (m->owns_file && creator && m->fname)
        unlink(m->fname);
    return rv;
}

// Through the descriptor: the name may be gone (temporary fcntl lock) and
// cannot be swapped under us.
vkr_status lock_file_perms_set(vkr_proc_mutex *m, mode_t mode, vkr_uid uid, vkr_gid gid)
{
    // The owner changes before the mode, since a change of owner may clear set-id bits that the
    // mode has just set. A uid or gid of -1 leaves that one as it is.
    if (fchown(m->fd, uid, gid) < 0)
        return errno;
    if (fchmod(m->fd, mode) < 0)
        return errno;
    return VKR_SUCCESS;
}

vkr_status fcntl_set(vkr_proc_mutex *m, int command, short type)
{
    // Start and length stay 0, which with SEEK_SET means the whole file, however long it grows; an
    // empty lock file works too.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return retry_interrupted([&] { return fcntl(m->fd, command, &fl); });
}

// F_SETLKW waits for the lock, F_SETLK returns at once. A write lock needs a descriptor open for
// writing, hence O_RDWR in open_lock_file. The kernel drops the lock when the process ends.
vkr_status fcntl_lock(vkr_proc_mutex *m) { return fcntl_set(m, F_SETLKW, F_WRLCK); }
vkr_status fcntl_trylock(vkr_proc_mutex *m) { return busy_or(fcntl_set(m, F_SETLK, F_WRLCK)); }
vkr_status fcntl_unlock(vkr_proc_mutex *m) { return fcntl_set(m, F_SETLK, F_UNLCK); }

// Locks the open file, not the process, so descriptors inherited over fork count as one holder.
// That is why children reopen the file.
vkr_status flock_apply(vkr_proc_mutex *m, int operation)
{
    return retry_interrupted([&] { return flock(m->fd, operation); });
}

vkr_status flock_lock(vkr_proc_mutex *m) { return flock_apply(m, LOCK_EX); }
vkr_status flock_trylock(vkr_proc_mutex *m) { return busy_or(flock_apply(m, LOCK_EX | LOCK_NB)); }
vkr_status flock_unlock(vkr_proc_mutex *m) { return flock_apply(m, LOCK_UN); }

vkr_status create_sysvsem(vkr_proc_mutex *m, const char *)
{
    // IPC_PRIVATE makes a new semaphore set with no key; other processes reach it by the id copied
    // over fork.
    int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (id < 0)
        return errno;
    semaphore_arg arg;
    // The value is the number of free places: 1 means unlocked. Locking takes it to 0, and the
    // next locker waits until it is 1 again.
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) < 0) {
        // Saved before the set is removed, as semctl may change errno. Without the removal the set
        // would outlive the process.
        vkr_status rv = errno;
        semctl(id, 0, IPC_RMID);
        return rv;
    }
    m->semid = id;
    return VKR_SUCCESS;
}

vkr_status sysvsem_op(vkr_proc_mutex *m, short change, short flags)
{
    sembuf op{0, change, flags};
    return retry_interrupted([&] { return semop(m->semid, &op, 1); });
}

// SEM_UNDO has the kernel give the semaphore back if the holder dies while holding it.
vkr_status sysvsem_lock(vkr_proc_mutex *m) { return sysvsem_op(m, -1, SEM_UNDO); }
vkr_status sysvsem_trylock(vkr_proc_mutex *m)
{
    return busy_or(sysvsem_op(m, -1, SEM_UNDO | IPC_NOWAIT));
}
// The unlock needs SEM_UNDO as well, so that the kernel's record for the process returns to zero.
// If only the lock used it, each finished lock and unlock pair would leave +1 to be added at exit,
// the value could reach 2, and two processes could hold the lock together.
vkr_status sysvsem_unlock(vkr_proc_mutex *m) { return sysvsem_op(m, 1, SEM_UNDO); }

vkr_status sysvsem_cleanup(vkr_proc_mutex *m, bool creator)
{
    // System V semaphores stay until they are removed, so the creator does it. Other processes
    // have nothing to release and report success.
    return creator && semctl(m->semid, 0, IPC_RMID) < 0 ? errno : VKR_SUCCESS;
}

vkr_status sysvsem_perms_set(vkr_proc_mutex *m, mode_t mode, vkr_uid uid, vkr_gid gid)
{
    struct semid_ds ds {};
    semaphore_arg arg;
    arg.buf = &ds;
    // Reads the current settings first, because IPC_SET writes owner, group and mode together; a
    // uid or gid of -1 then keeps its present value.
    if (semctl(m->semid, 0, IPC_STAT, arg) < 0)
        return errno;
    if (uid != static_cast<vkr_uid>(-1))
        ds.sem_perm.uid = uid;
    if (gid != static_cast<vkr_gid>(-1))
        ds.sem_perm.gid = gid;
    ds.sem_perm.mode = static_cast<unsigned short>(mode & 0777);
    if (semctl(m->semid, 0, IPC_SET, arg) < 0)
        return errno;
    return VKR_SUCCESS;
}

vkr_status create_pthread(vkr_proc_mutex *m, const char *)
{
    // Shared anonymous memory stays common to parent and children after fork; in private memory
    // each process would end up locking its own copy.
    void *mem = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return errno;
    auto *pm = static_cast<pthread_mutex_t *>(mem);
    pthread_mutexattr_t attr;
    int rv = pthread_mutexattr_init(&attr);
    if (rv == 0) {
        rv = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        // A holder that dies must not leave every other process stuck.
        if (rv == 0)
            rv = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        if (rv == 0)
            rv = pthread_mutex_init(pm, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (rv != 0) {
        munmap(mem, sizeof(pthread_mutex_t));
        return rv;
    }
    m->pmutex = pm;
    return VKR_SUCCESS;
}

// EOWNERDEAD means the previous holder died and this caller now has the lock. It must be marked
// consistent before it is unlocked, or the mutex becomes permanently unusable. The caller sees
// plain success and is not told about the death.
vkr_status pthread_lock(vkr_proc_mutex *m)
{
    int rv = pthread_mutex_lock(m->pmutex);
    if (rv == EOWNERDEAD)
        rv = pthread_mutex_consistent(m->pmutex);
    return rv;
}

vkr_status pthread_trylock(vkr_proc_mutex *m)
{
    int rv = pthread_mutex_trylock(m->pmutex);
    if (rv == EOWNERDEAD)
        rv = pthread_mutex_consistent(m->pmutex);
    return busy_or(rv);
}

vkr_status pthread_unlock(vkr_proc_mutex *m) { return pthread_mutex_unlock(m->pmutex); }

// Only unmapped, never destroyed: children forked before (the old
// generation after a graceful restart) may still lock it, and the memory
// goes away with the last process that maps it.
vkr_status pthread_cleanup(vkr_proc_mutex *m, bool)
{
    munmap(m->pmutex, sizeof(pthread_mutex_t));
    m->pmutex = nullptr;
    return VKR_SUCCESS;
}

// A valid semaphore name: one leading '/', no other.
std::string semaphore_name(const char *fname)
{
    std::string name = "/";
    if (fname) {
        for (const char *p = fname; *p; ++p) {
            // Skips slashes at the start only, since name holds just its own '/' until the first
            // other character is added. "/var/run/x.lock" becomes "/var_run_x.lock".
            if (*p == '/' && name.size() == 1)
                continue;
            name += *p == '/' ? '_' : *p;
        }
        // Linux allows semaphore names of up to 251 characters, the leading slash included.
        if (name.size() > 250)
            name.resize(250);
    }
    // Reached for a null or empty fname and for one made only of slashes. The pid separates
    // processes, and the atomic counter separates calls within one process.
    if (name.size() == 1) {
        static std::atomic<unsigned> counter{0};
        unsigned char noise[4] = {};
        vkr_generate_random_bytes(noise, sizeof noise);
        char made[96];
        std::snprintf(made, sizeof made, "/vkr.%ld.%u.%02x%02x%02x%02x",
                      static_cast<long>(getpid()), counter.fetch_add(1), noise[0], noise[1],
                      noise[2], noise[3]);
        name = made;
    }
    return name;
}

vkr_status create_posixsem(vkr_proc_mutex *m, const char *fname)
{
    std::string name;
    try {
        name = semaphore_name(fname);
    } catch (...) {
        // Building the name may throw when memory runs out; callers expect a status, so the
        // exception stops here.
        return ENOMEM;
    }
    sem_t *s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
    if (s == SEM_FAILED && errno == EEXIST) {
        // Left over by a process that died before it could unlink it.
        sem_unlink(name.c_str());
        s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
    }
    if (s == SEM_FAILED)
        return errno;
    // Children share it through fork; the name has done its work.
    sem_unlink(name.c_str());
    // An open semaphore remains usable after its name is unlinked, and the system frees it when
    // the last process closes it.
    m->psem = s;
    return VKR_SUCCESS;
}

vkr_status posixsem_lock(vkr_proc_mutex *m)
{
    return retry_interrupted([&] { return sem_wait(m->psem); });
}

vkr_status posixsem_trylock(vkr_proc_mutex *m)
{
    return busy_or(retry_interrupted([&] { return sem_trywait(m->psem); }));
}

vkr_status posixsem_unlock(vkr_proc_mutex *m)
{
    // A semaphore keeps no record of its holder: each post adds one. An unlock without a matching
    // lock would raise the value to 2 and let two holders in.
    return sem_post(m->psem) < 0 ? errno : VKR_SUCCESS;
}

vkr_status posixsem_cleanup(vkr_proc_mutex *m, bool)
{
    vkr_status rv = sem_close(m->psem) < 0 ? errno : VKR_SUCCESS;
    m->psem = nullptr;
    return rv;
}

// Indexed by vkr_lockmech_e.
constexpr lock_mechanism kMechanisms[] = {
    {"fcntl", true, false, open_lock_file, fcntl_lock, fcntl_trylock, fcntl_unlock, close_lock_file,
     lock_file_perms_set},
    {"flock", true, true, open_lock_file, flock_lock, flock_trylock, flock_unlock, close_lock_file,
     lock_file_perms_set},
    {"sysvsem", false, false, create_sysvsem, sysvsem_lock, sysvsem_trylock, sysvsem_unlock,
     sysvsem_cleanup, sysvsem_perms_set},
    {"pthread", false, false, create_pthread, pthread_lock, pthread_trylock, pthread_unlock,
     pthread_cleanup, nullptr},
    {"posixsem", false, false, create_posixsem, posixsem_lock, posixsem_trylock, posixsem_unlock,
     posixsem_cleanup, nullptr},
};

// The enum value is the array index, so a new mechanism needs its row at the matching position.
// Values outside the table give null, which the creator reports as VKR_STATUS_NOT_IMPLEMENTED.
const lock_mechanism *find_mechanism(vkr_lockmech_e mech)
{
    auto index = static_cast<int>(mech);
    if (index < 0 || index >= static_cast<int>(std::size(kMechanisms)))
        return nullptr;
    return &kMechanisms[index];
}

vkr_proc_mutex *new_mutex(vkr_pool *pool, vkr_lockmech_e mech, const lock_mechanism *ops)
{
    auto *m = static_cast<vkr_proc_mutex *>(vkr_pcalloc(pool, sizeof(vkr_proc_mutex)));
    m->pool = pool;
    m->mech = mech;
    m->ops = ops;
    m->creator = getpid();
    // 0 is a valid descriptor and a valid semaphore id, so the zeroed struct needs -1 here to mean
    // "none".
    m->fd = -1;
    m->semid = -1;
    return m;
}

// Called only once the handles are in place, because the cleanup it registers releases them
// without checking that they exist.
void register_mutex(vkr_proc_mutex *m)
{
    m->live = true;
    vkr_pool_cleanup_register(m->pool, m, vkr_proc_mutex_cleanup, vkr_pool_cleanup_null);
}

} // namespace

vkr_status vkr_proc_mutex_create(vkr_proc_mutex **mutex, const char *fname, vkr_lockmech_e mech,
                                 vkr_pool *pool)
{
    if (!mutex || !pool)
        return EINVAL;
    // Replaced before the lookup, so vkr_proc_mutex_mech later reports the mechanism actually in
    // use and not VKR_LOCK_DEFAULT.
    if (mech == VKR_LOCK_DEFAULT)
        mech = VKR_LOCK_PROC_PTHREAD;
    const lock_mechanism *ops = find_mechanism(mech);
    if (!ops)
        return VKR_STATUS_NOT_IMPLEMENTED;
    vkr_proc_mutex *m = new_mutex(pool, mech, ops);
    vkr_status rv = ops->create(m, fname);
    // On failure nothing has been registered and the caller's pointer is not written.
    if (rv != VKR_SUCCESS)
        return rv;
    register_mutex(m);
    *mutex = m;
    return VKR_SUCCESS;
}

// To be called in each child after fork. For all mechanisms but flock it succeeds without touching
// the mutex; for flock it replaces the caller's pointer with a new mutex on its own open file.
vkr_status vkr_proc_mutex_child_init(vkr_proc_mutex **mutex, const char *fname, vkr_pool *pool)
{
    if (!mutex || !*mutex || !pool)
        return EINVAL;
    vkr_proc_mutex *old = *mutex;
    if (!old->ops->reopen_in_child)
        return VKR_SUCCESS;
    // After fork parent and child share the open file and so its lock: the
    // child needs an open file of its own.
    if (!fname)
        fname = old->fname;
    if (!fname)
        return EINVAL;
    // Reading is enough for flock, and the 0644 mode of a created file grants no more to a child
    // that has switched to another user.
    int fd = open_cloexec(fname, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    // The new struct names the child as creator, but owns_file stays false, so its cleanup closes
    // the descriptor and leaves the file for the other processes.
    vkr_proc_mutex *m = new_mutex(pool, old->mech, old->ops);
    m->fname = vkr_pstrdup(pool, fname);
    m->fd = fd;
    register_mutex(m);
    *mutex = m;
    return VKR_SUCCESS;
}

vkr_status vkr_proc_mutex_lock(vkr_proc_mutex *mutex)
{
    if (!mutex || !mutex->live)
        return VKR_STATUS_NO_LOCK;
    return mutex->ops->lock(mutex);
}

vkr_status vkr_proc_mutex_trylock(vkr_proc_mutex *mutex)
{
    if (!mutex || !mutex->live)
        return VKR_STATUS_NO_LOCK;
    return mutex->ops->trylock(mutex);
}

vkr_status vkr_proc_mutex_unlock(vkr_proc_mutex *mutex)
{
    if (!mutex || !mutex->live)
        return VKR_STATUS_NO_LOCK;
    return mutex->ops->unlock(mutex);
}

// Uses the same data pointer and function as register_mutex, so explicit destruction and the
// clearing of the pool go through one cleanup.
vkr_status vkr_proc_mutex_destroy(vkr_proc_mutex *mutex)
{
    if (!mutex)
        return EINVAL;
    return vkr_pool_cleanup_run(mutex->pool, mutex, vkr_proc_mutex_cleanup);
}

vkr_status vkr_proc_mutex_cleanup(void *data)
{
    auto *m = static_cast<vkr_proc_mutex *>(data);
    if (!m || !m->live)
        return VKR_SUCCESS;
    // Cleared before the handles are released, so a second run returns early instead of closing a
    // descriptor number that may by then belong to another file.
    m->live = false;
    return m->ops->cleanup(m, getpid() == m->creator);
}

// Null for mechanisms without a file and also for a temporary fcntl lock, whose name is already
// removed.
const char *vkr_proc_mutex_lockfile(vkr_proc_mutex *mutex)
{
    return mutex && mutex->ops->file_based ? mutex->fname : nullptr;
}

vkr_lockmech_e vkr_proc_mutex_mech(vkr_proc_mutex *mutex) { return mutex->mech; }

const char *vkr_proc_mutex_name(vkr_proc_mutex *mutex)
{
    return mutex ? mutex->ops->name : "unknown";
}

// Must name the same mechanism that vkr_proc_mutex_create puts in place of VKR_LOCK_DEFAULT.
const char *vkr_proc_mutex_defname(void) { return kMechanisms[VKR_LOCK_PROC_PTHREAD].name; }

vkr_status vkr_proc_mutex_perms_set(vkr_proc_mutex *mutex, vkr_fileperms perms, vkr_uid uid,
                                    vkr_gid gid)
{
    if (!mutex || !mutex->live)
        return EINVAL;
    if (!mutex->ops->perms_set)
        return VKR_SUCCESS; // anonymous memory and unlinked semaphores have no owner
    return mutex->ops->perms_set(mutex, vkr_unix_perms2mode(perms) & 07777, uid, gid);
}

/* ---- global mutexes ---- */

vkr_status vkr_global_mutex_create(vkr_global_mutex **mutex, const char *fname, vkr_lockmech_e mech,
                                   vkr_pool *pool)
{
    if (!mutex || !pool)
        return EINVAL;
    auto *g = static_cast<vkr_global_mutex *>(vkr_pcalloc(pool, sizeof(vkr_global_mutex)));
    g->pool = pool;
    vkr_status rv = vkr_proc_mutex_create(&g->proc, fname, mech, pool);
    if (rv != VKR_SUCCESS)
        return rv;
    rv = vkr_thread_mutex_create(&g->thread, VKR_THREAD_MUTEX_DEFAULT, pool);
    if (rv != VKR_SUCCESS) {
        // Releases the process mutex now; otherwise it would stay open until the pool is cleared,
        // with no pointer to it in the caller's hands.
        vkr_proc_mutex_destroy(g->proc);
        return rv;
    }
    *mutex = g;
    return VKR_SUCCESS;
}

vkr_status vkr_global_mutex_child_init(vkr_global_mutex **mutex, const char *fname, vkr_pool *pool)
{
    if (!mutex || !*mutex)
        return EINVAL;
    // Only the process half can need a new open file. The thread mutex is kept, and the pointer to
    // the global mutex does not change.
    return vkr_proc_mutex_child_init(&(*mutex)->proc, fname, pool);
}

vkr_status vkr_global_mutex_lock(vkr_global_mutex *mutex)
{
    // The thread mutex comes first because an fcntl lock belongs to the whole process: a second
    // thread asking for it would get it at once. With this order, one thread per process at most
    // reaches the process lock.
    vkr_status rv = vkr_thread_mutex_lock(mutex->thread);
    if (rv != VKR_SUCCESS)
        return rv;
    rv = vkr_proc_mutex_lock(mutex->proc);
    // Without this release, a failed process lock would leave the other threads of this process
    // blocked for good.
    if (rv != VKR_SUCCESS)
        vkr_thread_mutex_unlock(mutex->thread);
    return rv;
}

vkr_status vkr_global_mutex_trylock(vkr_global_mutex *mutex)
{
    // A busy thread mutex ends the attempt here, so the process lock is not touched while another
    // thread of this process holds it.
    vkr_status rv = vkr_thread_mutex_trylock(mutex->thread);
    if (rv != VKR_SUCCESS)
        return rv;
    rv = vkr_proc_mutex_trylock(mutex->proc);
    if (rv != VKR_SUCCESS)
        vkr_thread_mutex_unlock(mutex->thread);
    return rv;
}

vkr_status vkr_global_mutex_unlock(vkr_global_mutex *mutex)
{
    // The process lock goes first. If the thread mutex were released before it, another thread
    // could enter and take the fcntl lock the process still holds, and the unlock here would then
    // drop it under that thread.
    vkr_status rv = vkr_proc_mutex_unlock(mutex->proc);
    vkr_status trv = vkr_thread_mutex_unlock(mutex->thread);
    // Both halves are released even if the first fails, and the process mutex's error is the one
    // reported.
    return rv != VKR_SUCCESS ? rv : trv;
}

vkr_status vkr_global_mutex_destroy(vkr_global_mutex *mutex)
{
    if (!mutex)
        return EINVAL;
    vkr_status rv = vkr_proc_mutex_destroy(mutex->proc);
    vkr_status trv = vkr_thread_mutex_destroy(mutex->thread);
    return rv != VKR_SUCCESS ? rv : trv;
}

const char *vkr_global_mutex_lockfile(vkr_global_mutex *mutex)
{
    return vkr_proc_mutex_lockfile(mutex->proc);
}

vkr_lockmech_e vkr_global_mutex_mech(vkr_global_mutex *mutex)
{
    return vkr_proc_mutex_mech(mutex->proc);
}

const char *vkr_global_mutex_name(vkr_global_mutex *mutex)
{
    return vkr_proc_mutex_name(mutex->proc);
}

vkr_status vkr_global_mutex_perms_set(vkr_global_mutex *mutex, vkr_fileperms perms, vkr_uid uid,
                                      vkr_gid gid)
{
    return vkr_proc_mutex_perms_set(mutex->proc, perms, uid, gid);
}
