// The event processing module, parent side.
//
// The parent opens the listeners, creates the scoreboard, forks children
// into scoreboard slots and loops once a second: it reaps children, counts
// idle worker threads and forks or stops children so that the count stays
// between MinSpareThreads and MaxSpareThreads. Signals only set flags that
// the loop reads: SIGTERM/SIGINT stop, SIGWINCH stops gracefully, SIGHUP
// restarts, SIGUSR1 restarts gracefully. Children hear of a stop through
// the pipe of death and, if they do not listen, through signals.
//
// What a child does (event_child.cpp) and what happens to one connection
// (event_conn.cpp) live beside this file.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "event_child.h"
#include "pod.h"
#include "quick_set.h"
#include "sizing.h"
#include "vk_config.h"
#include "vk_hooks.h"
#include "vk_identity.h"
#include "vk_listen.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_read_pace.h"

// Hands the server its process model through hooks: the directive handlers fill file-level
// variables, the configuration check sorts them into consistent limits, and the run hook turns
// those limits into forked children and watches over them until a stop or restart. The variables
// are reset at each configuration pass, so what must outlive a pass is kept in the retained
// record, the scoreboard or the handover variables. Later steps divide by and index with the
// checked limits, so the check has to come before any fork. Each run of the main hook ends in a
// stop, a failure or a raised generation number, which is how children from before a restart are
// told from those after it.
extern "C" vk_module mpm_event_module;
VK_LOG_USE_MODULE(mpm_event);

namespace {

// ---- configuration (reset at every pass, but worker_factor) ----

// Children and threads left unset are sized in check_config (sizing.h).
using vk_event::sizing;
using vk_event::sizing_unset;
constexpr int default_thread_limit = 64;
constexpr int max_server_limit = 20000;
constexpr int max_thread_limit = 100000;
// Also the size of free_slots in perform_idle_server_maintenance, so the doubling of spawn_rate
// must stop here: 1, 2, 4, 8, 16, 32.
constexpr int max_spawn_rate = 32;
constexpr vkr_interval_time maintenance_interval = VKR_USEC_PER_SEC;
// Long enough for the other exits of one burst to be reaped first.
constexpr vkr_interval_time maintenance_after_exit = 10 * 1000;
// How long a graceful restart waits for the new children to accept before
// the old ones are told to stop all the same.
constexpr vkr_interval_time handover_wait = 3 * VKR_USEC_PER_SEC;
// AsyncRequestWorkerFactor is kept scaled by 16.
constexpr unsigned worker_factor_scale = 16;

int vk_daemons_to_start = sizing_unset;
int min_spare_threads = sizing_unset;
int max_spare_threads = sizing_unset;
int server_limit = sizing_unset;
int thread_limit = default_thread_limit;
int threads_per_child = sizing_unset;
int max_workers = sizing_unset;
int vk_daemons_limit = 0;
// Scaled by 16, the default of 2 is stored as 32. Unlike its neighbours it is not reset in
// event_pre_config, so a value set once stays until a directive replaces it.
unsigned worker_factor = 2 * worker_factor_scale;

// ---- state kept across configuration generations ----

struct retained_state {
    // Zero means that no value has been recorded yet, see keep_initial. The code sets slots_in_use
    // and spawn_rate by hand after creating the record and relies on the other fields starting at
    // zero.
    int initial_server_limit;
    int initial_thread_limit;
    // Counts the runs of event_pre_config. Pass 1 only checks the configuration, pass 2 is the
    // real start, where the process detaches, and higher numbers are restarts.
    int config_passes;
    // Set when a child exits as sick, and judged by the next maintenance pass: it is cleared if
    // some child has been fully up, otherwise the server stops.
    int sick_child_seen;
    int generation;
    // Written by the signal handlers and read once the main loop has ended. It qualifies whichever
    // of shutdown_pending and restart_pending is set.
    int graceful_requested;
    int limit_reported;
    // One more than the highest slot index in use. make_child raises it at once, while lowering it
    // is left to the maintenance pass, which must look at least this far before it may break off
    // its scan.
    int slots_in_use;
    // The most children one maintenance pass may fork. It doubles while idle threads stay short
    // and falls back to 1 when the shortage ends, the slots run out or a child turns out sick.
    int spawn_rate;
    // While this is above zero, a pass that forks counts it down instead of doubling spawn_rate.
    int spawn_hold_off;
};
// Ten int fields of four bytes each. The record outlives a configuration generation, so its layout
// is pinned here and a new field has to change this number too.
static_assert(sizeof(retained_state) == 40, "retained state record");

constexpr const char retained_key[] = "mpm_event_module";
retained_state *retained = nullptr;

// ---- parent ----

volatile sig_atomic_t shutdown_pending = 0;
// Written by signal handlers while the main loop reads it, hence volatile sig_atomic_t. event_run
// clears it before installing the handlers, and again before a restart is checked.
volatile sig_atomic_t restart_pending = 0;
using vk_event::mpm_state;
// Set together with shutdown_pending when a child's failure ends the server. It makes event_run
// return VK_MPM_FAILED instead of VK_DONE.
int child_fatal = 0;
// Set once a maintenance pass finds a child with all its threads active. It is reset with each
// configuration pass, so a new configuration has to prove itself again.
int had_healthy_child = 0;
int one_process = 0;
int foreground = 0;
int no_detach = 0;
pid_t parent_pid = 0;
pid_t vk_my_pid = 0;

vkr_pool *event_pconf = nullptr;
int num_listensocks = 0;
vk_event_pod *pod = nullptr;

// ---- status notifications ----

// When each slot's child was forked (parent only).
vkr_time slot_started_at[max_server_limit];

// Records the child in its slot before the status hook runs, so that hook callbacks already find
// the new pid and generation in the scoreboard. The old values are overwritten, so a child still
// holding the slot must go through note_child_lost_slot first.
void note_child_started(int slot, pid_t pid)
{
    // server_main_loop compares this with the time of exit to tell a child that had been running
    // from one that died while starting.
    slot_started_at[slot] = vkr_time_now();
    vk_scoreboard_process *ps = vk_get_scoreboard_process(slot);
    ps->child_pid = pid;
    ps->child_generation = retained->generation;
    vk_run_child_status(vk_server_conf, pid, retained->generation, slot, VK_CHILD_STARTED);
}

// The reclaim callback too: slot -1 with the pid and generation of an
// extra process.
void note_child_killed(int slot, pid_t pid, int generation)
{
    if (slot >= 0) {
        vk_scoreboard_process *ps = vk_get_scoreboard_process(slot);
        if (!ps)
            return;
        // For a real slot the arguments are ignored and the scoreboard is believed, which is why
        // callers may pass zeros for pid and generation.
        pid = ps->child_pid;
        generation = ps->child_generation;
        vk_run_child_status(vk_server_conf, pid, generation, slot, VK_CHILD_EXITED);
        // A zero pid is what marks the slot free for startup_children and the maintenance pass. It
        // is cleared after the hook has run, so callbacks still see who exited.
        ps->child_pid = 0;
        return;
    }
    vk_run_child_status(vk_server_conf, pid, generation, -1, VK_CHILD_EXITED);
}

// Runs when a new child is put into a slot whose old child is still draining. It must come before
// note_child_started, as the old pid and generation are read from the slot here and would
// otherwise be lost.
void note_child_lost_slot(int slot, pid_t newpid)
{
    vk_scoreboard_process *ps = vk_get_scoreboard_process(slot);
    vk_log_error(VK_LOG_DEBUG, 0, vk_server_conf,
                 VK_LOGNO(00458) "pid %d taking over scoreboard slot from %d%s",
                 static_cast<int>(newpid), static_cast<int>(ps->child_pid),
                 ps->stopping ? " (quiescing)" : "");
    vk_run_child_status(vk_server_conf, ps->child_pid, ps->child_generation, slot,
                        VK_CHILD_LOST_SLOT);
    // Still reaped and, at a stop, killed.
    vk_register_extra_mpm_process(ps->child_pid, ps->child_generation);
}

// ---- the child ----

// Until the child installs its own handler (before any module holds
// anything to write out), SIGTERM ends it at once; nothing but an exit is
// safe in a signal handler.
void just_die(int) { _exit(0); }

void report_one_process_exit() { note_child_killed(0, 0, 0); }

// Copies the parent's settings into one structure and enters the child's main function, which does
// not return. In a single process there is no pipe of death and the limit on children is 1,
// whatever the configuration says.
[[noreturn]] void run_child(int slot)
{
    vk_event::child_settings settings{};
    settings.slot = slot;
    settings.threads_per_child = threads_per_child;
    settings.thread_limit = thread_limit;
    settings.worker_factor = worker_factor;
    settings.children_limit = one_process ? 1 : vk_daemons_limit;
    settings.one_process = one_process;
    settings.pod = one_process ? nullptr : pod;
    settings.pconf = event_pconf;
    settings.report_one_process_exit = report_one_process_exit;
    // After a fork this variable still holds the parent's pid, so it is refreshed before any child
    // code can use it.
    vk_my_pid = getpid();
    vk_event::child_main(settings);
}

// ---- signals of the parent ----

// Each handler wakes the main loop, which acts at once instead of on its
// next tick.
void sig_term(int sig)
{
    mpm_state = VK_MPM_STATE_STOPPING;
    // The first signal decides the kind of stop: a SIGTERM after a SIGWINCH does not turn the
    // pending graceful stop into an immediate one here. event_run clears the flag once a graceful
    // stop is under way, so a second signal then sets it again and ends the waiting.
    if (!shutdown_pending) {
        shutdown_pending = 1;
        retained->graceful_requested = sig == SIGWINCH;
    }
    vk_mpm_wakeup();
}

// Like sig_term, but for restarts: SIGUSR1 asks for a graceful one, SIGHUP does not, and the first
// of several signals wins until the flag is cleared.
void restart(int sig)
{
    mpm_state = VK_MPM_STATE_STOPPING;
    if (!restart_pending) {
        restart_pending = 1;
        retained->graceful_requested = sig == SIGUSR1;
    }
    vk_mpm_wakeup();
}

// A dead child is reaped, and replaced, at once.
void child_exited(int) { vk_mpm_wakeup(); }

// Installs one handler through sigaction. The two extra signals are blocked while the handler
// runs, and 0 stands for none. Without SA_RESTART in the flags a signal interrupts a blocking
// call, so waits in the parent can end early. A failure is logged and start-up goes on.
void install(int signo, void (*handler)(int), int extra_blocked_a, int extra_blocked_b,
             const char *failure, int flags = 0)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    if (extra_blocked_a)
        sigaddset(&sa.sa_mask, extra_blocked_a);
    if (extra_blocked_b)
        sigaddset(&sa.sa_mask, extra_blocked_b);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    if (sigaction(signo, &sa, nullptr) < 0)
        vk_log_error(VK_LOG_WARNING, errno, vk_server_conf, "%s", failure);
}

