/* Shared memory, process mutexes and global (process + thread) mutexes. */
#ifndef VKR_SHM_H
#define VKR_SHM_H

#include "vkr_file_io.h"
#include "vkr_pools.h"
#include "vkr_time.h"

VKR_BEGIN_DECLS

/* ---- shared memory ----
 * Anonymous segments (filename NULL) are inherited across fork. Named ones
 * are a file mapped shared; another process attaches by the name. Creating
 * a named one over an existing name fails with EEXIST. Clearing the pool
 * unmaps; only vkr_shm_destroy, _delete and _remove remove the name. */
typedef struct vkr_shm vkr_shm;

vkr_status vkr_shm_create(vkr_shm **m, size_t reqsize, const char *filename, vkr_pool *pool);
/* Remove a named segment's file; ENOENT when there is none. */
vkr_status vkr_shm_remove(const char *filename, vkr_pool *pool);
/* Destroy a segment made by vkr_shm_create (unmapping; a named one is removed). */
vkr_status vkr_shm_destroy(vkr_shm *m);
vkr_status vkr_shm_attach(vkr_shm **m, const char *filename, vkr_pool *pool);
vkr_status vkr_shm_detach(vkr_shm *m);
/* Let the name go (remove the file) while keeping the mapping. */
vkr_status vkr_shm_delete(vkr_shm *m);
void *vkr_shm_baseaddr_get(const vkr_shm *m);
size_t vkr_shm_size_get(const vkr_shm *m);
vkr_pool *vkr_shm_pool_get(const vkr_shm *m);

/* ---- lock mechanisms (numbers fixed by the Mutex directive) ---- */
typedef enum {
    VKR_LOCK_FCNTL = 0,
    VKR_LOCK_FLOCK = 1,
    VKR_LOCK_SYSVSEM = 2,
    VKR_LOCK_PROC_PTHREAD = 3,
    VKR_LOCK_POSIXSEM = 4,
    VKR_LOCK_DEFAULT = 5
} vkr_lockmech_e;

/* ---- process mutexes ---- */
typedef struct vkr_proc_mutex vkr_proc_mutex;

/* fname: the lock file for fcntl/flock (NULL makes a temporary one), the
 * name for POSIX semaphores (NULL makes one up; it is unlinked once open);
 * ignored otherwise. An existing lock file is shared, not replaced. What the
 * mutex made (lock file, semaphore set, shared mutex) is removed only by the
 * process that created it, so a forked child's cleanup leaves it alone. */
vkr_status vkr_proc_mutex_create(vkr_proc_mutex **mutex, const char *fname, vkr_lockmech_e mech,
                                 vkr_pool *pool);
/* Re-open in a child after fork where the mechanism needs it (flock). */
vkr_status vkr_proc_mutex_child_init(vkr_proc_mutex **mutex, const char *fname, vkr_pool *pool);
vkr_status vkr_proc_mutex_lock(vkr_proc_mutex *mutex);
/* VKR_STATUS_BUSY when it is held. */
vkr_status vkr_proc_mutex_trylock(vkr_proc_mutex *mutex);
vkr_status vkr_proc_mutex_unlock(vkr_proc_mutex *mutex);
vkr_status vkr_proc_mutex_destroy(vkr_proc_mutex *mutex);
vkr_status vkr_proc_mutex_cleanup(void *mutex);
const char *vkr_proc_mutex_lockfile(vkr_proc_mutex *mutex);
vkr_lockmech_e vkr_proc_mutex_mech(vkr_proc_mutex *mutex);
/* "fcntl", "flock", "sysvsem", "pthread", "posixsem". */
const char *vkr_proc_mutex_name(vkr_proc_mutex *mutex);
const char *vkr_proc_mutex_defname(void);
/* Give the lock to uid/gid with perms (lock file or semaphore owner); for
 * the pthread and POSIX semaphore mechanisms there is nothing to change. */
vkr_status vkr_proc_mutex_perms_set(vkr_proc_mutex *mutex, vkr_fileperms perms, vkr_uid uid,
                                    vkr_gid gid);

/* ---- global mutexes: one process mutex plus one thread mutex ---- */
typedef struct vkr_global_mutex vkr_global_mutex;

vkr_status vkr_global_mutex_create(vkr_global_mutex **mutex, const char *fname, vkr_lockmech_e mech,
                                   vkr_pool *pool);
vkr_status vkr_global_mutex_child_init(vkr_global_mutex **mutex, const char *fname, vkr_pool *pool);
vkr_status vkr_global_mutex_lock(vkr_global_mutex *mutex);
vkr_status vkr_global_mutex_trylock(vkr_global_mutex *mutex);
vkr_status vkr_global_mutex_unlock(vkr_global_mutex *mutex);
vkr_status vkr_global_mutex_destroy(vkr_global_mutex *mutex);
const char *vkr_global_mutex_lockfile(vkr_global_mutex *mutex);
vkr_lockmech_e vkr_global_mutex_mech(vkr_global_mutex *mutex);
const char *vkr_global_mutex_name(vkr_global_mutex *mutex);
vkr_status vkr_global_mutex_perms_set(vkr_global_mutex *mutex, vkr_fileperms perms, vkr_uid uid,
                                      vkr_gid gid);

VKR_END_DECLS

#endif
