// Time: now, explosion into fields and back, date texts, sleeping.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "vkr_errno.h"
#include "vkr_strings.h"
#include "vkr_time.h"

// Converts between microsecond timestamps counted from 1970 and broken-down calendar fields,
// formats both as text, and sleeps for an interval. Going to fields, a timestamp is split into
// whole seconds and a microsecond remainder, the C library breaks down the seconds, and tm_to_exp
// copies the outcome. Going back uses plain day arithmetic, without the C library or the local
// time zone. The name tables are indexed directly by the tm_mon (0 to 11) and tm_wday (0 is
// Sunday) fields.
const char vkr_month_snames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char vkr_day_snames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

void tm_to_exp(vkr_time_exp *xt, const struct tm *tm, int32_t usec)
{
    xt->tm_usec = usec;
    xt->tm_sec = tm->tm_sec;
    xt->tm_min = tm->tm_min;
    xt->tm_hour = tm->tm_hour;
    xt->tm_mday = tm->tm_mday;
    xt->tm_mon = tm->tm_mon;
    xt->tm_year = tm->tm_year;
    xt->tm_wday = tm->tm_wday;
    xt->tm_yday = tm->tm_yday;
    xt->tm_isdst = tm->tm_isdst;
    xt->tm_gmtoff = static_cast<int32_t>(tm->tm_gmtoff);
}

// Floor division so that times before 1970 explode correctly.
void split(vkr_time t, time_t *sec, int32_t *usec)
{
    int64_t s = t / VKR_USEC_PER_SEC;
    int64_t u = t % VKR_USEC_PER_SEC;
    // Division truncates toward zero, so a negative remainder borrows one second: t = -1 gives s =
    // 0, u = -1, then second -1 with 999999 microseconds.
    if (u < 0) {
        u += VKR_USEC_PER_SEC;
        --s;
    }
    *sec = static_cast<time_t>(s);
    *usec = static_cast<int32_t>(u);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Subtracting 399 first makes the division round down for negative years, which keeps yoe
    // within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

} // namespace

vkr_time vkr_time_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<vkr_time>(ts.tv_sec) * VKR_USEC_PER_SEC + ts.tv_nsec / 1000;
}

vkr_status vkr_time_exp_gmt(vkr_time_exp *result, vkr_time input)
{
    time_t sec;
    int32_t usec;
    split(input, &sec, &usec);
    struct tm tm;
    if (!gmtime_r(&sec, &tm))
        return EINVAL;
    tm_to_exp(result, &tm, usec);
    result->tm_gmtoff = 0;
    result->tm_isdst = 0;
    return VKR_SUCCESS;
}

vkr_status vkr_time_exp_lt(vkr_time_exp *result, vkr_time input)
{
    time_t sec;
    int32_t usec;
    split(input, &sec, &usec);
    struct tm tm;
    if (!localtime_r(&sec, &tm))
        return EINVAL;
    tm_to_exp(result, &tm, usec);
    return VKR_SUCCESS;
}

// Shifts the instant by the offset in seconds and explodes it as GMT, so the fields show wall time
// in that zone. The offset is then recorded, which lets vkr_time_exp_get undo the shift.
vkr_status vkr_time_exp_tz(vkr_time_exp *result, vkr_time input, int32_t offs)
{
    vkr_status rv =
        vkr_time_exp_gmt(result, input + static_cast<vkr_time>(offs) * VKR_USEC_PER_SEC);
    if (rv == VKR_SUCCESS)
        result->tm_gmtoff = offs;
    return rv;
}

