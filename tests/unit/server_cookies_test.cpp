// Cookies: the Set-Cookie texts, refusal of names, values and attributes
// that would add headers or attributes, and reading a cookie out of the
// Cookie and Cookie2 headers, with and without taking it out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vk_cookies.h"

namespace {

// Each test gets its own pool, a request whose header table comes from it, and two output tables,
// so nothing written by one test reaches the next. The writing tests hand over output tables and
// compare the joined header texts. The reading tests fill the request headers, then check both the
// value returned and the header that stays behind.
class Cookies : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vkr_pool_create(&p, nullptr), VKR_SUCCESS);
        r.pool = p;
        r.request_headers = vkr_table_make(p, 4);
        r.uri = const_cast<char *>("/login");
        out = vkr_table_make(p, 4);
        err = vkr_table_make(p, 4);
    }
    void TearDown() override { vkr_pool_destroy(p); }

    // Joins the values of all entries whose key matches name, ignoring case, in table order with
    // "|" between them, so a test sees the number and order of headers as well as their texts.
    std::string all(vkr_table *t, const char *name)
    {
        std::string s;
        const vkr_array *elts = vkr_table_elts(t);
        const auto *e = vkr_array_elts<vkr_table_entry>(elts);
        for (int i = 0; i < elts->nelts; ++i)
            if (vkr_cstr_casecmp(e[i].key, name) == 0)
                s += std::string(s.empty() ? "" : "|") + e[i].val;
        return s;
    }

    vkr_pool *p = nullptr;
    vk_request r{};
    vkr_table *out = nullptr;
    vkr_table *err = nullptr;
};

TEST_F(Cookies, WrittenTexts)
{
    // The tables form an argument list that nullptr ends, and each one gets the same text. Without
    // attributes and with a maximum age of 0, the defaults are added and Max-Age is left out.
    EXPECT_EQ(vk_cookie_write(&r, "sid", "abc", nullptr, 0, out, err, nullptr), VKR_SUCCESS);
    // Attributes passed in replace the defaults: this text has no HttpOnly, Secure or Version.
    EXPECT_EQ(vk_cookie_write(&r, "sid", "abc", "Path=/", 3600, out, nullptr), VKR_SUCCESS);
    // An empty attribute string counts as none, so the defaults come back.
    EXPECT_EQ(vk_cookie_write2(&r, "v2", "x", "", 60, out, nullptr), VKR_SUCCESS);
    EXPECT_EQ(vk_cookie_remove(&r, "old", nullptr, out, nullptr), VKR_SUCCESS);
    EXPECT_EQ(vk_cookie_remove(&r, "old", "Path=/a", out, nullptr), VKR_SUCCESS);
    EXPECT_EQ(vk_cookie_remove2(&r, "old2", nullptr, out, nullptr), VKR_SUCCESS);
    // Cookies of the same name add up instead of replacing each other, hence two sid and two old
    // entries.
    EXPECT_EQ(all(out, "Set-Cookie"), "sid=abc;HttpOnly;Secure;Version=1|"
                                      "sid=abc;Max-Age=3600;Path=/|"
                                      "old=;Max-Age=0;Version=1|old=;Max-Age=0;Path=/a");
    EXPECT_EQ(all(out, "Set-Cookie2"),
              "v2=x;Max-Age=60;HttpOnly;Secure;Version=1|old2=;Max-Age=0;Version=1");
    EXPECT_EQ(all(err, "Set-Cookie"), "sid=abc;HttpOnly;Secure;Version=1");
}

TEST_F(Cookies, TextsThatWouldBreakOutAreRefused)
{
    struct {
        const char *name, *value, *attrs;
    } cases[] = {
        {"sid", "a\r\nSet-Cookie: admin=1", nullptr},
        {"sid", "a; Domain=evil.example", nullptr},
        {"sid", "a", "Path=/\r\nX-Injected: 1"},
        {"sid", "a\x01", nullptr},
        {"s=id", "a", nullptr},
        {"s;id", "a", nullptr},
        {"s id", "a", nullptr},
        {"s\nid", "a", nullptr},
        {"", "a", nullptr},
        {nullptr, "a", nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vk_cookie_write(&r, c.name, c.value, c.attrs, 0, out, nullptr), EINVAL)
            << (c.name ? c.name : "(null)") << " " << c.value;
        // Removal takes no value, so cases that are wrong only in their value would be accepted
        // there. Those three are skipped; bad names and bad attributes must still be refused.
        if (!c.value || !strpbrk(c.value, ";\r\n\x01")) {
            EXPECT_EQ(vk_cookie_remove(&r, c.name, c.attrs, out, nullptr), EINVAL)
                << (c.name ? c.name : "(null)");
        }
    }
    // All cases share this table, so one refused call that still wrote its header would show here.
    EXPECT_TRUE(vkr_is_empty_table(out));
}

