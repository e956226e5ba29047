// Regular expressions: compile flags and errors, match slots, error texts,
// $N substitution (into pool strings and growable buffers), and the
// match-and-substitute expressions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vk_regex.h"
#include "vk_varbuf.h"
#include "vkr_general.h"
#include "vkr_pools.h"

namespace {

class Regex : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;
    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
    }
    void TearDown() override { vkr_pool_destroy(pool); }
};

TEST_F(Regex, MatchesByFlags)
{
    struct {
        const char *pattern;
        int cflags;
        const char *subject;
        int eflags;
        int result;
    } cases[] = {
        {"^abc$", 0, "abc", 0, 0},
        {"^abc$", 0, "ABC", 0, VK_REG_NOMATCH},
        {"^abc$", VK_REG_ICASE, "ABC", 0, 0},
        {"^b$", 0, "a\nb\nc", 0, VK_REG_NOMATCH},
        {"^b$", VK_REG_NEWLINE, "a\nb\nc", 0, 0},
        {"a.b", 0, "a\nb", 0, VK_REG_NOMATCH},
        {"a.b", VK_REG_DOTALL, "a\nb", 0, 0},
        {"^a", 0, "abc", VK_REG_NOTBOL, VK_REG_NOMATCH},
        {"c$", 0, "abc", VK_REG_NOTEOL, VK_REG_NOMATCH},
        // Bytes, not UTF-8: an invalid sequence is just two bytes.
        {"^\xc3.$", 0, "\xc3\x28", 0, 0},
        {"^..$", 0, "\xff\xfe", 0, 0},
    };
    for (const auto &c : cases) {
        vk_regex re;
        ASSERT_EQ(vk_regcomp(&re, c.pattern, c.cflags), 0) << c.pattern;
        EXPECT_EQ(vk_regexec(&re, c.subject, 0, nullptr, c.eflags), c.result)
            << c.pattern << " on " << c.subject;
        vk_regfree(&re);
    }
}

TEST_F(Regex, SlotsPastTheGroupsAreUnset)
{
    vk_regex re;
    ASSERT_EQ(vk_regcomp(&re, "(a+)(x)?(b+)", 0), 0);
    EXPECT_EQ(re.re_nsub, 3);
    vk_regmatch m[12];
    ASSERT_EQ(vk_regexec(&re, "zaabbz", 12, m, 0), 0);
    EXPECT_EQ(m[0].rm_so, 1);
    EXPECT_EQ(m[0].rm_eo, 5);
    EXPECT_EQ(m[1].rm_so, 1);
    EXPECT_EQ(m[1].rm_eo, 3);
    EXPECT_EQ(m[2].rm_so, -1) << "a group that did not take part";
    EXPECT_EQ(m[3].rm_so, 3);
    for (int i = 4; i < 12; ++i)
        EXPECT_TRUE(m[i].rm_so == -1 && m[i].rm_eo == -1) << i;
    // Fewer slots than groups: the ones given are filled.
    vk_regmatch two[2];
    ASSERT_EQ(vk_regexec(&re, "aab", 2, two, 0), 0);
    EXPECT_EQ(two[1].rm_eo, 2);
    vk_regfree(&re);
}

TEST_F(Regex, ManySlotsAndNulBytes)
{
    std::string pattern;
    for (int i = 0; i < 40; ++i)
        pattern += "(.)";
    vk_regex re;
    ASSERT_EQ(vk_regcomp(&re, pattern.c_str(), 0), 0);
    std::vector<vk_regmatch> m(45);
    const std::string subject(40, 'q');
    ASSERT_EQ(vk_regexec(&re, subject.c_str(), m.size(), m.data(), 0), 0);
    EXPECT_EQ(m[40].rm_so, 39);
    EXPECT_EQ(m[41].rm_so, -1);
    vk_regfree(&re);

    // A subject with a NUL byte, matched by length.
    ASSERT_EQ(vk_regcomp(&re, "b$", 0), 0);
    const char with_nul[] = {'a', '\0', 'b'};
    vk_regmatch one[1];
    EXPECT_EQ(vk_regexec_len(&re, with_nul, 3, 1, one, 0), 0);
    EXPECT_EQ(one[0].rm_so, 2);
    EXPECT_EQ(vk_regexec(&re, with_nul, 1, one, 0), VK_REG_NOMATCH);
    vk_regfree(&re);
}

