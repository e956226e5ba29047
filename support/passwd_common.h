// Hashing, salts, password entry and line I/O shared by the password tools.
#ifndef VK_SUPPORT_PASSWD_COMMON_H
#define VK_SUPPORT_PASSWD_COMMON_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vkr.h"

namespace password_tools {

// Exit and result codes shared by the password tools.
enum result_code : int {
    code_ok = 0,
    code_file = 1,         // file cannot be created, opened, read or written
    code_syntax = 2,       // bad options or arguments
    code_mismatch = 3,     // confirmation mismatch; crypt() failure
    code_interrupted = 4,  // interrupted by a signal
    code_overflow = 5,     // name, password, file name or record too long
    code_bad_user = 6,     // user name with a forbidden character
    code_bad_format = 7,   // input file not in the expected format
    code_random = 8,       // random bytes unavailable
    code_general = 9,      // other failure (stdin unreadable, encoding failure)
    code_unsupported = 10, // algorithm not supported
};

enum algorithm_id : int { alg_plain = 0, alg_crypt = 1, alg_md5 = 2, alg_sha1 = 3, alg_bcrypt = 4 };
enum password_source_id : int { pw_prompt = 0, pw_arg = 1, pw_stdin = 2 };

constexpr size_t max_password_length = 255;
constexpr size_t password_buffer_size = max_password_length + 1;
constexpr size_t confirm_buffer_size = password_buffer_size + 1;
constexpr int default_bcrypt_cost = 5;
constexpr int min_bcrypt_cost = 4;
constexpr int max_bcrypt_cost = 31;

// 64 characters, index 0 first.
extern const char salt_alphabet[];

struct hash_request {
    vkr_pool *pool;         // messages and copies
    const char *error_text; // set by a failing operation, printed by the caller
    char *out;              // the hash text goes here
    uint64_t out_size;      // size of out, NUL included
    char *password;         // from the command line, or NULL until obtained
    int algorithm;          // algorithm_id
    int cost;               // -C, 0 when not given
    int password_source;    // password_source_id
};

// Standard error, opened by each tool at start; every message goes there.
extern vkr_file *errfile;

// MD5, prompt, no cost, no password yet.
void init_hash_request(hash_request *request, vkr_pool *pool);

// -m -s -p -d -B -C -b -i. Returns a result code; error_text on failure.
int parse_common_options(hash_request *request, char option, const char *argument);

// Obtains the password into a pool buffer (request->password) from the
// terminal prompt (with confirmation) or standard input.
int get_password(hash_request *request);

// Writes the hash text of the password into out; the password text is
// zero-filled afterwards.
int mkhash(hash_request *request);

// count characters of salt_alphabet from fresh random bytes, then a NUL.
int generate_salt(char *buffer, size_t count, const char **error_text, vkr_pool *pool);

// The deterministic half of generate_salt: consumes random bits six at a
// time, low bits first. nbytes must be at least (count * 6 + 7) / 8.
void encode_salt(const unsigned char *random, size_t nbytes, char *buffer, size_t count);

// Writes text to the temporary file; on failure reports, closes the file
// and exits 1.
void putline(vkr_file *file, const char *text);
void putline(vkr_file *file, const std::string &text);

// Reads one whole line, its newline included when present. VKR_STATUS_EOF
// when nothing is left; ENOMEM when the line does not fit in memory.
vkr_status read_line(vkr_file *file, std::string &line);

// Overwrites memory in a way the compiler may not drop.
void zero_fill(void *memory, size_t size);

// printf-style message on errfile (standard error when errfile is unset).
void message(const char *format, ...) VKR_PRINTF(1, 2);

} // namespace password_tools

#endif
