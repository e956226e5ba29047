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

// One lock interface runs over fcntl, flock, System V semaphores, shared pthread mutexes and POSIX
// semaphores, chosen by mech at creation. vkr_proc_mutex_create builds the object and registers
// vkr_proc_mutex_cleanup with the pool; lock, trylock and unlock then switch on mech and refuse a
// mutex that is no longer live. After a fork the child calls vkr_proc_mutex_child_init, which
// matters for flock, before using the lock. The global mutex wraps this with a thread mutex, taken
// first and released last.
struct vkr_proc_mutex {
    vkr_pool *pool;
    vkr_lockmech_e mech;
    // Null for a temporary fcntl lock, whose name is removed at once.
    const char *fname; // the lock file (fcntl, flock)
    // Compared with getpid at cleanup; a forked child has a copy of this struct but another pid.
    pid_t creator;
    bool owns_file;    // we created the lock file: remove it at the end
    // True from registration to cleanup. It makes a second cleanup do nothing and the lock calls
    // return VKR_STATUS_NO_LOCK.
    bool live;
    int fd;
    int semid;
    pthread_mutex_t *pmutex;
    sem_t *psem;
};

struct vkr_global_mutex {
    vkr_pool *pool;
    vkr_proc_mutex *proc;
    vkr_thread_mutex *thread;
};

namespace {

using vkr_proc_detail::close_quietly;
using vkr_proc_detail::open_cloexec;

// semctl takes this union as its fourth argument and leaves its definition to the calling program.
union semaphore_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

constexpr mode_t kLockFileMode = 0644;

bool is_file_based(vkr_lockmech_e mech) { return mech == VKR_LOCK_FCNTL || mech == VKR_LOCK_FLOCK; }

// The mechanisms report a held lock differently: fcntl with EAGAIN or EACCES, flock with
// EWOULDBLOCK, pthread with EBUSY. Zero passes through as success.
vkr_status busy_or(int err)
{
    return (err == EAGAIN || err == EWOULDBLOCK || err == EACCES || err == EBUSY)
               ? VKR_STATUS_BUSY
               : err;
}

// Open (creating if need be) the lock file. A file that exists already is
// shared, so that every process naming it is excluded; only a file we made
// is ours to remove.
vkr_status open_lock_file(vkr_proc_mutex *m, const char *fname)
{
    if (fname) {
        // O_EXCL tells who made the file: the first process creates it and owns it, the next gets
        // EEXIST and opens the same file without owning it. O_NOFOLLOW refuses a symbolic link as
        // the last path component. If the file vanishes between the two opens, the second fails
        // with ENOENT.
        int fd = open_cloexec(fname, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kLockFileMode);
        if (fd >= 0) {
            m->owns_file = true;
        } else if (errno == EEXIST) {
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
    // mkostemp writes the chosen name into this buffer, so templ holds the real path afterwards.
    char *templ = vkr_pstrcat(m->pool, dir, "/vkr_lock.XXXXXX", nullptr);
    int fd = mkostemp(templ, O_CLOEXEC);
    if (fd < 0)
        return errno;
    m->fd = fd;
    if (m->mech == VKR_LOCK_FCNTL) {
        // The descriptor carries the lock; nobody needs the name.
        unlink(templ);
    } else {
        // flock keeps its name because vkr_proc_mutex_child_init has to open the file again by it.
        m->fname = templ;
        m->owns_file = true;
    }
    return VKR_SUCCESS;
}

vkr_status create_sysvsem(vkr_proc_mutex *m)
{
    // IPC_PRIVATE makes a new set on each call, so other processes share it by inheriting the id
    // through fork.
    int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (id < 0)
        return errno;
    semaphore_arg arg;
    // The value is the number of free places: 1 is unlocked, 0 is held. A new semaphore has no
    // portable initial value, so it is set explicitly.
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) < 0) {
        vkr_status rv = errno;
        semctl(id, 0, IPC_RMID);
        return rv;
    }
    m->semid = id;
    return VKR_SUCCESS;
}

vkr_status create_pthread(vkr_proc_mutex *m)
{
    // A shared anonymous mapping stays common to parent and children after fork; in ordinary
    // memory each process would get its own copy of the mutex.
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
        // Nothing is stored in m before the mutex is ready, so a failure only has to drop the
        // mapping.
        munmap(mem, sizeof(pthread_mutex_t));
        return rv;
    }
    m->pmutex = pm;
    return VKR_SUCCESS;
}

