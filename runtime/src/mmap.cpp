/* Memory maps of files, with duplicates sharing one mapping. */
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "vkr_file_io.h"

namespace {

/* Duplicates may live in pools of different threads. */
std::mutex ring_mutex;

size_t page_size()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

/* The mapping starts on the page boundary below mm; mm's distance from it
 * tells how much was mapped ahead of the caller's offset. */
void unmap(vkr_mmap *m)
{
    size_t lead = reinterpret_cast<uintptr_t>(m->mm) % page_size();
    munmap(static_cast<char *>(m->mm) - lead, m->size + lead);
}

vkr_status mmap_cleanup(void *data)
{
    auto *m = static_cast<vkr_mmap *>(data);
    if (!m->mm)
        return VKR_SUCCESS;
    bool last;
    {
        std::lock_guard<std::mutex> guard(ring_mutex);
        last = m->link_next == m;
        if (!last) {
            m->link_prev->link_next = m->link_next;
            m->link_next->link_prev = m->link_prev;
        }
        m->link_next = m->link_prev = m;
    }
    if (last)
        unmap(m);
    m->mm = nullptr;
    return VKR_SUCCESS;
}

} // namespace

vkr_status vkr_mmap_create(vkr_mmap **newmmap, vkr_file *file, vkr_off offset, size_t size,
                           int32_t flag, vkr_pool *cntxt)
{
    if (!newmmap || !file || !cntxt || offset < 0 || size == 0)
        return EINVAL;
    int prot = 0;
    if (flag & VKR_MMAP_READ)
        prot |= PROT_READ;
    if (flag & VKR_MMAP_WRITE)
        prot |= PROT_WRITE;
    if (!prot)
        return EINVAL;
    /* Bytes still in the file's buffer belong in the mapping. */
    vkr_status rv = vkr_file_flush(file);
    if (rv != VKR_SUCCESS)
        return rv;
    vkr_os_file fd;
    rv = vkr_os_file_get(&fd, file);
    if (rv != VKR_SUCCESS)
        return rv;
    /* Touching a mapped page past the end of the file kills the process:
     * refuse the range up front. */
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (S_ISREG(st.st_mode) &&
        (offset > st.st_size || size > static_cast<size_t>(st.st_size - offset)))
        return EINVAL;
    size_t lead = static_cast<size_t>(offset) % page_size();
    if (size > SIZE_MAX - lead)
        return EINVAL;
    void *base =
        mmap(nullptr, size + lead, prot, MAP_SHARED, fd, offset - static_cast<vkr_off>(lead));
    if (base == MAP_FAILED)
        return errno;
    auto *m = static_cast<vkr_mmap *>(vkr_palloc(cntxt, sizeof(vkr_mmap)));
    m->cntxt = cntxt;
    m->mm = static_cast<char *>(base) + lead;
    m->size = size;
    m->link_next = m->link_prev = m;
    vkr_pool_cleanup_register(cntxt, m, mmap_cleanup, vkr_pool_cleanup_null);
    *newmmap = m;
    return VKR_SUCCESS;
}

vkr_status vkr_mmap_dup(vkr_mmap **new_mmap, vkr_mmap *old_mmap, vkr_pool *p)
{
    if (!new_mmap || !old_mmap || !p || !old_mmap->mm)
        return EINVAL;
    auto *m = static_cast<vkr_mmap *>(vkr_palloc(p, sizeof(vkr_mmap)));
    m->cntxt = p;
    m->mm = old_mmap->mm;
    m->size = old_mmap->size;
    {
        std::lock_guard<std::mutex> guard(ring_mutex);
        m->link_prev = old_mmap;
        m->link_next = old_mmap->link_next;
        old_mmap->link_next->link_prev = m;
        old_mmap->link_next = m;
    }
    vkr_pool_cleanup_register(p, m, mmap_cleanup, vkr_pool_cleanup_null);
    *new_mmap = m;
    return VKR_SUCCESS;
}

vkr_status vkr_mmap_delete(vkr_mmap *mm)
{
    if (!mm)
        return EINVAL;
    return vkr_pool_cleanup_run(mm->cntxt, mm, mmap_cleanup);
}

vkr_status vkr_mmap_offset(void **addr, vkr_mmap *mm, vkr_off offset)
{
    if (!addr || !mm || !mm->mm || offset < 0 || static_cast<size_t>(offset) > mm->size)
        return EINVAL;
    *addr = static_cast<char *>(mm->mm) + offset;
    return VKR_SUCCESS;
}
