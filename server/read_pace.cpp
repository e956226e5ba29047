// Read pacing arithmetic and the request head scanner (vk_read_pace.h).
#include "vk_read_pace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr vk_read_pace_rule default_head = {20 * VKR_USEC_PER_SEC, 40 * VKR_USEC_PER_SEC, 500};
constexpr vk_read_pace_rule default_body = {0, 0, 500};
// Seconds and rates beyond these are typing errors, and keep the
// arithmetic far from overflowing.
constexpr int64_t most_seconds = 86400;
constexpr int64_t most_rate = 1LL << 40;
constexpr int64_t most_bytes = 1LL << 40;

bool parse_count(const char *text, size_t len, int64_t max, int64_t *out)
{
    if (len == 0 || len > 12)
        return false;
    int64_t value = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value > max)
        return false;
    *out = value;
    return true;
}

} // namespace

extern "C" {

vk_read_pace_rule vk_read_pace_head = default_head;
vk_read_pace_rule vk_read_pace_body = default_body;

void vk_read_pace_reset(void)
{
    vk_read_pace_head = default_head;
    vk_read_pace_body = default_body;
}

vkr_time vk_read_pace_deadline(const vk_read_pace_rule *rule, vkr_time start, int64_t bytes)
{
    vkr_time deadline;
    if (rule->first > 0)
        deadline = start + rule->first;
    else if (rule->min_rate > 0)
        deadline = start + VK_READ_PACE_GRACE;
    else
        return 0;
    if (rule->min_rate > 0 && bytes > 0) {
        if (bytes > most_bytes)
            bytes = most_bytes;
        deadline += bytes / rule->min_rate * VKR_USEC_PER_SEC +
                    bytes % rule->min_rate * VKR_USEC_PER_SEC / rule->min_rate;
    }
    if (rule->most > 0 && deadline > start + rule->most)
        deadline = start + rule->most;
    return deadline;
}

const char *vk_read_pace_parse(vk_read_pace_rule *rule, const char *times, const char *rate)
{
    constexpr const char *usage =
        "RequestPace takes head or body, seconds[:most seconds] and an optional "
        "minimum rate in bytes per second";
    const char *colon = std::strchr(times, ':');
    int64_t first = 0;
    int64_t most = 0;
    const size_t first_len = colon ? static_cast<size_t>(colon - times) : std::strlen(times);
    if (!parse_count(times, first_len, most_seconds, &first))
        return usage;
    if (colon && !parse_count(colon + 1, std::strlen(colon + 1), most_seconds, &most))
        return usage;
    if (colon && most < first)
        return "RequestPace: the most time must not be below the first";
    int64_t min_rate = 0;
    if (rate && !parse_count(rate, std::strlen(rate), most_rate, &min_rate))
        return usage;
    if (colon && min_rate == 0)
        return "RequestPace: a most time needs a minimum rate to extend the first";
    rule->first = first * VKR_USEC_PER_SEC;
    rule->most = most * VKR_USEC_PER_SEC;
    rule->min_rate = min_rate;
    return nullptr;
}

void vk_head_scan_init(vk_head_scan *scan) { std::memset(scan, 0, sizeof(*scan)); }

vk_head_state vk_head_scan_feed(vk_head_scan *scan, const vk_head_limits *limits, const char *data,
                                size_t len, int64_t *head_bytes)
{
    // The reader's limits count the line end too; it skips this many empty
    // lines before a request line.
    const int max_blank = limits->fields > 0 ? limits->fields : 100;
    size_t i = 0;
    while (i < len && scan->state == VK_HEAD_MORE) {
        // The bytes up to the next line end are taken in one step.
        const char *lf = static_cast<const char *>(memchr(data + i, '\n', len - i));
        const size_t stop = lf ? static_cast<size_t>(lf - data) : len;
        if (stop > i) {
            const bool request_line = scan->lines == 0;
            const int64_t limit = (request_line ? limits->request_line : limits->field_size) + 2;
            size_t n = stop - i;
            if (scan->line_bytes + static_cast<int64_t>(n) > limit) {
                // Up to and including the byte that passes the limit.
                n = static_cast<size_t>(std::max<int64_t>(limit - scan->line_bytes + 1, 1));
                scan->state = VK_HEAD_OVER_LIMIT;
            }
            // Only whether the line has more than two words matters: runs
            // of word and of blank bytes are skipped whole.
            if (request_line && scan->words <= 2) {
                auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
                const char *p = data + i;
                const char *const e = p + n;
                while (p < e && scan->words <= 2) {
                    if (scan->in_word) {
                        while (p < e && !blank(*p))
                            ++p;
                        if (p < e)
                            scan->in_word = 0;
                    } else {
                        while (p < e && blank(*p))
                            ++p;
                        if (p < e) {
                            ++scan->words;
                            scan->in_word = 1;
                        }
                    }
                }
            }
            scan->scanned += static_cast<int64_t>(n);
            scan->line_bytes += static_cast<int64_t>(n);
            scan->prev_cr = data[i + n - 1] == '\r';
            i += n;
            if (scan->state != VK_HEAD_MORE || !lf)
                break;
        }
        // The line end.
        ++i;
        ++scan->scanned;
        ++scan->line_bytes;
        const bool request_line = scan->lines == 0;
        // The line's text without its LF and one CR before it.
        const int64_t text = scan->line_bytes - 1 - (scan->prev_cr ? 1 : 0);
        scan->line_bytes = 0;
        scan->prev_cr = 0;
        scan->in_word = 0;
        if (request_line) {
            if (text == 0) {
                if (++scan->blank_lines > max_blank)
                    scan->state = VK_HEAD_OVER_LIMIT;
                scan->words = 0;
                continue;
            }
            scan->lines = 1;
            // Method and target alone: a request without header fields.
            if (scan->words <= 2)
                scan->state = VK_HEAD_COMPLETE;
            continue;
        }
        if (text == 0) {
            scan->state = VK_HEAD_COMPLETE;
            continue;
        }
        ++scan->lines;
        // The reader refuses a field past the limit once it reads the line
        // after it.
        if (limits->fields > 0 && scan->lines - 1 >= limits->fields + 2)
            scan->state = VK_HEAD_OVER_LIMIT;
    }
    if (scan->state == VK_HEAD_COMPLETE && head_bytes)
        *head_bytes = scan->scanned;
    return scan->state;
}

} // extern "C"
