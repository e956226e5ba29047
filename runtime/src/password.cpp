// Password checking, the system crypt() and the no-echo prompt.
#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "vkr_crypto.h"

namespace {

// Compares without an early exit, so the time does not tell how much of a
// guess was right (only whether the lengths differ).
bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct crypt_area_free {
    void operator()(crypt_data *d) const
    {
        OPENSSL_cleanse(d, sizeof *d);
        free(d);
    }
};
using crypt_area = std::unique_ptr<crypt_data, crypt_area_free>;

// crypt_data is 32 KiB: too large for the stack of a worker thread.
crypt_area make_crypt_area()
{
    return crypt_area(static_cast<crypt_data *>(calloc(1, sizeof(crypt_data))));
}

constexpr std::string_view crypt64 =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A complete traditional DES hash: 2 salt and 11 hash characters, the last
// of which carries only 4 bits (its index is a multiple of 4).
bool is_des_hash(std::string_view h)
{
    if (h.size() != 13 || h.find_first_not_of(crypt64) != std::string_view::npos)
        return false;
    return crypt64.find(h.back()) % 4 == 0;
}

// Whether the stored text is a hash that the system crypt() computed for
// its own setting (result r). Then a mismatch is final: the plain-text
// comparison must not let the hash itself pass as the password.
bool is_complete_crypt_hash(std::string_view stored, std::string_view r)
{
    if (stored.size() != r.size())
        return false;
    if (stored.starts_with('$') || stored.starts_with('_'))
        return true;
    return is_des_hash(stored);
}

} // namespace

extern "C" {

vkr_status vkr_crypt(const char *pw, const char *setting, char *out, size_t out_len)
{
    if (!pw || !setting || !out)
        return EINVAL;
    crypt_area area = make_crypt_area();
    if (!area)
        return ENOMEM;
    errno = 0;
    const char *r = crypt_rn(pw, setting, area.get(), sizeof(crypt_data));
    if (!r)
        return errno ? errno : EINVAL;
    const size_t len = strlen(r);
    if (len + 1 > out_len)
        return ERANGE;
    memcpy(out, r, len + 1);
    return VKR_SUCCESS;
}

vkr_status vkr_bcrypt_encode(const char *pw, unsigned int count, const unsigned char *salt,
                             size_t salt_len, char *out, size_t out_len)
{
#if VKR_HAVE_BCRYPT
    if (!pw || !salt || !out || count < 4 || count > 31 || salt_len < 16 || salt_len > INT_MAX)
        return EINVAL;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2y$", count, reinterpret_cast<const char *>(salt),
                          static_cast<int>(salt_len), setting, sizeof setting))
        return EINVAL;
    return vkr_crypt(pw, setting, out, out_len);
#else
    (void)pw, (void)count, (void)salt, (void)salt_len, (void)out, (void)out_len;
    return VKR_STATUS_NOT_IMPLEMENTED;
#endif
}

vkr_status vkr_password_validate(const char *passwd, const char *hash)
{
    if (!passwd || !hash)
        return EINVAL;
    const std::string_view stored(hash);
    if (stored.starts_with("$1$")) {
        char computed[64];
        const vkr_status rv = vkr_md5_encode(passwd, hash, computed, sizeof computed);
        if (rv != VKR_SUCCESS)
            return rv;
        const bool same = constant_time_equal(computed, stored);
        OPENSSL_cleanse(computed, sizeof computed);
        return same ? VKR_SUCCESS : VKR_STATUS_MISMATCH;
    }
    if (stored.starts_with(VKR_SHA1PW_ID)) {
        char computed[64];
        const size_t len = strlen(passwd);
        if (len > INT_MAX)
            return VKR_STATUS_MISMATCH;
        vkr_sha1_base64(passwd, static_cast<int>(len), computed);
        const bool same = constant_time_equal(computed, stored);
        OPENSSL_cleanse(computed, sizeof computed);
        return same ? VKR_SUCCESS : VKR_STATUS_MISMATCH;
    }

    crypt_area area = make_crypt_area();
    if (!area)
        return ENOMEM;
    if (const char *r = crypt_rn(passwd, hash, area.get(), sizeof(crypt_data))) {
        if (constant_time_equal(r, stored))
            return VKR_SUCCESS;
        if (is_complete_crypt_hash(stored, r))
            return VKR_STATUS_MISMATCH;
    }
    // Not a hash crypt() understands: the tools can store plain text. A
    // leading '*' or '!' marks a disabled entry, never a password.
    if (stored.starts_with('*') || stored.starts_with('!'))
        return VKR_STATUS_MISMATCH;
    return constant_time_equal(passwd, stored) ? VKR_SUCCESS : VKR_STATUS_MISMATCH;
}

} // extern "C"

// ---- the prompt ----

namespace {

constexpr int watched_signals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGQUIT,
                                   SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t watched_count = sizeof watched_signals / sizeof watched_signals[0];

volatile sig_atomic_t caught_signals[NSIG];

extern "C" void note_signal(int signo)
{
    if (signo > 0 && signo < NSIG)
        caught_signals[signo] = 1;
}

bool is_job_control(int signo) { return signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU; }

void write_all(int fd, const char *s, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, s, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        s += n;
        len -= static_cast<size_t>(n);
    }
}