// A valid semaphore name: one leading '/', no other.
std::string semaphore_name(const char *fname)
{
    // "/run/app.lock" becomes "/run_app.lock": leading slashes merge into the one already there
    // and later ones turn into underscores. The cut at 250 keeps within the 251 characters Linux
    // allows.
    std::string name = "/";
    if (fname) {
        for (const char *p = fname; *p; ++p) {
            if (*p == '/' && name.size() == 1)
                continue;
            name += *p == '/' ? '_' : *p;
        }
        if (name.size() > 250)
            name.resize(250);
    }
    // No name was given, or only slashes. The pid, a counter and random bytes keep generated names
    // apart across processes and within one.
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
    // Building the string can throw, but callers expect a status code.
    try {
        name = semaphore_name(fname);
    } catch (...) {
        return ENOMEM;
    }
    // O_EXCL ensures a new semaphore with value 1; opening an existing one would ignore the
    // initial value and take over its count.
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
    m->psem = s;
    return VKR_SUCCESS;
}

// Called only once the mechanism is fully set up, so cleanup never meets a half-built mutex.
vkr_status register_mutex(vkr_proc_mutex *m)
{
    m->live = true;
    vkr_pool_cleanup_register(m->pool, m, vkr_proc_mutex_cleanup, vkr_pool_cleanup_null);
    return VKR_SUCCESS;
}

// Indexed by the value of vkr_lockmech_e, so the order must follow that enum.
constexpr const char *kMechanismNames[] = {"fcntl", "flock", "sysvsem", "pthread", "posixsem"};

} // namespace

vkr_status vkr_proc_mutex_create(vkr_proc_mutex **mutex, const char *fname, vkr_lockmech_e mech,
                                 vkr_pool *pool)
{
    if (!mutex || !pool)
        return EINVAL;
    if (mech == VKR_LOCK_DEFAULT)
        mech = VKR_LOCK_PROC_PTHREAD;
    auto *m = static_cast<vkr_proc_mutex *>(vkr_pcalloc(pool, sizeof(vkr_proc_mutex)));
    m->pool = pool;
    m->mech = mech;
    m->creator = getpid();
    // The struct starts zeroed, yet 0 is a valid descriptor and a valid semaphore id, so "none"
    // has to be written as -1.
    m->fd = -1;
    m->semid = -1;
    vkr_status rv;
    switch (mech) {
    case VKR_LOCK_FCNTL:
    case VKR_LOCK_FLOCK:
        rv = open_lock_file(m, fname);
        break;
    case VKR_LOCK_SYSVSEM:
        rv = create_sysvsem(m);
        break;
    case VKR_LOCK_PROC_PTHREAD:
        rv = create_pthread(m);
        break;
    case VKR_LOCK_POSIXSEM:
        rv = create_posixsem(m, fname);
        break;
    default:
        return VKR_STATUS_NOT_IMPLEMENTED;
    }
    if (rv != VKR_SUCCESS)
        return rv;
    // Failures return before this point and leave *mutex unchanged.
    register_mutex(m);
    *mutex = m;
    return VKR_SUCCESS;
}

