// The string, token and URL helpers: patterns, dot segments, lists and
// tokens, every escaper against hostile input, unescaping results,
// timeout parsing and the small helpers around them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vk_util.h"
#include "vk_varbuf.h"

namespace {

// Runs the string, path, token, escaping and parsing helpers over tables of inputs and expected
// results, with the input in most failure messages. Each test gets a fresh pool in SetUp, and
// strings allocated from it stay valid until TearDown destroys it. Helpers that edit their
// argument in place are given a std::string copy of the table's literal, and the result is read
// through c_str() because the string object keeps its old length. Where a table cannot cover
// enough, a test walks every non-zero byte value or checks a property of the output instead.
class Util : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vkr_pool_create(&p, nullptr), VKR_SUCCESS); }
    void TearDown() override { vkr_pool_destroy(p); }
    vkr_pool *p = nullptr;
};

// Every byte that any of these bytes may become is shown, so a failure
// names the offending output.
std::string show(const char *s)
{
    std::string out;
    for (const auto *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
        // Reading through unsigned char makes bytes from 0x80 up compare as large values, so they
        // are shown as hex, for example "<ff>".
        if (*c < 0x20 || *c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "<%02x>", *c);
            out += hex;
        } else {
            out += static_cast<char>(*c);
        }
    }
    return out;
}

// Zero is left out because it would end the C string the helpers read.
std::string all_bytes()
{
    std::string s;
    for (int c = 1; c < 256; ++c)
        s += static_cast<char>(c);
    return s;
}

TEST_F(Util, CharacterRules)
{
    // A path differs from a path segment only in the slash, which is marked for the segment and
    // unmarked for the path.
    struct {
        unsigned int rule;
        const char *marked;
        const char *unmarked;
    } cases[] = {
        {VK_CHAR_SHELL_CMD, "\n\"$&'()*;<>?[\\]^`{|}~", " a0-_./:,=+#!%@\r\t"},
        {VK_CHAR_PATH_SEGMENT, "\x01 \"#%/;<>?[\\]^`{|}\x7f\xff", "a0-_.~!$&'()*+,=:@"},
        {VK_CHAR_PATH, "\x01 \"#%;<>?[\\]^`{|}\x7f\xff", "/a0-_.~!$&'()*+,=:@"},
        {VK_CHAR_TOKEN_STOP, "\x01 \"(),/:;<=>?@[\\]{}\x7f", "a0!#$%&'*+-.^_`|~\x80\xff"},
        {VK_CHAR_LOG_ITEM, "\x01\x1f\"\\\x7f\x80\xff", " a0'<>&%"},
        {VK_CHAR_FORENSIC, "\x01\x1f%:|\x7f\xff", " a0\"\\/"},
        {VK_CHAR_URLENCODED, "\x01!\"#$%&'()+,/:;<=>?@[\\]^`{|}~\x7f\xff", " a0-_.*"},
    };
    for (const auto &c : cases) {
        // The cast matters where char is signed: 0xff would otherwise be passed as a negative
        // number. The loops stop at the terminator, so byte 0 needs the separate checks below.
        for (const char *m = c.marked; *m; ++m)
            EXPECT_TRUE(vk_char_has_rule(static_cast<unsigned char>(*m), c.rule))
                << "rule " << c.rule << " byte "
                << static_cast<int>(static_cast<unsigned char>(*m));
        for (const char *u = c.unmarked; *u; ++u)
            EXPECT_FALSE(vk_char_has_rule(static_cast<unsigned char>(*u), c.rule))
                << "rule " << c.rule << " byte "
                << static_cast<int>(static_cast<unsigned char>(*u));
    }
    for (unsigned int rule :
         {VK_CHAR_SHELL_CMD, VK_CHAR_PATH_SEGMENT, VK_CHAR_PATH, VK_CHAR_TOKEN_STOP})
        EXPECT_FALSE(vk_char_has_rule(0, rule)) << rule;
    // Here the terminator itself is marked, so a scan for the next marked byte also stops at the
    // end of the string. Under the four rules above a scan must test for the end itself.
    EXPECT_TRUE(vk_char_has_rule(0, VK_CHAR_FORENSIC));
}

