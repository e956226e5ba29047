// Hashing, salts, password entry and line I/O shared by the password tools.
#include "passwd_common.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace password_tools {

const char salt_alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// While NULL, messages go straight to file descriptor 2.
vkr_file *errfile = nullptr;

namespace {

constexpr size_t max_random_bytes = 32;
constexpr size_t salt_length = 8;
constexpr size_t bcrypt_salt_bytes = 16;
// crypt() of traditional DES only looks at the first 8 characters.
constexpr size_t des_password_limit = 8;

// Formats on the stack first. ap is copied for each pass, since a va_list that has been walked
// cannot be used again for a long text.
void vmessage(const char *format, va_list ap)
{
    char text[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = vkr_vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    // 1023 characters fill the buffer and may have been cut, so that length also takes the heap
    // path; 1022 is the longest text written from here.
    if (static_cast<size_t>(n) < sizeof text - 1) {
        if (errfile) {
            vkr_file_write_full(errfile, text, static_cast<size_t>(n), nullptr);
        } else {
            ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(n));
            (void)ignored;
        }
        return;
    }
    // Longer than the stack buffer (a long name in the text): format on the heap.
    vkr_pool *pool;
    if (vkr_pool_create(&pool, nullptr) != VKR_SUCCESS)
        return;
    va_copy(copy, ap);
    const char *long_text = vkr_pvsprintf(pool, format, copy);
    va_end(copy);
    if (errfile) {
        vkr_file_puts(long_text, errfile);
    } else {
        ssize_t ignored = write(STDERR_FILENO, long_text, strlen(long_text));
        (void)ignored;
    }
    vkr_pool_destroy(pool);
}

// Reads the password from standard input. The input must end within the
// buffer; one trailing "\n", and a "\r" before it, are not part of it.
int password_from_stdin(hash_request *request, char *password)
{
    vkr_file *in;
    if (vkr_file_open_stdin(&in, request->pool) != VKR_SUCCESS) {
        request->error_text = "Unable to read from stdin.";
        return code_general;
    }
    // Room for a password that fills the buffer plus its line ending, and
    // one byte more to tell that the input goes on.
    char scratch[password_buffer_size + 2];
    size_t got = 0;
    // A short input ends in VKR_STATUS_EOF with got set to what arrived; plain success means that
    // scratch is full and the input too long.
    vkr_status rv = vkr_file_read_full(in, scratch, sizeof scratch, &got);
    if (rv != VKR_SUCCESS && rv != VKR_STATUS_EOF) {
        zero_fill(scratch, sizeof scratch);
        request->error_text = "Unable to read from stdin.";
        return code_general;
    }
    size_t len = got;
    if (rv == VKR_STATUS_EOF) {
        // For "abc\r\n" len goes from 5 to 3. A "\r" without a "\n" after it stays part of the
        // password.
        if (len > 0 && scratch[len - 1] == '\n') {
            --len;
            if (len > 0 && scratch[len - 1] == '\r')
                --len;
        }
    }
    // A read that fills the password buffer is too long, whether or not
    // more follows.
    if (rv != VKR_STATUS_EOF || len >= max_password_length) {
        zero_fill(scratch, sizeof scratch);
        request->error_text = vkr_psprintf(request->pool, "password too long (>%ld)",
                                           static_cast<long>(max_password_length));
        return code_overflow;
    }
    memcpy(password, scratch, len);
    password[len] = '\0';
    zero_fill(scratch, sizeof scratch);
    vkr_file_close(in);
    return code_ok;
}

// Asks twice and accepts only equal answers. Each failure clears the password buffer, which the
// first answer may have filled.
int password_from_prompt(hash_request *request, char *password)
{
    size_t size = password_buffer_size;
    vkr_status rv = vkr_password_get("New password: ", password, &size);
    if (rv != VKR_SUCCESS) {
        zero_fill(password, password_buffer_size);
        if (rv == ENAMETOOLONG) {
            request->error_text = vkr_psprintf(request->pool, "password too long (>%ld)",
                                               static_cast<long>(max_password_length));
            return code_overflow;
        }
        if (rv == EINTR) {
            request->error_text = "interrupted";
            return code_interrupted;
        }
        request->error_text = vkr_psprintf(request->pool, "unable to read password: %pm", &rv);
        return code_general;
    }
    char confirm[confirm_buffer_size];
    size = sizeof confirm;
    rv = vkr_password_get("Re-type new password: ", confirm, &size);
    // A confirmation that could not be read confirms nothing.
    const bool same = rv == VKR_SUCCESS && strcmp(password, confirm) == 0;
    zero_fill(confirm, sizeof confirm);
    if (!same) {
        zero_fill(password, password_buffer_size);
        if (rv == EINTR) {
            request->error_text = "interrupted";
            return code_interrupted;
        }
        request->error_text = "password verification error";
        return code_mismatch;
    }
    return code_ok;
}

int hash_crypt(hash_request *request, const char *password)
{
    char salt[salt_length + 1];
    int code = generate_salt(salt, salt_length, &request->error_text, request->pool);
    if (code != code_ok)
        return code;
    char result[128];
    vkr_status rv = vkr_crypt(password, salt, result, sizeof result);
    if (rv != VKR_SUCCESS) {
        request->error_text = vkr_psprintf(request->pool, "crypt() failed: %pm", &rv);
        return code_mismatch;
    }
    if (request->out_size >= 2)
        vkr_cpystrn(request->out, result, static_cast<size_t>(request->out_size - 1));
    // Hashes the first 8 characters again with the same salt. An equal result shows that the rest
    // had no effect, so the warning appears only for a password that was really cut; a scheme that
    // uses the whole text gives a different result.
    if (strlen(password) > des_password_limit) {
        char cut[des_password_limit + 1];
        memcpy(cut, password, des_password_limit);
        cut[des_password_limit] = '\0';
        char cut_result[128];
        if (vkr_crypt(cut, salt, cut_result, sizeof cut_result) == VKR_SUCCESS &&
            strcmp(result, cut_result) == 0)
            message("Warning: Password truncated to 8 characters by CRYPT algorithm.\n");
        zero_fill(cut, sizeof cut);
        zero_fill(cut_result, sizeof cut_result);
    }
    zero_fill(result, sizeof result);
    return code_ok;
}

int hash_md5(hash_request *request, const char *password)
{
    char salt[salt_length + 1];
    int code = generate_salt(salt, salt_length, &request->error_text, request->pool);
    if (code != code_ok)
        return code;
    vkr_status rv =
        vkr_md5_encode(password, salt, request->out, static_cast<size_t>(request->out_size));
    if (rv != VKR_SUCCESS) {
        request->error_text = vkr_psprintf(request->pool, "could not encode password: %pm", &rv);
        return code_general;
    }
    return code_ok;
}

// No salt is drawn, so equal passwords give equal entries.
int hash_sha1(hash_request *request, const char *password)
{
    // The identifier, then 28 base64 characters for the 20-byte SHA-1 digest, then the terminator.
    char result[VKR_SHA1PW_IDLEN + 28 + 1];
    const size_t len = strlen(password);
    vkr_sha1_base64(password, static_cast<int>(len), result);
    const size_t result_len = strlen(result);
    // out must hold the whole entry with its terminator; a cut hash would not match later.
    if (result_len == 0 || result_len + 1 > request->out_size) {
        request->error_text = "could not encode password";
        return code_general;
    }
    memcpy(request->out, result, result_len + 1);
    return code_ok;
}

int hash_bcrypt(hash_request *request, const char *password)
{
    unsigned char salt[bcrypt_salt_bytes];
    vkr_status rv = vkr_generate_random_bytes(salt, sizeof salt);
    if (rv != VKR_SUCCESS) {
        request->error_text =
            vkr_psprintf(request->pool, "Unable to generate random bytes: %pm", &rv);
        return code_random;
    }
    // Cost 0 means that none was given; mkhash has already checked the range of other values.
    const int cost = request->cost ? request->cost : default_bcrypt_cost;
    rv = vkr_bcrypt_encode(password, static_cast<unsigned int>(cost), salt, sizeof salt,
                           request->out, static_cast<size_t>(request->out_size));
    // Wiped before rv is examined, so the error returns are covered too.
    zero_fill(salt, sizeof salt);
    if (rv == VKR_STATUS_NOT_IMPLEMENTED) {
        request->error_text = "BCRYPT algorithm not supported on this platform";
        return code_unsupported;
    }
    if (rv != VKR_SUCCESS) {
        request->error_text = vkr_psprintf(request->pool, "Unable to encode with bcrypt: %pm", &rv);
        return code_mismatch;
    }
    return code_ok;
}

} // namespace

