// Children and threads from the processors the server may run on, for the
// settings the administrator left out; a setting that is given is kept as
// it is (the usual checks correct it later).
//
// With C children to start (one per two processors, or StartServers when
// given) and T threads per child (25 unless given):
//   StartServers      C
//   MinSpareThreads   C * T          (the threads of the children at start)
//   MaxSpareThreads   max(10 * T, 2 * MinSpareThreads)
//   ServerLimit       max(16, 4 * C, MaxRequestWorkers / T rounded up)
//   MaxRequestWorkers max(16, 4 * C) * T
// (C follows the processors for the others when StartServers is 0.)
// At three children this gives the fixed defaults of a smaller machine
// (3, 75, 250, 16, 400).
#ifndef VK_EVENT_SIZING_H
#define VK_EVENT_SIZING_H

#include <climits>

namespace vk_event {

// Marks a setting the configuration did not give.
constexpr int sizing_unset = INT_MIN;

struct sizing {
    int start_servers = sizing_unset;
    int min_spare_threads = sizing_unset;
    int max_spare_threads = sizing_unset;
    int threads_per_child = sizing_unset;
    int server_limit = sizing_unset;
    int max_workers = sizing_unset;
};

constexpr int sizing_default_threads_per_child = 25;

constexpr int sizing_max(int a, int b) { return a > b ? a : b; }

// Products that would overflow stop at INT_MAX; the usual checks lower
// such values to their limits.
constexpr int sizing_product(int a, int b) { return b > 0 && a > INT_MAX / b ? INT_MAX : a * b; }

constexpr sizing size_from_processors(sizing given, int processors)
{
    sizing s = given;
    const int cpus = processors > 1 ? processors : 1;
    if (s.threads_per_child == sizing_unset)
        s.threads_per_child = sizing_default_threads_per_child;
    if (s.start_servers == sizing_unset)
        s.start_servers = (cpus + 1) / 2;
    // StartServers 0 leaves the children to maintenance (and below 0 is
    // corrected later): the others still follow the processors.
    const int children = s.start_servers > 0 ? s.start_servers : sizing_max((cpus + 1) / 2, 1);
    const int threads = sizing_max(s.threads_per_child, 1);
    if (s.min_spare_threads == sizing_unset)
        s.min_spare_threads = sizing_product(children, threads);
    if (s.max_spare_threads == sizing_unset)
        s.max_spare_threads = sizing_max(sizing_product(10, threads),
                                         sizing_product(2, sizing_max(s.min_spare_threads, 1)));
    const int limit = sizing_max(16, sizing_product(4, children));
    if (s.server_limit == sizing_unset) {
        s.server_limit = limit;
        if (s.max_workers != sizing_unset && s.max_workers > 0)
            s.server_limit =
                sizing_max(limit, s.max_workers / threads + (s.max_workers % threads != 0));
    }
    if (s.max_workers == sizing_unset)
        s.max_workers = sizing_product(limit, threads);
    return s;
}

} // namespace vk_event

#endif
