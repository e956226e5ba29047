// The password tools' shared hashing, salts, option parsing and line I/O.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "passwd_common.h"
#include "vkr.h"

using namespace password_tools;

namespace {

// Each test runs with its own library start-up, pool, default request and warnings file. The
// global errfile is state shared with the code under test, so SetUp points it at the file and
// TearDown clears it.
class PasswdCommon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
        init_hash_request(&request, pool);
        // Warnings land in a file the test reads back.
        snprintf(messages_path, sizeof messages_path, "%s/passwd_common_msgs.XXXXXX", P_tmpdir);
        // The template in messages_path is turned into the real file name in place, which is how
        // messages() can later open the same file by name.
        ASSERT_EQ(vkr_file_mktemp(&errfile, messages_path, 0, pool), VKR_SUCCESS);
    }
    void TearDown() override
    {
        // The handle was opened in the pool, so the global is cleared before the pool goes;
        // otherwise it would dangle until the next SetUp. The library is shut down last, since
        // destroying the pool still needs it.
        errfile = nullptr;
        vkr_pool_destroy(pool);
        vkr_terminate();
    }

    // Reads everything written so far through a separate stdio handle, leaving errfile open. Text
    // accumulates over a whole test, so one comparison at the end covers the order and number of
    // warnings. An unopenable file gives an empty string.
    std::string messages()
    {
        std::string text;
        FILE *f = fopen(messages_path, "r");
        if (!f)
            return text;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
        return text;
    }

    // mkhash of a password given on the command line.
    std::string hash_of(const char *password, int code_expected = code_ok)
    {
        // mkhash overwrites the password with zeros, so it must get a writable copy and not the
        // caller's literal.
        request.password = vkr_pstrdup(pool, password);
        request.out = out;
        request.out_size = sizeof out;
        // A fatal ASSERT_ needs a void function, so this check is EXPECT_ and the string is
        // returned even after a mismatch.
        EXPECT_EQ(mkhash(&request), code_expected)
            << (request.error_text ? request.error_text : "");
        return out;
    }

    vkr_pool *pool = nullptr;
    hash_request request{};
    char messages_path[256];
    char out[256] = "";
};

TEST_F(PasswdCommon, DefaultsAreMd5AndPrompt)
{
    EXPECT_EQ(request.algorithm, alg_md5);
    EXPECT_EQ(request.password_source, pw_prompt);
    // Zero stands for "no cost given": mkhash then prints no warning about an ignored -C.
    EXPECT_EQ(request.cost, 0);
    EXPECT_EQ(request.password, nullptr);
}

TEST_F(PasswdCommon, ParseCommonOptions)
{
    // One option and the full request state expected after it. Rows that fail expect the defaults,
    // so a rejected option must leave algorithm, source and cost untouched.
    struct option_case {
        char option;
        const char *argument;
        int code;
        int algorithm;
        int source;
        int cost;
    };
    const option_case cases[] = {
        {'m', nullptr, code_ok, alg_md5, pw_prompt, 0},
        {'s', nullptr, code_ok, alg_sha1, pw_prompt, 0},
        {'p', nullptr, code_ok, alg_plain, pw_prompt, 0},
        {'d', nullptr, code_ok, alg_crypt, pw_prompt, 0},
#if VKR_HAVE_BCRYPT
        {'B', nullptr, code_ok, alg_bcrypt, pw_prompt, 0},
#else
        {'B', nullptr, code_unsupported, alg_md5, pw_prompt, 0},
#endif
        {'b', nullptr, code_ok, alg_md5, pw_arg, 0},
        {'i', nullptr, code_ok, alg_md5, pw_stdin, 0},
        {'C', "10", code_ok, alg_md5, pw_prompt, 10},
        {'C', "1", code_ok, alg_md5, pw_prompt, 1},
        {'C', "0", code_syntax, alg_md5, pw_prompt, 0},
        {'C', "-3", code_syntax, alg_md5, pw_prompt, 0},
        {'C', "12x", code_syntax, alg_md5, pw_prompt, 0},
        {'C', "", code_syntax, alg_md5, pw_prompt, 0},
        {'C', "99999999999999999999", code_syntax, alg_md5, pw_prompt, 0},
        {'z', nullptr, code_syntax, alg_md5, pw_prompt, 0},
    };
    for (const option_case &c : cases) {
        // A new request for each row keeps one option's effect from leaking into the next.
        hash_request r;
        init_hash_request(&r, pool);
        const int code = parse_common_options(&r, c.option, c.argument);
        const std::string name = std::string("-") + c.option + " " + (c.argument ? c.argument : "");
        EXPECT_EQ(code, c.code) << name;
        EXPECT_EQ(r.algorithm, c.algorithm) << name;
        EXPECT_EQ(r.password_source, c.source) << name;
        EXPECT_EQ(r.cost, c.cost) << name;
        if (code != code_ok) {
            EXPECT_NE(r.error_text, nullptr) << name;
        }
        if (c.option == 'C' && code != code_ok) {
            EXPECT_STREQ(r.error_text, "argument to -C must be a positive integer") << name;
        }
    }
    // Of all the rows, just -p may print something; the failing ones report through error_text
    // instead.
    EXPECT_EQ(messages(),
              "Warning: storing passwords as plain text might just not work on this platform.\n");
}