void message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vmessage(format, ap);
    va_end(ap);
}

// Uses explicit_bzero because a compiler may drop a plain memset on a buffer that is not read
// again. NULL or size 0 does nothing.
void zero_fill(void *memory, size_t size)
{
    if (memory && size)
        explicit_bzero(memory, size);
}

// Resets the whole request, so it must run before options are parsed and before out is set.
void init_hash_request(hash_request *request, vkr_pool *pool)
{
    *request = hash_request{};
    request->pool = pool;
    request->algorithm = alg_md5;
    request->password_source = pw_prompt;
}

int parse_common_options(hash_request *request, char option, const char *argument)
{
    switch (option) {
    case 'm':
        request->algorithm = alg_md5;
        return code_ok;
    case 's':
        request->algorithm = alg_sha1;
        return code_ok;
    case 'p':
        request->algorithm = alg_plain;
        message("Warning: storing passwords as plain text might just not work on this "
                "platform.\n");
        return code_ok;
    case 'd':
        request->algorithm = alg_crypt;
        return code_ok;
    case 'B':
#if VKR_HAVE_BCRYPT
        request->algorithm = alg_bcrypt;
        return code_ok;
#else
        request->error_text = "BCRYPT algorithm not supported on this platform";
        return code_unsupported;
#endif
    case 'C': {
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so it is zeroed first.
        errno = 0;
        const long value = argument ? strtol(argument, &end, 10) : 0;
        // "12" leaves end on the terminator and is accepted; "12x" stops at the x, and an empty
        // argument does not move end at all. The bcrypt limits are left to mkhash, as the
        // algorithm may be chosen after -C.
        if (!argument || end == argument || *end != '\0' || errno == ERANGE || value < 1 ||
            value > INT_MAX) {
            request->error_text = "argument to -C must be a positive integer";
            return code_syntax;
        }
        request->cost = static_cast<int>(value);
        return code_ok;
    }
    case 'b':
        // Only notes the source; the tool must set request->password itself, or mkhash would
        // prompt for it.
        request->password_source = pw_arg;
        return code_ok;
    case 'i':
        request->password_source = pw_stdin;
        return code_ok;
    default:
        request->error_text = vkr_psprintf(request->pool, "unknown option -%c", option);
        return code_syntax;
    }
}