TEST_F(Cookies, Reading)
{
    // headers (Cookie, Cookie2), name, value, the Cookie header left after
    // taking it out (nullptr: none)
    struct {
        // Names match whole, so xsid and sidx are not sid. The $ words belong to the cookie before
        // them and leave with it: "sid=xyz; $Path=/; $Domain=x; b=2" becomes "b=2".
        const char *cookie, *cookie2, *name, *value, *left;
    } cases[] = {
        {"a=1; sid=xyz; b=2", nullptr, "sid", "xyz", "a=1; b=2"},
        {"sid=xyz; $Path=/; $Domain=x; b=2", nullptr, "sid", "xyz", "b=2"},
        {"a=1, sid=xyz; $Path=/, b=2", nullptr, "sid", "xyz", "a=1, b=2"},
        {"  sid=xyz  ", nullptr, "sid", "xyz", nullptr},
        {"xsid=1; sidx=2", nullptr, "sid", nullptr, "xsid=1; sidx=2"},
        {"sid=same; sid=same", nullptr, "sid", "same", nullptr},
        {"a=1", "sid=v2; $Version=1", "sid", "v2", "a=1"},
        {"sid=", nullptr, "sid", "", nullptr},
        {nullptr, nullptr, "sid", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        for (int remove = 0; remove <= 1; ++remove) {
            // The headers are set anew for each pass, because the pass with remove set to 1
            // changes them.
            vkr_table_clear(r.request_headers);
            if (c.cookie)
                vkr_table_set(r.request_headers, "Cookie", c.cookie);
            if (c.cookie2)
                vkr_table_set(r.request_headers, "Cookie2", c.cookie2);
            // Starting from a text that no case expects shows that a missing cookie really sets
            // the value to nullptr.
            const char *value = "unset";
            EXPECT_EQ(vk_cookie_read(&r, c.name, &value, remove), VKR_SUCCESS) << c.cookie;
            if (c.value)
                EXPECT_STREQ(value, c.value) << c.cookie;
            else
                EXPECT_EQ(value, nullptr) << c.cookie;
            const char *left = vkr_table_get(r.request_headers, "Cookie");
            // Reading without removal, or not finding the cookie, must leave the header exactly as
            // it was.
            if (!remove || !c.value) {
                EXPECT_STREQ(left, c.cookie) << "untouched: " << (c.cookie ? c.cookie : "-");
                continue;
            }
            if (c.left)
                EXPECT_STREQ(left, c.left) << c.cookie;
            else
                EXPECT_EQ(left, nullptr) << c.cookie;
            EXPECT_EQ(vkr_table_get(r.request_headers, "Cookie2"), nullptr);
        }
    }
}

TEST_F(Cookies, SameNameWithAnotherValueIsAnError)
{
    vkr_table_set(r.request_headers, "Cookie", "sid=one; b=2");
    vkr_table_set(r.request_headers, "Cookie2", "sid=two");
    const char *value = "unset";
    // Two different values give an error, no value and an untouched header, although removal was
    // asked for. Equal duplicates, as in "sid=same; sid=same", are accepted.
    EXPECT_EQ(vk_cookie_read(&r, "sid", &value, 1), VKR_STATUS_GENERAL);
    EXPECT_EQ(value, nullptr);
    EXPECT_STREQ(vkr_table_get(r.request_headers, "Cookie"), "sid=one; b=2");
}

TEST_F(Cookies, CheckString)
{
    // The cast gives all list elements one type; a bare nullptr would stop the loop's type from
    // being deduced.
    for (const char *bad : {static_cast<const char *>(nullptr), "", "a=b", "a&b", "a;b"})
        EXPECT_EQ(vk_cookie_check_string(bad), VKR_STATUS_GENERAL) << (bad ? bad : "(null)");
    EXPECT_EQ(vk_cookie_check_string("session_id-2"), VKR_SUCCESS);
}

} // namespace
