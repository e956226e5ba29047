// URI parsing and writing, HTTP and mail dates, precompiled substring search.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

#include "vkr_uri.h"

namespace {

// Checks splitting URIs into parts and writing them back, parsing HTTP and mail dates, and
// searching with precompiled patterns. Most tests walk a table of inputs and expected results and
// print the input on failure. The fixture's pool receives what the URI and pattern calls allocate,
// and it is destroyed before the runtime ends. Expected values that are hard to write by hand come
// from independent code: utc relies on the C library and naive on std::search.
struct UriTest : ::testing::Test {
    vkr_pool *pool = nullptr;
    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        vkr_terminate();
    }
};

// "-" stands for an absent (NULL) part.
std::string part(const char *s) { return s ? s : "-"; }

TEST_F(UriTest, ParsesAndWritesBackUriReferences)
{
    const struct {
        const char *in;
        const char *scheme, *user, *password, *hostname, *port_str;
        vkr_port port;
        const char *path, *query, *fragment;
        const char *out; // vkr_uri_unparse with the password revealed
    } cases[] = {
        {"http://user:pw@example.com:8080/a/b?x=1&y#frag", "http", "user", "pw", "example.com",
         "8080", 8080, "/a/b", "x=1&y", "frag", "http://user:pw@example.com:8080/a/b?x=1&y#frag"},
        {"https://example.com/", "https", "-", "-", "example.com", "-", 443, "/", "-", "-",
         "https://example.com/"},
        // The default port is dropped when written.
        {"http://example.com:80/p", "http", "-", "-", "example.com", "80", 80, "/p", "-", "-",
         "http://example.com/p"},
        {"HTTP://Example.COM:8000", "HTTP", "-", "-", "Example.COM", "8000", 8000, "-", "-", "-",
         "HTTP://Example.COM:8000"},
        // An empty port means the scheme's default.
        {"http://h:/p", "http", "-", "-", "h", "", 80, "/p", "-", "-", "http://h/p"},
        {"ftp://anonymous@ftp.example.org", "ftp", "anonymous", "-", "ftp.example.org", "-", 21,
         "-", "-", "-", "ftp://anonymous@ftp.example.org"},
        {"http://[::1]:8080/x", "http", "-", "-", "::1", "8080", 8080, "/x", "-", "-",
         "http://[::1]:8080/x"},
        {"http://[2001:db8::7]/?q", "http", "-", "-", "2001:db8::7", "-", 80, "/", "q", "-",
         "http://[2001:db8::7]/?q"},
        {"http://[fe80::1%25eth0]:81/", "http", "-", "-", "fe80::1%25eth0", "81", 81, "/", "-", "-",
         "http://[fe80::1%25eth0]:81/"},
        {"http://u:@h/", "http", "u", "", "h", "-", 80, "/", "-", "-", "http://u:@h/"},
        {"//host:81/p", "-", "-", "-", "host", "81", 81, "/p", "-", "-", "//host:81/p"},
        {"/just/a/path?q=1#f", "-", "-", "-", "-", "-", 0, "/just/a/path", "q=1", "f",
         "/just/a/path?q=1#f"},
        {"/p?", "-", "-", "-", "-", "-", 0, "/p", "", "-", "/p?"},
        {"*", "-", "-", "-", "-", "-", 0, "*", "-", "-", "*"},
        {"", "-", "-", "-", "-", "-", 0, "-", "-", "-", ""},
        {"file:///etc/hosts", "file", "-", "-", "", "-", 0, "/etc/hosts", "-", "-",
         "file:///etc/hosts"},
        {"mailto:someone@example.com", "mailto", "-", "-", "-", "-", 0, "someone@example.com", "-",
         "-", "mailto:someone@example.com"},
        {"/a:b//c", "-", "-", "-", "-", "-", 0, "/a:b//c", "-", "-", "/a:b//c"},
        {"sip://pbx", "sip", "-", "-", "pbx", "-", 5060, "-", "-", "-", "sip://pbx"},
        {"x-y.z+w://h:7/", "x-y.z+w", "-", "-", "h", "7", 7, "/", "-", "-", "x-y.z+w://h:7/"},
    };
    for (const auto &c : cases) {
        vkr_uri u;
        ASSERT_EQ(vkr_uri_parse(pool, c.in, &u), VKR_SUCCESS) << c.in;
        EXPECT_EQ(part(u.scheme), c.scheme) << c.in;
        EXPECT_EQ(part(u.user), c.user) << c.in;
        EXPECT_EQ(part(u.password), c.password) << c.in;
        EXPECT_EQ(part(u.hostname), c.hostname) << c.in;
        EXPECT_EQ(part(u.port_str), c.port_str) << c.in;
        EXPECT_EQ(u.port, c.port) << c.in;
        EXPECT_EQ(part(u.path), c.path) << c.in;
        EXPECT_EQ(part(u.query), c.query) << c.in;
        EXPECT_EQ(part(u.fragment), c.fragment) << c.in;
        EXPECT_TRUE(u.is_initialized);
        // Without this flag the password is written as a mask, and the text could not lead back to
        // the same URI.
        const char *out = vkr_uri_unparse(pool, &u, VKR_URI_UNP_REVEALPASSWORD);
        EXPECT_STREQ(out, c.out) << c.in;
        // What was written parses to the same text again.
        vkr_uri again;
        ASSERT_EQ(vkr_uri_parse(pool, out, &again), VKR_SUCCESS) << out;
        EXPECT_STREQ(vkr_uri_unparse(pool, &again, VKR_URI_UNP_REVEALPASSWORD), out);
    }
}

