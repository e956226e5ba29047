// What the event module's parent side hands a forked child, and what the
// child gives back: its entry point, the timed-callback hook and the state
// of the process model that the query hook reports.
#ifndef VK_EVENT_CHILD_H
#define VK_EVENT_CHILD_H

#include <csignal>

#include "pod.h"
#include "vk_hooks.h"

namespace vk_event {

// Settings of the generation the child belongs to, fixed at fork.
struct child_settings {
    int slot;
    int threads_per_child;
    int thread_limit;
    unsigned worker_factor; // AsyncRequestWorkerFactor, scaled by 16
    int children_limit;     // how many children may run at once
    int one_process;
    vk_event_pod *pod; // NULL in one-process mode
    vkr_pool *pconf;
    // One-process mode: tell the parent side that slot 0 has exited.
    void (*report_one_process_exit)();
};

// VK_MPM_STATE_*: written by the parent's signal handlers and loop, and in
// a child by whoever decides that it stops.
extern volatile sig_atomic_t mpm_state;

// Runs the child (start thread, listener, workers) and exits the process.
[[noreturn]] void child_main(const child_settings &settings);

// The mpm_register_timed_callback hook: callback(baton) runs in a worker
// about delay from now. Only a child has workers; elsewhere it answers
// VKR_STATUS_NOT_IMPLEMENTED so that callers know nothing will run it.
vkr_status register_timed_callback(vkr_interval_time delay, vk_mpm_callback_fn *callback,
                                   void *baton);

} // namespace vk_event

#endif