TEST_F(Regex, CompileErrorsAndTheirTexts)
{
    for (const char *bad : {"(", "a[", "*a", "a{2,1}", "(?<n>a)(?<n>b)", "\\"}) {
        vk_regex re;
        EXPECT_EQ(vk_regcomp(&re, bad, 0), VK_REG_INVARG) << bad;
        EXPECT_GE(re.re_erroffset, 0) << bad;
        char buf[64];
        const size_t need = vk_regerror(VK_REG_INVARG, &re, buf, sizeof buf);
        EXPECT_EQ(need, strlen("bad argument at offset ") + 6 + 1);
        EXPECT_EQ(std::string(buf).rfind("bad argument at offset ", 0), 0u) << buf;
        EXPECT_EQ(strlen(buf), need - 1);
        // Too small for the offset: the message alone, truncated.
        char small[5];
        EXPECT_EQ(vk_regerror(VK_REG_INVARG, &re, small, sizeof small), need);
        EXPECT_STREQ(small, "bad ");
        EXPECT_EQ(vk_regerror(VK_REG_INVARG, &re, small, 0), need);
    }
    vk_regex ok;
    ASSERT_EQ(vk_regcomp(&ok, "x", 0), 0);
    EXPECT_EQ(ok.re_erroffset, -1);
    char buf[64];
    struct {
        int code;
        const char *text;
    } texts[] = {{1, "internal error"},     {2, "failed to get memory"}, {3, "bad argument"},
                 {4, "match failed"},       {0, "unknown error code"},   {5, "unknown error code"},
                 {-1, "unknown error code"}};
    for (const auto &t : texts) {
        EXPECT_EQ(vk_regerror(t.code, &ok, buf, sizeof buf), strlen(t.text) + 1);
        EXPECT_STREQ(buf, t.text);
    }
    vk_regfree(&ok);
    EXPECT_EQ(vk_pregcomp(pool, "(", 0), nullptr);
}

TEST_F(Regex, PoolExpressionsGoWithThePool)
{
    vkr_pool *sub = nullptr;
    vkr_pool_create(&sub, pool);
    vk_regex *re = vk_pregcomp(sub, "^x+$", 0);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(vk_regexec(re, "xxx", 0, nullptr, 0), 0);
    vk_regex *early = vk_pregcomp(sub, "y", 0);
    vk_pregfree(sub, early);
    EXPECT_EQ(early->re_pcre, nullptr);
    vkr_pool_destroy(sub); // leak checking catches a missed free
}

