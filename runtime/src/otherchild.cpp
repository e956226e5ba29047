// Side processes ("other children"): a process-wide registry of processes
// whose death the owner wants to hear of.
//
// Callbacks always run without the registry lock held, so a callback may
// unregister (itself or others) or register anew.

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>

#include "vkr_thread_proc.h"

namespace {

struct registration {
    registration *next;
    uint64_t id;
    pid_t pid; // -1 once its death or loss has been reported
    vkr_other_child_fn maintenance;
    void *data;
    vkr_file *write_fd;
    vkr_pool *pool;
};

std::mutex registry_mutex;
registration *registry = nullptr; // newest first, so ids fall along the list
uint64_t last_id = 0;

// Unlink r if it is still registered; true when it was.
bool unlink_locked(registration *r)
{
    for (registration **ref = &registry; *ref; ref = &(*ref)->next) {
        if (*ref == r) {
            *ref = r->next;
            return true;
        }
    }
    return false;
}

vkr_status registration_cleanup(void *data)
{
    auto *r = static_cast<registration *>(data);
    bool was_registered;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        was_registered = unlink_locked(r);
    }
    if (was_registered)
        r->maintenance(VKR_OC_REASON_UNREGISTER, r->data, -1);
    return VKR_SUCCESS;
}

bool write_end_broken(vkr_file *f)
{
    vkr_os_file fd = -1;
    if (!f || vkr_os_file_get(&fd, f) != VKR_SUCCESS || fd < 0)
        return false;
    pollfd pfd{fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

} // namespace

void vkr_proc_other_child_register(vkr_proc *proc, vkr_other_child_fn maintenance, void *data,
                                   vkr_file *write_fd, vkr_pool *p)
{
    if (!proc || !maintenance || !p)
        return;
    auto *r = static_cast<registration *>(vkr_pcalloc(p, sizeof(registration)));
    r->pid = proc->pid;
    r->maintenance = maintenance;
    r->data = data;
    r->write_fd = write_fd;
    r->pool = p;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        r->id = ++last_id;
        r->next = registry;
        registry = r;
    }
    vkr_pool_cleanup_register(p, r, registration_cleanup, vkr_pool_cleanup_null);
}

void vkr_proc_other_child_unregister(void *data)
{
    registration *found = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        for (registration *r = registry; r; r = r->next) {
            if (r->data == data) {
                found = r;
                break;
            }
        }
    }
    if (found)
        vkr_pool_cleanup_run(found->pool, found, registration_cleanup);
}

vkr_status vkr_proc_other_child_alert(vkr_proc *proc, int reason, int status)
{
    if (!proc || proc->pid <= 0)
        return VKR_STATUS_NOT_FOUND;
    vkr_other_child_fn fn = nullptr;
    void *data = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        for (registration *r = registry; r; r = r->next) {
            if (r->pid == proc->pid) {
                fn = r->maintenance;
                data = r->data;
                if (reason == VKR_OC_REASON_DEATH || reason == VKR_OC_REASON_LOST)
                    r->pid = -1;
                break;
            }
        }
    }
    if (!fn)
        return VKR_STATUS_NOT_FOUND;
    fn(reason, data, status);
    return VKR_SUCCESS;
}

void vkr_proc_other_child_refresh_all(int reason)
{
    // Visit by falling id: a callback may change the list between visits,
    // and only registrations still present are looked at.
    uint64_t below = UINT64_MAX;
    for (;;) {
        vkr_other_child_fn fn = nullptr;
        void *data = nullptr;
        int why = reason;
        int status = -1;
        {
            std::lock_guard<std::mutex> lock(registry_mutex);
            registration *r = registry;
            while (r && r->id >= below)
                r = r->next;
            if (!r)
                return;
            below = r->id;
            if (r->pid <= 0)
                continue;
            int wstatus = 0;
            pid_t w;
            do {
                w = waitpid(r->pid, &wstatus, WNOHANG);
            } while (w < 0 && errno == EINTR);
            if (w == r->pid) {
                r->pid = -1;
                why = VKR_OC_REASON_DEATH;
                status = wstatus;
            } else if (w < 0) {
                // Not our child (any more): somebody else reaped it.
                r->pid = -1;
                why = VKR_OC_REASON_LOST;
            } else if (write_end_broken(r->write_fd)) {
                why = VKR_OC_REASON_UNWRITABLE;
            }
            fn = r->maintenance;
            data = r->data;
        }
        fn(why, data, status);
    }
}
