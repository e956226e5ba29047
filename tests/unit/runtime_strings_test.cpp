// Formatting (including the runtime's %p conversions), bounded copies,
// tokenising, number conversions and wildcard matching.

#include <gtest/gtest.h>
#include <utility>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "vkr_network_io.h"
#include "vkr_strings.h"
#include "vkr_thread_proc.h"

namespace {

// Checks the runtime's string helpers by comparing their results with literal strings and numbers
// or, for the standard printf conversions, with what the C library prints for the same arguments.
// The fixture gives each of its tests a fresh pool, and results built by the pool-taking calls are
// never freed one by one. The wildcard cases need neither the pool nor the fixture, so they run as
// a plain table-driven test.
struct StringsTest : ::testing::Test {
    vkr_pool *pool = nullptr;
    void SetUp() override
    {
        // The runtime comes up before the pool is created, and TearDown undoes the two in reverse
        // order.
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        vkr_terminate();
    }
};

TEST_F(StringsTest, FormatterAgreesWithTheCLibrary)
{
    // Each case formats one value with both and compares.
    char ours[256], theirs[256];
#define SAME(fmt, ...)                                                                             \
    do {                                                                                           \
        vkr_snprintf(ours, sizeof ours, fmt, __VA_ARGS__);                                         \
        std::snprintf(theirs, sizeof theirs, fmt, __VA_ARGS__);                                    \
        EXPECT_STREQ(ours, theirs) << fmt;                                                         \
    } while (0)
    SAME("%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, 42);
    SAME("%ld %lld %hd %hhd", -1L, -9000000000LL, static_cast<short>(-2),
         static_cast<signed char>(-3));
    SAME("%u %lu %zu %x %X %#x %o %#o", 7u, 8ul, static_cast<size_t>(9), 255u, 255u, 255u, 8u, 8u);
    SAME("%.3d|%8.3d|%-8.3d|", 5, 5, 5);
    SAME("%f %.2f %e %g %10.4f %-10.1e|", 3.14159, 3.14159, 31415.9, 0.0001, 2.5, 1e10);
    SAME("%s|%10s|%-10s|%.2s|%10.2s|", "abc", "abc", "abc", "abc", "abc");
    SAME("%c%c|%3c|%-3c|", 'a', 'b', 'c', 'd');
    SAME("%*d|%-*d|%.*s|", 6, 1, 6, 2, 3, "abcdef");
    SAME("%jd %td %%", static_cast<intmax_t>(-5), static_cast<ptrdiff_t>(6));
    SAME("%s", "");
#undef SAME
}

TEST_F(StringsTest, SnprintfTruncatesAndCounts)
{
    char buf[8];
    // The return value counts characters stored, not characters wanted: 7 here, where the C
    // library would return 10.
    EXPECT_EQ(vkr_snprintf(buf, sizeof buf, "%s", "0123456789"), 7);
    EXPECT_STREQ(buf, "0123456");
    // One byte has room only for the terminator, so the result is an empty string and a count of
    // 0.
    EXPECT_EQ(vkr_snprintf(buf, 1, "%d", 12), 0);
    EXPECT_STREQ(buf, "");
    int n = -1;
    vkr_snprintf(buf, sizeof buf, "ab%ncd", &n);
    EXPECT_EQ(n, 2);
}

TEST_F(StringsTest, RuntimePointerConversions)
{
    vkr_sockaddr sa4{};
    sa4.family = AF_INET;
    sa4.port = 8080;
    sa4.sa.sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa4.sa.sin.sin_addr);
    // The port comes from the wrapper's own field, as sin_port is still zero. The trailing dot
    // shows that text after the conversion letter is kept.
    EXPECT_STREQ(vkr_psprintf(pool, "at %pI.", &sa4), "at 127.0.0.1:8080.");

    vkr_sockaddr sa6{};
    sa6.family = AF_INET6;
    sa6.port = 443;
    sa6.sa.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &sa6.sa.sin6.sin6_addr);
    EXPECT_STREQ(vkr_psprintf(pool, "%pI", &sa6), "[2001:db8::1]:443");
    // An IPv4-mapped address prints in dotted form without brackets, although the family is still
    // AF_INET6.
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &sa6.sa.sin6.sin6_addr);
    EXPECT_STREQ(vkr_psprintf(pool, "%pI", &sa6), "10.1.2.3:443");

    // The status is passed by address, since these conversions extend %p and take a pointer.
    vkr_status st = ENOENT;
    EXPECT_STREQ(vkr_psprintf(pool, "(%pm)", &st), "(No such file or directory)");
    st = VKR_STATUS_EOF;
    EXPECT_STREQ(vkr_psprintf(pool, "%pm", &st), "End of file found");

    vkr_os_thread me = vkr_os_thread_current();
    std::string expect = std::to_string(static_cast<unsigned long>(me));
    EXPECT_EQ(std::string(vkr_psprintf(pool, "%pT", &me)), expect);

    // Width applies to our conversions like to a string.
    st = VKR_STATUS_EOF;
    // The message has 17 characters, so a width of 20 adds three blanks on the right.
    EXPECT_STREQ(vkr_psprintf(pool, "[%-20pm]", &st), "[End of file found   ]");
    // A plain %p is still a pointer.
    EXPECT_STREQ(vkr_psprintf(pool, "%p", static_cast<void *>(nullptr)), "(nil)");
}