int get_password(hash_request *request)
{
    char *password = static_cast<char *>(vkr_pcalloc(request->pool, password_buffer_size));
    const int code = request->password_source == pw_stdin ? password_from_stdin(request, password)
                                                          : password_from_prompt(request, password);
    if (code == code_ok)
        request->password = password;
    return code;
}

int mkhash(hash_request *request)
{
    if (request->cost != 0 && request->algorithm != alg_bcrypt)
        message("Warning: Ignoring -C argument for this algorithm.\n");
    if (request->algorithm == alg_bcrypt && request->cost != 0 &&
        (request->cost < min_bcrypt_cost || request->cost > max_bcrypt_cost)) {
        request->error_text = "argument to -C must be between 4 and 31 for bcrypt";
        return code_syntax;
    }
    if (!request->out || request->out_size == 0) {
        request->error_text = "no room for the hash";
        return code_general;
    }
    if (!request->password) {
        const int code = get_password(request);
        if (code != code_ok)
            return code;
    }
    char *password = request->password;
    int code;
    switch (request->algorithm) {
    case alg_plain:
        vkr_cpystrn(request->out, password, static_cast<size_t>(request->out_size));
        code = code_ok;
        break;
    case alg_crypt:
        code = hash_crypt(request, password);
        break;
    case alg_md5:
        code = hash_md5(request, password);
        break;
    case alg_sha1:
        code = hash_sha1(request, password);
        break;
    case alg_bcrypt:
        code = hash_bcrypt(request, password);
        break;
    default:
        request->error_text = "unknown algorithm";
        code = code_unsupported;
        break;
    }
    zero_fill(password, strlen(password));
    return code;
}