enum class prompt_end { line, eof, interrupted, error };

// One attempt: terminal set up, prompt, one line, terminal restored. While
// echo is off the usual terminating signals are caught so that the
// terminal is restored before they take effect; they are raised again
// afterwards (the caller sees which in caught_signals).
struct prompt_attempt {
    size_t len = 0;
    bool overflow = false;
    int error = 0;
    prompt_end end = prompt_end::eof;

    void run(const char *prompt, char *buf, size_t cap)
    {
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        const int in = tty >= 0 ? tty : STDIN_FILENO;
        const int out = tty >= 0 ? tty : STDERR_FILENO;

        struct sigaction previous[watched_count];
        bool installed[watched_count] = {};
        for (int s : watched_signals)
            caught_signals[s] = 0;
        struct sigaction catcher {};
        catcher.sa_handler = note_signal;
        sigemptyset(&catcher.sa_mask);
        catcher.sa_flags = 0; // no SA_RESTART: read() must return on a signal
        for (size_t i = 0; i < watched_count; ++i) {
            if (sigaction(watched_signals[i], nullptr, &previous[i]) == 0 &&
                previous[i].sa_handler != SIG_IGN)
                installed[i] = sigaction(watched_signals[i], &catcher, nullptr) == 0;
        }

        termios saved{};
        bool echo_off = false;
        if (isatty(in) && tcgetattr(in, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
            echo_off = tcsetattr(in, TCSAFLUSH, &quiet) == 0;
        }
        if (prompt)
            write_all(out, prompt, strlen(prompt));

        read_line(in, buf, cap);

        if (echo_off) {
            tcsetattr(in, TCSANOW, &saved);
            write_all(out, "\n", 1);
        }
        for (size_t i = 0; i < watched_count; ++i)
            if (installed[i])
                sigaction(watched_signals[i], &previous[i], nullptr);
        if (tty >= 0)
            close(tty);
    }

    static bool any_caught()
    {
        for (int s : watched_signals)
            if (caught_signals[s])
                return true;
        return false;
    }

    // The watched signals stay blocked except inside ppoll(), so one that
    // arrives between two reads is seen at the next check instead of being
    // lost while read() blocks.
    void read_line(int in, char *buf, size_t cap)
    {
        sigset_t watched, original;
        sigemptyset(&watched);
        for (int s : watched_signals)
            sigaddset(&watched, s);
        pthread_sigmask(SIG_BLOCK, &watched, &original);
        read_blocked(in, buf, cap, &original);
        pthread_sigmask(SIG_SETMASK, &original, nullptr);
    }

    void read_blocked(int in, char *buf, size_t cap, const sigset_t *wait_mask)
    {
        for (;;) {
            if (any_caught()) {
                end = prompt_end::interrupted;
                return;
            }
            struct pollfd pfd = {in, POLLIN, 0};
            if (ppoll(&pfd, 1, nullptr, wait_mask) < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                end = prompt_end::error;
                return;
            }
            char c;
            const ssize_t n = read(in, &c, 1);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                error = errno;
                end = prompt_end::error;
                return;
            }
            if (n == 0) {
                end = prompt_end::eof;
                return;
            }
            if (c == '\n') {
                end = prompt_end::line;
                return;
            }
            if (len + 1 < cap)
                buf[len++] = c;
            else
                overflow = true;
            c = 0;
        }
    }
};

} // namespace

extern "C" vkr_status vkr_password_get(const char *prompt, char *pwbuf, size_t *bufsize)
{
    if (!pwbuf || !bufsize || *bufsize == 0)
        return EINVAL;
    const size_t cap = *bufsize;
    for (;;) {
        prompt_attempt attempt;
        attempt.run(prompt, pwbuf, cap);
        if (attempt.end != prompt_end::interrupted) {
            size_t len = attempt.len;
            if (attempt.end == prompt_end::line && !attempt.overflow && len > 0 &&
                pwbuf[len - 1] == '\r')
                --len;
            pwbuf[len] = '\0';
            *bufsize = len;
            if (attempt.end == prompt_end::error) {
                OPENSSL_cleanse(pwbuf, cap);
                *bufsize = 0;
                return attempt.error;
            }
            if (attempt.overflow)
                return ENAMETOOLONG;
            if (attempt.end == prompt_end::eof && len == 0)
                return VKR_STATUS_EOF;
            return VKR_SUCCESS;
        }
        // The terminal is restored: let each signal have its usual effect.
        OPENSSL_cleanse(pwbuf, cap);
        *bufsize = 0;
        // One job-control stop is enough: a second would stop the program
        // again right after it was continued.
        bool stop = false, suspended = false;
        for (int s : watched_signals) {
            if (!caught_signals[s])
                continue;
            caught_signals[s] = 0;
            if (is_job_control(s)) {
                if (suspended)
                    continue;
                suspended = true;
            } else {
                stop = true;
            }
            kill(getpid(), s);
        }
        // Still running: a stop was continued (prompt again) or a handler
        // of the program returned.
        if (stop)
            return EINTR;
    }
}
