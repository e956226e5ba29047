// The quick set.
//
// A client that answers a response with its next request at once (a
// browser fetching a page's parts, a proxy, a load generator) would pay
// two thread wake-ups per request on the way through the listener. Such a
// kept-alive connection first waits a moment in the quick set, an epoll
// set of its own served by workers that lead it: a leader takes one ready
// connection at a time and runs it itself, so a busy child serves its
// quick clients without any hand-off. What stays silent for the moment
// goes on to keepalive_q as usual, and its client is marked slow until it
// is quick again. Leaders are not idle workers, so the quick set is used
// only while more than a quarter of the workers are idle: accepting never
// waits for a leader.
#include "quick_set.h"

#include <cerrno>
#include <limits>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "vk_log.h"

VK_LOG_USE_MODULE(mpm_event);

namespace vk_event {

vkr_status quick_set::cleanup(void *data)
{
    auto *set = static_cast<quick_set *>(data);
    if (set->epfd_ >= 0)
        close(set->epfd_);
    set->epfd_ = -1;
    set->~quick_set();
    return VKR_SUCCESS;
}

int quick_set::processors_available()
{
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 1)
        return CPU_COUNT(&cpus);
    return 1;
}

vkr_status quick_set::create(quick_set **out, vkr_pool *pool, const quick_set_config &config,
                             const quick_set_hooks &hooks)
{
    *out = nullptr;
    auto *set = new (vkr_palloc(pool, sizeof(quick_set))) quick_set();
    vkr_pool_cleanup_register(pool, set, cleanup, vkr_pool_cleanup_null);
    set->hooks_ = hooks;
    set->server_ = config.server;
    set->threads_ = config.threads;
    // Leaders run without sleeping while there is work; more of them than
    // processors would only take turns, and the waits between turns are
    // what the clients see.
    set->processors_ = config.processors > 1 ? config.processors : 1;
    set->set_children(config.children_limit);
    timeout_queue_init(&set->queue_, "quick_q");
    vkr_status rv = vkr_thread_mutex_create(&set->mutex_, VKR_THREAD_MUTEX_DEFAULT, pool);
    if (rv != VKR_SUCCESS)
        return rv;
    const uint32_t capacity = static_cast<uint32_t>(config.threads) * 8;
    set->slots_ = static_cast<slot *>(vkr_pcalloc(pool, sizeof(slot) * capacity));
    set->free_ = static_cast<uint32_t *>(vkr_palloc(pool, sizeof(uint32_t) * capacity));
    set->free_count_ = capacity;
    for (uint32_t i = 0; i < capacity; ++i)
        set->free_[i] = capacity - 1 - i;
    set->window_ = config.keepalive_timeout < window_max ? config.keepalive_timeout : window_max;
    set->epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (set->epfd_ < 0)
        return errno;
    *out = set;
    return VKR_SUCCESS;
}

void quick_set::set_children(int children) { set_share(children, 0, 0); }

void quick_set::set_share(int children, uint64_t mine, uint64_t total)
{
    int share;
    if (mine > 0 && total >= mine)
        share =
            static_cast<int>((2 * static_cast<uint64_t>(processors_) * mine + total) / (2 * total));
    else
        share = processors_ / (children > 1 ? children : 1);
    const int cap = share > 1 ? share : 1;
    if (leader_cap_.exchange(cap) != cap)
        vk_log_error(VK_LOG_DEBUG, 0, server_,
                     "quick set: at most %d leader(s) for %d processor(s)", cap, processors_);
}

bool quick_set::affordable() const
{
    return hooks_.idle_workers(hooks_.baton) > static_cast<uint32_t>(threads_ / 4);
}

bool quick_set::needs_leader() const
{
    return count_.load() > 0 && waiters_.load() == 0 && leaders_.load() < leader_cap_;
}

quick_set::add_result quick_set::add(conn_state_record *cs)
{
    if (cs->slow_client || epfd_ < 0 || window_ <= 0 || hooks_.stopping(hooks_.baton) ||
        !affordable()) {
        forget(cs);
        return refused;
    }
    const int fd = conn_fd(cs);
    if (fd < 0)
        return refused;
    const vkr_time expires_at = vkr_time_now() + window_;
    mutex_hold lock(mutex_);
    if (cs->in_quick_epoll) {
        // Registered already, edge-triggered: nothing to tell the kernel.
        slot *s = &slots_[cs->quick_slot];
        if (s->pending) {
            s->pending = false;
            return ready_now;
        }
    } else {
        if (free_count_ == 0)
            return refused;
        const uint32_t index = free_[free_count_ - 1];
        slot *s = &slots_[index];
        const uint32_t generation = s->generation + 1;
        struct epoll_event ev = {};
        // Edge-triggered and kept for the connection's stay: each request
        // that arrives is one event, and nothing is re-armed per request.
        // A socket readable already reports at once.
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = (static_cast<uint64_t>(generation) << 32) | index;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
            return refused;
        --free_count_;
        s->cs = cs;
        s->generation = generation;
        s->pending = false;
        cs->quick_slot = index;
        cs->in_quick_epoll = true;
    }
    cs->conn->sb_handle = nullptr;
    slots_[cs->quick_slot].in_set = true;
    timeout_queue_append(&queue_, &cs->timeout, expires_at);
    count_.fetch_add(1);
    return taken;
}

