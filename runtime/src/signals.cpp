// Signal handlers, descriptions, per-thread masks and the signal thread.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "vkr_thread_proc.h"

namespace {

// Faults that are delivered to the thread that caused them; blocking them
// is undefined, so the signal thread never waits for them.
constexpr int kSynchronousSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

void asynchronous_set(sigset_t *set)
{
    sigfillset(set);
    for (int sig : kSynchronousSignals)
        sigdelset(set, sig);
    sigdelset(set, SIGKILL);
    sigdelset(set, SIGSTOP);
}

vkr_sigfunc *install(int signo, vkr_sigfunc *func, bool restart)
{
    struct sigaction act {};
    struct sigaction old {};
    act.sa_handler = func;
    sigemptyset(&act.sa_mask);
    act.sa_flags = restart ? SA_RESTART : 0;
    if (sigaction(signo, &act, &old) < 0)
        return SIG_ERR;
    return old.sa_handler;
}

// strsignal() may use a static buffer; copy every text once, up front.
constexpr int kMaxSignal = 65;
constexpr size_t kDescriptionLength = 64;
char descriptions[kMaxSignal][kDescriptionLength];
std::once_flag descriptions_once;

void fill_descriptions()
{
    for (int sig = 1; sig < kMaxSignal; ++sig) {
        const char *text = strsignal(sig);
        std::snprintf(descriptions[sig], kDescriptionLength, "%s", text ? text : "");
    }
}

vkr_status change_mask(int how, int signum)
{
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, signum) < 0)
        return errno;
    return pthread_sigmask(how, &set, nullptr);
}

} // namespace

vkr_sigfunc *vkr_signal(int signo, vkr_sigfunc *func) { return install(signo, func, true); }

vkr_sigfunc *vkr_signal_ex(int signo, vkr_sigfunc *func, int restart)
{
    return install(signo, func, restart != 0);
}

const char *vkr_signal_description_get(int signum)
{
    if (signum <= 0 || signum >= kMaxSignal || signum >= NSIG)
        return "unknown signal (number)";
    std::call_once(descriptions_once, fill_descriptions);
    return descriptions[signum];
}

vkr_status vkr_signal_block(int signum) { return change_mask(SIG_BLOCK, signum); }

vkr_status vkr_signal_unblock(int signum) { return change_mask(SIG_UNBLOCK, signum); }

vkr_status vkr_setup_signal_thread(void)
{
    sigset_t set;
    asynchronous_set(&set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

vkr_status vkr_signal_thread(int (*signal_handler)(int signum))
{
    if (!signal_handler)
        return EINVAL;
    sigset_t set;
    asynchronous_set(&set);
    // Unblocked, a signal could go to a handler instead of to sigwait.
    int rv = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rv != 0)
        return rv;
    for (;;) {
        int sig = 0;
        rv = sigwait(&set, &sig);
        if (rv == EINTR)
            continue;
        if (rv != 0)
            return rv;
        if (signal_handler(sig))
            return VKR_SUCCESS;
    }
}
