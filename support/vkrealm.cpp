// vkrealm: digest-authentication password files, one line per user and
// realm: user ":" realm ":" MD5(user ":" realm ":" password) in hex.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "passwd_common.h"
#include "tool_options.h"
#include "vkr.h"

using namespace password_tools;

namespace {

constexpr size_t max_field_length = 255;
constexpr size_t digest_text_size = 3 * max_field_length + 3;

const char *program = "vkrealm";

vkr_file *temp_file = nullptr;
// For the interrupt handler, which may only unlink by name.
char temp_path[VKR_PATH_MAX];
volatile sig_atomic_t temp_exists = 0;

extern "C" void interrupted(int)
{
    static const char text[] = "Interrupted.\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    if (temp_exists)
        unlink(temp_path);
    _exit(1);
}

void close_temp()
{
    if (temp_file) {
        temp_exists = 0;
        vkr_file_close(temp_file);
        temp_file = nullptr;
    }
}

[[noreturn]] void finish(int code)
{
    close_temp();
    exit(code);
}

[[noreturn]] void usage(int status = 1)
{
    message("Usage: vkrealm [-c] passwordfile realm username\n"
            "The -c flag creates a new file.\n");
    exit(status);
}

// --help, --version or an unknown long option where -c may stand.
void answer_long_option(const char *word, vkr_pool *pool)
{
    const vk_tool::long_option option = vk_tool::classify(word);
    switch (option.kind) {
    case vk_tool::long_kind::none:
        return;
    case vk_tool::long_kind::help:
        // The usage goes where messages go: here, standard output.
        if (vkr_file_open_stdout(&errfile, pool) != VKR_SUCCESS)
            exit(1);
        usage(0);
    case vk_tool::long_kind::version:
        vk_tool::print_version("vkrealm");
        exit(0);
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown(program, option.word);
        usage();
    }
}

// A name is never cut or changed: two long names cut to the same text
// would share one entry, and ':' or a line break would break the line.
void check_field(const char *what, const char *value)
{
    if (strlen(value) > max_field_length) {
        message("%s: %s too long (> %d)\n", program, what, static_cast<int>(max_field_length));
        exit(code_overflow);
    }
    if (strpbrk(value, ":\n")) {
        message("%s: %s contains an illegal character (':' or newline)\n", program, what);
        exit(code_overflow);
    }
}

// Prompts for the password twice and returns the entry line.
std::string make_entry(const char *user, const char *realm)
{
    char password[password_buffer_size];
    size_t size = sizeof password;
    vkr_status rv = vkr_password_get("New password: ", password, &size);
    if (rv != VKR_SUCCESS) {
        zero_fill(password, sizeof password);
        if (rv == ENAMETOOLONG) {
            message("password too long");
            finish(code_overflow);
        }
        char text[256];
        message("Could not read password: %s\n", vkr_strerror(rv, text, sizeof text));
        finish(1);
    }
    char confirm[password_buffer_size];
    size = sizeof confirm;
    rv = vkr_password_get("Re-type new password: ", confirm, &size);
    // A confirmation that could not be read confirms nothing.
    const bool same = rv == VKR_SUCCESS && strcmp(password, confirm) == 0;
    zero_fill(confirm, sizeof confirm);
    if (!same) {
        zero_fill(password, sizeof password);
        message("They don't match, sorry.\n");
        finish(1);
    }

    char text[digest_text_size];
    const int n = vkr_snprintf(text, sizeof text, "%s:%s:%s", user, realm, password);
    zero_fill(password, sizeof password);
    unsigned char digest[VKR_MD5_DIGESTSIZE];
    rv = vkr_md5(digest, text, static_cast<size_t>(n));
    zero_fill(text, sizeof text);
    if (rv != VKR_SUCCESS) {
        message("%s: could not compute the digest\n", program);
        finish(1);
    }
    std::string entry = std::string(user) + ':' + realm + ':';
    static const char hex[] = "0123456789abcdef";
    for (unsigned char byte : digest) {
        entry += hex[byte >> 4];
        entry += hex[byte & 15];
    }
    entry += '\n';
    return entry;
}

std::string_view without_line_end(std::string_view line)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

// Whether an entry line is for this user and realm: the user runs to the
// first ':', the realm to the next one or the end of the line, so a broken
// entry without its digest is replaced rather than left ahead of the new one.
bool entry_matches(std::string_view line, std::string_view user, std::string_view realm)
{
    const size_t first = line.find(':');
    const std::string_view rest =
        first == std::string_view::npos ? std::string_view() : line.substr(first + 1);
    return line.substr(0, first) == user && rest.substr(0, rest.find(':')) == realm;
}

int create_file(const char *file, const char *realm, const char *user, vkr_pool *pool)
{
    // Opened, not yet emptied: the old content stays until the new entry
    // is ready.
    vkr_file *f;
    vkr_status rv =
        vkr_file_open(&f, file, VKR_FOPEN_WRITE | VKR_FOPEN_CREATE, VKR_FPROT_OS_DEFAULT, pool);
    if (rv != VKR_SUCCESS) {
        char text[256];
        message("Could not open passwd file %s for writing: %s\n", file,
                vkr_strerror(rv, text, sizeof text));
        exit(1);
    }
    message("Adding password for %s in realm %s.\n", user, realm);
    const std::string entry = make_entry(user, realm);
    rv = vkr_file_trunc(f, 0);
    if (rv == VKR_SUCCESS)
        rv = vkr_file_write_full(f, entry.data(), entry.size(), nullptr);
    const vkr_status close_rv = vkr_file_close(f);
    if (rv == VKR_SUCCESS)
        rv = close_rv;
    if (rv != VKR_SUCCESS) {
        char text[256];
        message("Could not write passwd file %s: %s\n", file, vkr_strerror(rv, text, sizeof text));
        return 1;
    }
    return 0;
}

int update_file(const char *file, const char *realm, const char *user, vkr_pool *pool)
{
    const char *temp_dir;
    if (vkr_temp_dir_get(&temp_dir, pool) != VKR_SUCCESS) {
        message("%s: could not determine temp dir\n", program);
        exit(1);
    }
    char *name = vkr_psprintf(pool, "%s/%s", temp_dir, "vkrealm.tmp.XXXXXX");
    if (strlen(name) >= sizeof temp_path) {
        message("Could not open temp file %s.\n", name);
        exit(1);
    }
    const char *shown = vkr_pstrdup(pool, name);
    if (vkr_file_mktemp(&temp_file, name, 0, pool) != VKR_SUCCESS) {
        temp_file = nullptr;
        message("Could not open temp file %s.\n", shown);
        exit(1);
    }
    memcpy(temp_path, name, strlen(name) + 1);
    temp_exists = 1;

    vkr_file *in;
    if (vkr_file_open(&in, file, VKR_FOPEN_READ | VKR_FOPEN_BUFFERED, VKR_FPROT_OS_DEFAULT, pool) !=
        VKR_SUCCESS) {
        message("Could not open passwd file %s for reading.\n", file);
        message("Use -c option to create new one.\n");
        finish(1);
    }
    bool found = false;
    std::string line;
    vkr_status rv;
    while ((rv = read_line(in, line)) == VKR_SUCCESS) {
        // Every copied line ends in a newline, so an entry appended after
        // a last line without one stays a line of its own.
        if (line.back() != '\n')
            line.push_back('\n');
        const std::string_view content = without_line_end(line);
        if (found || content.empty() || content.front() == '#' ||
            !entry_matches(content, user, realm)) {
            putline(temp_file, line);
            continue;
        }
        message("Changing password for user %s in realm %s\n", user, realm);
        putline(temp_file, make_entry(user, realm));
        found = true;
    }
    vkr_file_close(in);
    if (rv != VKR_STATUS_EOF) {
        message("Could not read passwd file %s.\n", file);
        finish(1);
    }
    if (!found) {
        message("Adding user %s in realm %s\n", user, realm);
        putline(temp_file, make_entry(user, realm));
    }
    if (vkr_file_copy(name, file, VKR_FPROT_FILE_SOURCE_PERMS, pool) != VKR_SUCCESS) {
        message("%s: unable to update file %s\n", program, file);
        finish(1);
    }
    close_temp();
    return 0;
}

} // namespace

int main(int argc, const char *const argv[])
{
    vkr_pool *pool;
    if (vkr_app_initialize(&argc, &argv, nullptr) != VKR_SUCCESS ||
        vkr_pool_create(&pool, nullptr) != VKR_SUCCESS ||
        vkr_file_open_stderr(&errfile, pool) != VKR_SUCCESS)
        return 1;
    atexit(vkr_terminate);

    struct sigaction action {};
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    if (argc > 1)
        answer_long_option(argv[1], pool);
    bool create = false;
    if (argc == 5) {
        if (strcmp(argv[1], "-c") != 0)
            usage();
        create = true;
    } else if (argc != 4) {
        usage();
    }
    const char *file = argv[argc - 3];
    const char *realm = argv[argc - 2];
    const char *user = argv[argc - 1];
    check_field("username", user);
    check_field("realm", realm);

    const int code =
        create ? create_file(file, realm, user, pool) : update_file(file, realm, user, pool);
    finish(code);
}
