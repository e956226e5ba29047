// Shared memory: anonymous shared mappings (inherited across fork) and
// named segments, which are plain files mapped shared; the file's size is
// the segment's size.

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proc_internal.h"
#include "vkr_shm.h"

// One process's view of a segment, allocated from the pool whose cleanup unmaps it. The mapping
// and the file name end separately: detaching leaves the file, and deleting the name leaves the
// mapping.
struct vkr_shm {
    vkr_pool *pool;
    void *base; // NULL once unmapped
    size_t size;
    const char *filename; // NULL for anonymous segments
    bool created;         // made by vkr_shm_create (not attached)
    bool name_owned;      // ours to remove: created here and not deleted yet
};

namespace {

using vkr_proc_detail::close_quietly;
using vkr_proc_detail::open_cloexec;

// Clearing base first makes a second call a successful no-op, which lets destroy run after detach.
vkr_status unmap(vkr_shm *m)
{
    if (!m->base)
        return VKR_SUCCESS;
    void *base = m->base;
    m->base = nullptr;
    return munmap(base, m->size) < 0 ? errno : VKR_SUCCESS;
}

// Clearing the pool only unmaps; the file of a named segment stays until someone removes it.
vkr_status shm_cleanup(void *data) { return unmap(static_cast<vkr_shm *>(data)); }

vkr_status map_fd(vkr_shm *m, int fd)
{
    void *base = mmap(nullptr, m->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
        return errno;
    m->base = base;
    return VKR_SUCCESS;
}

vkr_status unlink_name(const char *filename) { return unlink(filename) < 0 ? errno : VKR_SUCCESS; }

} // namespace

vkr_status vkr_shm_create(vkr_shm **m, size_t reqsize, const char *filename, vkr_pool *pool)
{
    if (!m || !pool || reqsize == 0)
        return EINVAL;
    *m = nullptr;
    auto *shm = static_cast<vkr_shm *>(vkr_pcalloc(pool, sizeof(vkr_shm)));
    shm->pool = pool;
    shm->size = reqsize;
    shm->created = true;

    if (!filename) {
        void *base =
            mmap(nullptr, reqsize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            return errno;
        shm->base = base;
    } else {
        // Exclusive: a segment of that name that still exists is somebody's.
        int fd = open_cloexec(filename, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return errno;
        vkr_status rv = VKR_SUCCESS;
        // The new file is empty. It must be grown before it is mapped, since touching pages past
        // the end of a file raises SIGBUS.
        if (ftruncate(fd, static_cast<off_t>(reqsize)) < 0)
            rv = errno;
        if (rv == VKR_SUCCESS)
            rv = map_fd(shm, fd);
        // The mapping keeps its own hold on the file, so the descriptor is not needed any more.
        close_quietly(fd);
        if (rv != VKR_SUCCESS) {
            // Takes back the file made above; otherwise O_EXCL would make the next create of that
            // name fail.
            unlink(filename);
            return rv;
        }
        shm->filename = vkr_pstrdup(pool, filename);
        shm->name_owned = true;
    }
    vkr_pool_cleanup_register(pool, shm, shm_cleanup, vkr_pool_cleanup_null);
    *m = shm;
    return VKR_SUCCESS;
}

vkr_status vkr_shm_remove(const char *filename, vkr_pool *)
{
    if (!filename)
        return EINVAL;
    return unlink_name(filename);
}

// For the creator only; an attached segment gets EINVAL and should use detach. The file is removed
// even if unmapping failed, and the first error is the one returned.
vkr_status vkr_shm_destroy(vkr_shm *m)
{
    if (!m || !m->created)
        return EINVAL;
    // The cleanup is withdrawn because the unmapping happens here instead of when the pool is
    // cleared.
    vkr_pool_cleanup_kill(m->pool, m, shm_cleanup);
    vkr_status rv = unmap(m);
    // After vkr_shm_delete the flag is off, so a file made since then under the same name is left
    // alone.
    if (m->name_owned) {
        m->name_owned = false;
        vkr_status ur = unlink_name(m->filename);
        if (rv == VKR_SUCCESS)
            rv = ur;
    }
    return rv;
}

vkr_status vkr_shm_attach(vkr_shm **m, const char *filename, vkr_pool *pool)
{
    if (!m || !pool)
        return EINVAL;
    *m = nullptr;
    if (!filename)
        return VKR_STATUS_ANONYMOUS;
    int fd = open_cloexec(filename, O_RDWR);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        vkr_status rv = errno;
        close_quietly(fd);
        return rv;
    }
    // The size comes from the file, and mmap refuses a length of zero.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        close_quietly(fd);
        return EINVAL;
    }
    auto *shm = static_cast<vkr_shm *>(vkr_pcalloc(pool, sizeof(vkr_shm)));
    shm->pool = pool;
    shm->size = static_cast<size_t>(st.st_size);
    vkr_status rv = map_fd(shm, fd);
    close_quietly(fd);
    if (rv != VKR_SUCCESS)
        return rv;
    shm->filename = vkr_pstrdup(pool, filename);
    vkr_pool_cleanup_register(pool, shm, shm_cleanup, vkr_pool_cleanup_null);
    *m = shm;
    return VKR_SUCCESS;
}

// Works for created and attached segments alike. A second detach gets EINVAL because base is
// already null.
vkr_status vkr_shm_detach(vkr_shm *m)
{
    if (!m)
        return EINVAL;
    if (!m->base)
        return EINVAL;
    vkr_pool_cleanup_kill(m->pool, m, shm_cleanup);
    return unmap(m);
}

// Removes only the name. Mappings that exist stay usable, but nobody can attach by that name
// afterwards.
vkr_status vkr_shm_delete(vkr_shm *m)
{
    if (!m)
        return EINVAL;
    if (!m->filename)
        return VKR_STATUS_ANONYMOUS;
    m->name_owned = false;
    return unlink_name(m->filename);
}

void *vkr_shm_baseaddr_get(const vkr_shm *m) { return m ? m->base : nullptr; }

// The size is still reported after a detach, when the base address is already null.
size_t vkr_shm_size_get(const vkr_shm *m) { return m ? m->size : 0; }

vkr_pool *vkr_shm_pool_get(const vkr_shm *m) { return m ? m->pool : nullptr; }
