/* Readiness polling: a thread-safe epoll pollset and a one-shot poll(2). */
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <new>

#include "net_internal.h"
#include "vkr_file_io.h"
#include "vkr_poll.h"
#include "vkr_pools.h"

namespace {

/* A copied descriptor (pollsets without NOCOPY). */
struct pfd_elem {
    pfd_elem *next;
    pfd_elem *prev;
    vkr_pollfd pfd;
    // Number obtained when the descriptor was added. Removal matches on it, not on the caller's
    // record.
    int fd;
    bool live; /* false once removed; the memory waits on the dead ring */
};

// Circular list around an anchor whose pfd and fd are unused. init() must run before anything
// else, because an empty ring is one whose anchor points to itself.
struct elem_ring {
    pfd_elem anchor;

    void init() { anchor.next = anchor.prev = &anchor; }
    bool empty() const { return anchor.next == &anchor; }
    void push(pfd_elem *e)
    {
        e->prev = anchor.prev;
        e->next = &anchor;
        anchor.prev->next = e;
        anchor.prev = e;
    }
    // Needs no ring argument, since the neighbours are enough. The element is left pointing to
    // itself, ready for a push onto another ring.
    static void unlink(pfd_elem *e)
    {
        e->prev->next = e->next;
        e->next->prev = e->prev;
        e->next = e->prev = e;
    }
    pfd_elem *pop()
    {
        if (empty())
            return nullptr;
        pfd_elem *e = anchor.next;
        unlink(e);
        return e;
    }
    /* Move every element of other to the end of this ring. */
    void splice(elem_ring &other)
    {
        // An empty ring must be left alone: its first and last would be its own anchor, which
        // would then be linked into this ring.
        if (other.empty())
            return;
        pfd_elem *first = other.anchor.next, *last = other.anchor.prev;
        first->prev = anchor.prev;
        anchor.prev->next = first;
        last->next = &anchor;
        anchor.prev = last;
        other.init();
    }
};

// Unlocks on scope exit, so the early error returns in add and remove need no unlock of their own.
class lock_guard {
public:
    explicit lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    pthread_mutex_t *m_;
};

// One table serves all four converters, so a new event needs a single row here. Bits without a row
// are dropped unless a converter handles them itself.
constexpr struct {
    int16_t ours;
    uint32_t epoll;
    short poll;
} event_map[] = {
    {VKR_POLLIN, EPOLLIN, POLLIN},    {VKR_POLLPRI, EPOLLPRI, POLLPRI},
    {VKR_POLLOUT, EPOLLOUT, POLLOUT}, {VKR_POLLERR, EPOLLERR, POLLERR},
    {VKR_POLLHUP, EPOLLHUP, POLLHUP},
};

uint32_t to_epoll(int16_t events)
{
    uint32_t out = 0;
    for (const auto &m : event_map)
        if (events & m.ours)
            out |= m.epoll;
    // Has no row in the table because it is a request only: from_epoll never reports it, and
    // to_poll ignores it.
    if (events & VKR_POLLEXCLUSIVE)
        out |= EPOLLEXCLUSIVE;
    return out;
}

int16_t from_epoll(uint32_t events)
{
    int16_t out = 0;
    for (const auto &m : event_map)
        if (events & m.epoll)
            out = static_cast<int16_t>(out | m.ours);
    return out;
}

short to_poll(int16_t events)
{
    short out = 0;
    for (const auto &m : event_map)
        if (events & m.ours)
            out = static_cast<short>(out | m.poll);
    return out;
}

int16_t from_poll(short events)
{
    int16_t out = 0;
    for (const auto &m : event_map)
        if (events & m.poll)
            out = static_cast<int16_t>(out | m.ours);
    // Result only: poll(2) sets it for a descriptor that is not open, and it cannot be requested.
    if (events & POLLNVAL)
        out = static_cast<int16_t>(out | VKR_POLLNVAL);
    return out;
}

vkr_status descriptor_fd(const vkr_pollfd *d, int *fd)
{
    if (d->desc_type == VKR_POLL_SOCKET) {
        if (!d->desc.s)
            return EINVAL;
        return vkr_os_sock_get(fd, d->desc.s);
    }
    if (d->desc_type == VKR_POLL_FILE) {
        if (!d->desc.f)
            return EINVAL;
        return vkr_os_file_get(fd, d->desc.f);
    }
    return EINVAL;
}

// Microseconds to the milliseconds epoll_wait takes: 1 gives 1, 1500 gives 2, 0 stays 0 (return at
// once), and a negative value gives -1 (wait forever). Long waits are capped at INT_MAX.
int timeout_ms(vkr_interval_time timeout)
{
    if (timeout < 0)
        return -1;
    /* Round up: a short positive wait must not become a busy poll. */
    vkr_interval_time ms = (timeout + 999) / 1000;
    return static_cast<int>(std::min<vkr_interval_time>(ms, INT_MAX));
}

} // namespace