// Called by event_run at each start and by make_child in single-process mode. The wake-up pipe is
// opened before the handlers are installed because they write to it; without a pipe, signals are
// still noticed at the next timeout.
void set_signals()
{
    if (!one_process && vk_mpm_wakeup_open() != VKR_SUCCESS)
        vk_log_error(VK_LOG_WARNING, errno, vk_server_conf,
                     "no wake-up pipe: the parent acts on signals once a second");
    if (!one_process)
        vk_fatal_signal_setup(vk_server_conf, event_pconf);
    install(SIGTERM, sig_term, 0, 0, VK_LOGNO(00459) "sigaction(SIGTERM)");
    install(SIGWINCH, sig_term, 0, 0, VK_LOGNO(00460) "sigaction(SIGWINCH)");
    install(SIGINT, sig_term, 0, 0, VK_LOGNO(00461) "sigaction(SIGINT)");
    install(SIGXCPU, SIG_DFL, 0, 0, VK_LOGNO(00462) "sigaction(SIGXCPU)");
    // With the signal ignored, a write beyond the file size limit fails with an error instead of
    // killing the process.
    install(SIGXFSZ, SIG_IGN, 0, 0, VK_LOGNO(00463) "sigaction(SIGXFSZ)");
    // A write to a pipe without readers then returns EPIPE, which hand_over_to_new_children
    // depends on.
    install(SIGPIPE, SIG_IGN, 0, 0, VK_LOGNO(00464) "sigaction(SIGPIPE)");
    // SIGHUP and SIGUSR1 block each other, so one restart handler cannot interrupt the other
    // between setting restart_pending and graceful_requested.
    install(SIGHUP, restart, SIGHUP, SIGUSR1, VK_LOGNO(00465) "sigaction(SIGHUP)");
    install(SIGUSR1, restart, SIGHUP, SIGUSR1, VK_LOGNO(00466) "sigaction(SIGUSR1)");
    // SA_NOCLDSTOP keeps children that are merely stopped or continued from waking the parent, and
    // SA_RESTART lets interrupted system calls resume.
    if (!one_process)
        install(SIGCHLD, child_exited, 0, 0, "sigaction(SIGCHLD)", SA_RESTART | SA_NOCLDSTOP);
}

// ---- forking ----

// A graceful restart tells the old children to stop only once the new ones
// accept, so that no connection waits in the backlog meanwhile: until then
// the parent keeps the write end of the old generation's pipe of death.
int handover_pod_fd = -1;
// How many bytes to write to the old pipe, one for each child the old generation could have. It is
// remembered apart because event_pre_config resets vk_daemons_limit before the handover takes
// place.
int handover_count = 0;
// The generation being started continues a graceful restart.
bool graceful_restart_pending = false;

// Closes the old pipe's write end and resets both variables. It may be called when nothing is
// held, since -1 means no descriptor.
void forget_handed_over_pod()
{
    if (handover_pod_fd >= 0)
        close(handover_pod_fd);
    handover_pod_fd = -1;
    handover_count = 0;
}

// Puts a new child into the slot, whether the slot is free or still held by a draining child. It
// returns 0 in the parent and -1 if the fork failed; in the child, and in single-process mode, it
// does not return. The caller has to choose a slot below vk_daemons_limit.
int make_child(vk_server *s, int slot)
{
    if (slot + 1 > retained->slots_in_use)
        retained->slots_in_use = slot + 1;
    if (one_process) {
        set_signals();
        note_child_started(slot, getpid());
        run_child(slot);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        vk_log_error(VK_LOG_ERR, errno, s, VK_LOGNO(00481) "fork: Unable to fork new process");
        // Forking again at once would fail again.
        vkr_sleep(vkr_time_from_sec(10));
        return -1;
    }
    if (pid == 0) {
        // The child inherits the parent's handlers and descriptors. They are dropped before
        // anything else, so that a signal sent to the child neither sets the parent's flags in its
        // copy nor writes to the parent's wake-up pipe.
        vkr_signal(SIGTERM, just_die);
        vkr_signal(SIGCHLD, SIG_DFL);
        vk_mpm_wakeup_close();
        // Close-on-exec has no effect at a fork, so the child must close its inherited copy of the
        // old generation's write end itself.
        forget_handed_over_pod();
        run_child(slot);
    }
    vk_scoreboard_process *ps = vk_get_scoreboard_process(slot);
    // The slot's worker records may still be in use by threads of the old child. Its pid moves to
    // the list of extra processes, so that its later exit is recognised there instead of being
    // taken for the new child's.
    if (ps->child_pid != 0)
        note_child_lost_slot(slot, pid);
    // Both flags belong to the previous owner of the slot. Left set, they would keep the new
    // child's threads out of the idle count, and the maintenance pass would fork more than needed.
    ps->stopping = 0;
    ps->accept_paused = 0;
    note_child_started(slot, pid);
    return 0;
}