TEST_F(UriTest, RefusesWhatIsNotAUri)
{
    // The rows cover ports that are not plain numbers up to 65535, brackets that do not hold
    // exactly one IPv6 address, and raw spaces, control bytes and backslashes. In "/a\001b" the
    // octal escape ends after three digits, so the b is a separate character; "/tab\there" holds a
    // tab followed by "here".
    const char *bad[] = {
        "http://h:abc/",     "http://h:65536/", "http://h:-1/",       "http://h:80:90/",
        "http://h:8o/",      "http://[::1/",    "http://[zz::1]/",    "http://[::1]x/",
        "http://[1.2.3.4]/", "http://[]/",      "http://[fe80::1%]/", "http://a b/",
        "http://a[b]/",      "/a\001b",         "/tab\there",         "http://h/\x7f",
        "http://h\\x/",
    };
    for (const char *b : bad) {
        vkr_uri u;
        EXPECT_EQ(vkr_uri_parse(pool, b, &u), VKR_STATUS_BAD_URI) << b;
    }
    vkr_uri u;
    EXPECT_EQ(vkr_uri_parse(pool, nullptr, &u), VKR_STATUS_BAD_URI);
    // The largest port is fine, leading zeros too.
    ASSERT_EQ(vkr_uri_parse(pool, "http://h:065535/", &u), VKR_SUCCESS);
    // 65535 passes and 65536 is in the list above, which pins the limit from both sides. The zero
    // in front neither makes the number octal nor counts against its size.
    EXPECT_EQ(u.port, 65535);
}

