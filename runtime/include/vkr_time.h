/* Time: signed 64-bit microseconds since 1970-01-01 00:00:00 UTC. */
#ifndef VKR_TIME_H
#define VKR_TIME_H

#include "vkr_pools.h"

VKR_BEGIN_DECLS

typedef int64_t vkr_time;
typedef int64_t vkr_interval_time; /* microseconds */
typedef int32_t vkr_short_interval_time;

#define VKR_USEC_PER_SEC INT64_C(1000000)

static inline vkr_time vkr_time_sec(vkr_time t) { return t / VKR_USEC_PER_SEC; }
static inline vkr_time vkr_time_usec(vkr_time t) { return t % VKR_USEC_PER_SEC; }
static inline vkr_time vkr_time_msec(vkr_time t) { return (t / 1000) % 1000; }
static inline vkr_time vkr_time_as_msec(vkr_time t) { return t / 1000; }
static inline vkr_time vkr_time_from_sec(int64_t sec) { return sec * VKR_USEC_PER_SEC; }
static inline vkr_time vkr_time_from_msec(int64_t msec) { return msec * 1000; }
static inline vkr_time vkr_time_make(int64_t sec, int64_t usec)
{
    return sec * VKR_USEC_PER_SEC + usec;
}

extern const char vkr_month_snames[12][4]; /* "Jan" ... "Dec" */
extern const char vkr_day_snames[7][4];    /* "Sun" ... "Sat" */

vkr_time vkr_time_now(void);

/* Broken-down time. tm_year counts from 1900, tm_mon from 0. */
typedef struct vkr_time_exp {
    int32_t tm_usec;
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday;
    int32_t tm_mon;
    int32_t tm_year;
    int32_t tm_wday;
    int32_t tm_yday;
    int32_t tm_isdst;
    int32_t tm_gmtoff; /* seconds east of UTC */
} vkr_time_exp;

vkr_status vkr_time_exp_gmt(vkr_time_exp *result, vkr_time input);
vkr_status vkr_time_exp_lt(vkr_time_exp *result, vkr_time input);
/* Explode with a fixed offset (seconds east of UTC). */
vkr_status vkr_time_exp_tz(vkr_time_exp *result, vkr_time input, int32_t offs);
/* Back to a time, honouring tm_gmtoff. */
vkr_status vkr_time_exp_get(vkr_time *result, const vkr_time_exp *input);
/* Back to a time, reading the fields as UTC. */
vkr_status vkr_time_exp_gmt_get(vkr_time *result, const vkr_time_exp *input);

#define VKR_RFC822_DATE_LEN 30
/* "Sun, 06 Nov 1994 08:49:37 GMT" */
vkr_status vkr_rfc822_date(char *date_str, vkr_time t);
#define VKR_CTIME_LEN 25
/* "Sun Nov 06 08:49:37 1994", local time */
vkr_status vkr_ctime(char *date_str, vkr_time t);
/* strftime into s (max bytes); *retsize gets the length. */
vkr_status vkr_strftime(char *s, size_t *retsize, size_t max, const char *format,
                        const vkr_time_exp *tm);

/* Sleep for the interval; a signal does not cut it short. */
void vkr_sleep(vkr_interval_time t);

VKR_END_DECLS

#endif