vkr_status vkr_proc_mutex_child_init(vkr_proc_mutex **mutex, const char *fname, vkr_pool *pool)
{
    if (!mutex || !*mutex || !pool)
        return EINVAL;
    vkr_proc_mutex *old = *mutex;
    // The other mechanisms work through what fork hands down, so the inherited mutex stays in use.
    if (old->mech != VKR_LOCK_FLOCK)
        return VKR_SUCCESS;
    // flock locks belong to the open file: after fork parent and child
    // share one, so the child needs an open file of its own.
    if (!fname)
        fname = old->fname;
    if (!fname)
        return EINVAL;
    // Read-only access is enough, because flock does not depend on the mode in which a file was
    // opened.
    int fd = open_cloexec(fname, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    // owns_file stays false from the zeroed memory, so the child's cleanup closes its descriptor
    // but leaves the lock file to its creator. The old mutex is not changed.
    auto *m = static_cast<vkr_proc_mutex *>(vkr_pcalloc(pool, sizeof(vkr_proc_mutex)));
    m->pool = pool;
    m->mech = old->mech;
    m->fname = vkr_pstrdup(pool, fname);
    m->creator = getpid();
    m->fd = fd;
    m->semid = -1;
    register_mutex(m);
    *mutex = m;
    return VKR_SUCCESS;
}

vkr_status vkr_proc_mutex_lock(vkr_proc_mutex *mutex)
{
    if (!mutex || !mutex->live)
        return VKR_STATUS_NO_LOCK;
    switch (mutex->mech) {
    case VKR_LOCK_FCNTL: {
        // Start and length of 0 cover the whole file, however long. The lock belongs to the
        // process, so a second thread of the holder would get it too; the global mutex closes that
        // gap.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        while (fcntl(mutex->fd, F_SETLKW, &fl) < 0)
            if (errno != EINTR)
                return errno;
        return VKR_SUCCESS;
    }
    case VKR_LOCK_FLOCK:
        while (flock(mutex->fd, LOCK_EX) < 0)
            if (errno != EINTR)
                return errno;
        return VKR_SUCCESS;
    case VKR_LOCK_SYSVSEM: {
        // Taking the place moves the value from 1 to 0, and a further caller waits. With SEM_UNDO
        // the kernel gives the place back if the holder exits without unlocking.
        sembuf op{0, -1, SEM_UNDO};
        while (semop(mutex->semid, &op, 1) < 0)
            if (errno != EINTR)
                return errno;
        return VKR_SUCCESS;
    }
    case VKR_LOCK_PROC_PTHREAD: {
        // EOWNERDEAD means the last holder died and this caller now has the lock. It must be
        // marked consistent, or the next unlock would leave the mutex unusable for good.
        int rv = pthread_mutex_lock(mutex->pmutex);
        if (rv == EOWNERDEAD)
            rv = pthread_mutex_consistent(mutex->pmutex);
        return rv;
    }
    case VKR_LOCK_POSIXSEM:
        while (sem_wait(mutex->psem) < 0)
            if (errno != EINTR)
                return errno;
        return VKR_SUCCESS;
    default:
        return VKR_STATUS_NOT_IMPLEMENTED;
    }
}

// Same steps as vkr_proc_mutex_lock in their non-blocking forms; a lock held elsewhere comes back
// as VKR_STATUS_BUSY.
vkr_status vkr_proc_mutex_trylock(vkr_proc_mutex *mutex)
{
    if (!mutex || !mutex->live)
        return VKR_STATUS_NO_LOCK;
    switch (mutex->mech) {
    case VKR_LOCK_FCNTL: {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        while (fcntl(mutex->fd, F_SETLK, &fl) < 0)
            if (errno != EINTR)
                return busy_or(errno);
        return VKR_SUCCESS;
    }
    case VKR_LOCK_FLOCK:
        while (flock(mutex->fd, LOCK_EX | LOCK_NB) < 0)
            if (errno != EINTR)
                return busy_or(errno);
        return VKR_SUCCESS;
    case VKR_LOCK_SYSVSEM: {
        sembuf op{0, -1, SEM_UNDO | IPC_NOWAIT};
        while (semop(mutex->semid, &op, 1) < 0)
            if (errno != EINTR)
                return busy_or(errno);
        return VKR_SUCCESS;
    }
    case VKR_LOCK_PROC_PTHREAD: {
        int rv = pthread_mutex_trylock(mutex->pmutex);
        if (rv == EOWNERDEAD)
            rv = pthread_mutex_consistent(mutex->pmutex);
        // rv is 0 both after a normal lock and after a recovery from a dead holder, and busy_or
        // passes it on unchanged.
        return busy_or(rv);
    }
    case VKR_LOCK_POSIXSEM:
        while (sem_trywait(mutex->psem) < 0)
            if (errno != EINTR)
                return busy_or(errno);
        return VKR_SUCCESS;
    default:
        return VKR_STATUS_NOT_IMPLEMENTED;
    }
}

vkr_status vkr_proc_mutex_unlock(vkr_proc_mutex *mutex)
{
    if (!mutex || !mutex->live)
        return VKR_STATUS_NO_LOCK;
    switch (mutex->mech) {
    case VKR_LOCK_FCNTL: {
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        while (fcntl(mutex->fd, F_SETLK, &fl) < 0)
            if (errno != EINTR)
                return errno;
        return VKR_SUCCESS;
    }
    case VKR_LOCK_FLOCK:
        while (flock(mutex->fd, LOCK_UN) < 0)
            if (errno != EINTR)
                return errno;
        return VKR_SUCCESS;
    case VKR_LOCK_SYSVSEM: {
        // SEM_UNDO is needed here as well: it cancels the adjustment recorded by the lock.
        // Otherwise the kernel would add 1 again at exit and leave the value at 2, letting two
        // holders in.
        sembuf op{0, 1, SEM_UNDO};
        while (semop(mutex->semid, &op, 1) < 0)
            if (errno != EINTR)
                return errno;
        return VKR_SUCCESS;
    }
    case VKR_LOCK_PROC_PTHREAD:
        return pthread_mutex_unlock(mutex->pmutex);
    case VKR_LOCK_POSIXSEM:
        return sem_post(mutex->psem) < 0 ? errno : VKR_SUCCESS;
    default:
        return VKR_STATUS_NOT_IMPLEMENTED;
    }
}

// Runs the cleanup now instead of at the end of the pool. The struct is pool memory, so later lock
// calls still find live false and return VKR_STATUS_NO_LOCK.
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
    // Cleared before the release, so a failing step is not tried again on a second call.
    m->live = false;
    bool creator = getpid() == m->creator;
    vkr_status rv = VKR_SUCCESS;
    switch (m->mech) {
    case VKR_LOCK_FCNTL:
    case VKR_LOCK_FLOCK:
        // Closing also gives up a lock still held, except that a flock lock lasts while another
        // process has the same open file.
        if (close(m->fd) < 0)
            rv = errno;
        m->fd = -1;
        if (m->owns_file && creator && m->fname)
            unlink(m->fname);
        break;
    case VKR_LOCK_SYSVSEM:
        // Removing the set would make the semop calls of other processes fail, so a process other
        // than the creator leaves it alone.
        if (creator && semctl(m->semid, 0, IPC_RMID) < 0)
            rv = errno;
        break;
    case VKR_LOCK_PROC_PTHREAD:
        if (creator)
            rv = pthread_mutex_destroy(m->pmutex);
        // Removes only this process's view; the memory lives on while another process maps it.
        munmap(m->pmutex, sizeof(pthread_mutex_t));
        m->pmutex = nullptr;
        break;
    case VKR_LOCK_POSIXSEM:
        // The name was unlinked at creation, so the semaphore disappears when the last process has
        // closed it.
        if (sem_close(m->psem) < 0)
            rv = errno;
        m->psem = nullptr;
        break;
    default:
        break;
    }
    return rv;
}