// How many it started.
int startup_children(int number_to_start)
{
    // Goes through the slots from 0 and passes over those that hold a child. With 4 to start, a
    // limit of 5 and slots 0 and 1 taken, it fills 2, 3 and 4 and returns 3. A failed fork ends
    // the loop, because make_child has already slept ten seconds for it.
    int started = 0;
    for (int i = 0; started < number_to_start && i < vk_daemons_limit; ++i) {
        if (vk_get_scoreboard_process(i)->child_pid != 0)
            continue;
        if (make_child(vk_server_conf, i) < 0)
            break;
        ++started;
    }
    return started;
}

// Every worker of the slot is up: its listener starts right after them.
bool slot_accepts(int slot)
{
    for (int j = 0; j < threads_per_child; ++j) {
        const int state = vk_get_scoreboard_worker_from_indexes(slot, j)->state;
        // Relies on the order of the state constants: those from VK_SB_READY to VK_SB_CLOSING
        // belong to a running worker, while dead, starting and gracefully finishing ones lie
        // outside that range.
        if (state < VK_SB_READY || state > VK_SB_CLOSING)
            return false;
    }
    return true;
}

// Looks only at slots held by the current generation. If none could be forked, because old
// children fill all the slots, the result is true and the handover goes ahead without waiting.
bool new_children_accept()
{
    for (int i = 0; i < vk_daemons_limit; ++i) {
        const vk_scoreboard_process *ps = vk_get_scoreboard_process(i);
        if (ps->child_pid != 0 && ps->child_generation == retained->generation && !slot_accepts(i))
            return false;
    }
    return true;
}

// The second half of a graceful restart: children of the new generation go
// into the free slots, and once they accept (or after a bounded wait, or
// when a signal asks for something else) the old ones are told to stop.
// The rest of the children to start, which take the old ones' slots as
// they go.
int hand_over_to_new_children(int remaining)
{
    // With 4 children to start and one free slot, one is forked here and 3 are returned, which
    // server_main_loop puts into slots as their old children exit.
    remaining -= startup_children(remaining);
    const vkr_time deadline = vkr_time_now() + handover_wait;
    while (!shutdown_pending && !restart_pending && !new_children_accept() &&
           vkr_time_now() < deadline)
        vk_mpm_wait_wakeup(5 * 1000);
    // One byte for each possible child of the old generation, and one byte is meant for one child.
    // Writing too many does no harm, since nobody reads this pipe but the generation that is
    // leaving.
    const char graceful = '!';
    for (int i = 0; i < handover_count; ++i) {
        if (write(handover_pod_fd, &graceful, 1) != 1) {
            // EPIPE: every old child is gone already, nobody to tell.
            if (errno != EPIPE)
                vk_log_error(VK_LOG_WARNING, errno, vk_server_conf,
                             VK_LOGNO(00522) "write pipe_of_death");
            break;
        }
    }
    forget_handed_over_pod();
    return remaining;
}

// ---- keeping the idle threads between the spares ----

void perform_idle_server_maintenance()
{
    // Scans the scoreboard once, counting idle and active threads and collecting slots a child
    // could be forked into, then does at most one thing: stop the server, ask for one child fewer,
    // or fork up to spawn_rate children. Acting in small steps lets the next pass see the effect
    // of this one.
    int idle_thread_count = 0;
    int active_thread_count = 0;
    int free_length = 0;
    int totally_free_length = 0;
    int free_slots[max_spawn_rate];
    int last_live = -1;
    int total_children = 0;

    for (int i = 0; i < vk_daemons_limit; ++i) {
        // Slots past slots_in_use are looked at merely to find free ones, so the scan may stop as
        // soon as it has as many empty slots as this pass is allowed to fork.
        if (i >= retained->slots_in_use && totally_free_length == retained->spawn_rate)
            break; // every slot in use examined, enough free ones found
        const vk_scoreboard_process *ps = vk_get_scoreboard_process(i);
        bool any_dying = false, any_dead = false, all_dead = true;
        int child_threads_active = 0;
        if (ps->child_pid != 0)
            ++total_children;
        for (int j = 0; j < threads_per_child; ++j) {
            const int status = vk_get_scoreboard_worker_from_indexes(i, j)->state;
            any_dying = any_dying || status == VK_SB_GRACEFUL;
            any_dead = any_dead || status == VK_SB_DEAD;
            all_dead = all_dead && (status == VK_SB_DEAD || status == VK_SB_GRACEFUL);
            if (ps->child_pid != 0) {
                // A thread still starting counts as idle: forking more would
                // only swamp the machine further.
                if (status <= VK_SB_READY && !ps->stopping && !ps->accept_paused &&
                    ps->child_generation == retained->generation)
                    ++idle_thread_count;
                // Counts whatever the child's generation and even while it is stopping, because
                // its threads still serve connections. The idle count above leaves such children
                // out, as they take on no new work.
                if (status >= VK_SB_READY && status <= VK_SB_CLOSING)
                    ++child_threads_active;
            }
        }
        active_thread_count += child_threads_active;
        // A slot qualifies if it has no child or its child is stopping, and at least one of its
        // threads is dead. The bound on free_length keeps the writes below inside free_slots,
        // which has max_spawn_rate entries.
        if (any_dead && totally_free_length < retained->spawn_rate &&
            free_length < max_spawn_rate && (ps->child_pid == 0 || ps->stopping)) {
            if (all_dead) {
                // Preferred: a new child there can start all its threads at once.
                free_slots[free_length] = free_slots[totally_free_length];
                // Empty slots are kept at the front and partly used ones behind them. If the array
                // holds partly used slot 3 and slot 5 is empty, 3 is copied to index 1 and 5 takes
                // index 0, giving 5, 3. The fork loop then uses slot 5 first.
                free_slots[totally_free_length++] = i;
            } else {
                free_slots[free_length] = i;
            }
            ++free_length;
        } else if (child_threads_active == threads_per_child) {
            // Every thread of this child is between ready and closing, which proves that a child
            // can come up under this configuration. A later sick child is then not a reason to
            // stop the server.
            had_healthy_child = 1;
        }
        if (!any_dying)
            last_live = i;
    }

    if (retained->sick_child_seen) {
        // A sick child is forgiven if any child has come up fully. Otherwise forking again would
        // probably fail in the same way, so the server gives up and this pass returns before it
        // forks anything.
        if (had_healthy_child) {
            retained->sick_child_seen = 0;
        } else {
            shutdown_pending = 1;
            child_fatal = 1;
            vk_log_error(VK_LOG_ALERT, 0, vk_server_conf,
                         VK_LOGNO(02324) "A resource shortage or other unrecoverable failure was "
                                         "encountered before any child process initialized "
                                         "successfully... velkord is exiting!");
            return;
        }
    }
    // One past the last examined slot without a gracefully finishing thread. It is set before the
    // forks below, since make_child may raise it again.
    retained->slots_in_use = last_live + 1;

    if (idle_thread_count > max_spare_threads) {
        // One signal for each pass, so at one pass a second a large surplus shrinks gradually and
        // the count is taken afresh in between.
        vk_event_pod_signal(pod, 1);
        retained->spawn_rate = 1;
    } else if (idle_thread_count < min_spare_threads) {
        if (free_length == 0) {
            // Without a free slot there are two cases. If the active threads fill the configured
            // maximum, the limit itself is reached, and that is reported once. Otherwise slots are
            // held by children that do not use all their threads, such as those still starting,
            // and that is logged each time.
            if (active_thread_count >= vk_daemons_limit * threads_per_child) {
                if (!retained->limit_reported) {
                    vk_log_error(
                        VK_LOG_ERR, 0, vk_server_conf,
                        VK_LOGNO(00484) "server reached MaxRequestWorkers setting, consider "
                                        "raising the MaxRequestWorkers setting");
                    retained->limit_reported = 1;
                }
            } else {
                vk_log_error(VK_LOG_ERR, 0, vk_server_conf,
                             VK_LOGNO(00485) "scoreboard is full, not at MaxRequestWorkers");
            }
            retained->spawn_rate = 1;
        } else {
            if (free_length > retained->spawn_rate)
                free_length = retained->spawn_rate;
            // Starting from 1, the passes fork 1, 2 and 4 children in silence, and the fourth in a
            // row, with 8, is the first to log. free_length has already been cut to what will
            // really be forked.
            if (retained->spawn_rate >= 8)
                vk_log_error(
                    VK_LOG_INFO, 0, vk_server_conf,
                    VK_LOGNO(00486) "server seems busy, (you may need to increase "
                                    "StartServers, ThreadsPerChild or Min/MaxSpareThreads), "
                                    "spawning %d children, there are around %d idle threads, "
                                    "and %d total children",
                    free_length, idle_thread_count, total_children);
            for (int i = 0; i < free_length; ++i)
                make_child(vk_server_conf, free_slots[i]);
            // After a graceful restart the first ten passes that fork leave the rate as it is,
            // because the idle count can be low merely while old children are still finishing.
            if (retained->spawn_hold_off > 0)
                --retained->spawn_hold_off;
            else if (retained->spawn_rate < max_spawn_rate)
                retained->spawn_rate *= 2;
        }
    } else {
        retained->spawn_rate = 1;
    }
}