struct vkr_pollset {
    vkr_pool *pool;
    /* Our own pool and allocator: adds in other threads allocate from it
     * under the lock, never from the caller's pool. */
    vkr_pool *own;
    uint32_t flags;
    int epfd;
    int wakeup_fd;
    bool destroyed;
    // Atomic because NOCOPY adds and removes change it without the lock, and ensure_capacity reads
    // it without the lock in either mode.
    std::atomic<uint32_t> nelts;
    /* Owned by the polling thread. */
    uint32_t capacity;
    struct epoll_event *events;
    vkr_pollfd *results;
    pthread_mutex_t lock;
    // An element moves from query to dead on removal, from dead to free after a later poll has
    // collected its events, and back to query when an add reuses it. The lock guards all three
    // rings.
    elem_ring query; /* descriptors in the set */
    elem_ring free;  /* ready for reuse */
    elem_ring dead;  /* removed, possibly still named by a poll in progress */
};

namespace {

bool copies(const vkr_pollset *ps) { return !(ps->flags & VKR_POLLSET_NOCOPY); }

vkr_status pollset_cleanup(void *data)
{
    auto *ps = static_cast<vkr_pollset *>(data);
    // The struct lies in the caller's pool and outlives this cleanup, so the flag stays readable:
    // a second run does nothing, and later calls on the pollset get EINVAL.
    if (ps->destroyed)
        return VKR_SUCCESS;
    ps->destroyed = true;
    if (ps->wakeup_fd >= 0)
        close(ps->wakeup_fd);
    ps->wakeup_fd = -1;
    if (ps->epfd >= 0)
        close(ps->epfd);
    ps->epfd = -1;
    pthread_mutex_destroy(&ps->lock);
    // Frees the copied elements and both result arrays at once. This pool is unmanaged, so it has
    // to be destroyed by hand.
    vkr_pool_destroy(ps->own);
    ps->own = nullptr;
    ps->events = nullptr;
    ps->results = nullptr;
    return VKR_SUCCESS;
}

/* Room for every descriptor, the wake-up descriptor included. Called by
 * the polling thread only. */
void ensure_capacity(vkr_pollset *ps)
{
    // An add that slips in after this load does no harm to the arrays: epoll_wait is told the
    // capacity, and descriptors that did not fit are still ready for the next poll.
    uint32_t want = ps->nelts.load(std::memory_order_relaxed) + (ps->wakeup_fd >= 0 ? 1 : 0);
    if (want <= ps->capacity)
        return;
    // At least doubling keeps regrowth rare: capacity 5 with 6 wanted becomes 10. The old arrays
    // are not given back here, but together they stay smaller than the new ones.
    uint32_t cap = std::max(want, ps->capacity * 2);
    // The arrays belong to the polling thread, but the pool they come from is also used by adds in
    // other threads, hence the lock.
    lock_guard guard(&ps->lock);
    ps->events =
        static_cast<struct epoll_event *>(vkr_palloc(ps->own, sizeof(struct epoll_event) * cap));
    ps->results = static_cast<vkr_pollfd *>(vkr_palloc(ps->own, sizeof(vkr_pollfd) * cap));
    ps->capacity = cap;
}

} // namespace