TEST_F(UriTest, UnparseFlagsChooseTheParts)
{
    vkr_uri u;
    // This URI has every part, so the effect of each flag shows in the output. The host is stored
    // without brackets, and the writer has to put them back around "::1".
    ASSERT_EQ(vkr_uri_parse(pool, "https://me:s3cret@[::1]:8443/dir/f?a=1#top", &u), VKR_SUCCESS);
    // Flags combine with a bitwise or. Some drop more than one part: OMITQUERY takes the fragment
    // along, and OMITPATHINFO takes path, query and fragment. OMITUSER alone keeps the colon and
    // the masked password.
    const struct {
        unsigned flags;
        const char *out;
    } cases[] = {
        {0, "https://me:XXXXXXXX@[::1]:8443/dir/f?a=1#top"},
        {VKR_URI_UNP_REVEALPASSWORD, "https://me:s3cret@[::1]:8443/dir/f?a=1#top"},
        {VKR_URI_UNP_OMITPASSWORD, "https://me@[::1]:8443/dir/f?a=1#top"},
        {VKR_URI_UNP_OMITUSER, "https://:XXXXXXXX@[::1]:8443/dir/f?a=1#top"},
        {VKR_URI_UNP_OMITUSERINFO, "https://[::1]:8443/dir/f?a=1#top"},
        {VKR_URI_UNP_OMITSITEPART, "/dir/f?a=1#top"},
        {VKR_URI_UNP_OMITPATHINFO, "https://me:XXXXXXXX@[::1]:8443"},
        {VKR_URI_UNP_OMITQUERY | VKR_URI_UNP_OMITUSERINFO, "https://[::1]:8443/dir/f"},
        {VKR_URI_UNP_OMITSITEPART | VKR_URI_UNP_OMITPATHINFO, ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vkr_uri_unparse(pool, &u, c.flags), c.out) << c.flags;

    // A record filled in by hand: the port number without its text, a
    // relative path under a host.
    vkr_uri made{};
    // The casts are needed because the fields are plain char pointers; the literals behind them
    // must not be written to. The empty braces leave the remaining parts null, which means absent.
    made.scheme = const_cast<char *>("http");
    made.hostname = const_cast<char *>("example.org");
    made.port = 8080;
    made.path = const_cast<char *>("x");
    // The port comes from the number, since port_str is null, and a slash is inserted so that "x"
    // does not run into the port.
    EXPECT_STREQ(vkr_uri_unparse(pool, &made, 0), "http://example.org:8080/x");
    // 80 is the default of http, so it is left out even though it was set by hand.
    made.port = 80;
    EXPECT_STREQ(vkr_uri_unparse(pool, &made, 0), "http://example.org/x");
}

TEST_F(UriTest, HostinfoNeedsHostAndPort)
{
    // The failing rows hold null pointers as fillers. The loop leaves them before any field is
    // compared, as comparing a std::string with a null pointer is undefined.
    const struct {
        const char *in;
        vkr_status status;
        const char *hostname;
        vkr_port port;
        const char *user;
    } cases[] = {
        {"example.com:443", VKR_SUCCESS, "example.com", 443, "-"},
        {"[::1]:8443", VKR_SUCCESS, "::1", 8443, "-"},
        {"u:p@10.0.0.1:22", VKR_SUCCESS, "10.0.0.1", 22, "u"},
        {"example.com", VKR_STATUS_BAD_URI, nullptr, 0, nullptr},
        {"example.com:", VKR_STATUS_BAD_URI, nullptr, 0, nullptr},
        {"example.com:99999", VKR_STATUS_BAD_URI, nullptr, 0, nullptr},
        {"example.com:443/path", VKR_STATUS_BAD_URI, nullptr, 0, nullptr},
        {"[::1]", VKR_STATUS_BAD_URI, nullptr, 0, nullptr},
        {"[::1]8443", VKR_STATUS_BAD_URI, nullptr, 0, nullptr},
        {"a/b:443", VKR_STATUS_BAD_URI, nullptr, 0, nullptr},
    };
    for (const auto &c : cases) {
        vkr_uri u;
        ASSERT_EQ(vkr_uri_parse_hostinfo(pool, c.in, &u), c.status) << c.in;
        if (c.status != VKR_SUCCESS)
            continue;
        EXPECT_STREQ(u.hostname, c.hostname);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(part(u.user), c.user);
        // hostinfo keeps the whole input, with "u:p@" and brackets, while hostname holds the bare
        // host.
        EXPECT_STREQ(u.hostinfo, c.in);
        EXPECT_EQ(u.path, nullptr);
    }
}

TEST_F(UriTest, DefaultPortsOfSchemes)
{
    // Case is ignored and the whole name must match: "gopherx" gives 0 although "gopher" is known.
    // Empty and null schemes give 0 as well.
    const struct {
        const char *scheme;
        vkr_port port;
    } cases[] = {{"http", 80},   {"HTTPS", 443}, {"ftp", 21},   {"ssh", 22},    {"telnet", 23},
                 {"gopher", 70}, {"pop", 110},   {"nntp", 119}, {"imap", 143},  {"prospero", 191},
                 {"wais", 210},  {"ldap", 389},  {"rtsp", 554}, {"snews", 563}, {"acap", 674},
                 {"nfs", 2049},  {"tip", 3372},  {"sip", 5060}, {"gopherx", 0}, {"", 0},
                 {nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(vkr_uri_port_of_scheme(c.scheme), c.port) << part(c.scheme);
}

// ---- dates ----

// The C library's timegm is the oracle for the expected seconds.
vkr_time utc(int year, int mon, int mday, int hour, int min, int sec)
{
    tm t{};
    // tm counts years from 1900 and months from 0, while callers pass both as they are written in
    // a date.
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    // timegm reads the fields as UTC; mktime would apply the local zone and make the expected
    // values depend on the machine.
    return vkr_time_from_sec(timegm(&t));
}

TEST_F(UriTest, HttpDatesInAllThreeForms)
{
    const vkr_time nov6 = utc(1994, 11, 6, 8, 49, 37);
    // Checks the oracle against a fixed number first, so that a wrong expected value is not blamed
    // on the parser.
    ASSERT_EQ(vkr_time_sec(nov6), 784111777);
    // Two-digit years split at 70: 94 is 1994 and 70 is 1970, but 69 is 2069. Second 60 is
    // accepted and carries over, so 23:59:60 on 31 December 2016 equals midnight of 1 January
    // 2017. Text after GMT is allowed only behind a semicolon; plain junk is refused in the next
    // test.
    const struct {
        const char *in;
        vkr_time t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
        {"Sun Nov  6 08:49:37 1994", nov6},
        {"Sun Nov 06 08:49:37 1994", nov6},
        {"  Sun, 06 Nov 1994 08:49:37 GMT  ", nov6},
        // Old clients append parameters to If-Modified-Since.
        {"Sun, 06 Nov 1994 08:49:37 GMT; length=3502", nov6},
        // Two-digit years below 70 are in this century.
        {"Thursday, 01-Jan-70 00:00:01 GMT", utc(1970, 1, 1, 0, 0, 1)},
        {"Wednesday, 31-Dec-69 23:59:59 GMT", utc(2069, 12, 31, 23, 59, 59)},
        {"Tue, 29 Feb 2000 12:00:00 GMT", utc(2000, 2, 29, 12, 0, 0)},
        {"Mon, 29 Feb 2016 00:00:00 GMT", utc(2016, 2, 29, 0, 0, 0)},
        {"Sat, 31 Dec 2016 23:59:60 GMT", utc(2017, 1, 1, 0, 0, 0)}, // a leap second
        {"Fri, 31 Dec 9999 23:59:59 GMT", utc(9999, 12, 31, 23, 59, 59)},
        // The day name is checked for its form, not against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vkr_date_parse_http(c.in), c.t) << c.in;
}

TEST_F(UriTest, InvalidHttpDatesGiveZero)
{
    // Most rows spoil one detail of a valid date, so each shows a separate check. Second 62 is
    // refused although 60 passes elsewhere. The layouts may not be mixed: a long day name goes
    // only with the dashed form and a short one with the spaced form.
    const char *bad[] = {
        "Thu, 30 Feb 2012 08:49:37 GMT", // no such day
        "Sun, 29 Feb 2015 08:49:37 GMT", // not a leap year
        "Mon, 29 Feb 2100 08:49:37 GMT", // nor is a century not divisible by 400
        "Fri, 31 Apr 2015 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT", // hour 24
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:62 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1969 08:49:37 GMT", // before the epoch
        "Sun, 06 nov 1994 08:49:37 GMT", // names are case-sensitive
        "Sun, 06 Nox 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 06 Nov 1994 08:49:37 GMT junk",
        "Sun, 06 Nov 1994 08:49:37 GMTX",
        "Sun, 6 Nov 1994 08:49:37 GMT", // strict form: two-digit day
        "Sux, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06 Nov 1994 08:49:37 GMT", // long name with the RFC 1123 layout
        "Sun, 06-Nov-94 08:49:37 GMT",      // short name with the RFC 850 layout
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  6 08:49:37 1994 extra",
        "06 Nov 1994 08:49:37 GMT",
        "",
        "garbage",
        "Sun,",
    };
    for (const char *b : bad)
        EXPECT_EQ(vkr_date_parse_http(b), VKR_DATE_BAD) << b;
    EXPECT_EQ(vkr_date_parse_http(nullptr), VKR_DATE_BAD);
}

TEST_F(UriTest, MailDatesWithZones)
{
    const vkr_time nov6 = utc(1994, 11, 6, 8, 49, 37);
    // A zone ahead of GMT is subtracted: 08:49:37 +0100 is 07:49:37 GMT, hence minus 3600 seconds.
    // -0230 adds 2 * 3600 + 30 * 60 = 9000. This parser takes much that the HTTP one refuses, such
    // as one-digit days, a missing day name, missing seconds, any letter case and comments in
    // parentheses. Without a zone the time counts as GMT.
    const struct {
        const char *in;
        vkr_time t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Sun, 6 Nov 1994 08:49:37 +0100", nov6 - vkr_time_from_sec(3600)},
        {"6 Nov 1994 08:49:37 -0230", nov6 + vkr_time_from_sec(9000)},
        {"Sun, 06 Nov 1994 08:49:37 +01:00", nov6 - vkr_time_from_sec(3600)},
        {"06 Nov 94 08:49 GMT", utc(1994, 11, 6, 8, 49, 0)},
        {"Sunday, 06-Nov-94 08:49:37 EST", nov6 + vkr_time_from_sec(5 * 3600)},
        {"sun, 06 NOV 1994 08:49:37 pdt", nov6 + vkr_time_from_sec(7 * 3600)},
        {"Sun, 06 November 1994 08:49:37 UT", nov6},
        {"Sun, 06 Nov 1994 08:49:37 -0000 (UTC)", nov6},
        {"Sun, 06 Nov 1994 08:49:37", nov6},
        {"Sun Nov  6 08:49:37 1994", nov6},
        {"Nov 6 08:49:37 GMT 1994", nov6},
        {"Sun Nov  6 08:49:37 1994 +0100", nov6 - vkr_time_from_sec(3600)},
        {"06 Nov 094 08:49:37 Z", nov6}, // three-digit years count from 1900
    };
    for (const auto &c : cases)
        EXPECT_EQ(vkr_date_parse_rfc(c.in), c.t) << c.in;
    // The looser form still has limits: a zone hour of 25, an unknown zone name, an offset with
    // hours only, a comment left open and text after the zone are all refused.
    const char *bad[] = {"Sun, 06 Nov 1994 08:49:37 +2500",
                         "Sun, 06 Nov 1994 08:49:37 XYZ",
                         "Sun, 06 Nov 1994 08:49:37 +01",
                         "Sun, 31 Nov 1994 08:49:37 GMT",
                         "Sun, 06 Nov 1994 8:4:37 GMT",
                         "Sun, 06 Nov 1994 08:49:37 GMT (open",
                         "Sun, 06 Nov 1994 08:49:37 GMT and more",
                         "1994-11-06 08:49:37",
                         ""};
    for (const char *b : bad)
        EXPECT_EQ(vkr_date_parse_rfc(b), VKR_DATE_BAD) << b;
}

TEST_F(UriTest, CheckmaskClasses)
{
    // The rows show what the mask characters accept: '@' an upper-case letter, '$' a lower-case
    // one, '#' a digit, '&' a hex digit of either case, and '~' also a space. '*' takes the rest,
    // even when it is empty. Other characters stand for themselves, and data and mask must end
    // together.
    const struct {
        const char *data, *mask;
        int fits;
    } cases[] = {
        {"Nov", "@$$", 1},     {"nov", "@$$", 0},     {"NOV", "@$$", 0}, {"09", "##", 1},
        {" 9", "~#", 1},       {"x9", "~#", 0},       {"fF0", "&&&", 1}, {"fg", "&&", 0},
        {"abc", "a*", 1},      {"a", "a*", 1},        {"", "*", 1},      {"ab", "a", 0},
        {"a", "ab", 0},        {"", "", 1},           {"GMT", "GMT", 1}, {"GMX", "GMT", 0},
        {"12:30", "##:##", 1}, {"12-30", "##:##", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vkr_date_checkmask(c.data, c.mask), c.fits) << c.data << " / " << c.mask;
}

// ---- substring search ----

const char *naive(std::string_view hay, std::string_view needle, bool ignore_case)
{
    auto eq = [ignore_case](char a, char b) {
        if (!ignore_case)
            return a == b;
        // Folds ASCII letters only, whatever the locale, by adding the 32 that separates 'A' from
        // 'a'.
        auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        return low(a) == low(b);
    };
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), eq);
    // An empty needle is found at the start. If the haystack is empty too, start and end are the
    // same iterator, and without the second condition that match would be reported as absent.
    return it == hay.end() && !needle.empty() ? nullptr : hay.data() + (it - hay.begin());
}

TEST_F(UriTest, StrmatchFindsTheFirstOccurrence)
{
    // "aab" in "aaab" and "abcabd" in "abcabcabd" begin with a partial match that overlaps the
    // real one; a search that skips too far after a mismatch would miss them. The row with \xff
    // and \x80 covers bytes that are negative where char is signed.
    const struct {
        const char *hay, *needle;
        int case_sensitive;
        long at; // -1 when absent
    } cases[] = {
        {"hello world", "world", 1, 6},
        {"hello world", "World", 1, -1},
        {"hello world", "WORLD", 0, 6},
        {"aaab", "aab", 1, 1},
        {"abcabcabd", "abcabd", 1, 3},
        {"short", "longer than it", 1, -1},
        {"xyz", "", 1, 0},
        {"", "", 0, 0},
        {"", "a", 1, -1},
        {"end match", "match", 1, 4},
        {"\xff\xfe\x80\xff", "\x80\xff", 1, 2},
        {"Content-Type: X", "content-type", 0, 0},
        {"a-[]-b", "[]", 0, 2},
    };
    for (const auto &c : cases) {
        const vkr_strmatch_pattern *p = vkr_strmatch_precompile(pool, c.needle, c.case_sensitive);
        ASSERT_NE(p, nullptr);
        const char *found = vkr_strmatch(p, c.hay, strlen(c.hay));
        // The result is compared as an address, so a later occurrence with the same text would not
        // pass.
        const char *expected = c.at < 0 ? nullptr : c.hay + c.at;
        EXPECT_EQ(found, expected) << c.hay << " / " << c.needle;
    }
    // The length bounds the search, not a NUL.
    const char text[] = "abc\0needle";
    const vkr_strmatch_pattern *p = vkr_strmatch_precompile(pool, "needle", 1);
    // The array has 11 bytes with its terminator. Of the 10 searched, the needle fills indexes 4
    // to 9. With one byte less its last letter is out of range, and a match would mean reading
    // past the given length.
    EXPECT_EQ(vkr_strmatch(p, text, sizeof text - 1), text + 4);
    EXPECT_EQ(vkr_strmatch(p, text, sizeof text - 2), nullptr);
}

TEST_F(UriTest, StrmatchAgreesWithANaiveSearch)
{
    // The fixed seed gives the same strings on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    // With two letters in both cases and short needles, matches and near matches are frequent, and
    // the two case modes often give different answers. Taking the index modulo 4 keeps the
    // terminating NUL out.
    const char alphabet[] = "abAB";
    for (int round = 0; round < 3000; ++round) {
        // The haystack has 0 to 39 characters and the needle 1 to 5, so the needle is sometimes
        // the longer one.
        std::string hay(rng() % 40, ' '), needle(1 + rng() % 5, ' ');
        for (char &ch : hay)
            ch = alphabet[rng() % 4];
        for (char &ch : needle)
            ch = alphabet[rng() % 4];
        for (int cs : {0, 1}) {
            const vkr_strmatch_pattern *p = vkr_strmatch_precompile(pool, needle.c_str(), cs);
            // naive takes the opposite flag, ignoring case, hence !cs. Both results point into
            // hay, so equal pointers mean the same position.
            EXPECT_EQ(vkr_strmatch(p, hay.data(), hay.size()), naive(hay, needle, !cs))
                << hay << " / " << needle << " cs=" << cs;
        }
    }
}

} // namespace