// Reaps one exited child at a time and runs maintenance when it is due, until a flag is set or a
// child fails fatally. The argument is the number of children a graceful restart could not place
// yet. If the next pass is 700 ms away and a child that ran for a minute exits, the pass moves to
// 10 ms from now.
void server_main_loop(int remaining_children_to_start)
{
    // Maintenance runs about once a second, and soon after a child exited,
    // so that a replacement does not wait for the next tick. A signal only
    // ends the wait early.
    vkr_time next_maintenance = vkr_time_now() + maintenance_interval;
    while (!restart_pending && !shutdown_pending) {
        vkr_proc pid{};
        int status = 0;
        vkr_exit_why_e why = VKR_PROC_EXIT;
        const vkr_time now = vkr_time_now();
        // Waits no longer than the time left until maintenance. An overdue pass gives a timeout of
        // 0, so exits that are already pending are still collected before it runs.
        vk_wait_or_timeout_for(&why, &status, &pid, event_pconf, vk_server_conf,
                               next_maintenance > now ? next_maintenance - now : 0);
        // No child was reaped: the time is up or a signal ended the wait. Unless maintenance is
        // due, the loop goes back to test the flags.
        if (pid.pid == -1) {
            if (vkr_time_now() < next_maintenance)
                continue;
            next_maintenance = vkr_time_now() + maintenance_interval;
            if (remaining_children_to_start > 0) {
                // The first due pass places as many of the rest as fit and then forgets the
                // number. Whatever found no slot is left to later maintenance passes, which fork
                // according to the idle count.
                startup_children(remaining_children_to_start);
                remaining_children_to_start = 0;
            } else {
                perform_idle_server_maintenance();
            }
            continue;
        }

        const int processed = vk_process_child_status(&pid, why, status);
        // Must be looked up before note_child_killed clears the pid in the slot. A result below 0
        // means that the process lost its slot to a newer child or was never a worker child.
        const int slot = vk_find_child_by_pid(&pid);
        // Only a child that had been running is replaced early: children
        // that die as they start are replaced no faster than before.
        if (const vkr_time now = vkr_time_now();
            slot >= 0 && now - slot_started_at[slot] >= maintenance_interval &&
            now + maintenance_after_exit < next_maintenance)
            next_maintenance = now + maintenance_after_exit;
        if (processed == VK_EXIT_CHILD_FATAL) {
            // A child of an older generation may fail while its
            // configuration goes away: that does not stop the server.
            if (slot < 0 ||
                vk_get_scoreboard_process(slot)->child_generation == retained->generation) {
                shutdown_pending = 1;
                child_fatal = 1;
                return;
            }
            vk_log_error(
                VK_LOG_WARNING, 0, vk_server_conf,
                VK_LOGNO(00487) "Ignoring fatal error in child of previous generation (pid %ld).",
                static_cast<long>(pid.pid));
            retained->sick_child_seen = 1;
        } else if (processed == VK_EXIT_CHILD_SICK) {
            // Judged by the next maintenance pass, which knows whether any child has been healthy.
            retained->sick_child_seen = 1;
        }

        if (slot >= 0) {
            // The process is gone and cannot update its own records. Marking its threads dead lets
            // the maintenance pass see the slot as empty and stops them from counting as active.
            for (int i = 0; i < threads_per_child; ++i)
                vk_update_child_status_from_indexes(slot, i, VK_SB_DEAD, nullptr);
            note_child_killed(slot, 0, 0);
            vk_get_scoreboard_process(slot)->stopping = 0;
            // A sick child is not replaced at once, even if children remain to be started, and the
            // fork rate drops to 1, so that a lasting failure does not lead to rapid forking.
            if (processed == VK_EXIT_CHILD_SICK) {
                retained->spawn_rate = 1;
            } else if (remaining_children_to_start > 0 && slot < vk_daemons_limit) {
                make_child(vk_server_conf, slot);
                --remaining_children_to_start;
            }
            continue;
        }
        int old_generation = 0;
        // The pid belongs to a child whose slot was taken over earlier. It has no scoreboard entry
        // left, so its generation comes from the list of extra processes, and the fork rate
        // suffers only if that generation is the current one.
        if (vk_unregister_extra_mpm_process(pid.pid, &old_generation)) {
            note_child_killed(-1, pid.pid, old_generation);
            if (processed == VK_EXIT_CHILD_SICK && old_generation == retained->generation)
                retained->spawn_rate = 1;
            continue;
        }
        // Last it is offered to those who registered other kinds of child process. A pid that
        // nobody knows is logged just when the last stop or restart was graceful, as old children
        // may then turn up late.
        if (vkr_proc_other_child_alert(&pid, VKR_OC_REASON_DEATH, status) == VKR_SUCCESS)
            continue;
        if (retained->graceful_requested)
            vk_log_error(VK_LOG_WARNING, 0, vk_server_conf,
                         VK_LOGNO(00488) "long lost child came home! (pid %ld)",
                         static_cast<long>(pid.pid));
    }
}

// An immediate stop. A child that is already draining (told to stop
// gracefully, or of an older generation) no longer reads the pipe of
// death: only a signal reaches it, and it acts on SIGTERM at once.
void stop_draining_children()
{
    // Called after the pipe of death has been written to. During a restart the generation has
    // already been raised by then, so the test matches each child in a slot and all of them get
    // SIGTERM.
    for (int i = 0; i < vk_daemons_limit; ++i) {
        const vk_scoreboard_process *ps = vk_get_scoreboard_process(i);
        if (ps->child_pid > 0 && (ps->stopping || ps->child_generation != retained->generation))
            vk_mpm_safe_kill(ps->child_pid, SIGTERM);
    }
}

