// Read pacing: the deadline arithmetic, the RequestPace arguments, and the
// scanner that tells a whole request head from one still on its way.

#include <gtest/gtest.h>

#include <string>

#include "vk_read_pace.h"

namespace {

// Checks pure functions with fixed inputs, so no clock or socket is involved. The deadline tests
// pass in the start time and byte count and compare exact results; the parser tests cover the text
// that produces such rules. The scanner keeps its state between calls, so its tests go through a
// helper that feeds one input in pieces of several sizes and expects the same answer for each.
constexpr vkr_interval_time sec = VKR_USEC_PER_SEC;

TEST(ReadPace, DeadlineGrowsWithTheBytesUpToTheMost)
{
    // In order: the first allowance, the most, and the bytes per second that earn more time. The
    // deadline is the start plus the first allowance plus bytes / rate, held to the most: 250 /
    // 500 adds half a second, and 10000 / 500 adds 20, which lands exactly on 40.
    const vk_read_pace_rule head = {20 * sec, 40 * sec, 500};
    const vkr_time start = 1000 * sec;
    // In the last case, turning 2^50 bytes into microseconds by multiplying first would not fit in
    // 64 bits, so the cap has to work without that product.
    struct {
        int64_t bytes;
        vkr_time deadline;
    } cases[] = {
        {0, start + 20 * sec},
        {250, start + 20 * sec + sec / 2},
        {500, start + 21 * sec},
        {5000, start + 30 * sec},
        {10000, start + 40 * sec},
        {1LL << 50, start + 40 * sec}, // capped, and no overflow on the way
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk_read_pace_deadline(&head, start, c.bytes), c.deadline) << c.bytes;
}

TEST(ReadPace, RulesWithoutAFixedPartOrWithoutARate)
{
    const vkr_time start = 50 * sec;
    // Without a first allowance the grace period takes its place, and a most of zero means no cap:
    // 1000000 / 500 adds the full 2000 seconds.
    const vk_read_pace_rule rate_only = {0, 0, 500};
    EXPECT_EQ(vk_read_pace_deadline(&rate_only, start, 0), start + VK_READ_PACE_GRACE);
    EXPECT_EQ(vk_read_pace_deadline(&rate_only, start, 1000000),
              start + VK_READ_PACE_GRACE + 2000 * sec);
    // With a rate of zero the bytes earn nothing, and the deadline stays where it was set.
    const vk_read_pace_rule fixed_only = {10 * sec, 0, 0};
    EXPECT_EQ(vk_read_pace_deadline(&fixed_only, start, 1000000), start + 10 * sec);
    const vk_read_pace_rule none = {0, 0, 0};
    // Zero stands for no deadline at all, not for a time long past.
    EXPECT_EQ(vk_read_pace_deadline(&none, start, 100), 0);
}

TEST(ReadPace, ParsesTimesAndRateAndRefusesTheRest)
{
    // The times are the first allowance, optionally followed by a colon and the most, in seconds.
    // A missing rate is a null pointer and becomes 0.
    struct {
        const char *times;
        const char *rate;
        bool ok;
        vk_read_pace_rule rule;
    } cases[] = {
        {"20:40", "500", true, {20 * sec, 40 * sec, 500}},
        {"0", "500", true, {0, 0, 500}},
        {"10", nullptr, true, {10 * sec, 0, 0}},
        {"0", nullptr, true, {0, 0, 0}},
        {"40:20", "500", false, {}},   // the most below the first
        {"20:40", nullptr, false, {}}, // a most needs a rate
        {"-1", "500", false, {}},
        {"20", "fast", false, {}},
        {"", "500", false, {}},
        {"20:", "500", false, {}},
        {"999999", "500", false, {}},
    };
    for (const auto &c : cases) {
        // Values that no accepted case yields, so the checks can tell a field that was written
        // from one that was not.
        vk_read_pace_rule rule = {1, 2, 3};
        const char *error = vk_read_pace_parse(&rule, c.times, c.rate);
        EXPECT_EQ(error == nullptr, c.ok) << c.times;
        if (c.ok) {
            EXPECT_EQ(rule.first, c.rule.first) << c.times;
            EXPECT_EQ(rule.most, c.rule.most) << c.times;
            EXPECT_EQ(rule.min_rate, c.rule.min_rate) << c.times;
        } else {
            EXPECT_EQ(rule.first, 1) << "a refused rule is left alone: " << c.times;
        }
    }
}

// Feeds the bytes in steps of piece, which must be above zero, and stops at the first answer other
// than VK_HEAD_MORE. The last step is cut to what remains. Empty input gives VK_HEAD_MORE.
vk_head_state scan(const std::string &bytes, const vk_head_limits &limits, int64_t *head_bytes,
                   size_t piece)
{
    vk_head_scan s;
    vk_head_scan_init(&s);
    vk_head_state state = VK_HEAD_MORE;
    for (size_t at = 0; at < bytes.size() && state == VK_HEAD_MORE; at += piece)
        state = vk_head_scan_feed(&s, &limits, bytes.data() + at,
                                  std::min(piece, bytes.size() - at), head_bytes);
    return state;
}

TEST(HeadScan, TellsWholeHeadsFromPartsAndFromOversizedOnes)
{
    // Request line of 40 bytes, field line of 30, and 3 fields. Two more bytes are let through for
    // the line end: 42 without one still ask for more, 43 are over. Likewise a field line of 33
    // bytes is over 30 + 2.
    const vk_head_limits limits = {40, 30, 3};
    const std::string line40 = "GET /" + std::string(26, 'a') + " HTTP/1.1"; // 40 bytes
    struct {
        std::string bytes;
        vk_head_state state;
        // Counts from the first byte fed, blank lines before the request line included: 4 + 16 + 2
        // = 22 in the third case. What follows the head, as in the second, is not counted.
        int64_t head_bytes; // of a complete head
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", VK_HEAD_COMPLETE, 27},
        {"GET / HTTP/1.1\nHost: a\n\nGET /next", VK_HEAD_COMPLETE, 24},
        {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", VK_HEAD_COMPLETE, 22},
        {"GET /\r\n", VK_HEAD_COMPLETE, 7}, // no protocol: the line alone
        {" GET\t /x \r\n", VK_HEAD_COMPLETE, 11},
        {"GET /x\rHTTP/1.1\r\nHost: a\r\n\r\n", VK_HEAD_COMPLETE, 28},
        {"GET / HTTP/1.1\r\nHost: a\r\n", VK_HEAD_MORE, 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", VK_HEAD_MORE, 0},
        {"GET / HTTP/1.1", VK_HEAD_MORE, 0},
        {"\r\n\r\n", VK_HEAD_MORE, 0},
        {"GET / HTTP/1.1\r\nX: a\r\n \tfolded\r\n\r\n", VK_HEAD_COMPLETE, 34},
        // The limits count the line end: exactly at the limit is whole.
        {line40 + "\r\n\r\n", VK_HEAD_COMPLETE, 44},
        {line40 + "xy", VK_HEAD_MORE, 0},
        {line40 + "xyz", VK_HEAD_OVER_LIMIT, 0},
        {"GET / HTTP/1.1\r\nX: " + std::string(30, 'b'), VK_HEAD_OVER_LIMIT, 0},
        // More fields than allowed, and the line after the last.
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", VK_HEAD_MORE, 0},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n", VK_HEAD_OVER_LIMIT, 0},
        // Blank lines before the request line: up to LimitRequestFields.
        {"\r\n\r\n\r\n", VK_HEAD_MORE, 0},
        {"\r\n\r\n\r\n\r\n", VK_HEAD_OVER_LIMIT, 0},
    };
    for (const auto &c : cases) {
        // One byte at a time puts a break at every position, also between CR and LF; three shifts
        // the breaks, and the full size has none.
        for (size_t piece : {c.bytes.size(), size_t{1}, size_t{3}}) {
            int64_t head_bytes = 0;
            EXPECT_EQ(scan(c.bytes, limits, &head_bytes, piece), c.state)
                << c.bytes << " in pieces of " << piece;
            // The count only means something for a complete head, so it is not checked for the
            // other states.
            if (c.state == VK_HEAD_COMPLETE) {
                EXPECT_EQ(head_bytes, c.head_bytes) << c.bytes;
            }
        }
    }
}

} // namespace