extern "C" {

vkr_status vkr_pollset_create(vkr_pollset **pollset, uint32_t size, vkr_pool *p, uint32_t flags)
{
    if (!pollset || !p)
        return EINVAL;
    *pollset = nullptr;
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
        return errno;
    int wakeup_fd = -1;
    if (flags & VKR_POLLSET_WAKEABLE) {
        wakeup_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeup_fd < 0) {
            vkr_status rv = errno;
            close(epfd);
            return rv;
        }
    }
    vkr_pool *own = nullptr;
    // Until the cleanup is registered below, each failure has to close the descriptors itself.
    vkr_status rv = vkr_pool_create_unmanaged_ex(&own, vkr_pool_abort_get(p), nullptr);
    if (rv != VKR_SUCCESS) {
        close(epfd);
        if (wakeup_fd >= 0)
            close(wakeup_fd);
        return rv;
    }
    vkr_pool_tag(own, "pollset");

    void *mem = vkr_palloc(p, sizeof(vkr_pollset));
    auto *ps = new (mem) vkr_pollset;
    ps->pool = p;
    ps->own = own;
    ps->flags = flags;
    ps->epfd = epfd;
    ps->wakeup_fd = wakeup_fd;
    ps->destroyed = false;
    ps->nelts.store(0, std::memory_order_relaxed);
    // At least 1, since epoll_wait rejects a maximum of 0, plus a slot for the wake-up descriptor:
    // size 4 on a wakeable set gives 5. The size is only a starting point, as ensure_capacity
    // grows it.
    ps->capacity = std::max<uint32_t>(size, 1) + (wakeup_fd >= 0 ? 1 : 0);
    ps->events = static_cast<struct epoll_event *>(
        vkr_palloc(own, sizeof(struct epoll_event) * ps->capacity));
    ps->results = static_cast<vkr_pollfd *>(vkr_palloc(own, sizeof(vkr_pollfd) * ps->capacity));
    pthread_mutex_init(&ps->lock, nullptr);
    ps->query.init();
    ps->free.init();
    ps->dead.init();
    vkr_pool_cleanup_register(p, ps, pollset_cleanup, vkr_pool_cleanup_null);

    if (wakeup_fd >= 0) {
        /* The pollset's own address marks the wake-up descriptor: no
         * element or caller record can have it. */
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.ptr = ps;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakeup_fd, &ev) != 0) {
            rv = errno;
            // The cleanup is registered by now, so running it closes both descriptors and destroys
            // the private pool.
            vkr_pool_cleanup_run(p, ps, pollset_cleanup);
            return rv;
        }
    }
    *pollset = ps;
    return VKR_SUCCESS;
}

vkr_status vkr_pollset_destroy(vkr_pollset *pollset)
{
    if (!pollset)
        return EINVAL;
    return vkr_pool_cleanup_run(pollset->pool, pollset, pollset_cleanup);
}