// ---- hooks ----

// Each connection is a descriptor, and a child holds thousands of idle
// ones: the soft limit goes up to the hard one, which children inherit.
void raise_open_files(vk_server *s)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t before = limit.rlim_cur;
    // Raising the soft limit up to the hard one needs no privileges. If it is refused the server
    // goes on with the old limit, which is why this is logged at debug level only.
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
            vk_log_error(VK_LOG_INFO, 0, s,
                         VK_LOGNO(10052) "raised the open files limit from %llu to %llu",
                         static_cast<unsigned long long>(before),
                         static_cast<unsigned long long>(limit.rlim_cur));
            return;
        }
        vk_log_error(VK_LOG_DEBUG, errno, s,
                     VK_LOGNO(10053) "could not raise the open files limit from %llu",
                     static_cast<unsigned long long>(before));
        return;
    }
    vk_log_error(VK_LOG_DEBUG, 0, s, VK_LOGNO(10054) "the open files limit is %llu",
                 static_cast<unsigned long long>(before));
}

// Runs one generation from its first fork to its end. It returns VK_OK for a restart, after which
// the configuration is read again and it is called anew, VK_DONE for a stop and VK_MPM_FAILED if
// the server cannot go on.
int event_run(vkr_pool *, vkr_pool *plog, vk_server *s)
{
    vk_log_pid(event_pconf, vk_pid_fname);

    // A stop signalled while the configuration was read again overwrites
    // graceful_requested: what this generation continues is remembered
    // apart.
    const bool graceful = graceful_restart_pending;
    graceful_restart_pending = false;
    if (!graceful) {
        // Creates the scoreboard, on a start or an ungraceful restart. A graceful restart skips
        // this, because old children still live in the existing scoreboard and their slots must
        // stay known.
        if (vk_run_pre_mpm(s->process->pool, VK_SB_SHARED) != VK_OK) {
            mpm_state = VK_MPM_STATE_STOPPING;
            return VK_MPM_FAILED;
        }
        vk_get_scoreboard_global()->live_generation = retained->generation;
        raise_open_files(s);
    }

    // A stop that came while the configuration was read again is kept: it
    // is acted on as soon as the loop starts.
    restart_pending = 0;
    set_signals();

    // Leaves room for one whole child between the limits. With a minimum of 75 and 25 threads per
    // child the maximum is at least 100: at 74 idle threads a fork leads to 99, which does not
    // call for stopping a child again.
    if (max_spare_threads < min_spare_threads + threads_per_child)
        max_spare_threads = min_spare_threads + threads_per_child;

    int remaining = vk_daemons_to_start < vk_daemons_limit ? vk_daemons_to_start : vk_daemons_limit;
    if (!graceful) {
        startup_children(remaining);
        remaining = 0;
    } else {
        // See perform_idle_server_maintenance: the next ten passes that fork keep the rate where
        // it is.
        retained->spawn_hold_off = 10;
        if (handover_pod_fd >= 0)
            remaining = hand_over_to_new_children(remaining);
    }

    vk_log_error(VK_LOG_NOTICE, 0, s, VK_LOGNO(00489) "%s configured -- resuming normal operations",
                 vk_get_server_description());
    vk_log_error(VK_LOG_INFO, 0, s, VK_LOGNO(00490) "Server built: %s", vk_get_server_built());
    vk_log_command_line(plog, s);
    mpm_state = VK_MPM_STATE_RUNNING;

    server_main_loop(remaining);
    // A restart gives up this generation only for one that passed its
    // check; otherwise this one goes on and a later signal asks afresh
    // (also one that arrives during the check).
    while (restart_pending && !shutdown_pending && !one_process) {
        // Cleared before the check so that a signal arriving meanwhile is noticed. If the check
        // fails, server_main_loop then returns at once because the flag is set again, and this
        // loop checks the configuration once more.
        restart_pending = 0;
        if (vk_check_restart(s, retained->graceful_requested) == VK_OK) {
            restart_pending = 1;
            break;
        }
        mpm_state = VK_MPM_STATE_RUNNING;
        server_main_loop(0);
    }
    mpm_state = VK_MPM_STATE_STOPPING;

    if (shutdown_pending && !retained->graceful_requested) {
        // The pipe reaches children that still listen, the signals those that are draining, and
        // reclaiming then waits for them and reports each exit through note_child_killed.
        vk_event_pod_killpg(pod, vk_daemons_limit, 0);
        stop_draining_children();
        vk_reclaim_child_processes(1, note_child_killed);
        if (child_fatal)
            return VK_MPM_FAILED;
        vk_remove_pid(event_pconf, vk_pid_fname);
        vk_log_error(VK_LOG_NOTICE, 0, s, VK_LOGNO(00491) "caught SIGTERM, shutting down");
        return VK_DONE;
    }

    if (shutdown_pending) {
        // Graceful stop: no new connections; the children finish theirs.
        vk_close_listeners();
        // The children are asked to finish. The pid file is removed right away, while old
        // connections may still be running, unless a child's failure caused the stop.
        vk_event_pod_killpg(pod, vk_daemons_limit, 1);
        vk_relieve_child_processes(note_child_killed);
        if (!child_fatal) {
            vk_remove_pid(event_pconf, vk_pid_fname);
            vk_log_error(VK_LOG_NOTICE, 0, s,
                         VK_LOGNO(00492) "caught SIGWINCH, shutting down gracefully");
        }
        // A cutoff of 0 means waiting without limit. With a timeout of 30 it lies 30 seconds from
        // now.
        const vkr_time cutoff =
            vk_graceful_shutdown_timeout
                ? vkr_time_now() + vkr_time_from_sec(vk_graceful_shutdown_timeout)
                : 0;
        // The flag is used a second time: set again by another stop signal, it ends the loop
        // below, and the remaining children are stopped at once.
        shutdown_pending = 0;
        bool active_children;
        do {
            vk_mpm_wait_wakeup(vkr_time_from_sec(1));
            vk_relieve_child_processes(note_child_killed);
            active_children = false;
            for (int i = 0; i < vk_daemons_limit; ++i) {
                const pid_t child = vk_get_scoreboard_process(i)->child_pid;
                // Signal 0 delivers nothing and merely tests whether the process exists. One
                // living child is enough to go on waiting.
                if (child > 0 && vk_mpm_safe_kill(child, 0) == VKR_SUCCESS) {
                    active_children = true;
                    break;
                }
            }
        } while (!shutdown_pending && active_children && (!cutoff || vkr_time_now() < cutoff));
        // Whoever is left is stopped now.
        vk_event_pod_killpg(pod, vk_daemons_limit, 0);
        stop_draining_children();
        vk_reclaim_child_processes(1, note_child_killed);
        return child_fatal ? VK_MPM_FAILED : VK_DONE;
    }

    // A restart.
    vkr_signal(SIGHUP, SIG_IGN);
    if (one_process)
        return VK_DONE;
    // From here on the existing children count as old. It has to come before
    // stop_draining_children and before any new fork, which both compare or store this number.
    ++retained->generation;
    vk_get_scoreboard_global()->live_generation = retained->generation;
    if (retained->graceful_requested) {
        vk_log_error(VK_LOG_NOTICE, 0, s,
                     VK_LOGNO(00493) "SIGUSR1 received.  Doing graceful restart");
        // The old children finish their connections and keep their slots
        // until they exit; they hear of it once the new generation accepts.
        vkr_os_file pod_out = -1;
        forget_handed_over_pod();
        if (vkr_os_file_get(&pod_out, pod->pod_out) == VKR_SUCCESS)
            handover_pod_fd = fcntl(pod_out, F_DUPFD_CLOEXEC, 0);
        if (handover_pod_fd >= 0)
            handover_count = vk_daemons_limit;
        else
            vk_event_pod_killpg(pod, vk_daemons_limit, 1);
        graceful_restart_pending = true;
    } else {
        // All old children are gone and reaped before this returns, so the next event_run can
        // build a new scoreboard.
        vk_event_pod_killpg(pod, vk_daemons_limit, 0);
        stop_draining_children();
        vk_reclaim_child_processes(1, note_child_killed);
        vk_log_error(VK_LOG_NOTICE, 0, s,
                     VK_LOGNO(00494) "SIGHUP received.  Attempting to restart");
    }
    return VK_OK;
}

