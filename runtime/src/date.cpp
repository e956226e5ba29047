// Parsing of HTTP and mail dates into vkr_time (0 for anything invalid).
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vkr_uri.h"

namespace {

// Turns date text into a vkr_time in two ways. The strict HTTP parser checks the whole text
// against a fixed mask and then reads fields at known offsets. The mail parser tries that first
// and falls back to a scanner that walks the text piece by piece. Both fill a broken_down and hand
// it to to_time, which does the range checks and the conversion to UTC. The day name is checked
// for spelling but takes no part in the result. Character tests compare ASCII ranges directly, so
// the locale has no effect.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only. Sizes are compared first, so a prefix such as "Jan" does not match
// "January" and the loop can index both views.
bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

constexpr const char *month_short[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *month_long[12] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
constexpr const char *day_short[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *day_long[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Exact, case-sensitive match for the strict parser; N is deduced from the array, so a table
// cannot be scanned past its end.
template <size_t N>
bool one_of(std::string_view word, const char *const (&names)[N])
{
    for (const char *n : names)
        if (word == n)
            return true;
    return false;
}

// The index found serves directly as the 0-based month; -1 means no match, which is also what an
// empty word gives.
template <size_t N>
int index_nocase(std::string_view word, const char *const (&names)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (equal_nocase(word, names[i]))
            return static_cast<int>(i);
    return -1;
}

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int month_days(int64_t year, int mon)
{
    constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // mon is 0-based, so 1 is February. Nothing here guards the index; to_time checks mon before
    // it calls.
    return mon == 1 && is_leap(year) ? 29 : days[mon];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // January and February count as the end of the previous year, which puts a leap day last and
    // keeps it out of the month formula.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to get a floor: year -1
    // falls in era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of a year that starts on March 1. March 1 gives (0 + 2) / 5 + 0 = 0 and April 1 gives
    // (153 + 2) / 5 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For
    // 2000-03-01, era is 5 and doe 0: 730485 - 719468 = 11017.
    return era * 146097 + doe - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

struct broken_down {
    int64_t year = 0;
    int mon = 0; // 0..11
    int mday = 0;
    int hour = 0, min = 0, sec = 0;
    // Stays 0 when the text names no zone, so such a time is taken as UTC.
    int offset = 0; // seconds east of UTC
};

// 0 (invalid) unless every field is in range; leap seconds 60 and 61 pass.
vkr_time to_time(const broken_down &t)
{
    // The order matters: mon is known to be 0..11 before month_days uses it as an index.
    if (t.year < 1970 || t.year > 9999 || t.mon < 0 || t.mon > 11 || t.mday < 1 ||
        t.mday > month_days(t.year, t.mon) || t.hour < 0 || t.hour > 23 || t.min < 0 ||
        t.min > 59 || t.sec < 0 || t.sec > 61)
        return VKR_DATE_BAD;
    // The offset is subtracted because it counts east: 08:00 at +0200 is 28800 - 7200, or 06:00
    // UTC. A second of 60 simply runs into the next minute.
    const int64_t secs = days_from_civil(t.year, t.mon + 1, t.mday) * 86400 + t.hour * 3600 +
                         t.min * 60 + t.sec - t.offset;
    // Since 0 is the error value, the epoch itself counts as invalid, and so does a date the
    // offset moves before it: 1970-01-01 00:30 +0100 gives -1800.
    return secs <= 0 ? VKR_DATE_BAD : vkr_time_from_sec(secs);
}

// Does not check its input; the caller must have established that p holds n digits, by mask or by
// is_digit.
int digits(const char *p, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i)
        v = v * 10 + (p[i] - '0');
    return v;
}

// Compares exactly three bytes with case, so p must have that many. An unknown name such as "Foo"
// gives -1, which the caller has to test.
int short_month(const char *p)
{
    for (int i = 0; i < 12; ++i)
        if (memcmp(p, month_short[i], 3) == 0)
            return i;
    return -1;
}

// What may follow a complete HTTP date: white space, and the parameters
// (";length=...") some old clients append to If-Modified-Since.
bool http_trailer_ok(const char *p)
{
    while (is_blank(*p))
        ++p;
    return *p == '\0' || *p == ';';
}

// Expects HH:MM:SS already matched by a mask; the separators at offsets 2 and 5 are skipped
// unread.
void read_clock(const char *p, broken_down &t)
{
    t.hour = digits(p, 2);
    t.min = digits(p + 3, 2);
    t.sec = digits(p + 6, 2);
}

// ---- the looser mail and news forms ----

class scanner {
public:
    // The scanner borrows the string and copies nothing, so the text must outlive it and the views
    // word() returns. Blanks, letters and digits exclude NUL, which stops each of those loops at
    // the end of the text.
    explicit scanner(const char *s) : p_(s) {}
    void blanks()
    {
        while (is_blank(*p_))
            ++p_;
    }
    std::string_view word()
    {
        const char *start = p_;
        while (is_alpha(*p_))
            ++p_;
        return {start, static_cast<size_t>(p_ - start)};
    }
    // A run of 1..max digits.
    bool number(int max, int &value, int &count)
    {
        count = 0;
        value = 0;
        while (is_digit(*p_) && count < max) {
            value = value * 10 + (*p_++ - '0');
            ++count;
        }
        // A run longer than max fails instead of being split: "123" with max 2 is not read as 12
        // followed by 3. The position has moved even on failure.
        return count > 0 && !is_digit(*p_);
    }
    bool accept(char c)
    {
        if (*p_ != c)
            return false;
        ++p_;
        return true;
    }
    char peek() const { return *p_; }
    const char *position() const { return p_; }
    // Lets a caller step back to a saved position() after a word turns out to be something else.
    void reset(const char *p) { p_ = p; }

private:
    const char *p_;
};

bool read_month(scanner &s, broken_down &t)
{
    // The whole run of letters must be a month name, so "Sept" fails while "Sep" and "September"
    // both give 8.
    const std::string_view w = s.word();
    t.mon = index_nocase(w, month_short);
    if (t.mon < 0)
        t.mon = index_nocase(w, month_long);
    return t.mon >= 0;
}

bool read_year(scanner &s, broken_down &t)
{
    int value, count;
    // A single digit is refused here, and five or more digits are refused by number().
    if (!s.number(4, value, count) || count == 1)
        return false;
    // Two digits pivot at 70: 69 becomes 2069 and 70 becomes 1970. Three digits count from 1900,
    // so 103 becomes 2003.
    if (count == 2)
        t.year = value < 70 ? 2000 + value : 1900 + value;
    else if (count == 3)
        t.year = 1900 + value;
    else
        t.year = value;
    return true;
}

// H:MM, HH:MM or HH:MM:SS.
bool read_clock(scanner &s, broken_down &t)
{
    int value, count;
    if (!s.number(2, value, count))
        return false;
    t.hour = value;
    // The hour may have one digit, but minutes need exactly two.
    if (!s.accept(':') || !s.number(2, value, count) || count != 2)
        return false;
    t.min = value;
    t.sec = 0;
    // Seconds are optional, but once the second colon is there two digits must follow.
    if (s.accept(':')) {
        if (!s.number(2, value, count) || count != 2)
            return false;
        t.sec = value;
    }
    return true;
}

struct named_zone {
    const char *name;
    int hours;
};
// Hours are east of UTC, so the American zones are negative. A name not listed here makes the date
// invalid instead of being taken as UTC.
constexpr named_zone zones[] = {{"GMT", 0},  {"UT", 0},   {"UTC", 0},  {"Z", 0},
                                {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};

// A zone name or a numeric "+hhmm" / "-hhmm" (also "+hh:mm").
bool read_zone(scanner &s, broken_down &t)
{
    const char sign = s.peek();
    if (sign == '+' || sign == '-') {
        s.accept(sign);
        const char *p = s.position();
        int hh, mm;
        // The tests run left to right and stop at the first mismatch, so a short string is not
        // read past its NUL.
        if (is_digit(p[0]) && is_digit(p[1]) && p[2] == ':' && is_digit(p[3]) && is_digit(p[4]) &&
            !is_digit(p[5])) {
            hh = digits(p, 2);
            mm = digits(p + 3, 2);
            s.reset(p + 5);
        } else {
            int value, count;
            if (!s.number(4, value, count) || count != 4)
                return false;
            // Four digits split in pairs: 0530 gives 5 hours and 30 minutes.
            hh = value / 100;
            mm = value % 100;
        }
        if (hh > 23 || mm > 59)
            return false;
        // The sign covers hours and minutes together: -0330 gives -(10800 + 1800) = -12600.
        t.offset = (sign == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
        return true;
    }
    const std::string_view w = s.word();
    for (const named_zone &z : zones)
        if (equal_nocase(w, z.name)) {
            t.offset = z.hours * 3600;
            return true;
        }
    return false;
}

// White space and at most one "(comment)" may end a mail date.
bool rfc_trailer_ok(scanner &s)
{
    s.blanks();
    if (s.accept('(')) {
        // The first ')' ends the comment, so a nested "(a (b) c)" leaves text behind and fails. A
        // comment without ')' stops at NUL and fails below.
        while (s.peek() && s.peek() != ')')
            s.reset(s.position() + 1);
        if (!s.accept(')'))
            return false;
        s.blanks();
    }
    return s.peek() == '\0';
}

vkr_time parse_rfc(const char *date)
{
    scanner s(date);
    broken_down t;
    s.blanks();
    // An optional day name, with or without its comma.
    const char *start = s.position();
    const std::string_view first = s.word();
    // A first word that is no day name is put back, because it may be the month of an asctime
    // date.
    if (!first.empty() &&
        (index_nocase(first, day_short) >= 0 || index_nocase(first, day_long) >= 0)) {
        s.accept(',');
        s.blanks();
    } else {
        s.reset(start);
    }

    int value, count;
    if (is_digit(s.peek())) {
        // day month year time [zone], the parts apart by blanks or '-'
        if (!s.number(2, value, count))
            return VKR_DATE_BAD;
        t.mday = value;
        // blanks() also accepts no blanks, so "6 Nov", "6-Nov" and "6Nov" all pass.
        if (!s.accept('-'))
            s.blanks();
        if (!read_month(s, t))
            return VKR_DATE_BAD;
        if (!s.accept('-'))
            s.blanks();
        if (!read_year(s, t))
            return VKR_DATE_BAD;
        s.blanks();
        if (!read_clock(s, t))
            return VKR_DATE_BAD;
        s.blanks();
        // The zone may be missing. A '(' is left for rfc_trailer_ok, which reads the comment.
        if (s.peek() && s.peek() != '(' && !read_zone(s, t))
            return VKR_DATE_BAD;
    } else {
        // asctime: month day time [zone] year, or month day time year [zone]
        if (!read_month(s, t))
            return VKR_DATE_BAD;
        s.blanks();
        if (!s.number(2, value, count))
            return VKR_DATE_BAD;
        t.mday = value;
        s.blanks();
        if (!read_clock(s, t))
            return VKR_DATE_BAD;
        s.blanks();
        // A digit here means the year comes first; a numeric zone begins with its sign, so the two
        // cannot be confused.
        if (!is_digit(s.peek())) {
            if (!read_zone(s, t))
                return VKR_DATE_BAD;
            s.blanks();
            if (!read_year(s, t))
                return VKR_DATE_BAD;
        } else {
            if (!read_year(s, t))
                return VKR_DATE_BAD;
            s.blanks();
            if (s.peek() && s.peek() != '(' && !read_zone(s, t))
                return VKR_DATE_BAD;
        }
    }
    if (!rfc_trailer_ok(s))
        return VKR_DATE_BAD;
    return to_time(t);
}

} // namespace

extern "C" {

// Mask signs: '@' upper case, '$' lower case, '#' digit, '&' hex digit, '~' digit or space, '*'
// accepts whatever follows; other characters stand for themselves. A NUL in data matches none of
// the single-character signs, so the index cannot pass the end of data.
int vkr_date_checkmask(const char *data, const char *mask)
{
    if (!data || !mask)
        return 0;
    for (size_t i = 0;; ++i) {
        const char d = data[i];
        switch (mask[i]) {
        case '\0':
            // Without a '*', data must end exactly where the mask does.
            return d == '\0';
        case '*':
            return 1;
        case '@':
            if (!is_upper(d))
                return 0;
            break;
        case '$':
            if (!is_lower(d))
                return 0;
            break;
        case '#':
            if (!is_digit(d))
                return 0;
            break;
        case '&':
            if (!is_hex(d))
                return 0;
            break;
        case '~':
            if (!is_digit(d) && d != ' ')
                return 0;
            break;
        default:
            if (mask[i] != d)
                return 0;
        }
    }
}

// The three forms HTTP allows, strictly: names and "GMT" as written, two
// digit day and fields (asctime pads its day with a space).
vkr_time vkr_date_parse_http(const char *date)
{
    if (!date)
        return VKR_DATE_BAD;
    while (is_blank(*date))
        ++date;
    // The first space ends the day name; whether a comma precedes it separates the two GMT forms
    // from asctime.
    const char *space = strchr(date, ' ');
    if (!space)
        return VKR_DATE_BAD;
    std::string_view name(date, static_cast<size_t>(space - date));
    const char *p = space + 1;
    broken_down t;

    if (name.ends_with(',')) {
        name.remove_suffix(1);
        // The mask fixes the offsets read below: day at 0, month at 3, year at 7, time at 12, and
        // the text through "GMT" is 24 characters.
        if (one_of(name, day_short) && vkr_date_checkmask(p, "## @$$ #### ##:##:## GMT*")) {
            // Sun, 06 Nov 1994 08:49:37 GMT
            t.mday = digits(p, 2);
            t.mon = short_month(p + 3);
            t.year = digits(p + 7, 4);
            read_clock(p + 12, t);
            p += 24;
        } else if (one_of(name, day_long) && vkr_date_checkmask(p, "##-@$$-## ##:##:## GMT*")) {
            // Sunday, 06-Nov-94 08:49:37 GMT
            t.mday = digits(p, 2);
            t.mon = short_month(p + 3);
            const int yy = digits(p + 7, 2);
            // Same pivot as the mail parser: 94 is 1994, 37 is 2037.
            t.year = yy < 70 ? 2000 + yy : 1900 + yy;
            read_clock(p + 10, t);
            p += 22;
        } else {
            return VKR_DATE_BAD;
        }
    } else if (one_of(name, day_short) && vkr_date_checkmask(p, "@$$ ~# ##:##:## ####*")) {
        // Sun Nov  6 08:49:37 1994
        t.mon = short_month(p);
        // '~' lets the day be " 6" or "16"; with the space, just the one digit at offset 5 is
        // read.
        t.mday = p[4] == ' ' ? digits(p + 5, 1) : digits(p + 4, 2);
        read_clock(p + 7, t);
        t.year = digits(p + 16, 4);
        p += 20;
    } else {
        return VKR_DATE_BAD;
    }
    // The masks check the shape of the month but not its name, so -1 can still arrive here. By now
    // p stands just behind the matched form.
    if (t.mon < 0 || !http_trailer_ok(p))
        return VKR_DATE_BAD;
    return to_time(t);
}

vkr_time vkr_date_parse_rfc(const char *date)
{
    if (!date)
        return VKR_DATE_BAD;
    // Text in a strict form gets the same result from both functions. Any strict failure, for
    // example "+0100" where "GMT" is required, is parsed again by the looser rules.
    const vkr_time strict = vkr_date_parse_http(date);
    return strict != VKR_DATE_BAD ? strict : parse_rfc(date);
}

} // extern "C"