TEST_F(PasswdCommon, EncodeSaltTakesSixBitsAtATimeLowBitsFirst)
{
    struct salt_case {
        unsigned char bytes[6];
        size_t count;
        const char *salt;
    };
    const salt_case cases[] = {
        {{0, 0, 0, 0, 0, 0}, 8, "........"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 8, "zzzzzzzz"},
        // 0x01: index 1; the next six bits are 0.
        {{0x01, 0, 0, 0, 0, 0}, 8, "/......."},
        // 0xC0 0x0F: bits 0-5 = 0, bits 6-11 = 3 | (0xF << 2) = 63.
        {{0xc0, 0x0f, 0, 0, 0, 0}, 2, ".z"},
        // 0x3F 0x00 0x3F: 63, 0, then (0x3F << 4) & 63 = 48 and 0x3F >> 2 = 15.
        {{0x3f, 0x00, 0x3f, 0, 0, 0}, 4, "z.kD"},
    };
    for (const salt_case &c : cases) {
        char salt[16];
        // The filler exposes a missing terminator: unless encode_salt writes '\0' right after the
        // last character, the comparison runs into the X's.
        memset(salt, 'X', sizeof salt);
        // The byte count is the bits needed, rounded up: 8 characters take 48 bits or 6 bytes, 4
        // take 24 bits or 3 bytes, and 2 take 12 bits, so 2 bytes.
        encode_salt(c.bytes, (c.count * 6 + 7) / 8, salt, c.count);
        EXPECT_STREQ(salt, c.salt);
    }
}

TEST_F(PasswdCommon, GenerateSaltIsFreshAndFromTheAlphabet)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        char salt[9];
        const char *error = nullptr;
        ASSERT_EQ(generate_salt(salt, 8, &error, pool), code_ok);
        ASSERT_EQ(strlen(salt), 8u);
        EXPECT_EQ(strspn(salt, salt_alphabet), 8u) << salt;
        seen.insert(salt);
    }
    // Eight characters carry 48 random bits, so a repeat among the 190 possible pairs is
    // practically impossible, and a smaller set means the salts are not fresh.
    EXPECT_EQ(seen.size(), 20u);
    char big[64];
    const char *error = nullptr;
    // 43 characters need 258 bits, hence 33 bytes of randomness. The call is refused although the
    // buffer has room for the text and its terminator.
    EXPECT_EQ(generate_salt(big, 43, &error, pool), code_general);
}

TEST_F(PasswdCommon, EveryHashFormValidates)
{
    struct form_case {
        int algorithm;
        const char *prefix;
    };
    // Crypt and plain hashes carry no marker, so their empty prefix matches anything. The bcrypt
    // prefix also pins the cost used when none was given, 5.
    const form_case forms[] = {
        {alg_md5, "$1$"},
        {alg_sha1, "{SHA}"},
        {alg_crypt, ""},
        {alg_plain, ""},
#if VKR_HAVE_BCRYPT
        {alg_bcrypt, "$2y$05$"},
#endif
    };
    for (const form_case &f : forms) {
        request.algorithm = f.algorithm;
        const std::string h = hash_of("s3cret pw");
        EXPECT_EQ(h.rfind(f.prefix, 0), 0u) << h;
        EXPECT_EQ(vkr_password_validate("s3cret pw", h.c_str()), VKR_SUCCESS) << h;
        // The altered letter is the first one because crypt looks at eight characters only; a
        // change to the ninth, the final "w", would still validate.
        EXPECT_EQ(vkr_password_validate("S3cret pw", h.c_str()), VKR_STATUS_MISMATCH) << h;
    }
}

