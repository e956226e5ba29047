// Per-second caches of exploded times and the date texts built on them.
//
// Each cache has 16 entries, one per second modulo 16. An entry holds the
// second, the exploded fields and a second copy of the second, written last.
// Threads share the entries without a lock: one writer claims an entry by
// swapping the copy for a busy mark, and a reader uses an entry only when
// the copy and the second both name its second; anything else (a rewrite in
// progress, an older or newer second) is exploded directly.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "vk_time.h"

namespace {

constexpr int cache_size = 16;
constexpr int64_t empty_mark = -2; // older than every second
constexpr int64_t busy_mark = -1;  // an entry being rewritten
constexpr int field_count = 10;    // vkr_time_exp without tm_usec

struct cache_entry {
    std::atomic<int64_t> second{empty_mark};
    std::atomic<int32_t> fields[field_count] = {};
    std::atomic<int64_t> second_copy{empty_mark};
};

cache_entry gmt_cache[cache_size];
cache_entry local_cache[cache_size];

void to_fields(const vkr_time_exp &x, int32_t *f)
{
    const int32_t v[field_count] = {x.tm_sec,  x.tm_min,  x.tm_hour, x.tm_mday,  x.tm_mon,
                                    x.tm_year, x.tm_wday, x.tm_yday, x.tm_isdst, x.tm_gmtoff};
    memcpy(f, v, sizeof v);
}

void from_fields(const int32_t *f, vkr_time_exp *x)
{
    x->tm_sec = f[0];
    x->tm_min = f[1];
    x->tm_hour = f[2];
    x->tm_mday = f[3];
    x->tm_mon = f[4];
    x->tm_year = f[5];
    x->tm_wday = f[6];
    x->tm_yday = f[7];
    x->tm_isdst = f[8];
    x->tm_gmtoff = f[9];
}

vkr_status explode_direct(vkr_time_exp *tm, vkr_time t, bool gmt)
{
    return gmt ? vkr_time_exp_gmt(tm, t) : vkr_time_exp_lt(tm, t);
}

vkr_status explode_recent(vkr_time_exp *tm, vkr_time t, bool gmt)
{
    // Before 1970 a second and its microseconds have different signs: not
    // worth caching.
    if (t < 0)
        return explode_direct(tm, t, gmt);
    const int64_t second = vkr_time_sec(t);
    cache_entry &e = (gmt ? gmt_cache : local_cache)[second % cache_size];
    int64_t copy = e.second_copy.load(std::memory_order_acquire);

    if (copy == second) {
        int32_t f[field_count];
        for (int i = 0; i < field_count; ++i)
            f[i] = e.fields[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (e.second.load(std::memory_order_relaxed) == second) {
            from_fields(f, tm);
            tm->tm_usec = static_cast<int32_t>(vkr_time_usec(t));
            return VKR_SUCCESS;
        }
        return explode_direct(tm, t, gmt);
    }
    if (copy == busy_mark || copy > second ||
        !e.second_copy.compare_exchange_strong(copy, busy_mark, std::memory_order_acq_rel))
        return explode_direct(tm, t, gmt);

    const vkr_status rv = explode_direct(tm, vkr_time_from_sec(second), gmt);
    if (rv != VKR_SUCCESS) {
        e.second_copy.store(copy, std::memory_order_release); // the entry is unchanged
        return rv;
    }
    int32_t f[field_count];
    to_fields(*tm, f);
    e.second.store(second, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < field_count; ++i)
        e.fields[i].store(f[i], std::memory_order_relaxed);
    e.second_copy.store(second, std::memory_order_release);
    tm->tm_usec = static_cast<int32_t>(vkr_time_usec(t));
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

vkr_status vk_explode_recent_gmt(vkr_time_exp *tm, vkr_time t)
{
    return explode_recent(tm, t, true);
}

vkr_status vk_explode_recent_localtime(vkr_time_exp *tm, vkr_time t)
{
    return explode_recent(tm, t, false);
}

vkr_status vk_recent_ctime(char *date_str, vkr_time t)
{
    size_t len = VK_CTIME_LEN;
    return vk_recent_ctime_ex(date_str, t, VK_CTIME_OPTION_NONE, &len);
}

vkr_status vk_recent_ctime_ex(char *date_str, vkr_time t, int option, size_t *len)
{
    const bool usec = option & VK_CTIME_OPTION_USEC;
    const bool compact = option & VK_CTIME_OPTION_COMPACT;
    const size_t needed = compact ? (usec ? VK_CTIME_COMPACT_USEC_LEN : VK_CTIME_COMPACT_LEN)
                                  : (usec ? VK_CTIME_USEC_LEN : VK_CTIME_LEN);
    if (!len || *len < needed) {
        if (len)
            *len = 0;
        return ENOMEM;
    }
    vkr_time_exp xt;
    const vkr_status rv = vk_explode_recent_localtime(&xt, t);
    if (rv != VKR_SUCCESS) {
        *len = 0;
        return rv;
    }
    char micro[8] = "";
    if (usec)
        vkr_snprintf(micro, sizeof micro, ".%06d", static_cast<int>(xt.tm_usec));
    // Bounded by the size needed: a year of more than four digits is cut,
    // never written past the text.
    if (compact)
        vkr_snprintf(date_str, needed, "%04d-%02d-%02d %02d:%02d:%02d%s", xt.tm_year + 1900,
                     xt.tm_mon + 1, xt.tm_mday, xt.tm_hour, xt.tm_min, xt.tm_sec, micro);
    else
        vkr_snprintf(date_str, needed, "%s %s %02d %02d:%02d:%02d%s %04d",
                     vkr_day_snames[xt.tm_wday], vkr_month_snames[xt.tm_mon], xt.tm_mday,
                     xt.tm_hour, xt.tm_min, xt.tm_sec, micro, xt.tm_year + 1900);
    *len = needed;
    return VKR_SUCCESS;
}

vkr_status vk_recent_rfc822_date(char *date_str, vkr_time t)
{
    // Asked for at every response: each thread keeps the last text, and a
    // new second is formatted from the shared cache.
    thread_local int64_t cached_second = -1;
    thread_local char cached[VKR_RFC822_DATE_LEN];
    const int64_t second = vkr_time_sec(t);
    if (second != cached_second || t < 0) {
        vkr_time_exp xt;
        const vkr_status rv = vk_explode_recent_gmt(&xt, t);
        if (rv != VKR_SUCCESS)
            return rv;
        vkr_snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                     vkr_day_snames[xt.tm_wday], xt.tm_mday, vkr_month_snames[xt.tm_mon],
                     xt.tm_year + 1900, xt.tm_hour, xt.tm_min, xt.tm_sec);
        cached_second = t < 0 ? -1 : second;
    }
    memcpy(date_str, cached, VKR_RFC822_DATE_LEN);
    return VKR_SUCCESS;
}

} // extern "C"
