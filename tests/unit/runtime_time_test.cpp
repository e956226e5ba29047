// Time explosion, implosion and date texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "vkr_time.h"

namespace {

// Checks the conversion of microsecond times to calendar fields and back, the date texts, and the
// clock with its sleep. The tests share no fixture. Most of them use the same second, 784111777,
// so their expected fields and texts can be compared with each other.
TEST(TimeTest, GmtExplosionAndBack)
{
    // Years count from 1900; months and year days count from 0, and weekdays from Sunday as 0. So
    // month 10 is November, and yday 309 is the 310th day.
    struct Case {
        int64_t sec;
        int year, mon, mday, hour, min, sec_, wday, yday;
    } cases[] = {
        {0, 70, 0, 1, 0, 0, 0, 4, 0},
        {784111777, 94, 10, 6, 8, 49, 37, 0, 309}, // Sun, 06 Nov 1994 08:49:37
        {951782400, 100, 1, 29, 0, 0, 0, 2, 59},   // leap day 2000
        {-1, 69, 11, 31, 23, 59, 59, 3, 364},      // just before the epoch
        {4102444800, 200, 0, 1, 0, 0, 0, 5, 0},    // 2100-01-01
    };
    for (const auto &c : cases) {
        vkr_time_exp xt;
        // For second -1 the sum is -876544 microseconds. It must still split into second 59 and a
        // positive 123456, so the division has to round down.
        ASSERT_EQ(vkr_time_exp_gmt(&xt, vkr_time_from_sec(c.sec) + 123456), VKR_SUCCESS);
        EXPECT_EQ(xt.tm_year, c.year) << c.sec;
        EXPECT_EQ(xt.tm_mon, c.mon) << c.sec;
        EXPECT_EQ(xt.tm_mday, c.mday) << c.sec;
        EXPECT_EQ(xt.tm_hour, c.hour) << c.sec;
        EXPECT_EQ(xt.tm_min, c.min) << c.sec;
        EXPECT_EQ(xt.tm_sec, c.sec_) << c.sec;
        EXPECT_EQ(xt.tm_wday, c.wday) << c.sec;
        EXPECT_EQ(xt.tm_yday, c.yday) << c.sec;
        EXPECT_EQ(xt.tm_usec, 123456) << c.sec;
        vkr_time back;
        ASSERT_EQ(vkr_time_exp_gmt_get(&back, &xt), VKR_SUCCESS);
        EXPECT_EQ(back, vkr_time_from_sec(c.sec) + 123456) << c.sec;
        ASSERT_EQ(vkr_time_exp_get(&back, &xt), VKR_SUCCESS);
        EXPECT_EQ(back, vkr_time_from_sec(c.sec) + 123456) << c.sec;
    }
}

TEST(TimeTest, FixedOffsetAndLocalRoundTrip)
{
    vkr_time t = vkr_time_from_sec(784111777);
    vkr_time_exp xt;
    // 08:49 plus 7200 seconds reads as hour 10; converting back must take the offset out again.
    ASSERT_EQ(vkr_time_exp_tz(&xt, t, 3600 * 2), VKR_SUCCESS);
    EXPECT_EQ(xt.tm_hour, 10);
    EXPECT_EQ(xt.tm_gmtoff, 7200);
    vkr_time back;
    vkr_time_exp_get(&back, &xt);
    EXPECT_EQ(back, t);
    ASSERT_EQ(vkr_time_exp_lt(&xt, t), VKR_SUCCESS);
    vkr_time_exp_get(&back, &xt);
    EXPECT_EQ(back, t);
}

TEST(TimeTest, DateTexts)
{
    char buf[VKR_RFC822_DATE_LEN];
    ASSERT_EQ(vkr_rfc822_date(buf, vkr_time_from_sec(784111777)), VKR_SUCCESS);
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");

    // Pins local time for vkr_ctime; tzset makes the C library reread TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    char ct[VKR_CTIME_LEN];
    ASSERT_EQ(vkr_ctime(ct, vkr_time_from_sec(784111777)), VKR_SUCCESS);
    EXPECT_STREQ(ct, "Sun Nov 06 08:49:37 1994");

    vkr_time_exp xt;
    vkr_time_exp_gmt(&xt, vkr_time_from_sec(784111777));
    char out[64];
    size_t n = 0;
    ASSERT_EQ(vkr_strftime(out, &n, sizeof out, "%Y%m%d-%H%M%S", &xt), VKR_SUCCESS);
    EXPECT_STREQ(out, "19941106-084937");
    EXPECT_EQ(n, 15u);
    // Eight digits do not fit in 4 bytes. The call still succeeds, and only the length 0 tells.
    ASSERT_EQ(vkr_strftime(out, &n, 4, "%Y%m%d", &xt), VKR_SUCCESS);
    EXPECT_EQ(n, 0u);
}

TEST(TimeTest, NowMovesForwardAndSleepWaits)
{
    vkr_time a = vkr_time_now();
    vkr_sleep(20 * 1000);
    vkr_time b = vkr_time_now();
    EXPECT_GE(b - a, 20 * 1000);
    EXPECT_GT(a, vkr_time_from_sec(1700000000));
}

} // namespace