TEST_F(PasswdCommon, HashTextForms)
{
    // SHA-1 of "password" is 5baa61e4...; its base64 is a well-known value.
    request.algorithm = alg_sha1;
    EXPECT_EQ(hash_of("password"), "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");
    // There is no salt in this form, so hashing again must give the same text.
    EXPECT_EQ(hash_of("password"), "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");

    request.algorithm = alg_md5;
    const std::string a = hash_of("same"), b = hash_of("same");
    EXPECT_NE(a, b);
    // "$1$", eight salt characters, a "$" and 22 characters of digest make 34, which puts the
    // second separator at index 3 + 8 = 11.
    ASSERT_EQ(a.size(), 3u + 8 + 1 + 22) << a;
    EXPECT_EQ(a[11], '$');
    EXPECT_EQ(a.substr(3, 8).find_first_not_of(salt_alphabet), std::string::npos) << a;

    request.algorithm = alg_crypt;
    const std::string d = hash_of("same");
    // Traditional crypt output is two salt characters followed by eleven of hash.
    EXPECT_EQ(d.size(), 13u) << d;

    request.algorithm = alg_plain;
    EXPECT_EQ(hash_of(""), "");
    EXPECT_EQ(hash_of("as is"), "as is");
}

TEST_F(PasswdCommon, PasswordIsZeroFilledAfterHashing)
{
    request.algorithm = alg_md5;
    request.password = vkr_pstrdup(pool, "wipe me");
    // Keeps the buffer reachable whatever mkhash does to the request's own pointer.
    char *password = request.password;
    request.out = out;
    request.out_size = sizeof out;
    ASSERT_EQ(mkhash(&request), code_ok);
    // Built with an explicit length, since a plain C string would end at the first zero and hide
    // leftover bytes.
    EXPECT_EQ(std::string(password, 7), std::string(7, '\0'));
}

TEST_F(PasswdCommon, Warnings)
{
    request.algorithm = alg_md5;
    request.cost = 10;
    hash_of("pw");
    // Back to zero, or the crypt calls below would add the -C warning again. Nine characters
    // trigger the truncation notice and exactly eight do not.
    request.cost = 0;
    request.algorithm = alg_crypt;
    hash_of("123456789");
    hash_of("12345678");
    EXPECT_EQ(messages(), "Warning: Ignoring -C argument for this algorithm.\n"
                          "Warning: Password truncated to 8 characters by CRYPT algorithm.\n");
}

#if VKR_HAVE_BCRYPT
TEST_F(PasswdCommon, BcryptCost)
{
    request.algorithm = alg_bcrypt;
    request.cost = 4;
    EXPECT_EQ(hash_of("pw").substr(0, 7), "$2y$04$");
    // The values lie just outside the range and well below it. Option parsing accepts -C 1, so the
    // bcrypt limits are enforced here, in mkhash.
    for (int cost : {1, 3, 32}) {
        request.cost = cost;
        hash_of("pw", code_syntax);
        EXPECT_STREQ(request.error_text, "argument to -C must be between 4 and 31 for bcrypt");
    }
    EXPECT_EQ(messages(), "");
}
#endif

TEST_F(PasswdCommon, OutputBufferTooSmall)
{
    // Ten bytes hold neither the 34 characters of an md5 hash nor the 33 of a SHA-1 one.
    char small[10];
    request.algorithm = alg_md5;
    request.password = vkr_pstrdup(pool, "pw");
    request.out = small;
    request.out_size = sizeof small;
    EXPECT_EQ(mkhash(&request), code_general);
    request.algorithm = alg_sha1;
    // A fresh copy, because the previous call may already have wiped the first.
    request.password = vkr_pstrdup(pool, "pw");
    EXPECT_EQ(mkhash(&request), code_general);
}