// Reads the fields as GMT and ignores tm_gmtoff, tm_isdst, tm_wday and tm_yday. Days, hours,
// minutes and seconds outside their usual range simply carry over through the arithmetic.
vkr_status vkr_time_exp_gmt_get(vkr_time *t, const vkr_time_exp *xt)
{
    int64_t year = static_cast<int64_t>(xt->tm_year) + 1900;
    int64_t mon = xt->tm_mon;
    // Months need explicit carrying, since the day formula takes only 1 to 12. Month 12 becomes
    // January of the next year; month -1 becomes 11 (December) of the year before.
    if (mon < 0 || mon > 11) {
        year += mon / 12;
        mon %= 12;
        if (mon < 0) {
            mon += 12;
            --year;
        }
    }
    int64_t days = days_from_civil(year, static_cast<unsigned>(mon + 1), 1) + (xt->tm_mday - 1);
    int64_t secs = ((days * 24 + xt->tm_hour) * 60 + xt->tm_min) * 60 + xt->tm_sec;
    *t = secs * VKR_USEC_PER_SEC + xt->tm_usec;
    return VKR_SUCCESS;
}

// Fields are local to tm_gmtoff, so the offset is subtracted: 01:00 on 1970-01-01 with offset 3600
// gives 0.
vkr_status vkr_time_exp_get(vkr_time *t, const vkr_time_exp *xt)
{
    vkr_status rv = vkr_time_exp_gmt_get(t, xt);
    if (rv == VKR_SUCCESS)
        *t -= static_cast<vkr_time>(xt->tm_gmtoff) * VKR_USEC_PER_SEC;
    return rv;
}

// The buffer must have room for VKR_RFC822_DATE_LEN bytes. Time 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
vkr_status vkr_rfc822_date(char *date_str, vkr_time t)
{
    vkr_time_exp xt;
    vkr_status rv = vkr_time_exp_gmt(&xt, t);
    if (rv != VKR_SUCCESS)
        return rv;
    vkr_snprintf(date_str, VKR_RFC822_DATE_LEN, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                 vkr_day_snames[xt.tm_wday], xt.tm_mday, vkr_month_snames[xt.tm_mon],
                 xt.tm_year + 1900, xt.tm_hour, xt.tm_min, xt.tm_sec);
    return VKR_SUCCESS;
}

// Uses local time, unlike vkr_rfc822_date, and needs a buffer of VKR_CTIME_LEN bytes.
vkr_status vkr_ctime(char *date_str, vkr_time t)
{
    vkr_time_exp xt;
    vkr_status rv = vkr_time_exp_lt(&xt, t);
    if (rv != VKR_SUCCESS)
        return rv;
    vkr_snprintf(date_str, VKR_CTIME_LEN, "%s %s %02d %02d:%02d:%02d %04d",
                 vkr_day_snames[xt.tm_wday], vkr_month_snames[xt.tm_mon], xt.tm_mday, xt.tm_hour,
                 xt.tm_min, xt.tm_sec, xt.tm_year + 1900);
    return VKR_SUCCESS;
}

vkr_status vkr_strftime(char *s, size_t *retsize, size_t max, const char *format,
                        const vkr_time_exp *xt)
{
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_sec = xt->tm_sec;
    tm.tm_min = xt->tm_min;
    tm.tm_hour = xt->tm_hour;
    tm.tm_mday = xt->tm_mday;
    tm.tm_mon = xt->tm_mon;
    tm.tm_year = xt->tm_year;
    tm.tm_wday = xt->tm_wday;
    tm.tm_yday = xt->tm_yday;
    tm.tm_isdst = xt->tm_isdst;
    tm.tm_gmtoff = xt->tm_gmtoff;
    // Supplies a zone name only for offset zero, since the exploded time carries an offset but no
    // name.
    tm.tm_zone = xt->tm_gmtoff == 0 ? "GMT" : nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t n = std::strftime(s, max, format, &tm);
#pragma GCC diagnostic pop
    // The C library leaves the buffer contents undefined when the result does not fit, so it is
    // made an empty string. The status is still success; callers must look at retsize.
    if (n == 0 && max > 0 && *format != '\0') {
        // Too small (or an empty expansion): report it as nothing written.
        s[0] = '\0';
    }
    *retsize = n;
    return VKR_SUCCESS;
}

void vkr_sleep(vkr_interval_time t)
{
    if (t <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(t / VKR_USEC_PER_SEC);
    ts.tv_nsec = static_cast<long>((t % VKR_USEC_PER_SEC) * 1000);
    // nanosleep stores the unslept time back into ts, so a signal only interrupts the wait and the
    // loop sleeps the rest.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}