// Null for the mechanisms without a file and for a temporary fcntl lock.
const char *vkr_proc_mutex_lockfile(vkr_proc_mutex *mutex)
{
    return mutex && is_file_based(mutex->mech) ? mutex->fname : nullptr;
}

vkr_lockmech_e vkr_proc_mutex_mech(vkr_proc_mutex *mutex) { return mutex->mech; }

const char *vkr_proc_mutex_name(vkr_proc_mutex *mutex)
{
    // A null mutex becomes -1 and, like a value beyond the table, yields "unknown".
    int mech = mutex ? static_cast<int>(mutex->mech) : -1;
    if (mech < 0 || mech >= static_cast<int>(std::size(kMechanismNames)))
        return "unknown";
    return kMechanismNames[mech];
}

const char *vkr_proc_mutex_defname(void) { return kMechanismNames[VKR_LOCK_PROC_PTHREAD]; }

vkr_status vkr_proc_mutex_perms_set(vkr_proc_mutex *mutex, vkr_fileperms perms, vkr_uid uid,
                                    vkr_gid gid)
{
    if (!mutex || !mutex->live)
        return EINVAL;
    // Keeps the permission bits with set-id and sticky; the semaphore branch narrows this to 0777.
    mode_t mode = vkr_unix_perms2mode(perms) & 07777;
    switch (mutex->mech) {
    case VKR_LOCK_FCNTL:
    case VKR_LOCK_FLOCK:
        // Through the descriptor: the name may be gone (temporary fcntl
        // lock) and cannot be swapped under us.
        if (fchown(mutex->fd, uid, gid) < 0)
            return errno;
        if (fchmod(mutex->fd, mode) < 0)
            return errno;
        return VKR_SUCCESS;
    case VKR_LOCK_SYSVSEM: {
        // IPC_SET writes owner, group and mode together, so the current values are read first. An
        // id of -1 then means "keep", as fchown treats it for the lock files.
        struct semid_ds ds {};
        semaphore_arg arg;
        arg.buf = &ds;
        if (semctl(mutex->semid, 0, IPC_STAT, arg) < 0)
            return errno;
        if (uid != static_cast<vkr_uid>(-1))
            ds.sem_perm.uid = uid;
        if (gid != static_cast<vkr_gid>(-1))
            ds.sem_perm.gid = gid;
        ds.sem_perm.mode = static_cast<unsigned short>(mode & 0777);
        if (semctl(mutex->semid, 0, IPC_SET, arg) < 0)
            return errno;
        return VKR_SUCCESS;
    }
    default:
        // Anonymous memory and unlinked semaphores have no owner to change.
        return VKR_SUCCESS;
    }
}