// Standard input as a file holding the given bytes, for the duration of a call.
class StdinFrom {
public:
    explicit StdinFrom(const std::string &content)
    {
        char path[] = "/tmp/passwd_common_stdin.XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // The duplicated descriptor shares this file offset, so without the rewind a reader would
        // start at the end and see empty input.
        lseek(fd, 0, SEEK_SET);
        // The open descriptor keeps the contents alive after the name is gone, so nothing is left
        // to clean up.
        unlink(path);
        saved_ = dup(STDIN_FILENO);
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    ~StdinFrom()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

TEST_F(PasswdCommon, PasswordFromStandardInput)
{
    struct stdin_case {
        std::string input;
        int code;
        std::string password;
    };
    // One line end, "\n" or "\r\n", is stripped and other bytes stay, so "abc\n\n" keeps its first
    // newline. The limit applies to what remains: 254 characters plus "\r\n" pass, 255 fail with
    // or without a line end.
    const stdin_case cases[] = {
        {"", code_ok, ""},
        {"abc", code_ok, "abc"},
        {"abc\n", code_ok, "abc"},
        {"abc\r\n", code_ok, "abc"},
        {"abc\n\n", code_ok, "abc\n"},
        {"a\rb\n", code_ok, "a\rb"},
        {std::string(254, 'x') + "\n", code_ok, std::string(254, 'x')},
        {std::string(254, 'x') + "\r\n", code_ok, std::string(254, 'x')},
        {std::string(254, 'x'), code_ok, std::string(254, 'x')},
        {std::string(255, 'x'), code_overflow, ""},
        {std::string(255, 'x') + "\n", code_overflow, ""},
        {std::string(1000, 'x'), code_overflow, ""},
    };
    for (const stdin_case &c : cases) {
        hash_request r;
        init_hash_request(&r, pool);
        r.password_source = pw_stdin;
        int code;
        {
            // The inner scope restores the real standard input before any result is checked.
            StdinFrom in(c.input);
            code = get_password(&r);
        }
        const std::string name = "input of " + std::to_string(c.input.size()) + " bytes";
        EXPECT_EQ(code, c.code) << name;
        if (c.code == code_ok) {
            ASSERT_NE(r.password, nullptr) << name;
            EXPECT_EQ(std::string(r.password), c.password) << name;
        } else {
            EXPECT_EQ(r.password, nullptr) << name;
            EXPECT_STREQ(r.error_text, "password too long (>255)") << name;
        }
    }
}

TEST_F(PasswdCommon, ReadLineReadsWholeLines)
{
    char path[] = "/tmp/passwd_common_lines.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string long_line = std::string(5000, 'c') + ":tail\n";
    // The explicit length of 9 carries the embedded zero byte into the string; a bare literal
    // would stop after "nul".
    const std::string content =
        "first\n" + long_line + "\n" + std::string("nul\0byte\n", 9) + "last without newline";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);

    vkr_file *f;
    ASSERT_EQ(
        vkr_file_open(&f, path, VKR_FOPEN_READ | VKR_FOPEN_BUFFERED, VKR_FPROT_OS_DEFAULT, pool),
        VKR_SUCCESS);
    const std::string expected[] = {"first\n", long_line, "\n", std::string("nul\0byte\n", 9),
                                    "last without newline"};
    std::string line;
    for (const std::string &e : expected) {
        // The same string is reused, so read_line has to replace its contents: after the 5006-byte
        // line, the blank one must come back as a single newline.
        ASSERT_EQ(read_line(f, line), VKR_SUCCESS);
        EXPECT_EQ(line, e);
    }
    // An unterminated last line still counts as success; end of file is reported by the call after
    // it.
    EXPECT_EQ(read_line(f, line), VKR_STATUS_EOF);
    vkr_file_close(f);
    unlink(path);
}

// putline ends the process on a failed write, so that half runs as a death test in a child. Writes
// to /dev/full fail with "no space", and clearing errfile there sends the message to standard
// error, where the pattern is matched. Exit codes 99 and 0 mark a failed open and a putline that
// returned.
TEST_F(PasswdCommon, PutlineWritesOrExits)
{
    char path[] = "/tmp/passwd_common_put.XXXXXX";
    vkr_file *f;
    ASSERT_EQ(vkr_file_mktemp(&f, path, 0, pool), VKR_SUCCESS);
    putline(f, "one\n");
    putline(f, std::string("t\0o\n", 4));
    vkr_off end = 0;
    ASSERT_EQ(vkr_file_seek(f, VKR_END, &end), VKR_SUCCESS);
    // Four bytes from each call; stopping at the embedded zero would give 5.
    EXPECT_EQ(end, 8);
    vkr_file_close(f);

    // A file that refuses writes: the message (no line end), exit 1.
    EXPECT_EXIT(
        {
            vkr_file *full;
            if (vkr_file_open(&full, "/dev/full", VKR_FOPEN_WRITE, VKR_FPROT_OS_DEFAULT, pool) !=
                VKR_SUCCESS)
                exit(99);
            errfile = nullptr;
            putline(full, "x\n");
            exit(0);
        },
        ::testing::ExitedWithCode(1), "^Error writing temp file: No space left on device$");
}

} // namespace