TEST_F(Util, WildcardMatch)
{
    // The result is 0 for a match, 1 for a mismatch and -1 when the subject ends before the
    // pattern is satisfied. In "abcbd" against "a*b?", letting the star take nothing leaves "bd"
    // over, so it has to be extended to "bc" before the rest fits.
    struct {
        const char *str, *pattern;
        int exact, nocase;
    } cases[] = {
        {"abc", "a*", 0, 0},
        {"", "*", 0, 0},
        {"ab", "abc", -1, -1},
        {"abd", "abc", 1, 1},
        {"abc", "ABC", 1, 0},
        {"abc", "a?c", 0, 0},
        {"ac", "a?c", -1, -1},
        {"abcbd", "a*b?", 0, 0},
        {"abc", "a**c", 0, 0},
        {"abcd", "abc", 1, 1},
        {"x.example.org", "*.example.org", 0, 0},
        {"a", "a*b", -1, -1},
        {"ab", "*c", -1, -1},
        {"", "", 0, 0},
        {"", "?", -1, -1},
        {"a", "", 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vk_strcmp_match(c.str, c.pattern), c.exact) << c.str << " ~ " << c.pattern;
        EXPECT_EQ(vk_strcasecmp_match(c.str, c.pattern), c.nocase) << c.str << " ~ " << c.pattern;
    }
    // Many stars against a long subject that just fails: quick, not
    // exponential.
    const std::string subject(4000, 'a');
    // Since the subject holds no 'b', no placement of the stars can succeed; only the failure is
    // checked, not which non-zero value reports it.
    EXPECT_NE(vk_strcmp_match(subject.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"), 0);
    EXPECT_TRUE(vk_is_matchexp("a?"));
    EXPECT_TRUE(vk_is_matchexp("*"));
    EXPECT_FALSE(vk_is_matchexp("abc"));
}

TEST_F(Util, SubstringsAndPrefixes)
{
    const char *hay = "Content-Type";
    // The result points into the searched string, so addresses are compared: "Type" begins after
    // the 8 characters of "Content-".
    EXPECT_EQ(vk_strcasestr(hay, "TYPE"), hay + 8);
    EXPECT_EQ(vk_strcasestr(hay, ""), hay);
    EXPECT_EQ(vk_strcasestr(hay, "types"), nullptr);
    EXPECT_EQ(vk_strcasestr("", "a"), nullptr);
    EXPECT_STREQ(vk_stripprefix("/usr/local", "/usr"), "/local");
    EXPECT_STREQ(vk_stripprefix("/usr/local", ""), "/usr/local");
    // A prefix that is only partly present strips nothing, and the whole string comes back.
    EXPECT_STREQ(vk_stripprefix("/us", "/usr"), "/us");
    EXPECT_EQ(vk_ind("a/b/c", '/'), 1);
    EXPECT_EQ(vk_rind("a/b/c", '/'), 3);
    EXPECT_EQ(vk_ind("abc", '/'), -1);
    EXPECT_EQ(vk_rind("abc", '/'), -1);
}

TEST_F(Util, Getparents)
{
    // Only whole segments of one or two dots are special, so "..." and "a..b" stay. A ".." at the
    // end keeps the slash before the removed segment, giving "/a/" for "/a/b/..". In "/a//../b" it
    // removes the empty segment between the two slashes, not "a". Going above the start leaves an
    // empty string, even for "/..".
    struct {
        const char *in, *out;
    } cases[] = {
        {"/a/b/../c/./d", "/a/c/d"},
        {"a/..", ""},
        {"..", ""},
        {".", ""},
        {"/.../", "/.../"},
        {"/a/b/..", "/a/"},
        {"/a/.", "/a/"},
        {"./a", "a"},
        {"a/./b/./c", "a/b/c"},
        {"a/b/../../c", "c"},
        {"/a/../b", "/b"},
        {"/..", ""},
        {"/a//../b", "/a/b"},
        {"/a..b/.c/..d", "/a..b/.c/..d"},
        {"/x/.htaccess", "/x/.htaccess"},
        {"no/dots/here", "no/dots/here"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        // The path is rewritten in place, so it needs a writable buffer.
        vk_getparents(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
    struct {
        const char *in, *out;
    } slashes[] = {{"//a///b/", "/a/b/"}, {"a", "a"}, {"", ""}, {"///", "/"}};
    for (const auto &c : slashes) {
        std::string buf = c.in;
        vk_no2slash(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
}

TEST_F(Util, DirectoryStrings)
{
    // The number says through which slash to copy: 2 on "/a/b/c" ends at the second slash and
    // gives "/a/". A count beyond the slashes present copies the whole string and adds a closing
    // slash, and both a count of 0 and an empty input give "/".
    struct {
        const char *in;
        int n;
        const char *out;
    } prefixes[] = {{"/a/b/c", 2, "/a/"}, {"/a/b/c", 0, "/"},    {"/a/b/c", 9, "/a/b/c/"},
                    {"a/b", 1, "a/"},     {"/a/b/", 3, "/a/b/"}, {"", 1, "/"}};
    for (const auto &c : prefixes) {
        char buf[64];
        EXPECT_STREQ(vk_make_dirstr_prefix(buf, c.in, c.n), c.out) << c.in << " " << c.n;
    }
    // The parent runs up to and including the last slash, so a name without one has an empty
    // parent.
    EXPECT_STREQ(vk_make_dirstr_parent(p, "/a/b/c"), "/a/b/");
    EXPECT_STREQ(vk_make_dirstr_parent(p, "file"), "");
    EXPECT_EQ(vk_count_dirs("/a/b/c"), 3);
    EXPECT_EQ(vk_count_dirs("abc"), 0);
    // Exactly one slash joins the two parts, whether both sides bring one or neither does. An
    // empty directory still yields a leading slash.
    EXPECT_STREQ(vk_make_full_path(p, "/a/", "/b"), "/a/b");
    EXPECT_STREQ(vk_make_full_path(p, "", "b"), "/b");
    EXPECT_STREQ(vk_make_full_path(p, "a", "b"), "a/b");
}

TEST_F(Util, DirectoriesAndAbsolutePaths)
{
    // mkdtemp writes the chosen name over the X characters, so this must be an array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vkutilXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string link = std::string(dir) + "/link";
    ASSERT_EQ(symlink(dir, link.c_str()), 0);
    EXPECT_TRUE(vk_is_directory(p, dir));
    EXPECT_TRUE(vk_is_rdirectory(p, dir));
    // The link leads back to the directory itself. The first function follows links and accepts
    // it, while the second judges the link and refuses it.
    EXPECT_TRUE(vk_is_directory(p, link.c_str()));
    EXPECT_FALSE(vk_is_rdirectory(p, link.c_str()));
    EXPECT_FALSE(vk_is_directory(p, (std::string(dir) + "/missing").c_str()));
    // The link goes first because rmdir removes only an empty directory.
    unlink(link.c_str());
    rmdir(dir);
    EXPECT_TRUE(vk_os_is_path_absolute(p, "/etc"));
    EXPECT_FALSE(vk_os_is_path_absolute(p, "etc"));
    EXPECT_FALSE(vk_os_is_path_absolute(p, ""));
}

TEST_F(Util, CaseAndFields)
{
    // The content type form lowers only what stands before the semicolon, so parameter values keep
    // their case. The byte 0xc4 must pass through unchanged. Its literal is split because "Ab" are
    // hex digits and would otherwise extend the escape.
    struct {
        const char *in, *lower, *upper, *type;
    } cases[] = {
        {"Text/HTML; Charset=UTF-8", "text/html; charset=utf-8", "TEXT/HTML; CHARSET=UTF-8",
         "text/html; Charset=UTF-8"},
        {"\xc4"
         "Ab",
         "\xc4"
         "ab",
         "\xc4"
         "AB",
         "\xc4"
         "ab"},
    };
    for (const auto &c : cases) {
        std::string a = c.in, b = c.in, t = c.in;
        vk_str_tolower(a.data());
        vk_str_toupper(b.data());
        vk_content_type_tolower(t.data());
        EXPECT_EQ(a, c.lower);
        EXPECT_EQ(b, c.upper);
        EXPECT_EQ(t, c.type);
    }
    // Blanks are trimmed only in front of a semicolon; without a parameter the field comes back as
    // it was, trailing blank included.
    EXPECT_STREQ(vk_field_noparam(p, "text/html  \t; q=1"), "text/html");
    EXPECT_STREQ(vk_field_noparam(p, "text/plain "), "text/plain ");
    EXPECT_EQ(vk_field_noparam(p, nullptr), nullptr);
    const char *alnum = nullptr;
    // Punctuation and blanks become '_', while the control byte and the high byte become 'x'. The
    // "9" stands in its own literal so that it is not read as part of the hex escape.
    EXPECT_EQ(vk_pstr2_alnum(p,
                             "a-b c\x01\xff"
                             "9",
                             &alnum),
              VKR_SUCCESS);
    EXPECT_STREQ(alnum, "a_b_cxx9");
    // A URL needs a non-empty scheme of permitted characters before the colon; "//" is not
    // required, and '+' is permitted but a blank is not.
    EXPECT_TRUE(vk_is_url("http://x"));
    EXPECT_TRUE(vk_is_url("svn+ssh:x"));
    EXPECT_FALSE(vk_is_url(":x"));
    EXPECT_FALSE(vk_is_url("a b:x"));
    EXPECT_FALSE(vk_is_url("mail"));
}

TEST_F(Util, ListItems)
{
    // line, the elements vk_size_list_item gives, '|' between them
    struct {
        // Empty elements vanish, as in ",,". A comma splits only outside quotes and comments and
        // when no backslash precedes it, and an unclosed quote or comment runs to the end of the
        // line.
        const char *line, *sized;
    } sized[] = {
        {" , a, b ,,c ", "a|b|c"},
        {"a=\"x, y\", b", "a=\"x, y\"|b"},
        {"a (comment, (nested, more)) , b", "a (comment, (nested, more))|b"},
        {"a\\, b, c", "a\\, b|c"},
        {"\"unterminated, quote", "\"unterminated, quote"},
        {"(open, comment", "(open, comment"},
        {" ,, ", ""},
    };
    for (const auto &c : sized) {
        std::string got;
        const char *field = c.line;
        int len = 0;
        // Each call moves field past the element it returns, and a null result ends the list. The
        // element is described by its length, so exactly len bytes are appended.
        while (const char *item = vk_size_list_item(&field, &len)) {
            if (!got.empty())
                got += '|';
            got.append(item, static_cast<size_t>(len));
        }
        EXPECT_EQ(got, c.sized) << c.line;
    }
    struct {
        // Outside quotes and comments letters are lowered, runs of blanks shrink to one, and
        // blanks around ';', '=' and '/' disappear. Quoted text and comments keep both their case
        // and their spacing.
        const char *line, *normalised;
    } normal[] = {
        {"  GZIP  , Deflate", "gzip|deflate"},
        {"text/html ; Q = 0.5", "text/html;q=0.5"},
        {"a  B   c", "a b c"},
        {"X=\"Keep  CASE\"", "x=\"Keep  CASE\""},
        {"a (Keep  This) B", "a (Keep  This) b"},
        {"x / y", "x/y"},
    };
    for (const auto &c : normal) {
        std::string got;
        const char *field = c.line;
        while (const char *item = vk_get_list_item(p, &field)) {
            if (!got.empty())
                got += '|';
            got += item;
        }
        EXPECT_EQ(got, c.normalised) << c.line;
    }
    struct {
        // The token is compared with a whole normalised element: "gzip ; q=1" equals "gzip;q=1",
        // but "gzip" alone does not match an element with parameters. A quoted "gzip, br" is one
        // element, so its comma offers no match.
        const char *line, *tok;
        bool found;
    } finds[] = {
        {"deflate,  GZIP  ", "gzip", true}, {"gzip;q=1", "gzip", false},
        {"gzip ; q=1", "gzip;q=1", true},   {"x-gzip", "gzip", false},
        {"\"gzip, br\"", "gzip", false},    {"", "gzip", false},
    };
    for (const auto &c : finds)
        EXPECT_EQ(vk_find_list_item(p, c.line, c.tok) != 0, c.found) << c.line << " / " << c.tok;
    EXPECT_FALSE(vk_find_list_item(p, nullptr, "gzip"));
}

TEST_F(Util, Tokens)
{
    struct {
        // With accept_white set, a blank inside the token no longer ends it, so "a b;c" gives "a
        // b". Quotes stay part of the token, separators inside them do not count, and an escaped
        // quote does not close them.
        const char *line;
        int accept_white;
        const char *token, *rest;
    } gets[] = {
        {"  abc ; def", 0, "abc", "; def"},
        {"a b;c", 0, "a", "b;c"},
        {"a b;c", 1, "a b", ";c"},
        {"\"x;y, z\";q", 0, "\"x;y, z\"", ";q"},
        {"\"x\\\"y\";q", 0, "\"x\\\"y\"", ";q"},
        {"\"open", 0, "\"open", ""},
        {"", 0, "", ""},
    };
    for (const auto &c : gets) {
        // The call advances this local pointer to the rest of the line, past any blanks after the
        // token.
        const char *line = c.line;
        EXPECT_STREQ(vk_get_token(p, &line, c.accept_white), c.token) << c.line;
        EXPECT_STREQ(line, c.rest) << c.line;
    }
    struct {
        // The last column asks whether the token ends the line and starts at a proper boundary. A
        // comma or tab is such a boundary but a semicolon is not, so "gzip;chunked" passes the
        // first search and fails the second. The line "c" is shorter than the token and must
        // simply fail.
        const char *line, *tok;
        bool find, last;
    } finds[] = {
        {"Keep-Alive, close", "close", true, true},  {"CLOSE", "close", true, true},
        {"closed", "close", false, false},           {"c", "close", false, false},
        {"close, keep-alive", "close", true, false}, {"gzip,chunked", "chunked", true, true},
        {"gzip;chunked", "chunked", true, false},    {"xchunked", "chunked", false, false},
        {"a\tchunked", "chunked", true, true},
    };
    for (const auto &c : finds) {
        EXPECT_EQ(vk_find_token(p, c.line, c.tok) != 0, c.find) << c.line;
        EXPECT_EQ(vk_find_last_token(p, c.line, c.tok) != 0, c.last) << c.line;
    }
    EXPECT_FALSE(vk_find_token(p, nullptr, "close"));
    EXPECT_FALSE(vk_find_last_token(p, nullptr, "close"));
}

TEST_F(Util, Unescaping)
{
    // in, vk_unescape_url, keep2f without decoding, keep2f decoding,
    // unescape_all: text and result of each
    struct result {
        const char *out;
        int status;
    };
    struct {
        // A malformed escape gives 400 and stays as text, while the valid ones around it are still
        // decoded. "%00" stays too and gives 404. An encoded slash gives 404 only in the first
        // column; keep2f without decoding leaves it in its original case. "%25%32%66" becomes
        // "%2f" and no further, because decoded output is not decoded again.
        const char *in;
        result url, keep, decode, all;
    } cases[] = {
        {"/a%20b%41", {"/a bA", 0}, {"/a bA", 0}, {"/a bA", 0}, {"/a bA", 0}},
        {"/bad%zz", {"/bad%zz", 400}, {"/bad%zz", 400}, {"/bad%zz", 400}, {"/bad%zz", 400}},
        {"/short%4", {"/short%4", 400}, {"/short%4", 400}, {"/short%4", 400}, {"/short%4", 400}},
        {"/end%", {"/end%", 400}, {"/end%", 400}, {"/end%", 400}, {"/end%", 400}},
        {"/a%2fb", {"/a/b", 404}, {"/a%2fb", 0}, {"/a/b", 0}, {"/a/b", 0}},
        {"/a%2Fb", {"/a/b", 404}, {"/a%2Fb", 0}, {"/a/b", 0}, {"/a/b", 0}},
        {"/nul%00x", {"/nul%00x", 404}, {"/nul%00x", 404}, {"/nul%00x", 404}, {"/nul%00x", 404}},
        {"/%2f%zz", {"//%zz", 400}, {"/%2f%zz", 400}, {"//%zz", 400}, {"//%zz", 400}},
        {"%0d%0a", {"\r\n", 0}, {"\r\n", 0}, {"\r\n", 0}, {"\r\n", 0}},
        {"%25%32%66", {"%2f", 0}, {"%2f", 0}, {"%2f", 0}, {"%2f", 0}},
    };
    for (const auto &c : cases) {
        std::string a = c.in, b = c.in, d = c.in, e = c.in;
        EXPECT_EQ(vk_unescape_url(a.data()), c.url.status) << c.in;
        EXPECT_STREQ(a.c_str(), c.url.out) << c.in;
        EXPECT_EQ(vk_unescape_url_keep2f(b.data(), 0), c.keep.status) << c.in;
        EXPECT_STREQ(b.c_str(), c.keep.out) << c.in;
        EXPECT_EQ(vk_unescape_url_keep2f(d.data(), 1), c.decode.status) << c.in;
        EXPECT_STREQ(d.c_str(), c.decode.out) << c.in;
        EXPECT_EQ(vk_unescape_all(e.data()), c.all.status) << c.in;
        EXPECT_STREQ(e.c_str(), c.all.out) << c.in;
    }
    // The /%2f%zz case: 400 wins over the 404 of the slash.
    std::string form = "a+b%2Bc=%3d+";
    // A plus sign becomes a blank, but one that results from decoding "%2B" stays a plus.
    EXPECT_EQ(vk_unescape_urlencoded(form.data()), 0);
    EXPECT_STREQ(form.c_str(), "a b+c== ");
}

TEST_F(Util, PercentEscaping)
{
    struct {
        // The complete path gets "./" in front of "c:d", where the part before the colon would
        // read as a scheme; "/c:d" needs no such help. The form encoding writes a blank as '+', so
        // a real plus has to become "%2b".
        const char *in, *segment, *path, *complete, *form;
    } cases[] = {
        {"a b/c?d#e", "a%20b%2fc%3fd%23e", "a%20b/c%3fd%23e", "a%20b/c%3fd%23e", "a+b%2fc%3fd%23e"},
        {"\r\n\"<x>", "%0d%0a%22%3cx%3e", "%0d%0a%22%3cx%3e", "%0d%0a%22%3cx%3e",
         "%0d%0a%22%3cx%3e"},
        {"50%+\xff", "50%25+%ff", "50%25+%ff", "50%25+%ff", "50%25%2b%ff"},
        {"c:d/e", "c:d%2fe", "c:d/e", "./c:d/e", "c%3ad%2fe"},
        {"c:d", "c:d", "c:d", "./c:d", "c%3ad"},
        {"/c:d", "%2fc:d", "/c:d", "/c:d", "%2fc%3ad"},
        {"a-z_0.9~", "a-z_0.9~", "a-z_0.9~", "a-z_0.9~", "a-z_0.9%7e"},
        {"", "", "", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(vk_escape_path_segment(p, c.in), c.segment) << show(c.in);
        EXPECT_STREQ(vk_escape_uri(p, c.in), c.path) << show(c.in);
        EXPECT_STREQ(vk_os_escape_path(p, c.in, 0), c.complete) << show(c.in);
        EXPECT_STREQ(vk_escape_urlencoded(p, c.in), c.form) << show(c.in);
        // One byte grows to at most three characters, as in "%ff", and one more byte holds the
        // terminator. The second call reuses the buffer, so the first result is checked before it.
        std::string buf(3 * strlen(c.in) + 1, '#');
        EXPECT_STREQ(vk_escape_path_segment_buffer(buf.data(), c.in), c.segment);
        EXPECT_STREQ(vk_escape_urlencoded_buffer(buf.data(), c.in), c.form);
    }
    // Every byte: nothing outside the unreserved set survives in a segment,
    // and the form encoding decodes back to the input.
    const std::string every = all_bytes();
    const char *seg = vk_escape_path_segment(p, every.c_str());
    for (const char *c = seg; *c; ++c)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(*c)) || strchr("%-_.~!$&'()*+,=:@", *c))
            << show(seg);
    // The encoded text is copied into a string because decoding works in place.
    std::string back = vk_escape_urlencoded(p, every.c_str());
    EXPECT_EQ(vk_unescape_urlencoded(back.data()), 0);
    EXPECT_EQ(std::string(back.c_str()), every);
}

TEST_F(Util, HtmlShellAndQuoteEscaping)
{
    struct {
        // The last column asks for ASCII only: each byte above 127 becomes its own numeric
        // reference, so the two bytes c3 a9 give "&#195;&#169;". An existing entity is not
        // recognised, and its ampersand is escaped again.
        const char *in, *html, *ascii;
    } html[] = {
        {"plain text", "plain text", "plain text"},
        {"<a href=\"x\" title='y'>&</a>",
         "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;",
         "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf&#195;&#169;"},
        {"&amp;", "&amp;amp;", "&amp;amp;"},
    };
    for (const auto &c : html) {
        const char *plain = vk_escape_html2(p, c.in, 0);
        EXPECT_STREQ(plain, c.html) << c.in;
        // This compares addresses: even text that needs no escaping is returned as a new string.
        EXPECT_NE(plain, c.in) << "a copy, not the input";
        EXPECT_STREQ(vk_escape_html2(p, c.in, 1), c.ascii) << c.in;
    }
    struct {
        // A newline gets a backslash like the other marked characters, but blanks do not, so the
        // result can still split into several words.
        const char *in, *out;
    } shell[] = {
        {"ls; rm -rf / `x` $(y) | z & w > f < g",
         "ls\\; rm -rf / \\`x\\` \\$\\(y\\) \\| z \\& w \\> f \\< g"},
        {"a\nb", "a\\\nb"},
        {"'\"\\", "\\'\\\"\\\\"},
        {"*?[]^{}~", "\\*\\?\\[\\]\\^\\{\\}\\~"},
        {"plain-name.txt", "plain-name.txt"},
    };
    for (const auto &c : shell)
        EXPECT_STREQ(vk_escape_shell_cmd(p, c.in), c.out) << show(c.in);
    struct {
        // Existing backslash pairs are left as they are. A single backslash at the end is doubled,
        // since it would otherwise escape the quote that closes the string.
        const char *in, *out;
    } quotes[] = {
        {"say \"hi\"", "say \\\"hi\\\""},
        {"already \\\" done", "already \\\" done"},
        {"pair \\\\ kept", "pair \\\\ kept"},
        {"trailing\\", "trailing\\\\"},
        {"\\", "\\\\"},
        {"", ""},
    };
    for (const auto &c : quotes) {
        const char *out = vk_escape_quotes(p, c.in);
        EXPECT_STREQ(out, c.out) << c.in;
        // Inside quotes the result never ends the quoted string early: a
        // quote is only ever preceded by an odd run of backslashes.
        const std::string quoted = std::string("\"") + out + "\"";
        // The walk starts after the opening quote and skips whatever follows a backslash, so the
        // first bare quote it meets must be the closing one. For the input of one backslash, the
        // pair fills positions 1 and 2 and the walk stops at 3, the last.
        size_t i = 1;
        for (; i < quoted.size(); ++i) {
            if (quoted[i] == '\\')
                ++i;
            else if (quoted[i] == '"')
                break;
        }
        EXPECT_EQ(i, quoted.size() - 1) << c.in;
    }
}

TEST_F(Util, LogEscaping)
{
    struct {
        // The two forms differ in the double quote, which only the log item escapes.
        const char *in, *item, *errorlog;
    } cases[] = {
        {"a\"b\\c", "a\\\"b\\\\c", "a\"b\\\\c"},
        {"\b\t\n\v\r", "\\b\\t\\n\\v\\r", "\\b\\t\\n\\v\\r"},
        {"\x01\x1b\x7f\x80\xff", "\\x01\\x1b\\x7f\\x80\\xff", "\\x01\\x1b\\x7f\\x80\\xff"},
        {"GET / HTTP/1.1\r\n[error] forged", "GET / HTTP/1.1\\r\\n[error] forged",
         "GET / HTTP/1.1\\r\\n[error] forged"},
        {"plain", "plain", "plain"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(vk_escape_logitem(p, c.in), c.item) << show(c.in);
        char buf[128];
        EXPECT_EQ(vk_escape_errorlog_item(buf, c.in, sizeof buf), strlen(c.errorlog));
        EXPECT_STREQ(buf, c.errorlog) << show(c.in);
    }
    EXPECT_EQ(vk_escape_logitem(p, nullptr), nullptr);
    // Whatever comes in, no control byte or raw high byte goes out.
    const std::string every = all_bytes();
    for (const char *out : {static_cast<const char *>(vk_escape_logitem(p, every.c_str()))}) {
        // The test works for either kind of char: a high byte is negative when char is signed and
        // fails the first half, and otherwise fails the second.
        for (const char *c = out; *c; ++c)
            EXPECT_TRUE(*c >= 0x20 && *c < 0x7f) << show(out);
    }
    // A short buffer: an escape that does not fit is left out whole, and
    // the text is always terminated within the buffer.
    struct {
        // The size includes the terminator. "ab\ncd" in 4 bytes stops at "ab": the two-character
        // escape does not fit, and the "c" after it is not used to fill the gap. "\x01" grows to
        // four characters, so "a\x01" needs 6 bytes.
        const char *in;
        size_t buflen;
        const char *out;
    } short_cases[] = {
        {"ab\ncd", 4, "ab"},    {"ab\ncd", 5, "ab\\n"}, {"a\x01", 5, "a"},
        {"a\x01", 6, "a\\x01"}, {"abc", 1, ""},         {"abcdef", 4, "abc"},
    };
    for (const auto &c : short_cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        const size_t n = vk_escape_errorlog_item(buf, c.in, c.buflen);
        EXPECT_STREQ(buf, c.out) << show(c.in) << " in " << c.buflen;
        EXPECT_EQ(n, strlen(c.out));
        EXPECT_EQ(buf[c.buflen], '#') << "wrote past the buffer";
    }
    char untouched = '#';
    // With a size of 0 there is no room even for the terminator, so the byte must stay untouched.
    EXPECT_EQ(vk_escape_errorlog_item(&untouched, "x", 0), 0u);
    EXPECT_EQ(untouched, '#');
}

TEST_F(Util, HexAndBase64)
{
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Four bytes take two digits each, leading zeros kept, plus the terminator.
    char hex[9];
    vk_bin2hex(bytes, sizeof bytes, hex);
    EXPECT_STREQ(hex, "000fa0ff");
    // The text has 19 bytes, one more than a multiple of three, hence the two padding signs.
    EXPECT_STREQ(vk_pbase64encode(p, "Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_STREQ(vk_pbase64decode(p, "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), "Aladdin:open sesame");
}

TEST_F(Util, TimeoutParameters)
{
    struct {
        // The unit column is only a default: a unit in the text wins, so "2mi" with "s" is two
        // minutes, and a null default means seconds. Unknown units and blanks before a unit give a
        // general error, while missing digits or a minus sign give EINVAL. The last row fits 64
        // bits as a number but overflows once hours are turned into microseconds.
        const char *text, *unit;
        vkr_status status;
        vkr_interval_time usec;
    } cases[] = {
        {"5", "s", VKR_SUCCESS, 5000000},
        {"300", "ms", VKR_SUCCESS, 300000},
        {"2", "mi", VKR_SUCCESS, 120000000},
        {"2mi", "s", VKR_SUCCESS, 120000000},
        {"1h", "ms", VKR_SUCCESS, 3600000000},
        {"250ms", "s", VKR_SUCCESS, 250000},
        {"7", nullptr, VKR_SUCCESS, 7000000},
        {"0", "s", VKR_SUCCESS, 0},
        {"5d", "s", VKR_STATUS_GENERAL, -1},
        {"5", "days", VKR_STATUS_GENERAL, -1},
        {"5min", "s", VKR_STATUS_GENERAL, -1},
        {"5 s", "s", VKR_STATUS_GENERAL, -1},
        {"", "s", EINVAL, -1},
        {"ms", "s", EINVAL, -1},
        {"-5", "s", EINVAL, -1},
        {"99999999999999999999", "s", ERANGE, -1},
        {"9223372036854775807", "h", ERANGE, -1},
    };
    for (const auto &c : cases) {
        // The preset shows that a failed parse leaves the caller's value as it was.
        vkr_interval_time t = -1;
        EXPECT_EQ(vk_timeout_parameter_parse(c.text, &t, c.unit), c.status) << c.text;
        EXPECT_EQ(t, c.usec) << c.text;
    }
}

TEST_F(Util, SmallHelpers)
{
    EXPECT_EQ(std::string(vk_append_pid(p, "/tmp/x", ".")), "/tmp/x." + std::to_string(getpid()));
    const char *slot = "set";
    vkr_pool *sub = nullptr;
    ASSERT_EQ(vkr_pool_create(&sub, p), VKR_SUCCESS);
    // The cleanup receives the address of slot, so destroying the child pool clears the pointer
    // while the parent pool lives on.
    vkr_pool_cleanup_register(sub, &slot, vk_pool_cleanup_set_null, vkr_pool_cleanup_null);
    vkr_pool_destroy(sub);
    EXPECT_EQ(slot, nullptr);
    vk_loadavg load;
    vk_get_loadavg(&load);
    EXPECT_GE(load.loadavg, 0);
    EXPECT_GE(load.loadavg15, 0);
    void *m = vk_calloc(4, 8);
    ASSERT_NE(m, nullptr);
    // Index 31 is the last of the 4 * 8 bytes.
    EXPECT_EQ(static_cast<char *>(m)[31], 0);
    // The block may move, so the old pointer is replaced. It does not belong to the pool and has
    // to be freed by hand.
    m = vk_realloc(m, 4096);
    ASSERT_NE(m, nullptr);
    free(m);
    // Without a scoreboard there is nobody to count.
    vk_sload sload;
    vk_get_sload(&sload);
    EXPECT_EQ(sload.idle, -1);
    EXPECT_EQ(sload.busy, -1);
}

TEST_F(Util, RequestHasBody)
{
    struct {
        // One sign is enough: a transfer encoding, a positive length, bytes remaining or the
        // chunked flag. The length must be a number throughout, so "12x" counts as no body, like
        // zero, a negative value and an empty header.
        const char *te, *cl;
        int64_t remaining;
        int chunked;
        bool body;
    } cases[] = {
        {nullptr, nullptr, 0, 0, false},  {nullptr, "0", 0, 0, false},
        {nullptr, "1", 0, 0, true},       {nullptr, "12x", 0, 0, false},
        {nullptr, "-3", 0, 0, false},     {nullptr, "", 0, 0, false},
        {"chunked", nullptr, 0, 0, true}, {nullptr, nullptr, 5, 0, true},
        {nullptr, nullptr, 0, 1, true},
    };
    for (const auto &c : cases) {
        vk_request r{};
        r.pool = p;
        r.request_headers = vkr_table_make(p, 4);
        // A null entry leaves the header absent, which is a different case from an empty value.
        if (c.te)
            vkr_table_setn(r.request_headers, "Transfer-Encoding", c.te);
        if (c.cl)
            vkr_table_setn(r.request_headers, "Content-Length", c.cl);
        r.body_remaining = c.remaining;
        r.body_chunked = c.chunked;
        EXPECT_EQ(vk_request_has_body(&r) != 0, c.body)
            << (c.te ? c.te : "-") << " " << (c.cl ? c.cl : "-") << " " << c.remaining;
    }
}

TEST_F(Util, Varbuf)
{
    vk_varbuf vb;
    vk_varbuf_init(p, &vb, 0);
    EXPECT_STREQ(vb.buf, "");
    std::string expect;
    // Through the pool sizes and well into the allocator's blocks.
    for (int i = 0; i < 2000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        vk_varbuf_strcat(&vb, piece.c_str());
        expect += piece;
    }
    EXPECT_EQ(vb.strlen, expect.size());
    EXPECT_EQ(std::string(vb.buf), expect);
    size_t len = 0;
    // The copy joins prefix, content and suffix, and its reported length of 8892 leaves out the
    // terminator.
    const char *dup = vk_varbuf_pdup(p, &vb, "[", 1, "]", 1, &len);
    EXPECT_EQ(len, expect.size() + 2);
    EXPECT_EQ(std::string(dup), "[" + expect + "]");
    vk_varbuf_free(&vb);
    // After being freed the buffer still reads as an empty string.
    EXPECT_STREQ(vb.buf, "");
    EXPECT_EQ(std::string(dup), "[" + expect + "]") << "the copy outlives the buffer";
}

} // namespace