int event_open_logs(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *s)
{
    // In the first pass the logs are not open yet, so failures are sent to standard error through
    // the start-up flag and without a server.
    const bool startup = retained && retained->config_passes == 1;
    const int level_flags = startup ? VK_LOG_STARTUP : 0;
    event_pconf = pconf;
    // Opens the listeners before any child is forked, so that the children inherit them. Zero
    // sockets ends the start, since such a server could not accept anything.
    num_listensocks = vk_setup_listeners(vk_server_conf ? vk_server_conf : s);
    if (num_listensocks < 1) {
        vk_log_error(VK_LOG_ALERT | level_flags, 0, startup ? nullptr : s,
                     "no listening sockets available, shutting down");
        return VK_DONE;
    }
    if (one_process)
        return VK_OK;
    const vkr_status rv = vk_event_pod_open(pconf, &pod);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_CRIT | level_flags, rv, startup ? nullptr : s,
                     "could not open pipe-of-death");
        return VK_DONE;
    }
    return VK_OK;
}

// Resets what the directives will fill in, so that one removed from the configuration falls back
// to its default at a restart. On the second pass it also detaches the process. It returns 500 on
// failure, which stops the start.
int event_pre_config(vkr_pool *pconf, vkr_pool *, vkr_pool *)
{
    mpm_state = VK_MPM_STATE_STARTING;
    if (vk_exists_config_define("DEBUG")) {
        one_process = 1;
        foreground = 1;
        no_detach = 0;
    } else {
        one_process = vk_exists_config_define("ONE_PROCESS");
        no_detach = vk_exists_config_define("NO_DETACH");
        foreground = vk_exists_config_define("FOREGROUND");
    }

    // Ordinary variables of this file cannot be trusted to survive a restart, so the record is
    // fetched by its key. It is missing on the first pass alone and is created then.
    retained = static_cast<retained_state *>(vk_retained_data_get(retained_key));
    if (!retained) {
        retained = static_cast<retained_state *>(
            vk_retained_data_create(retained_key, sizeof(retained_state)));
        retained->slots_in_use = -1;
        retained->spawn_rate = 1;
    }
    ++retained->config_passes;

    if (retained->config_passes == 2) {
        // The first real start (after the checking pass).
        vkr_pollset *probe = nullptr;
        // Tried out once, with room for a single descriptor, so that a system unable to provide a
        // thread-safe pollset fails here with a clear message, before the process detaches from
        // the terminal.
        vkr_status rv = vkr_pollset_create(&probe, 1, pconf, VKR_POLLSET_THREADSAFE);
        if (rv != VKR_SUCCESS) {
            vk_log_error(
                VK_LOG_CRIT, rv, nullptr,
                VK_LOGNO(00495) "Couldn't create a Thread Safe Pollset. Is it supported on your "
                                "platform?Also check system or user limits!");
            return 500;
        }
        vkr_pollset_destroy(probe);
        if (!one_process && !foreground) {
            vk_fatal_signal_setup(vk_server_conf, pconf);
            rv =
                vkr_proc_detach(no_detach ? VKR_PROC_DETACH_FOREGROUND : VKR_PROC_DETACH_DAEMONIZE);
            if (rv != VKR_SUCCESS) {
                vk_log_error(VK_LOG_CRIT, rv, nullptr, VK_LOGNO(00496) "vkr_proc_detach failed");
                return 500;
            }
        }
    }

    // Must follow the detaching, because daemonizing forks and the process that continues has
    // another pid.
    parent_pid = vk_my_pid = getpid();
    vk_listen_pre_config();
    vk_read_pace_reset();
    vk_daemons_to_start = sizing_unset;
    min_spare_threads = sizing_unset;
    max_spare_threads = sizing_unset;
    server_limit = sizing_unset;
    thread_limit = default_thread_limit;
    threads_per_child = sizing_unset;
    max_workers = sizing_unset;
    vk_daemons_limit = 0;
    had_healthy_child = 0;
    vk_extended_status = 0;
    return VK_OK;
}

// One corrected setting. At start-up the warning goes to standard error as
// several lines; later it is one line in the main server's log.
class corrections {
public:
    corrections(bool startup, vk_server *s, vkr_pool *p) : startup_(startup), s_(s), p_(p) {}

    template <class... Args>
    const char *text(const char *format, Args... args) const
    {
        return vkr_psprintf(p_, format, args...);
    }

    // Both forms are built by the caller and one of them is used. The messages pass through a "%s"
    // format, so a percent sign inside them is not interpreted again.
    void report(std::initializer_list<const char *> startup_lines, const char *running_line) const
    {
        if (startup_) {
            for (const char *line : startup_lines)
                vk_log_error(VK_LOG_WARNING | VK_LOG_STARTUP, 0, nullptr, "%s", line);
        } else {
            vk_log_error(VK_LOG_WARNING, 0, s_, "%s", running_line);
        }
    }

private:
    bool startup_;
    vk_server *s_;
    vkr_pool *p_;
};

// ServerLimit and ThreadLimit size the scoreboard once: a restart keeps
// the first value.
void keep_initial(int *value, int *initial, vk_server *s, const char *format)
{
    // Zero counts as not set, so callers must first bring the value up to at least 1. If the first
    // pass records a ServerLimit of 16 and a restart asks for 32, a warning is logged and 16 stays
    // in force.
    if (!*initial) {
        *initial = *value;
    } else if (*value != *initial) {
        vk_log_error(VK_LOG_WARNING, 0, s, format, *value, *initial);
        *value = *initial;
    }
}

// What the configuration left out, from the processors we may run on.
void size_unset_from_machine(vk_server *s)
{
    // Passes on the given values together with the unset markers and takes all six back. It runs
    // before the checks in event_check_config, which therefore correct derived and configured
    // values alike.
    sizing given;
    given.start_servers = vk_daemons_to_start;
    given.min_spare_threads = min_spare_threads;
    given.max_spare_threads = max_spare_threads;
    given.threads_per_child = threads_per_child;
    given.server_limit = server_limit;
    given.max_workers = max_workers;
    const int processors = vk_event::quick_set::processors_available();
    const sizing sized = vk_event::size_from_processors(given, processors);
    vk_daemons_to_start = sized.start_servers;
    min_spare_threads = sized.min_spare_threads;
    max_spare_threads = sized.max_spare_threads;
    threads_per_child = sized.threads_per_child;
    server_limit = sized.server_limit;
    max_workers = sized.max_workers;
    // Once per start or restart, not in the pass that only checks.
    if (retained->config_passes == 1)
        return;
    vk_log_error(VK_LOG_DEBUG, 0, s,
                 VK_LOGNO(10400) "for %d processor(s): StartServers %d, MinSpareThreads %d, "
                                 "MaxSpareThreads %d, ThreadsPerChild %d, ServerLimit %d, "
                                 "MaxRequestWorkers %d",
                 processors, vk_daemons_to_start, min_spare_threads, max_spare_threads,
                 threads_per_child, server_limit, max_workers);
}

