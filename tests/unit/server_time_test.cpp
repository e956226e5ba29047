// The recent-time caches and the date texts made from them: equal to a
// direct explosion whatever the order, the threads or the slot collisions,
// and the buffer sizes each text needs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "vk_time.h"

namespace {

// Checks that exploded times and date texts obtained through the recent-time calls equal what the
// runtime computes directly, first from one thread and then from eight at once. Exploded times are
// compared as strings built by fields. The text tests use this fixed instant, so their results can
// be written out as literals. The suite setup fixes the time zone once, before the first test, and
// the tests share no other changing state of their own.
const vkr_time nov_1994 = vkr_time_make(784111777, 123456); // Sun, 06 Nov 1994 08:49:37

class RecentTime : public ::testing::Test {
protected:
    // The literal date texts below are written for UTC, so the zone must not depend on the
    // machine. setenv comes first because tzset reads TZ.
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Joining the fields into one string lets a single comparison cover them, and a failure prints
// both times in full.
std::string fields(const vkr_time_exp &x)
{
    return std::to_string(x.tm_year) + "-" + std::to_string(x.tm_mon) + "-" +
           std::to_string(x.tm_mday) + " " + std::to_string(x.tm_hour) + ":" +
           std::to_string(x.tm_min) + ":" + std::to_string(x.tm_sec) + "." +
           std::to_string(x.tm_usec) + " w" + std::to_string(x.tm_wday) + " y" +
           std::to_string(x.tm_yday) + " d" + std::to_string(x.tm_isdst) + " o" +
           std::to_string(x.tm_gmtoff);
}

// Both caches against the runtime's direct explosion.
void expect_like_direct(vkr_time t)
{
    // A failed ASSERT leaves only this helper, so the caller's loop still goes on to its next
    // time.
    vkr_time_exp cached{}, direct{};
    ASSERT_EQ(vk_explode_recent_gmt(&cached, t), VKR_SUCCESS);
    ASSERT_EQ(vkr_time_exp_gmt(&direct, t), VKR_SUCCESS);
    EXPECT_EQ(fields(cached), fields(direct)) << "gmt " << t;
    ASSERT_EQ(vk_explode_recent_localtime(&cached, t), VKR_SUCCESS);
    ASSERT_EQ(vkr_time_exp_lt(&direct, t), VKR_SUCCESS);
    EXPECT_EQ(fields(cached), fields(direct)) << "local " << t;
}

TEST_F(RecentTime, CachedEqualsDirect)
{
    // One reading of the clock serves the whole table, so the 16 second distances hold exactly.
    // Plain numbers are microseconds: now + 7 stays within or just after the same second, and -1
    // is the last microsecond of 1969.
    const vkr_time now = vkr_time_now();
    // The same second twice, then seconds that share its slot (16 apart),
    // older seconds after newer ones, other microseconds of a cached second,
    // and times before 1970.
    const vkr_time times[] = {now,
                              now,
                              now + 7,
                              now + vkr_time_from_sec(16),
                              now,
                              now + vkr_time_from_sec(32) + 999999,
                              now - vkr_time_from_sec(16),
                              nov_1994,
                              nov_1994 + 1,
                              0,
                              -1,
                              -vkr_time_from_sec(86400) - 500000,
                              vkr_time_make(2147483647, 0)};
    for (vkr_time t : times)
        expect_like_direct(t);
}

TEST_F(RecentTime, ThreadsSharingSlotsSeeConsistentEntries)
{
    // Each thread walks 48 seconds (three per slot) in its own order, so
    // entries are rewritten while others read them.
    const vkr_time base = vkr_time_now();
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is not resized, so the counters need
    // no lock.
    std::vector<int> failures(8, 0);
    for (int n = 0; n < 8; ++n) {
        threads.emplace_back([n, base, &failures] {
            for (int round = 0; round < 400; ++round) {
                // The stride 2n+1 differs per thread: thread 0 visits 0, 1, 2 while thread 2
                // visits 2, 7, 12. Offsets such as 1, 17 and 33 compete for one slot.
                const int k = (round * (2 * n + 1) + n) % 48;
                // Adding the round as microseconds makes a repeated second come back with another
                // fraction, which must not be taken from the cached entry.
                const vkr_time t = base + vkr_time_from_sec(k) + round;
                vkr_time_exp cached{}, direct{};
                vk_explode_recent_gmt(&cached, t);
                vkr_time_exp_gmt(&direct, t);
                if (fields(cached) != fields(direct))
                    ++failures[n];
                vk_explode_recent_localtime(&cached, t);
                vkr_time_exp_lt(&direct, t);
                if (fields(cached) != fields(direct))
                    ++failures[n];
            }
        });
    }
    // The counters may be read only after the joins, which make the threads' writes visible here.
    for (auto &t : threads)
        t.join();
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(failures[n], 0) << "thread " << n;
}

TEST_F(RecentTime, CtimeForms)
{
    struct {
        int option;
        // The size counts the terminator: the plain form has 24 characters and needs 25 bytes, and
        // the fraction ".123456" adds 7 to make 32.
        size_t needed;
        const char *text;
    } cases[] = {
        {VK_CTIME_OPTION_NONE, 25, "Sun Nov 06 08:49:37 1994"},
        {VK_CTIME_OPTION_USEC, 32, "Sun Nov 06 08:49:37.123456 1994"},
        {VK_CTIME_OPTION_COMPACT, 20, "1994-11-06 08:49:37"},
        {VK_CTIME_OPTION_USEC | VK_CTIME_OPTION_COMPACT, 27, "1994-11-06 08:49:37.123456"},
    };
    for (const auto &c : cases) {
        char buf[64];
        memset(buf, '#', sizeof buf);
        // The length goes in as the capacity and comes back as the bytes used, or as 0 on failure.
        size_t len = c.needed;
        EXPECT_EQ(vk_recent_ctime_ex(buf, nov_1994, c.option, &len), VKR_SUCCESS) << c.option;
        EXPECT_EQ(len, c.needed);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(strlen(buf) + 1, c.needed);
        len = c.needed - 1;
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(vk_recent_ctime_ex(buf, nov_1994, c.option, &len), ENOMEM) << c.option;
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(buf[0], '#') << "nothing written to a short buffer";
    }
    char buf[VK_CTIME_LEN];
    EXPECT_EQ(vk_recent_ctime_ex(buf, nov_1994, 0, nullptr), ENOMEM);
    EXPECT_EQ(vk_recent_ctime(buf, nov_1994), VKR_SUCCESS);
    EXPECT_STREQ(buf, "Sun Nov 06 08:49:37 1994");
    // A year of five digits is cut to the buffer, never written past it.
    char wide[VK_CTIME_LEN + 8];
    memset(wide, '#', sizeof wide);
    size_t len = VK_CTIME_LEN;
    // This is the first second of the year 10000, whose text would take 25 characters and a
    // terminator. The filler after VK_CTIME_LEN shows where writing stopped.
    EXPECT_EQ(vk_recent_ctime_ex(wide, vkr_time_from_sec(INT64_C(253402300800)), 0, &len),
              VKR_SUCCESS);
    EXPECT_EQ(wide[VK_CTIME_LEN - 1], '\0');
    EXPECT_EQ(wide[VK_CTIME_LEN], '#');
}

TEST_F(RecentTime, Rfc822DatesMatchTheRuntime)
{
    const vkr_time now = vkr_time_now();
    const vkr_time times[] = {nov_1994, now,
                              now + 1,  now + vkr_time_from_sec(16),
                              0,        vkr_time_from_sec(951782400) /* 29 Feb 2000 */};
    for (vkr_time t : times) {
        char recent[VKR_RFC822_DATE_LEN], direct[VKR_RFC822_DATE_LEN];
        ASSERT_EQ(vk_recent_rfc822_date(recent, t), VKR_SUCCESS);
        ASSERT_EQ(vkr_rfc822_date(direct, t), VKR_SUCCESS);
        EXPECT_STREQ(recent, direct) << t;
    }
    char text[VKR_RFC822_DATE_LEN];
    // A fixed literal also catches a mistake that both functions might share, which the comparison
    // above cannot.
    vk_recent_rfc822_date(text, nov_1994);
    EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
}

} // namespace
