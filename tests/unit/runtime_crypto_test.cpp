// Base64, MD5, SHA-1, the salted MD5 crypt, password checking and the
// no-echo prompt. Hashes made by the openssl command are the oracle where
// it is installed.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vkr_crypto.h"

namespace {

// The fixture brackets each test with vkr_initialize and vkr_terminate and gives it a pool, which
// the pool-returning Base64 calls allocate from. TearDown undoes SetUp in reverse, so the pool
// goes while the library is still initialised. GoogleTest builds a new fixture object per test, so
// no pool carries over.
struct CryptoTest : ::testing::Test {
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

std::string hex(const unsigned char *d, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        // An unsigned byte prints as exactly two digits, which with the NUL fills b. A 16-byte
        // digest therefore gives 32 lowercase characters, the form the expected vectors are
        // written in.
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Output of a shell command without its final newline; nullopt-like empty
// flag when the command failed.
bool run(const std::string &cmd, std::string &out)
{
    out.clear();
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return false;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // pclose comes only after the output has been read to its end. It waits for the command and
    // gives its wait status, which is 0 only for a normal exit with code 0.
    const int status = pclose(f);
    // The loop strips every trailing CR and LF, not just one, so "a\r\n\n" becomes "a".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return status == 0;
}

bool have_openssl()
{
    std::string out;
    // A shell that cannot find the program exits nonzero, so run() returns false. The message it
    // prints is dropped to keep the test log quiet.
    return run("openssl version 2>/dev/null", out) && !out.empty();
}

// Asks the openssl command for the hash that ours is compared with. A failed command is recorded
// with EXPECT, since an ASSERT cannot be used in a function that returns a value; the caller then
// compares against whatever was printed.
std::string openssl_passwd(const std::string &opt, const std::string &salt, const std::string &pw)
{
    std::string out;
    // Arguments are passed single-quoted; the tables below hold no quotes.
    EXPECT_TRUE(run("openssl passwd " + opt + " -salt '" + salt + "' '" + pw + "'", out)) << pw;
    return out;
}

TEST_F(CryptoTest, Base64MatchesRfc4648Vectors)
{
    // The lengths run from 0 to 6 and so cover each remainder modulo 3 twice or more: one byte
    // left over gives "==", two give "=", none gives no padding.
    const struct {
        const char *plain, *coded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        const int len = static_cast<int>(strlen(c.plain));
        const int coded_len = static_cast<int>(strlen(c.coded));
        // Encoded lengths count the NUL. For "fo" the text "Zm8=" has 4 characters, so both the
        // length call and the encoder must give 5.
        EXPECT_EQ(vkr_base64_encode_len(len), coded_len + 1) << c.plain;
        char coded[32];
        EXPECT_EQ(vkr_base64_encode(coded, c.plain, len), coded_len + 1) << c.plain;
        EXPECT_STREQ(coded, c.coded);
        char plain[32];
        // The decoded length is only required to be large enough, because it sizes a buffer. The
        // decoder itself returns the exact count without the NUL: 2 for "Zm8=", although it writes
        // 3 bytes.
        EXPECT_GE(vkr_base64_decode_len(c.coded), len + 1) << c.coded;
        EXPECT_EQ(vkr_base64_decode(plain, c.coded), len) << c.coded;
        EXPECT_STREQ(plain, c.plain);
        EXPECT_STREQ(vkr_pbase64_encode(pool, c.plain), c.coded);
        EXPECT_STREQ(vkr_pbase64_decode(pool, c.coded), c.plain);
    }
}

TEST_F(CryptoTest, Base64RoundTripsEveryByteAndStopsAtForeignCharacters)
{
    unsigned char all[256];
    // Counting down from 255 puts every byte value into the array once and the high ones first, so
    // even the one-byte case has its top bit set and would show a sign-extension mistake.
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(255 - i);
    // Both groups, 1 to 3 and 254 to 256, contain each remainder modulo 3, so every kind of
    // padding is tried on short and on long input.
    for (int len : {1, 2, 3, 254, 255, 256}) {
        std::vector<char> coded(static_cast<size_t>(vkr_base64_encode_len(len)));
        ASSERT_EQ(vkr_base64_encode_binary(coded.data(), all, len), static_cast<int>(coded.size()));
        std::vector<unsigned char> back(static_cast<size_t>(vkr_base64_decode_len(coded.data())));
        ASSERT_EQ(vkr_base64_decode_binary(back.data(), coded.data()), len);
        // The comparison is by length because the data is not a string: at 256 bytes the last one
        // is 0.
        EXPECT_EQ(memcmp(back.data(), all, static_cast<size_t>(len)), 0) << len;
    }
    // Decoding ends at the first character outside the alphabet.
    const struct {
        // Padding ends decoding just as a foreign character does, so "Zm8=Zm9v" stops after "fo".
        // In "Zm9vY" the lone last character carries 6 bits, too few for a byte, and adds nothing.
        const char *coded, *plain;
    } stops[] = {{"Zm9v!Zm9v", "foo"},
                 {"Zm9v Zm9v", "foo"},
                 {"Zm9vY", "foo"},
                 {"Zm8=Zm9v", "fo"},
                 {"*", ""},
                 {"Zm9vYmFy\n", "foobar"}};
    for (const auto &s : stops) {
        char plain[32];
        EXPECT_EQ(vkr_base64_decode(plain, s.coded), static_cast<int>(strlen(s.plain))) << s.coded;
        EXPECT_STREQ(plain, s.plain) << s.coded;
    }
    // Empty input still needs one byte for the NUL. At the other end, INT_MAX bytes would need
    // 2863311532 characters, beyond what an int holds.
    EXPECT_EQ(vkr_base64_encode_len(0), 1);
    EXPECT_EQ(vkr_base64_encode_len(INT_MAX), -1); // would not fit an int
}

TEST_F(CryptoTest, Md5MatchesRfc1321Vectors)
{
    const struct {
        // The 80-digit string is the one input longer than MD5's 64-byte block, so it makes the
        // hash carry state from one block to the next.
        const char *in, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        unsigned char d[VKR_MD5_DIGESTSIZE];
        ASSERT_EQ(vkr_md5(d, c.in, strlen(c.in)), VKR_SUCCESS);
        EXPECT_EQ(hex(d, sizeof d), c.digest) << c.in;
        // The same through init/update/final, fed in pieces of 7 bytes.
        vkr_md5_ctx ctx;
        ASSERT_EQ(vkr_md5_init(&ctx), VKR_SUCCESS);
        // Seven does not divide 64, so in the 80-byte case one piece straddles the block boundary:
        // eleven pieces of 7 and a last one of 3. The empty input makes no update call at all, and
        // init followed by final must still give its digest.
        for (size_t off = 0, len = strlen(c.in); off < len; off += 7)
            ASSERT_EQ(vkr_md5_update(&ctx, c.in + off, std::min<size_t>(7, len - off)),
                      VKR_SUCCESS);
        ASSERT_EQ(vkr_md5_final(d, &ctx), VKR_SUCCESS);
        EXPECT_EQ(hex(d, sizeof d), c.digest) << c.in;
        // final released the context.
        EXPECT_EQ(ctx.evp, nullptr);
        // With the context gone, further calls must be refused with EINVAL rather than reach
        // through the null pointer.
        EXPECT_EQ(vkr_md5_update(&ctx, "x", 1), EINVAL);
        EXPECT_EQ(vkr_md5_final(d, &ctx), EINVAL);
    }
}

TEST_F(CryptoTest, Sha1MatchesFips180VectorsAndBase64Form)
{
    // A million bytes span thousands of 64-byte blocks, so the block handling and the message
    // length count are tried well past the short vectors.
    const std::string million(1000000, 'a');
    const struct {
        std::string in;
        const char *digest, *stored;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "{SHA}hJg+RBw70m66rkqh+VEp5eVGcPE="},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "{SHA}NKqXPNTE2qT2Husr260nMWU0AW8="},
    };
    for (const auto &c : cases) {
        vkr_sha1_ctx ctx;
        ASSERT_EQ(vkr_sha1_init(&ctx), VKR_SUCCESS);
        // The input is fed in two parts. The second length is the total minus the first, so an odd
        // size loses no byte: "abc" goes in as 1 and 2.
        ASSERT_EQ(vkr_sha1_update(&ctx, c.in.data(), c.in.size() / 2), VKR_SUCCESS);
        ASSERT_EQ(
            vkr_sha1_update(&ctx, c.in.data() + c.in.size() / 2, c.in.size() - c.in.size() / 2),
            VKR_SUCCESS);
        unsigned char d[VKR_SHA1_DIGESTSIZE];
        ASSERT_EQ(vkr_sha1_final(d, &ctx), VKR_SUCCESS);
        EXPECT_EQ(hex(d, sizeof d), c.digest);
        EXPECT_EQ(ctx.evp, nullptr);
        // The stored form fills 33 characters and the NUL; guard bytes stay.
        char out[40];
        memset(out, '#', sizeof out);
        vkr_sha1_base64(c.in.data(), static_cast<int>(c.in.size()), out);
        EXPECT_STREQ(out, c.stored);
        // Twenty digest bytes make 28 Base64 characters, after the 5 of "{SHA}", which gives 33
        // and the NUL. Index 34 is thus the first byte the call must leave alone.
        EXPECT_EQ(strlen(out) + 1, 34u);
        EXPECT_EQ(out[34], '#');
    }
}

TEST_F(CryptoTest, Md5CryptEqualsOpensslPasswd)
{
    if (!have_openssl())
        GTEST_SKIP() << "openssl is not installed";
    const struct {
        // Each row pairs the salt argument with what should be taken from it, and the oracle is
        // given the latter. The rule covered is: skip a leading "$1$", then take up to eight
        // characters, ending early at a dollar sign.
        const char *salt;      // as given to vkr_md5_encode
        const char *effective; // the salt the hash uses
        const char *password;
    } cases[] = {
        {"saltsalt", "saltsalt", "password"},
        {"ab", "ab", "x"},
        {"$1$Zq8.vQ3n$ignored", "Zq8.vQ3n",
         "correct horse battery staple"}, // prefix and hash skipped
        {"abcdefghijk", "abcdefgh", "salt cut to eight"},
        {"a1b2$c3", "a1b2", "salt ends at the dollar"},
        {"12345678", "12345678", "a password longer than sixteen and thirty-two bytes, to loop"},
        {"./AZaz09", "./AZaz09", "1"},
    };
    for (const auto &c : cases) {
        char ours[64];
        ASSERT_EQ(vkr_md5_encode(c.password, c.salt, ours, sizeof ours), VKR_SUCCESS) << c.salt;
        // Both sides are complete "$1$salt$hash" texts, so the prefix and the salt as written out
        // are compared along with the hash. The next check then has the library find the salt in
        // its own output.
        EXPECT_EQ(ours, openssl_passwd("-1", c.effective, c.password)) << c.salt;
        EXPECT_EQ(vkr_password_validate(c.password, ours), VKR_SUCCESS) << ours;
    }
    // The empty password: openssl reads it from a file then.
    char ours[64];
    ASSERT_EQ(vkr_md5_encode("", "emptypw1", ours, sizeof ours), VKR_SUCCESS);
    std::string theirs;
    // The shell's printf turns the escape into one newline, so openssl reads an empty line and
    // takes it as the password.
    ASSERT_TRUE(run("printf '\\n' | openssl passwd -1 -salt emptypw1 -stdin", theirs));
    EXPECT_EQ(ours, theirs);
}

TEST_F(CryptoTest, Md5CryptChecksItsBuffer)
{
    char out[64];
    // "$1$" + 8 + "$" + 22 + NUL = 35 bytes.
    EXPECT_EQ(vkr_md5_encode("pw", "saltsalt", out, 34), ERANGE);
    ASSERT_EQ(vkr_md5_encode("pw", "saltsalt", out, 35), VKR_SUCCESS);
    // A length of 34 shows that the 35th byte went to the NUL. The first 12 characters are "$1$",
    // the eight salt characters and the closing dollar sign, which leaves 22 for the hash.
    EXPECT_EQ(strlen(out), 34u);
    EXPECT_EQ(std::string(out, 12), "$1$saltsalt$");
}

TEST_F(CryptoTest, PasswordValidateAcceptsEveryStoredForm)
{
    // The list grows with what the machine and the build offer. Without openssl or bcrypt the
    // other stored forms still go through the same checks below.
    std::vector<std::pair<std::string, std::string>> stored; // password, stored text
    if (have_openssl()) {
        stored.emplace_back("md5 secret", openssl_passwd("-1", "Ab3dEf7h", "md5 secret"));
        stored.emplace_back("sha256 secret", openssl_passwd("-5", "saltsaltsalt", "sha256 secret"));
        stored.emplace_back("sha512 secret", openssl_passwd("-6", "pepper.salt", "sha512 secret"));
    }
    char sha[40];
    vkr_sha1_base64("sha1 secret", 11, sha);
    stored.emplace_back("sha1 secret", sha);
    stored.emplace_back("abc", "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    char des[64];
    // A DES crypt result is 2 salt characters and 11 of hash. DES crypt looks at only the first
    // eight characters of a password, so this one must stay short: with eight or more, the "x"
    // appended in the loop below would be ignored and the mismatch check would fail.
    ASSERT_EQ(vkr_crypt("des", "xy", des, sizeof des), VKR_SUCCESS);
    EXPECT_EQ(strlen(des), 13u);
    stored.emplace_back("des", des);
#if VKR_HAVE_BCRYPT
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char bcrypt[128];
    ASSERT_EQ(vkr_bcrypt_encode("bcrypt secret", 5, salt, sizeof salt, bcrypt, sizeof bcrypt),
              VKR_SUCCESS);
    // Cost 5 is written as two digits. After these 7 characters come 22 for the salt and 31 for
    // the hash, 60 in all.
    EXPECT_EQ(std::string(bcrypt, 7), "$2y$05$");
    EXPECT_EQ(strlen(bcrypt), 60u);
    stored.emplace_back("bcrypt secret", bcrypt);
#endif
    // Plain text, also text that looks a little like a hash.
    stored.emplace_back("plain secret", "plain secret");
    // This text has 13 characters, the length of a DES crypt result, and the next begins with a
    // dollar sign as the tagged hashes do. Both must still be compared as plain text.
    stored.emplace_back("Password12345", "Password12345");
    stored.emplace_back("$notahash", "$notahash");

    for (const auto &[password, hash] : stored) {
        EXPECT_EQ(vkr_password_validate(password.c_str(), hash.c_str()), VKR_SUCCESS) << hash;
        EXPECT_EQ(vkr_password_validate((password + "x").c_str(), hash.c_str()),
                  VKR_STATUS_MISMATCH)
            << hash;
        EXPECT_EQ(vkr_password_validate("", hash.c_str()), VKR_STATUS_MISMATCH) << hash;
        // Knowing the stored text must not be enough to log in.
        if (password != hash) {
            EXPECT_EQ(vkr_password_validate(hash.c_str(), hash.c_str()), VKR_STATUS_MISMATCH)
                << hash;
        }
    }
    // Entries marked disabled never match, even themselves.
    EXPECT_EQ(vkr_password_validate("!", "!"), VKR_STATUS_MISMATCH);
    EXPECT_EQ(vkr_password_validate("*", "*"), VKR_STATUS_MISMATCH);
}

TEST_F(CryptoTest, BcryptAndCryptRejectBadArguments)
{
    const unsigned char salt[16] = {};
    char out[128];
#if VKR_HAVE_BCRYPT
    // Costs 3 and 32 lie just outside bcrypt's range of 4 to 31; cost 4 is accepted below. An
    // 8-byte salt is refused too, as bcrypt takes 16. A buffer too small for the 60 characters and
    // NUL is reported differently, as ERANGE.
    EXPECT_EQ(vkr_bcrypt_encode("pw", 3, salt, sizeof salt, out, sizeof out), EINVAL);
    EXPECT_EQ(vkr_bcrypt_encode("pw", 32, salt, sizeof salt, out, sizeof out), EINVAL);
    EXPECT_EQ(vkr_bcrypt_encode("pw", 4, salt, 8, out, sizeof out), EINVAL);
    EXPECT_EQ(vkr_bcrypt_encode("pw", 4, salt, sizeof salt, out, 20), ERANGE);
    ASSERT_EQ(vkr_bcrypt_encode("pw", 4, salt, sizeof salt, out, sizeof out), VKR_SUCCESS);
    // The setting of a hash reproduces it.
    char again[128];
    ASSERT_EQ(vkr_crypt("pw", out, again, sizeof again), VKR_SUCCESS);
    EXPECT_STREQ(again, out);
#else
    EXPECT_EQ(vkr_bcrypt_encode("pw", 5, salt, sizeof salt, out, sizeof out),
              VKR_STATUS_NOT_IMPLEMENTED);
#endif
    // This stands outside the conditional part, so an unknown scheme must fail in builds with and
    // without bcrypt. Only failure is required, not one particular code.
    EXPECT_NE(vkr_crypt("pw", "$9$unknown", out, sizeof out), VKR_SUCCESS);
}

// ---- the prompt ----

using clock_type = std::chrono::steady_clock;

// Reads from fd until the text holds want or the deadline passes.
bool read_until(int fd, std::string &text, const std::string &want, std::chrono::seconds limit)
{
    // The deadline is fixed once, so output that trickles in cannot stretch the wait. The text is
    // searched before any read, which means a match already in it returns at once without waiting
    // for new output.
    const auto deadline = clock_type::now() + limit;
    while (text.find(want) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        // A timeout and an interrupted poll both lead back to the loop head, where the time left
        // is worked out again.
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        // On Linux a pseudo-terminal master fails with EIO once its other side is closed, while a
        // pipe returns 0. Either way no more text can come.
        if (n <= 0)
            return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Everything until end of input (or the deadline).
void read_rest(int fd, std::string &text, std::chrono::seconds limit)
{
    const auto deadline = clock_type::now() + limit;
    while (clock_type::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at its deadline regularly even when
        // nothing arrives.
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        text.append(buf, static_cast<size_t>(n));
    }
}

// The child sends this struct through a pipe as raw bytes. That works because both processes are
// the same program, so the layout agrees, and because it holds the text itself rather than a
// pointer.
struct prompt_result {
    int status;
    size_t size;
    char text[64];
    int echo_after; // ECHO still set on the terminal afterwards
};

// In a child on a fresh pseudo-terminal: one vkr_password_get per line,
// each result written to report.
void prompt_child(int report, size_t bufsize, int calls)
{
    for (int i = 0; i < calls; ++i) {
        prompt_result r{};
        char buf[64];
        // The size goes in as the buffer's capacity and comes back as the length read, so it must
        // be set again before every call.
        size_t size = bufsize;
        r.status = vkr_password_get("Password: ", buf, &size);
        r.size = size;
        // One byte beyond the length brings the NUL along: a 7-character answer copies 8 bytes.
        memcpy(r.text, buf, std::min<size_t>(size + 1, sizeof r.text));
        termios t{};
        // When standard input is a pipe this call fails and t stays zero, so echo_after is 0. The
        // flag has meaning only for the tests that run on a terminal.
        tcgetattr(STDIN_FILENO, &t);
        r.echo_after = (t.c_lflag & ECHO) != 0;
        if (write(report, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            _exit(2);
    }
    // _exit keeps the forked copy from returning into the test and from running the parent's exit
    // handlers or flushing its buffered output a second time.
    _exit(0);
}

TEST_F(CryptoTest, PasswordGetReadsThroughTheTerminalWithoutEcho)
{
    const struct {
        // The three vectors run in step: entry i is what is typed, returned and stored for call i.
        // With 8 bytes of space the limit is 7 characters and the NUL, so "1234567" just fits and
        // "abcdefghijkl" is cut to "abcdefg".
        size_t bufsize;
        std::vector<std::string> lines;
        std::vector<int> status;
        std::vector<std::string> text;
    } cases[] = {
        {32, {"hunter2"}, {VKR_SUCCESS}, {"hunter2"}},
        {32, {""}, {VKR_SUCCESS}, {""}},
        // Too long: the start is kept, the rest of the line is consumed.
        {8, {"abcdefghijkl", "next"}, {ENAMETOOLONG, VKR_SUCCESS}, {"abcdefg", "next"}},
        {8, {"1234567"}, {VKR_SUCCESS}, {"1234567"}},
    };
    for (const auto &c : cases) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        int master = -1;
        // forkpty makes the new terminal the child's controlling terminal and its standard
        // streams. The parent plays the user through master: it reads the screen and types.
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            prompt_child(report[1], c.bufsize, static_cast<int>(c.lines.size()));
        }
        // The parent gives up its copy of the write end. Otherwise a child that died early would
        // leave the reads below waiting forever instead of seeing end of input.
        close(report[1]);
        std::string screen;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const size_t from = screen.size();
            ASSERT_TRUE(read_until(master, screen, "Password: ", std::chrono::seconds(20)))
                << "no prompt; saw: " << screen;
            // The 10 is the length of "Password: ". The prompt has to go because read_until
            // searches the text from its start and would take the old one for the next.
            screen.erase(from, screen.find("Password: ", from) + 10 - from); // consume this prompt
            const std::string line = c.lines[i] + "\n";
            ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
        prompt_result r{};
        for (size_t i = 0; i < c.lines.size(); ++i) {
            ASSERT_EQ(read(report[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
            EXPECT_EQ(r.status, c.status[i]) << c.lines[i];
            EXPECT_STREQ(r.text, c.text[i].c_str());
            EXPECT_EQ(r.size, c.text[i].size());
            EXPECT_TRUE(r.echo_after) << "echo left off";
        }
        // Reading on until the child's exit closes the terminal collects the last output before
        // the screen is examined.
        read_rest(master, screen, std::chrono::seconds(5));
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
        close(report[0]);
        close(master);
        // Nothing typed was shown; each answer ended with a newline.
        for (const auto &line : c.lines) {
            // An empty answer is left out because an empty string is found in any text.
            if (!line.empty()) {
                EXPECT_EQ(screen.find(line), std::string::npos) << screen;
            }
        }
        EXPECT_NE(screen.find('\n'), std::string::npos);
    }
}

// A signal handler gets no argument of its own, so the descriptor reaches it through this
// variable. The child sets it before installing the handler.
int interrupted_report = -1;

extern "C" void on_interrupt(int)
{
    termios t{};
    // The handler looks at the terminal at the moment the signal is delivered to the program, then
    // reports 'E' or 'N'. It uses only tcgetattr, write and _exit, which POSIX allows inside a
    // handler.
    tcgetattr(STDIN_FILENO, &t);
    const char flag = (t.c_lflag & ECHO) ? 'E' : 'N';
    (void)!write(interrupted_report, &flag, 1);
    _exit(0);
}

TEST_F(CryptoTest, PasswordGetRestoresEchoBeforeTheProgramsSignalHandler)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        interrupted_report = report[1];
        signal(SIGINT, on_interrupt);
        char buf[32];
        size_t size = sizeof buf;
        vkr_password_get("Secret: ", buf, &size);
        _exit(3); // the interrupt should have ended the program
    }
    close(report[1]);
    std::string screen;
    ASSERT_TRUE(read_until(master, screen, "Secret: ", std::chrono::seconds(20)));
    ASSERT_EQ(write(master, "par\x03", 4), 4); // Ctrl-C in the middle of typing
    char flag = 0;
    // If the child ended without running its handler, the closed pipe would make this read return
    // 0 and fail the test rather than hang.
    ASSERT_EQ(read(report[0], &flag, 1), 1);
    EXPECT_EQ(flag, 'E');
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    close(report[0]);
    close(master);
}

TEST_F(CryptoTest, PasswordGetPromptsAgainAfterASuspend)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        prompt_child(report[1], 32, 1);
    }
    close(report[1]);
    std::string screen;
    ASSERT_TRUE(read_until(master, screen, "Password: ", std::chrono::seconds(20)));
    // The first prompt is dropped so that the next wait can be met only by a second one.
    screen.clear();
    // Ctrl-Z while typing. The child's process group is orphaned, so the stop
    // itself is discarded; what is typed before it is thrown away and the
    // prompt comes again.
    ASSERT_EQ(write(master, "par\x1a", 4), 4);
    ASSERT_TRUE(read_until(master, screen, "Password: ", std::chrono::seconds(20))) << screen;
    ASSERT_EQ(write(master, "word\n", 5), 5);
    prompt_result r{};
    ASSERT_EQ(read(report[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    EXPECT_EQ(r.status, VKR_SUCCESS);
    // Exactly "word" shows that the letters typed before the suspend were discarded; had they been
    // kept, the answer would be "parword".
    EXPECT_STREQ(r.text, "word");
    EXPECT_TRUE(r.echo_after);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    close(report[0]);
    close(master);
}

TEST_F(CryptoTest, PasswordGetFallsBackToStandardInputWithoutATerminal)
{
    int input[2], errors[2], report[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(errors), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid(); // no controlling terminal: /dev/tty cannot be opened
        dup2(input[0], STDIN_FILENO);
        dup2(errors[1], STDERR_FILENO);
        // The child must close its own copy of this write end. While it stayed open, the third
        // call would wait for more input and never see the end.
        close(input[1]);
        close(errors[0]);
        close(report[0]);
        prompt_child(report[1], 32, 3);
    }
    close(input[0]);
    close(errors[1]);
    close(report[1]);
    const char text[] = "line one\r\nlast line without newline";
    // The whole input is written without its NUL and the pipe is then closed, so the end of input
    // comes straight after the unterminated last line.
    ASSERT_EQ(write(input[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(input[1]);

    // The CR of a CRLF ending does not count as part of the answer, and a last line without a
    // newline is still a success. Only a call that finds nothing left reports the end of input.
    const struct {
        int status;
        const char *text;
    } expected[] = {{VKR_SUCCESS, "line one"},
                    {VKR_SUCCESS, "last line without newline"},
                    {VKR_STATUS_EOF, ""}};
    for (const auto &e : expected) {
        prompt_result r{};
        ASSERT_EQ(read(report[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
        EXPECT_EQ(r.status, e.status) << e.text;
        EXPECT_STREQ(r.text, e.text);
    }
    std::string prompts;
    read_rest(errors[0], prompts, std::chrono::seconds(5));
    // Without a terminal the prompts go to standard error. Each of the three calls prints one,
    // including the call that meets the end of input, and nothing else is written there.
    EXPECT_EQ(prompts, "Password: Password: Password: ");
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    close(errors[0]);
    close(report[0]);
}

} // namespace