TEST_F(StringsTest, CopiesAndTokens)
{
    char buf[4];
    char *end = vkr_cpystrn(buf, "abcdef", sizeof buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(end, buf + 3);
    char collapsed[32];
    EXPECT_STREQ(vkr_collapse_spaces(collapsed, "  a b\t c\n"), "abc");

    char text[] = ",a,,b c,";
    char *last;
    std::string words;
    for (char *t = vkr_strtok(text, ", ", &last); t; t = vkr_strtok(nullptr, ", ", &last))
        words += std::string("[") + t + "]";
    EXPECT_EQ(words, "[a][b][c]");

    char **argv;
    ASSERT_EQ(vkr_tokenize_to_argv("  prog  'a b' \"c\\\"d\" e\\ f  ", &argv, pool), VKR_SUCCESS);
    ASSERT_STREQ(argv[0], "prog");
    EXPECT_STREQ(argv[1], "a b");
    EXPECT_STREQ(argv[2], "c\"d");
    EXPECT_STREQ(argv[3], "e f");
    EXPECT_EQ(argv[4], nullptr);
    ASSERT_EQ(vkr_tokenize_to_argv("", &argv, pool), VKR_SUCCESS);
    EXPECT_EQ(argv[0], nullptr);

    EXPECT_STREQ(vkr_filepath_name_get("/usr/bin/vkcred"), "vkcred");
    EXPECT_STREQ(vkr_filepath_name_get("plain"), "plain");
    EXPECT_EQ(vkr_cstr_casecmp("Content-Length", "content-LENGTH"), 0);
    EXPECT_LT(vkr_cstr_casecmp("a", "B"), 0);
    // A common prefix spelt alike, then one string ends.
    EXPECT_LT(vkr_cstr_casecmp("Host", "HostS"), 0);
    EXPECT_GT(vkr_cstr_casecmp("Hosts", "HOST"), 0);
    EXPECT_GT(vkr_cstr_casecmp("Accept-Z", "accept-y"), 0);
    EXPECT_EQ(vkr_cstr_casecmpn("HostX", "hostY", 4), 0);
}

TEST_F(StringsTest, Numbers)
{
    EXPECT_EQ(vkr_atoi64("123abc"), 123);
    EXPECT_EQ(vkr_atoi64("abc"), 0);
    EXPECT_EQ(vkr_atoi64("-9223372036854775807"), -9223372036854775807LL);
    char *end;
    EXPECT_EQ(vkr_strtoi64("0x1f", &end, 0), 31);
    vkr_strtoi64("99999999999999999999", &end, 10);
    EXPECT_EQ(errno, ERANGE);
    vkr_off off = 0;
    EXPECT_EQ(vkr_strtoff(&off, "4096", nullptr, 10), VKR_SUCCESS);
    EXPECT_EQ(off, 4096);
    EXPECT_EQ(vkr_strtoff(&off, "x", nullptr, 10), EINVAL);
    EXPECT_STREQ(vkr_off_t_toa(pool, -5), "-5");
    for (const auto &[n, text] : {std::pair<uint64_t, const char *>{0, "0"},
                                  {10, "10"},
                                  {18446744073709551615ULL, "18446744073709551615"}}) {
        char digits[21];
        *vkr_decimal_put(digits, n) = '\0';
        EXPECT_STREQ(digits, text);
    }
    char sz[5];
    EXPECT_STREQ(vkr_strfsize(0, sz), "  0 ");
    EXPECT_STREQ(vkr_strfsize(972, sz), "972 ");
    EXPECT_STREQ(vkr_strfsize(1024, sz), "1.0K");
    EXPECT_STREQ(vkr_strfsize(1536, sz), "1.5K");
    EXPECT_STREQ(vkr_strfsize(20 * 1024, sz), " 20K");
    EXPECT_STREQ(vkr_strfsize(3 * 1024 * 1024, sz), "3.0M");
    EXPECT_STREQ(vkr_strfsize(-1, sz), "  - ");
}

TEST(FnmatchTest, Table)
{
    // Rows with match false accept any result other than success. The row of many stars has no
    // final b to find, so a matcher that retries every split would take very long. With both
    // PATHNAME and PERIOD set, a dot right after a slash counts as leading, and an unclosed
    // bracket matches itself literally.
    struct Case {
        const char *pattern, *string;
        int flags;
        bool match;
    } cases[] = {
        {"*.html", "index.html", 0, true},
        {"*.html", "index.htm", 0, false},
        {"a?c", "abc", 0, true},
        {"a?c", "ac", 0, false},
        {"[a-c]x", "bx", 0, true},
        {"[!a-c]x", "bx", 0, false},
        {"[^a-c]x", "dx", 0, true},
        {"[]]", "]", 0, true},
        {"[a-]", "-", 0, true},
        {"\\*", "*", 0, true},
        {"\\*", "a", 0, false},
        {"\\*", "\\*", VKR_FNM_NOESCAPE, true},
        {"*", "", 0, true},
        {"", "", 0, true},
        {"", "a", 0, false},
        {"a*b*c", "aXbYc", 0, true},
        {"a*b*c", "aXbYd", 0, false},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, false},
        {"*/*.conf", "conf.d/x.conf", VKR_FNM_PATHNAME, true},
        {"*.conf", "conf.d/x.conf", VKR_FNM_PATHNAME, false},
        {"*.conf", "conf.d/x.conf", 0, true},
        {"a?b", "a/b", VKR_FNM_PATHNAME, false},
        {"*", ".hidden", VKR_FNM_PERIOD, false},
        {".*", ".hidden", VKR_FNM_PERIOD, true},
        {"*/*", "dir/.hidden", VKR_FNM_PATHNAME | VKR_FNM_PERIOD, false},
        {"*.HTML", "index.html", VKR_FNM_CASE_BLIND, true},
        {"[A-Z]x", "qx", VKR_FNM_CASE_BLIND, true},
        {"[unterminated", "[unterminated", 0, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vkr_fnmatch(c.pattern, c.string, c.flags) == VKR_SUCCESS, c.match)
            << "pattern '" << c.pattern << "' string '" << c.string << "' flags " << c.flags;

    EXPECT_TRUE(vkr_fnmatch_test("*.conf"));
    EXPECT_TRUE(vkr_fnmatch_test("a?"));
    EXPECT_TRUE(vkr_fnmatch_test("[ab]"));
    EXPECT_FALSE(vkr_fnmatch_test("plain.conf"));
    // An escaped star is a literal character, so the string does not count as a pattern.
    EXPECT_FALSE(vkr_fnmatch_test("\\*"));
}

} // namespace