vkr_status vkr_pollset_add(vkr_pollset *pollset, const vkr_pollfd *descriptor)
{
    if (!pollset || !descriptor || pollset->destroyed)
        return EINVAL;
    int fd = -1;
    vkr_status rv = descriptor_fd(descriptor, &fd);
    if (rv != VKR_SUCCESS)
        return rv;
    struct epoll_event ev {};
    ev.events = to_epoll(descriptor->reqevents);

    if (!copies(pollset)) {
        // Without copying, the kernel hands back the caller's own pointer and poll reads the
        // record through it. The record must stay valid and in place for as long as it is in the
        // set.
        ev.data.ptr = const_cast<vkr_pollfd *>(descriptor);
        if (epoll_ctl(pollset->epfd, EPOLL_CTL_ADD, fd, &ev) != 0)
            return errno;
        pollset->nelts.fetch_add(1, std::memory_order_relaxed);
        return VKR_SUCCESS;
    }

    lock_guard guard(&pollset->lock);
    // Only the free ring is reused. A dead element may still be named by events that epoll_wait
    // has already returned, and refilling it would report the wrong descriptor.
    pfd_elem *elem = pollset->free.pop();
    if (!elem)
        elem = static_cast<pfd_elem *>(vkr_palloc(pollset->own, sizeof(pfd_elem)));
    elem->pfd = *descriptor;
    elem->fd = fd;
    // Set before epoll_ctl, because the kernel may report the element to a waiting poll from that
    // moment on. That poll then needs the lock, so it sees a finished element.
    elem->live = true;
    ev.data.ptr = elem;
    if (epoll_ctl(pollset->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        rv = errno;
        elem->live = false;
        // The kernel never accepted this pointer, so the element can skip the dead ring.
        pollset->free.push(elem);
        return rv;
    }
    pollset->query.push(elem);
    pollset->nelts.fetch_add(1, std::memory_order_relaxed);
    return VKR_SUCCESS;
}

vkr_status vkr_pollset_remove(vkr_pollset *pollset, const vkr_pollfd *descriptor)
{
    if (!pollset || !descriptor || pollset->destroyed)
        return EINVAL;
    int fd = -1;
    vkr_status rv = descriptor_fd(descriptor, &fd);
    if (rv != VKR_SUCCESS)
        return rv;
    struct epoll_event ev {};

    if (!copies(pollset)) {
        if (epoll_ctl(pollset->epfd, EPOLL_CTL_DEL, fd, &ev) != 0)
            return errno == ENOENT ? VKR_STATUS_NOT_FOUND : errno;
        pollset->nelts.fetch_sub(1, std::memory_order_relaxed);
        return VKR_SUCCESS;
    }

    lock_guard guard(&pollset->lock);
    // The result is kept rather than returned, as it matters only when no copy is found below.
    rv = epoll_ctl(pollset->epfd, EPOLL_CTL_DEL, fd, &ev) == 0 ? VKR_SUCCESS : errno;
    /* Drop our copy even when the kernel has forgotten the descriptor
     * (closed before removal): it must not stay in the set. */
    bool found = false;
    // Goes through the whole ring instead of stopping at the first match: a number that was closed
    // without removal and then reused can appear twice. The successor is saved first because
    // unlink and push rewrite the links.
    for (pfd_elem *e = pollset->query.anchor.next; e != &pollset->query.anchor;) {
        pfd_elem *next = e->next;
        if (e->fd == fd) {
            elem_ring::unlink(e);
            e->live = false;
            pollset->dead.push(e);
            pollset->nelts.fetch_sub(1, std::memory_order_relaxed);
            found = true;
        }
        e = next;
    }
    if (found)
        return VKR_SUCCESS;
    // ENOENT means the kernel did not have the descriptor in the set either. Other errors, such as
    // EBADF, are passed on.
    return rv == ENOENT || rv == VKR_SUCCESS ? VKR_STATUS_NOT_FOUND : rv;
}

// To be called by one thread at a time, while other threads may add, remove or wake. The records
// handed out lie in the pollset's own array, and the next poll overwrites or replaces them.
vkr_status vkr_pollset_poll(vkr_pollset *pollset, vkr_interval_time timeout, int32_t *num,
                            const vkr_pollfd **descriptors)
{
    if (num)
        *num = 0;
    if (!pollset || !num || !descriptors || pollset->destroyed)
        return EINVAL;
    // Must come before results is handed out and events is passed to the kernel, since growing
    // replaces both arrays.
    ensure_capacity(pollset);
    *descriptors = pollset->results;

    // Waits without the lock, so other threads can change the set meanwhile. That is why removed
    // elements must stay allocated until the events are collected.
    int n = epoll_wait(pollset->epfd, pollset->events, static_cast<int>(pollset->capacity),
                       timeout_ms(timeout));
    if (n < 0)
        return errno; /* EINTR is VKR_STATUS_INTERRUPTED */
    if (n == 0)
        return VKR_STATUS_TIMEOUT;

    bool woken = false;
    int32_t count = 0;
    auto collect = [&] {
        for (int i = 0; i < n; i++) {
            void *ptr = pollset->events[i].data.ptr;
            if (ptr == pollset) {
                uint64_t value;
                // The first read resets the counter to zero and the next fails with EAGAIN, which
                // ends the loop. Undrained, the descriptor would stay readable and end every later
                // poll at once.
                while (read(pollset->wakeup_fd, &value, sizeof(value)) > 0) {
                }
                woken = true;
                continue;
            }
            // Indexed by count, not i, so skipped events leave no gaps in the results.
            vkr_pollfd *out = &pollset->results[count];
            if (copies(pollset)) {
                auto *elem = static_cast<pfd_elem *>(ptr);
                if (!elem->live)
                    continue; /* removed while we waited */
                *out = elem->pfd;
            } else {
                *out = *static_cast<const vkr_pollfd *>(ptr);
            }
            out->rtnevents = from_epoll(pollset->events[i].events);
            count++;
        }
    };
    if (copies(pollset)) {
        lock_guard guard(&pollset->lock);
        collect();
        /* No poll is running now, so nothing names the dead elements. */
        pollset->free.splice(pollset->dead);
    } else {
        collect();
    }
    *num = count;
    if (count > 0)
        return VKR_SUCCESS;
    // Reached when only the wake-up fired, or when every reported element had been removed, which
    // counts as a timeout even if time was left. A wake-up that arrives together with descriptors
    // is drained and reported as VKR_SUCCESS.
    return woken ? VKR_STATUS_INTERRUPTED : VKR_STATUS_TIMEOUT;
}

// Takes no lock. Several wake-ups before the next poll add up in the counter and end just one
// wait.
vkr_status vkr_pollset_wakeup(vkr_pollset *pollset)
{
    if (!pollset || pollset->destroyed || pollset->wakeup_fd < 0)
        return EINVAL;
    uint64_t one = 1;
    for (;;) {
        if (write(pollset->wakeup_fd, &one, sizeof(one)) == sizeof(one))
            return VKR_SUCCESS;
        if (errno == EINTR)
            continue;
        /* A counter at its limit is a wake-up already pending. */
        return errno == EAGAIN ? VKR_SUCCESS : errno;
    }
}

const char *vkr_pollset_method_name(vkr_pollset *pollset)
{
    (void)pollset;
    return "epoll";
}

vkr_status vkr_poll(vkr_pollfd *aprset, int32_t numsock, int32_t *nsds, vkr_interval_time timeout)
{
    if (nsds)
        *nsds = 0;
    if (!nsds || numsock < 0 || (!aprset && numsock > 0))
        return EINVAL;
    // Small sets avoid the heap; 65 or more entries are allocated.
    constexpr int32_t on_stack = 64;
    struct pollfd local[on_stack];
    std::unique_ptr<struct pollfd[]> heap;
    struct pollfd *pfds = local;
    if (numsock > on_stack) {
        heap.reset(new (std::nothrow) struct pollfd[static_cast<size_t>(numsock)]);
        if (!heap)
            return ENOMEM;
        pfds = heap.get();
    }
    for (int32_t i = 0; i < numsock; i++) {
        int fd = -1;
        // An entry without a descriptor keeps fd -1, so callers can blank a slot without
        // compacting the array.
        if (aprset[i].desc_type != VKR_NO_DESC) {
            vkr_status rv = descriptor_fd(&aprset[i], &fd);
            if (rv != VKR_SUCCESS)
                return rv;
        }
        pfds[i].fd = fd; /* -1 is skipped by poll(2) */
        pfds[i].events = to_poll(aprset[i].reqevents);
        pfds[i].revents = 0;
    }
    struct timespec ts, *tsp = nullptr;
    if (timeout >= 0) {
        // 1500000 microseconds become 1 second and 500000000 nanoseconds. A negative timeout
        // leaves tsp null, which makes ppoll wait forever.
        ts.tv_sec = static_cast<time_t>(timeout / 1000000);
        ts.tv_nsec = static_cast<long>((timeout % 1000000) * 1000);
        tsp = &ts;
    }
    int rc = ppoll(pfds, static_cast<nfds_t>(numsock), tsp, nullptr);
    if (rc < 0)
        return errno;
    // Also runs after a timeout, which clears results left from an earlier call. After an error
    // rtnevents keeps its old contents.
    for (int32_t i = 0; i < numsock; i++)
        aprset[i].rtnevents = from_poll(pfds[i].revents);
    *nsds = rc;
    return rc == 0 ? VKR_STATUS_TIMEOUT : VKR_SUCCESS;
}

} // extern "C"