/* ---- global mutexes ---- */

vkr_status vkr_global_mutex_create(vkr_global_mutex **mutex, const char *fname,
                                   vkr_lockmech_e mech, vkr_pool *pool)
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
        // Releases the process lock at once instead of leaving it to the pool, since the caller
        // gets no handle to it.
        vkr_proc_mutex_destroy(g->proc);
        return rv;
    }
    *mutex = g;
    return VKR_SUCCESS;
}

// Only the process part is renewed; the thread mutex goes on as the child inherited it.
vkr_status vkr_global_mutex_child_init(vkr_global_mutex **mutex, const char *fname,
                                       vkr_pool *pool)
{
    if (!mutex || !*mutex)
        return EINVAL;
    return vkr_proc_mutex_child_init(&(*mutex)->proc, fname, pool);
}

// The thread mutex comes first, so just one thread per process competes for the process lock. If
// that fails, the thread mutex is released and the caller holds neither.
vkr_status vkr_global_mutex_lock(vkr_global_mutex *mutex)
{
    vkr_status rv = vkr_thread_mutex_lock(mutex->thread);
    if (rv != VKR_SUCCESS)
        return rv;
    rv = vkr_proc_mutex_lock(mutex->proc);
    if (rv != VKR_SUCCESS)
        vkr_thread_mutex_unlock(mutex->thread);
    return rv;
}

// Busy may mean another thread here or another process; in both cases nothing stays locked.
vkr_status vkr_global_mutex_trylock(vkr_global_mutex *mutex)
{
    vkr_status rv = vkr_thread_mutex_trylock(mutex->thread);
    if (rv != VKR_SUCCESS)
        return rv;
    rv = vkr_proc_mutex_trylock(mutex->proc);
    if (rv != VKR_SUCCESS)
        vkr_thread_mutex_unlock(mutex->thread);
    return rv;
}

// The process lock goes first. In the other order a second thread could enter, be granted the
// fcntl lock its process still holds, and then lose it to the first thread's late unlock. Both
// parts are released even if one fails, and the process part's error is the one reported.
vkr_status vkr_global_mutex_unlock(vkr_global_mutex *mutex)
{
    vkr_status rv = vkr_proc_mutex_unlock(mutex->proc);
    vkr_status trv = vkr_thread_mutex_unlock(mutex->thread);
    return rv != VKR_SUCCESS ? rv : trv;
}

// Destroys both parts whatever the first returns; the process part's error takes precedence.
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