TEST_F(Regex, SharedAcrossThreads)
{
    vk_regex *re = vk_pregcomp(pool, "^(\\d+)-(\\d+)$", 0);
    ASSERT_NE(re, nullptr);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([re, t, &bad] {
            for (int i = 0; i < 2000; ++i) {
                const std::string s = std::to_string(t) + "-" + std::to_string(i);
                vk_regmatch m[3];
                if (vk_regexec(re, s.c_str(), 3, m, 0) != 0 || m[2].rm_eo != int(s.size()))
                    ++bad[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(bad[t], 0) << t;
}

TEST_F(Regex, Substitution)
{
    const char *source = "hello world";
    vk_regmatch m[3] = {{0, 11}, {0, 5}, {6, 11}};
    vk_regmatch unset[3] = {{0, 11}, {-1, -1}, {6, 11}};
    struct {
        const char *input;
        size_t nmatch;
        vk_regmatch *slots;
        const char *result;
    } cases[] = {
        {"$2, $1!", 3, m, "world, hello!"},
        {"[$0]", 3, m, "[hello world]"},
        {"$1$9", 3, m, "hello"}, // a slot beyond the count is empty
        {"x$1y", 3, unset, "xy"},
        {"\\$1 \\\\ \\x", 3, m, "$1 \\ x"},
        {"$", 3, m, "$"},
        {"a\\", 3, m, "a\\"},
        {"$1 \\$2", 0, m, "$1 \\$2"}, // no slots: copied unchanged
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        ASSERT_EQ(vk_pregsub_ex(pool, &out, c.input, source, c.nmatch, c.slots, 0), VKR_SUCCESS)
            << c.input;
        EXPECT_STREQ(out, c.result) << c.input;
        vk_varbuf vb;
        vk_varbuf_init(pool, &vb, 0);
        vk_varbuf_strcat(&vb, ">");
        ASSERT_EQ(vk_varbuf_regsub(&vb, c.input, source, c.nmatch, c.slots, 0), VKR_SUCCESS);
        EXPECT_EQ(std::string(vb.buf), std::string(">") + c.result) << c.input;
        EXPECT_EQ(vb.strlen, strlen(vb.buf));
        vk_varbuf_free(&vb);
    }
    char *out = nullptr;
    EXPECT_EQ(vk_pregsub_ex(pool, &out, "$1", nullptr, 3, m, 0), EINVAL);
    vk_regmatch eleven[11] = {};
    EXPECT_EQ(vk_pregsub_ex(pool, &out, "$1", source, 11, eleven, 0), EINVAL);
    // The limit counts the result: 5 bytes need a limit above 5.
    EXPECT_EQ(vk_pregsub_ex(pool, &out, "$1", source, 3, m, 5), ENOMEM);
    EXPECT_EQ(vk_pregsub_ex(pool, &out, "$1", source, 3, m, 6), VKR_SUCCESS);
    EXPECT_EQ(vk_pregsub_ex(pool, &out, "abcde", source, 0, m, 5), ENOMEM);
    const std::string big(70000, 'b');
    vk_regmatch whole[1] = {{0, 70000}};
    EXPECT_EQ(vk_pregsub(pool, "$0", big.c_str(), 1, whole), nullptr);
    vk_regmatch just_below[1] = {{0, 65535}};
    EXPECT_NE(vk_pregsub(pool, "$0", big.c_str(), 1, just_below), nullptr);
}

TEST_F(Regex, MatchAndSubstitute)
{
    struct {
        const char *pattern;
        const char *subject;
        int count;
        const char *result; // NULL: no replacement expected
    } cases[] = {
        {"s/a/b/g", "aaa", 3, "bbb"},
        {"s/a/b/", "aaa", 1, "baa"},
        {"s/A/b/gi", "aAa", 3, "bbb"},
        {"s#(\\w+)@(\\w+)#$2 at $1#", "joe@host", 1, "host at joe"},
        // An empty match moves on by one byte; the end of the subject ends it.
        {"s/x*/-/g", "abc", 3, "-a-b-c"},
        {"s/b/\\$1/", "abc", 1, "a$1c"},
        {"/^ab/", "abc", 1, nullptr},
        {"m|b.$|", "abc", 1, nullptr},
        {"m|B|i", "abc", 1, nullptr},
        {"/z/", "abc", 0, nullptr},
        {"abc", "xabcx", 1, nullptr},   // plain expression
        {"/abc", "x/abcx", 1, nullptr}, // no closing delimiter: plain
    };
    for (const auto &c : cases) {
        vk_rxplus *rx = vk_rxplus_compile(pool, c.pattern);
        ASSERT_NE(rx, nullptr) << c.pattern;
        char *result = nullptr;
        EXPECT_EQ(vk_rxplus_exec(pool, rx, c.subject, &result), c.count) << c.pattern;
        if (c.result)
            EXPECT_STREQ(result, c.result) << c.pattern;
        else
            EXPECT_EQ(result, nullptr) << c.pattern;
    }
    EXPECT_EQ(vk_rxplus_compile(pool, "s/a/b"), nullptr);
    EXPECT_EQ(vk_rxplus_compile(pool, "/(/"), nullptr);

    vk_rxplus *rx = vk_rxplus_compile(pool, "/(\\d+)-(\\d+)/");
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->nmatch, 3u);
    char *unused = nullptr;
    ASSERT_EQ(vk_rxplus_exec(pool, rx, "tel 12-345", &unused), 1);
    EXPECT_STREQ(vk_rxplus_pmatch(pool, rx, 2), "345");
    int len = 0;
    const char *at = nullptr;
    vk_rxplus_match(rx, 3, &len, &at);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(vk_rxplus_exec(pool, rx, "none", &unused), 0);
    EXPECT_EQ(vk_rxplus_pmatch(pool, rx, 0), nullptr);
    vk_rxplus *nomem = vk_rxplus_compile(pool, "/(a)/n");
    ASSERT_NE(nomem, nullptr);
    EXPECT_EQ(nomem->nmatch, 0u);
    EXPECT_EQ(vk_rxplus_exec(pool, nomem, "a", &unused), 1);
}

TEST_F(Regex, GlobalSubstitutionOfALongSubjectIsBounded)
{
    const std::string subject(200000, 'a');
    vk_rxplus *rx = vk_rxplus_compile(pool, "s/a/bb/g");
    ASSERT_NE(rx, nullptr);
    char *result = nullptr;
    EXPECT_EQ(vk_rxplus_exec(pool, rx, subject.c_str(), &result), 200000);
    EXPECT_EQ(strlen(result), 400000u);
}

} // namespace