// The order matters, as each step uses the result of the one before: the two fixed limits first,
// then the threads per child, the total of workers and at last the number of children. Values out
// of range are corrected with a warning, so this never refuses a configuration.
int event_check_config(vkr_pool *, vkr_pool *, vkr_pool *ptemp, vk_server *s)
{
    const corrections c(retained->config_passes == 1, s, ptemp);
    size_unset_from_machine(s);

    if (server_limit > max_server_limit) {
        c.report({c.text(VK_LOGNO(00497) "WARNING: ServerLimit of %d exceeds compile-time limit of",
                         server_limit),
                  c.text(" %d servers, decreasing to %d.", max_server_limit, max_server_limit)},
                 c.text(VK_LOGNO(00498) "ServerLimit of %d exceeds compile-time limit of %d, "
                                        "decreasing to match",
                        server_limit, max_server_limit));
        server_limit = max_server_limit;
    } else if (server_limit < 1) {
        c.report(
            {c.text(VK_LOGNO(00499) "WARNING: ServerLimit of %d not allowed, increasing to 1.",
                    server_limit)},
            c.text(VK_LOGNO(00500) "ServerLimit of %d not allowed, increasing to 1", server_limit));
        server_limit = 1;
    }
    keep_initial(&server_limit, &retained->initial_server_limit, s,
                 VK_LOGNO(00501) "changing ServerLimit to %d from original value of %d not allowed "
                                 "during restart");

    if (thread_limit > max_thread_limit) {
        c.report({c.text(VK_LOGNO(00502) "WARNING: ThreadLimit of %d exceeds compile-time limit of",
                         thread_limit),
                  c.text(" %d threads, decreasing to %d.", max_thread_limit, max_thread_limit)},
                 c.text(VK_LOGNO(00503) "ThreadLimit of %d exceeds compile-time limit of %d, "
                                        "decreasing to match",
                        thread_limit, max_thread_limit));
        thread_limit = max_thread_limit;
    } else if (thread_limit < 1) {
        c.report(
            {c.text(VK_LOGNO(00504) "WARNING: ThreadLimit of %d not allowed, increasing to 1.",
                    thread_limit)},
            c.text(VK_LOGNO(00505) "ThreadLimit of %d not allowed, increasing to 1", thread_limit));
        thread_limit = 1;
    }
    keep_initial(&thread_limit, &retained->initial_thread_limit, s,
                 VK_LOGNO(00506) "changing ThreadLimit to %d from original value of %d not allowed "
                                 "during restart");

    if (threads_per_child > thread_limit) {
        c.report({c.text(VK_LOGNO(00507) "WARNING: ThreadsPerChild of %d exceeds ThreadLimit of",
                         threads_per_child),
                  c.text(" %d threads, decreasing to %d.", thread_limit, thread_limit),
                  " To increase, please see the ThreadLimit directive."},
                 c.text(VK_LOGNO(00508) "ThreadsPerChild of %d exceeds ThreadLimit of %d, "
                                        "decreasing to match",
                        threads_per_child, thread_limit));
        threads_per_child = thread_limit;
    } else if (threads_per_child < 1) {
        c.report(
            {c.text(VK_LOGNO(00509) "WARNING: ThreadsPerChild of %d not allowed, increasing to 1.",
                    threads_per_child)},
            c.text(VK_LOGNO(00510) "ThreadsPerChild of %d not allowed, increasing to 1",
                   threads_per_child));
        threads_per_child = 1;
    }

    // At least one full child must fit. Together with threads_per_child being 1 or more, this
    // keeps the division below valid and vk_daemons_limit at 1 or more.
    if (max_workers < threads_per_child) {
        c.report(
            {c.text(
                 VK_LOGNO(00511) "WARNING: MaxRequestWorkers of %d is less than ThreadsPerChild of",
                 max_workers),
             c.text(" %d, increasing to %d.  MaxRequestWorkers must be at least as large",
                    threads_per_child, threads_per_child),
             " as the number of threads in a single server."},
            c.text(VK_LOGNO(00512) "MaxRequestWorkers of %d is less than ThreadsPerChild of %d, "
                                   "increasing to match",
                   max_workers, threads_per_child));
        max_workers = threads_per_child;
    }

    // A child always has its full number of threads, so the total is rounded down. With 410
    // workers and 25 threads per child the limit is 16 children and the total becomes 400.
    vk_daemons_limit = max_workers / threads_per_child;
    if (max_workers % threads_per_child) {
        const int nearest = vk_daemons_limit * threads_per_child;
        c.report(
            {c.text(
                 VK_LOGNO(00513) "WARNING: MaxRequestWorkers of %d is not an integer multiple of",
                 max_workers),
             c.text(" ThreadsPerChild of %d, decreasing to nearest multiple %d,", threads_per_child,
                    nearest),
             c.text(" for a maximum of %d servers.", vk_daemons_limit)},
            c.text(VK_LOGNO(00514) "MaxRequestWorkers of %d is not an integer multiple of "
                                   "ThreadsPerChild of %d, "
                                   "decreasing to nearest multiple %d",
                   max_workers, threads_per_child, nearest));
        max_workers = nearest;
    }

    // Slots exist for server_limit children, so the number of children yields to it. With 400
    // workers, 25 threads per child and a ServerLimit of 10, the limit goes from 16 to 10
    // children, which makes 250 threads.
    if (vk_daemons_limit > server_limit) {
        c.report(
            {c.text(
                 VK_LOGNO(00515) "WARNING: MaxRequestWorkers of %d would require %d servers and ",
                 max_workers, vk_daemons_limit),
             c.text(" would exceed ServerLimit of %d, decreasing to %d.", server_limit,
                    server_limit * threads_per_child),
             " To increase, please see the ServerLimit directive."},
            c.text(VK_LOGNO(00516) "MaxRequestWorkers of %d would require %d servers and exceed "
                                   "ServerLimit "
                                   "of %d, decreasing to %d",
                   max_workers, vk_daemons_limit, server_limit, server_limit * threads_per_child));
        vk_daemons_limit = server_limit;
    }

    // Zero is let through: event_run then forks nobody at the start, and the first maintenance
    // pass forks because no thread is idle.
    if (vk_daemons_to_start < 0) {
        c.report(
            {c.text(VK_LOGNO(00517) "WARNING: StartServers of %d not allowed, increasing to 1.",
                    vk_daemons_to_start)},
            c.text(VK_LOGNO(00518) "StartServers of %d not allowed, increasing to 1",
                   vk_daemons_to_start));
        vk_daemons_to_start = 1;
    }

    if (min_spare_threads < 1) {
        c.report(
            {c.text(VK_LOGNO(00519) "WARNING: MinSpareThreads of %d not allowed, increasing to 1",
                    min_spare_threads),
             " to avoid almost certain server failure.", " Please read the documentation."},
            c.text(VK_LOGNO(00520) "MinSpareThreads of %d not allowed, increasing to 1",
                   min_spare_threads));
        min_spare_threads = 1;
    }
    return VK_OK;
}