void quick_set::forget(conn_state_record *cs)
{
    if (!cs->in_quick_epoll)
        return;
    mutex_hold lock(mutex_);
    epoll_ctl(epfd_, EPOLL_CTL_DEL, conn_fd(cs), nullptr);
    release(cs);
}

void quick_set::take_out(conn_state_record *cs)
{
    // Called with mutex_ held, for a connection in the set.
    slots_[cs->quick_slot].in_set = false;
    timeout_queue_remove(&queue_, &cs->timeout);
    timeout_entry_reset(&cs->timeout);
    count_.fetch_sub(1);
}

void quick_set::release(conn_state_record *cs)
{
    // Called with mutex_ held; the slot is free again, and the connection
    // out of the epoll set.
    slot *s = &slots_[cs->quick_slot];
    s->cs = nullptr;
    s->in_set = false;
    s->pending = false;
    free_[free_count_++] = cs->quick_slot;
    cs->in_quick_epoll = false;
}

int quick_set::ready(uint64_t *events, int max, int timeout_ms)
{
    constexpr int most = 2;
    struct epoll_event ev[most];
    const int n = epoll_wait(epfd_, ev, max < most ? max : most, timeout_ms);
    for (int i = 0; i < n; ++i)
        events[i] = ev[i].data.u64;
    return n;
}

conn_state_record *quick_set::claim(uint64_t event_data)
{
    const uint32_t index = static_cast<uint32_t>(event_data);
    const uint32_t generation = static_cast<uint32_t>(event_data >> 32);
    mutex_hold lock(mutex_);
    slot *s = &slots_[index];
    conn_state_record *cs = s->cs;
    if (!cs || s->generation != generation)
        return nullptr; // expired meanwhile: no longer ours
    if (!s->in_set) {
        // Its request came while a worker still had it: the worker finds
        // out when it adds the connection again.
        s->pending = true;
        return nullptr;
    }
    take_out(cs);
    cs->pub.state = VK_CS_READ_REQUEST;
    return cs;
}

// An idle worker takes a claimed connection (and may lead too), while the
// leaders leave room in this child's share of the processors.
bool quick_set::pass_on(conn_state_record *cs)
{
    if (leaders_.load() >= leader_cap_.load())
        return false;
    return hooks_.to_worker(hooks_.baton, cs);
}

void quick_set::expire(vkr_time cutoff)
{
    timeout_entry *run;
    {
        mutex_hold lock(mutex_);
        run = timeout_queue_take_expired(&queue_, cutoff);
        for (timeout_entry *e = run; e; e = e->next) {
            conn_state_record *cs = record_of(e);
            epoll_ctl(epfd_, EPOLL_CTL_DEL, conn_fd(cs), nullptr);
            count_.fetch_sub(1);
            release(cs);
        }
    }
    const bool stopping = hooks_.stopping(hooks_.baton);
    while (run) {
        conn_state_record *cs = record_of(run);
        run = run->next;
        timeout_entry_reset(&cs->timeout);
        if (!stopping) {
            // Its request came, but every leader was busy: an idle worker
            // takes it (and may lead too). Otherwise the client was slow.
            struct pollfd pfd = {conn_fd(cs), POLLIN, 0};
            if (poll(&pfd, 1, 0) > 0) {
                cs->pub.state = VK_CS_READ_REQUEST;
                if (pass_on(cs))
                    continue;
                cs->pub.state = VK_CS_KEEPALIVE_WAIT;
            } else {
                cs->slow_client = true;
            }
        }
        hooks_.to_keepalive(hooks_.baton, cs);
    }
}

// One waiting leader is enough, and more only while the others are busy
// with a request. When workers grow scarce the set goes to keepalive_q and
// the leader becomes a worker again.
void quick_set::lead(const quick_leader &leader)
{
    struct leading {
        explicit leading(std::atomic<int> &n) : n_(n) { n_.fetch_add(1); }
        ~leading() { n_.fetch_sub(1); }
        std::atomic<int> &n_;
    } counted(leaders_);
    const int wait_ms = static_cast<int>((window_ + 999) / 1000);
    for (;;) {
        if (hooks_.stopping(hooks_.baton) || hooks_.workers_exit(hooks_.baton) || !affordable()) {
            expire(std::numeric_limits<vkr_time>::max());
            return;
        }
        // A second ready connection while no other leader waits: this one
        // alone falls behind, so an idle worker takes it (and may lead
        // too, up to the child's share of the processors).
        uint64_t ev[2];
        int n = ready(ev, waiters_.load() == 0 ? 2 : 1, 0);
        if (n == 0) {
            if (waiters_.load() > 0 || count_.load() == 0)
                return;
            leader.waits(leader.baton);
            waiters_.fetch_add(1);
            n = ready(ev, 1, wait_ms);
            waiters_.fetch_sub(1);
            if (n == 0) {
                expire(vkr_time_now());
                continue;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        conn_state_record *next = n == 2 ? claim(ev[1]) : nullptr;
        if (next && pass_on(next))
            next = nullptr;
        if (conn_state_record *cs = claim(ev[0]))
            leader.serve(leader.baton, cs);
        if (next)
            leader.serve(leader.baton, next);
    }
}

} // namespace vk_event
