// Option parsing.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "vkr_getopt.h"

namespace {

// Runs vkr_getopt over small argument lists and compares the options, the final status and the
// index where parsing stopped. GetoptTest::parse drives the loop and turns each option into "c" or
// "c=arg". Error text comes back through collect_error, which appends to the string this pointer
// names; parse sets the pointer on each call, and null discards the messages.
std::string *sink;

void collect_error(void *, const char *fmt, ...)
{
    if (!sink)
        return;
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts a longer message to 255 characters plus the terminator.
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *sink += buf;
}

struct GetoptTest : ::testing::Test {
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

    // Parse argv with opts; returns "c", "c=arg" entries and the final status.
    std::vector<std::string> parse(std::vector<const char *> argv, const char *opts,
                                   vkr_status *end, int *ind = nullptr, bool interleave = false,
                                   std::string *errors = nullptr)
    {
        vkr_getopt_state *os;
        EXPECT_EQ(vkr_getopt_init(&os, pool, static_cast<int>(argv.size()), argv.data()),
                  VKR_SUCCESS);
        // Interleaving and the error callback are set on the state after init and before the first
        // vkr_getopt call, so they hold for the whole run.
        os->interleave = interleave;
        sink = errors;
        os->errfn = collect_error;
        std::vector<std::string> out;
        char ch;
        const char *arg;
        vkr_status rv;
        while ((rv = vkr_getopt(os, opts, &ch, &arg)) == VKR_SUCCESS)
            out.push_back(arg ? std::string(1, ch) + "=" + arg : std::string(1, ch));
        *end = rv;
        if (ind)
            *ind = os->ind;
        // By now the plain arguments have been moved behind the options in os->argv, so everything
        // from ind on is one of them; "+" marks them in the result.
        if (interleave)
            for (int i = os->ind; i < os->argc; ++i)
                out.push_back(std::string("+") + os->argv[i]);
        return out;
    }
};

TEST_F(GetoptTest, GroupedAttachedAndSeparateArguments)
{
    vkr_status end;
    int ind;
    auto r =
        parse({"prog", "-ab", "-cvalue", "-c", "next", "-bc", "x", "file"}, "abc:", &end, &ind);
    EXPECT_EQ(r, (std::vector<std::string>{"a", "b", "c=value", "c=next", "b", "c=x"}));
    EXPECT_EQ(end, VKR_STATUS_EOF);
    // Index 7 is "file": "-bc" sits at 5 and its argument "x" at 6.
    EXPECT_EQ(ind, 7);
}

TEST_F(GetoptTest, DoubleDashAndLoneDashEndOptions)
{
    vkr_status end;
    int ind;
    auto r = parse({"prog", "-a", "--", "-b"}, "ab", &end, &ind);
    EXPECT_EQ(r, (std::vector<std::string>{"a"}));
    // The "--" at index 2 is consumed, so parsing stops at "-b".
    EXPECT_EQ(ind, 3);
    r = parse({"prog", "-", "-a"}, "a", &end, &ind);
    EXPECT_TRUE(r.empty());
    // A lone "-" is not consumed and remains the first plain argument.
    EXPECT_EQ(ind, 1);
}

TEST_F(GetoptTest, ErrorsAreReported)
{
    vkr_status end;
    std::string errors;
    auto r = parse({"/usr/bin/prog", "-x"}, "a", &end, nullptr, false, &errors);
    EXPECT_EQ(end, VKR_STATUS_BADCH);
    // The message names the program without its directory.
    EXPECT_EQ(errors, "prog: illegal option -- x\n");
    // collect_error appends, so the earlier message has to go first.
    errors.clear();
    r = parse({"prog", "-a"}, "a:", &end, nullptr, false, &errors);
    EXPECT_EQ(end, VKR_STATUS_BADARG);
    EXPECT_EQ(errors, "prog: option requires an argument -- a\n");
}

TEST_F(GetoptTest, InterleavedArgumentsMoveToTheEnd)
{
    vkr_status end;
    auto r = parse({"prog", "one", "-a", "two", "-b", "arg", "three"}, "ab:", &end, nullptr, true);
    EXPECT_EQ(end, VKR_STATUS_EOF);
    EXPECT_EQ(r, (std::vector<std::string>{"a", "b=arg", "+one", "+two", "+three"}));
}

} // namespace