// Answers questions of other modules about the limits and the state. The hook itself returns VK_OK
// even for an unknown code, so the caller has to look at rv. Before the first configuration pass
// there is no retained record, hence the fallbacks.
int event_query(int query_code, int *result, vkr_status *rv)
{
    *rv = VKR_SUCCESS;
    switch (query_code) {
    case VK_MQ_SLOTS_USED:
        *result = retained ? retained->slots_in_use : -1;
        break;
    case VK_MQ_IS_THREADED:
        *result = VK_MQ_STATIC;
        break;
    case VK_MQ_IS_FORKED:
        *result = VK_MQ_DYNAMIC;
        break;
    case VK_MQ_SERVER_LIMIT:
        *result = server_limit;
        break;
    case VK_MQ_THREAD_LIMIT:
        *result = thread_limit;
        break;
    case VK_MQ_THREADS_PER_CHILD:
        *result = threads_per_child;
        break;
    // Spares are counted in threads here, not in children, so both answers are 0.
    case VK_MQ_MIN_SPARE_CHILDREN:
    case VK_MQ_MAX_SPARE_CHILDREN:
        *result = 0;
        break;
    case VK_MQ_MIN_SPARE_THREADS:
        *result = min_spare_threads;
        break;
    case VK_MQ_MAX_SPARE_THREADS:
        *result = max_spare_threads;
        break;
    case VK_MQ_MAX_CONNS_PER_CHILD:
        *result = vk_max_requests_per_child;
        break;
    case VK_MQ_MAX_CHILDREN:
        *result = vk_daemons_limit;
        break;
    case VK_MQ_STATE:
        *result = mpm_state;
        break;
    case VK_MQ_IS_ASYNC:
        *result = 1;
        break;
    case VK_MQ_GENERATION:
        *result = retained ? retained->generation : 0;
        break;
    default:
        *rv = VKR_STATUS_NOT_IMPLEMENTED;
        break;
    }
    return VK_OK;
}

const char *event_get_name(void) { return "event"; }

vkr_status event_register_timed_callback(vkr_time t, vk_mpm_callback_fn *cbfn, void *baton)
{
    return vk_event::register_timed_callback(t, cbfn, baton);
}

void event_hooks(vkr_pool *)
{
    static const char *const before_core[] = {"core.c", nullptr};
    one_process = 0;
    // Placed before the core's hook of the same kind, so the listeners are open, or their failure
    // is reported, before the core deals with its logs.
    vk_hook_open_logs(event_open_logs, nullptr, before_core, VK_HOOK_FIRST);
    vk_hook_pre_config(event_pre_config, nullptr, nullptr, VK_HOOK_FIRST);
    vk_hook_check_config(event_check_config, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_mpm(event_run, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_mpm_query(event_query, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_mpm_register_timed_callback(event_register_timed_callback, nullptr, nullptr,
                                        VK_HOOK_MIDDLE);
    vk_hook_mpm_get_name(event_get_name, nullptr, nullptr, VK_HOOK_MIDDLE);
}

// ---- directives ----

// The entries are VK_IN_SERVER: a virtual host is all that is left to refuse.
const char *check_top_level(vk_directive_ctx *ctx)
{
    return vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST);
}

// One handler serves all plain integer directives, with the variable to fill given as a template
// argument. Text that is not a number becomes 0 through atoi; ranges are judged later, in
// event_check_config and event_run.
template <int *Target>
const char *set_int(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = check_top_level(ctx))
        return error;
    *Target = atoi(arg);
    return nullptr;
}

// Both names of the directive write the same variable, so the one that comes last in the
// configuration counts.
const char *set_max_workers(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = check_top_level(ctx))
        return error;
    if (vkr_cstr_casecmp(ctx->cmd->name, "MaxClients") == 0)
        vk_log_error(VK_LOG_INFO, 0, nullptr,
                     VK_LOGNO(00521) "MaxClients is deprecated, use MaxRequestWorkers instead.");
    max_workers = atoi(arg);
    return nullptr;
}

const char *set_worker_factor(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = check_top_level(ctx))
        return error;
    char *end = nullptr;
    const double value = strtod(arg, &end);
    // A negative or enormous factor has no unsigned value to be kept as.
    if (end == arg || *end || !(value >= 0) ||
        value > static_cast<double>(UINT_MAX / worker_factor_scale))
        return "error parsing value";
    // Fractions survive through the scaling: 1.5 is kept as 24. A value below one sixteenth, such
    // as 0.01, would be cut to 0 and is raised to 1, the smallest factor that can be kept.
    worker_factor = static_cast<unsigned>(value * worker_factor_scale);
    if (worker_factor == 0)
        worker_factor = 1;
    return nullptr;
}

const char *set_request_pace(vk_directive_ctx *ctx, void *, const char *phase, const char *times,
                             const char *rate)
{
    if (const char *error = check_top_level(ctx))
        return error;
    // Chooses which of two global rules the arguments apply to; event_pre_config resets both
    // through vk_read_pace_reset. The parser's error text, if there is one, becomes the
    // directive's error.
    vk_read_pace_rule *rule = nullptr;
    if (vkr_cstr_casecmp(phase, "head") == 0)
        rule = &vk_read_pace_head;
    else if (vkr_cstr_casecmp(phase, "body") == 0)
        rule = &vk_read_pace_body;
    else
        return "RequestPace applies to head or body";
    return vk_read_pace_parse(rule, times, rate);
}

constexpr vk_directive_def event_cmds[] = {
    VK_LISTEN_COMMANDS,
    VK_INIT_TAKE1("StartServers", set_int<&vk_daemons_to_start>, 0, VK_IN_SERVER,
                  "Number of child processes launched at server startup"),
    VK_INIT_TAKE1("ServerLimit", set_int<&server_limit>, 0, VK_IN_SERVER,
                  "Maximum number of child processes for this run of Velkor"),
    VK_INIT_TAKE1("MinSpareThreads", set_int<&min_spare_threads>, 0, VK_IN_SERVER,
                  "Minimum number of idle threads, to handle request spikes"),
    VK_INIT_TAKE1("MaxSpareThreads", set_int<&max_spare_threads>, 0, VK_IN_SERVER,
                  "Maximum number of idle threads"),
    VK_INIT_TAKE1("MaxClients", set_max_workers, 0, VK_IN_SERVER,
                  "Deprecated name of MaxRequestWorkers"),
    VK_INIT_TAKE1("MaxRequestWorkers", set_max_workers, 0, VK_IN_SERVER,
                  "Maximum number of threads alive at the same time"),
    VK_INIT_TAKE1("ThreadsPerChild", set_int<&threads_per_child>, 0, VK_IN_SERVER,
                  "Number of threads each child creates"),
    VK_INIT_TAKE1("ThreadLimit", set_int<&thread_limit>, 0, VK_IN_SERVER,
                  "Maximum number of worker threads per child process for this run of Velkor - "
                  "Upper limit for "
                  "ThreadsPerChild"),
    VK_INIT_TAKE1("AsyncRequestWorkerFactor", set_worker_factor, 0, VK_IN_SERVER,
                  "How many additional connects will be accepted per idle worker thread"),
    VK_INIT_TAKE23("RequestPace", set_request_pace, 0, VK_IN_SERVER,
                   "head or body, seconds[:most seconds] and the minimum rate in bytes per second "
                   "that extends them"),
    VK_INIT_TAKE1("GracefulShutdownTimeout", vk_mpm_set_graceful_shutdown, 0, VK_IN_SERVER,
                  "Maximum time in seconds to wait for child processes to complete transactions "
                  "during shutdown"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

// Ties the directive table and the hook registration to the module. The settings live in variables
// of this file.
vk_module mpm_event_module = {
    VK_STANDARD_MODULE_STUFF("event.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    event_cmds,
    event_hooks,
};

} // extern "C"