// Takes the random bytes as a stream of bits, lowest first, six per character. buffer needs count
// + 1 bytes; if the random bytes run out, the missing bits are 0.
void encode_salt(const unsigned char *random, size_t nbytes, char *buffer, size_t count)
{
    unsigned int accumulator = 0;
    int bits = 0;
    size_t next = 0;
    for (size_t i = 0; i < count; ++i) {
        // A first byte of 65 gives 65 & 63 = 1, the character '/', and leaves the value 1 in 2
        // bits. That is fewer than 6, so the next byte is added above them, shifted by 2.
        if (bits < 6 && next < nbytes) {
            accumulator |= static_cast<unsigned int>(random[next++]) << bits;
            bits += 8;
        }
        buffer[i] = salt_alphabet[accumulator & 63];
        accumulator >>= 6;
        bits -= 6;
    }
    buffer[count] = '\0';
}

int generate_salt(char *buffer, size_t count, const char **error_text, vkr_pool *pool)
{
    // Rounds up to whole bytes: 8 characters need 48 bits, and (48 + 7) / 8 = 6 bytes. The 32-byte
    // limit allows up to 42 characters.
    const size_t nbytes = (count * 6 + 7) / 8;
    if (nbytes > max_random_bytes) {
        *error_text = "salt too long";
        return code_general;
    }
    unsigned char random[max_random_bytes];
    vkr_status rv = vkr_generate_random_bytes(random, nbytes);
    if (rv != VKR_SUCCESS) {
        *error_text = vkr_psprintf(pool, "Unable to generate random bytes: %pm", &rv);
        return code_random;
    }
    encode_salt(random, nbytes, buffer, count);
    zero_fill(random, sizeof random);
    return code_ok;
}

namespace {

// Does not return, so callers of putline have no status to check.
[[noreturn]] void temp_write_failed(vkr_file *file, vkr_status rv)
{
    message("Error writing temp file: %pm", &rv);
    vkr_file_close(file);
    exit(code_file);
}

} // namespace

// Writes the text as given; a line ending must be part of it.
void putline(vkr_file *file, const char *text)
{
    vkr_status rv = vkr_file_write_full(file, text, strlen(text), nullptr);
    if (rv != VKR_SUCCESS)
        temp_write_failed(file, rv);
}

void putline(vkr_file *file, const std::string &text)
{
    vkr_status rv = vkr_file_write_full(file, text.data(), text.size(), nullptr);
    if (rv != VKR_SUCCESS)
        temp_write_failed(file, rv);
}

// Reads one line and keeps its "\n". A last line without one is still returned with VKR_SUCCESS;
// the following call then finds nothing and gives VKR_STATUS_EOF.
vkr_status read_line(vkr_file *file, std::string &line)
{
    line.clear();
    try {
        for (;;) {
            char c;
            vkr_status rv = vkr_file_getc(&c, file);
            if (rv == VKR_STATUS_EOF)
                return line.empty() ? VKR_STATUS_EOF : VKR_SUCCESS;
            if (rv != VKR_SUCCESS)
                return rv;
            line.push_back(c);
            if (c == '\n')
                return VKR_SUCCESS;
        }
    } catch (const std::bad_alloc &) {
        // Running out of memory becomes a status instead of an exception; the partial line is
        // dropped and its storage given back.
        line.clear();
        line.shrink_to_fit();
        return ENOMEM;
    }
}

} // namespace password_tools
