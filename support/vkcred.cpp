// vkcred: add, update or delete a user in a flat password file, or print
// the entry. The file is never edited in place: its new content is written
// to a temporary file that is then copied over it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "passwd_common.h"
#include "tool_options.h"
#include "vkr.h"

using namespace password_tools;

namespace {

// Builds a "user:hash" record from the command line and a password, then prints it, merges it into
// a flat password file or, when deleting, drops the user's entry. check_args yields the mode bits
// and names and loads hash_request, which mkrecord passes to mkhash and which brings back the
// error text. main tests access to the file before a password is asked for, streams the old lines
// into a temporary file, and copies that over the target as its last step, so an earlier failure
// leaves existing entries untouched. Once temp_file is open, main leaves through finish.
constexpr int mode_new_file = 1;
// Each mode is a separate bit of arguments::mask, so a new one needs the next power of two.
// check_args refuses any two of the three together.
constexpr int mode_no_file = 2;
constexpr int mode_delete_user = 4;

constexpr size_t max_filename_length = 1023;
constexpr size_t max_user_length = 255;
// Bounds the hash text as well as the finished record, in both cases with the terminating NUL
// included.
constexpr size_t record_buffer_size = 256;

const char *program = "vkcred";

[[noreturn]] void usage(int status = code_syntax)
{
    message("Usage:\n"
            "\tvkcred [-cimBdpsD] [-C cost] passwordfile username\n"
            "\tvkcred -b[cmBdpsD] [-C cost] passwordfile username password\n"
            "\n"
            "\tvkcred -n[imBdps] [-C cost] username\n"
            "\tvkcred -nb[mBdps] [-C cost] username password\n"
            " -c  Create a new file.\n"
            " -n  Don't update file; display results on stdout.\n"
            " -b  Use the password from the command line rather than prompting for it.\n"
            " -i  Read password from stdin without verification (for script usage).\n"
            " -m  Force MD5 encryption of the password (default).\n"
            " -B  Force bcrypt encryption of the password (very secure).\n"
            " -C  Set the computing time used for the bcrypt algorithm\n"
            "     (higher is more secure but slower, default: %d, valid: 4 to 31).\n"
            " -d  Force CRYPT encryption of the password (8 chars max, insecure).\n"
            " -s  Force SHA encryption of the password (insecure).\n"
            " -p  Do not encrypt the password (plaintext, insecure).\n"
            " -D  Delete the specified user.\n"
            "On other systems than Windows and NetWare the '-p' flag will probably not work.\n"
            "The SHA algorithm does not use a salt and is less secure than the MD5 algorithm.\n",
            default_bcrypt_cost);
    exit(status);
}

constexpr const char *option_letters = "cnmspdBbDiC:";

// --help, --version and unknown long options, before the letters are read.
void answer_long_option(int argc, const char *const *argv, vkr_pool *pool)
{
    const vk_tool::long_option option = vk_tool::find_long_option(argc, argv, option_letters);
    switch (option.kind) {
    case vk_tool::long_kind::none:
        return;
    case vk_tool::long_kind::help:
        // The usage goes where messages go: here, standard output.
        if (vkr_file_open_stdout(&errfile, pool) != VKR_SUCCESS)
            exit(code_file);
        usage(code_ok);
    case vk_tool::long_kind::version:
        vk_tool::print_version("vkcred");
        exit(code_ok);
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown(program, option.word);
        usage();
    }
}

// How a forbidden character reads in a message.
std::string shown(char c)
{
    // A raw line break would split the message itself, so it is spelled out. Of the characters
    // check_args refuses, just ':' reaches the default branch.
    switch (c) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    default:
        return std::string(1, c);
    }
}

// file stays null with -n, so code that uses it must first rule out mode_no_file. The password is
// not kept here but in hash_request.
struct arguments {
    int mask = 0;
    bool password_on_command_line = false;
    const char *file = nullptr;
    const char *user = nullptr;
};

arguments check_args(hash_request *request, int argc, const char *const *argv, vkr_pool *pool)
{
    arguments args;
    if (argc <= 0)
        usage();
    vkr_getopt_state *state;
    if (vkr_getopt_init(&state, pool, argc, argv) != VKR_SUCCESS)
        usage();
    answer_long_option(argc, argv, pool);
    char option;
    const char *option_argument;
    vkr_status rv;
    while ((rv = vkr_getopt(state, option_letters, &option, &option_argument)) == VKR_SUCCESS) {
        switch (option) {
        case 'c':
            args.mask |= mode_new_file;
            break;
        case 'n':
            args.mask |= mode_no_file;
            break;
        case 'D':
            args.mask |= mode_delete_user;
            break;
        default:
            if (option == 'b')
                args.password_on_command_line = true;
            const int code = parse_common_options(request, option, option_argument);
            if (code != code_ok) {
                message("%s: %s\n", program, request->error_text);
                exit(code);
            }
        }
    }
    if (rv != VKR_STATUS_EOF)
        usage();

    if ((args.mask & mode_new_file) && (args.mask & mode_no_file)) {
        message("%s: -c and -n options conflict\n", program);
        exit(code_syntax);
    }
    if ((args.mask & mode_new_file) && (args.mask & mode_delete_user)) {
        message("%s: -c and -D options conflict\n", program);
        exit(code_syntax);
    }
    if ((args.mask & mode_no_file) && (args.mask & mode_delete_user)) {
        message("%s: -n and -D options conflict\n", program);
        exit(code_syntax);
    }

    int expected = (args.mask & mode_no_file) ? 1 : 2;
    if (args.password_on_command_line)
        ++expected;
    if (argc - state->ind != expected)
        usage();

    int i = state->ind;
    if (!(args.mask & mode_no_file)) {
        args.file = state->argv[i++];
        if (strlen(args.file) > max_filename_length) {
            message("%s: filename too long\n", program);
            exit(code_overflow);
        }
    }
    args.user = state->argv[i++];
    if (strlen(args.user) > max_user_length) {
        message("%s: username too long (> %d)\n", program, static_cast<int>(max_user_length));
        exit(code_overflow);
    }
    // A line break in the name would split the record into two lines.
    if (const char *bad = strpbrk(args.user, ":\n\r")) {
        message("%s: username contains illegal character '%s'\n", program, shown(*bad).c_str());
        exit(code_bad_user);
    }
    if (args.password_on_command_line) {
        const char *password = state->argv[i++];
        if (strlen(password) > max_password_length) {
            message("%s: password too long (> %d)\n", program,
                    static_cast<int>(max_password_length + 1));
            exit(code_overflow);
        }
        request->password = vkr_pstrdup(pool, password);
    }
    return args;
}

// user ":" hash "\n", in out (record_buffer_size bytes).
int mkrecord(hash_request *request, const char *user, char *record)
{
    char hash[record_buffer_size];
    // out points at a local array for the length of the mkhash call and is reset right after, so
    // the request never keeps a pointer to a dead buffer. Each way out wipes the array.
    request->out = hash;
    request->out_size = sizeof hash;
    int code = mkhash(request);
    request->out = nullptr;
    request->out_size = 0;
    if (code != code_ok) {
        zero_fill(hash, sizeof hash);
        return code;
    }
    // Plain text is stored as given, and a line break would end the record early.
    if (strpbrk(hash, "\n\r")) {
        zero_fill(hash, sizeof hash);
        request->error_text = "a plain text password cannot contain a line break";
        return code_general;
    }
    // Counts the ':' and the newline; ">=" leaves room for the NUL. A 5-letter user allows a hash
    // of up to 248 characters: 5 + 1 + 248 + 1 = 255. This is a tighter bound than the user name
    // limit in check_args, and it keeps vkr_snprintf from cutting the record.
    if (strlen(user) + 1 + strlen(hash) + 1 >= record_buffer_size) {
        zero_fill(hash, sizeof hash);
        request->error_text = "resultant record too long";
        return code_overflow;
    }
    vkr_snprintf(record, record_buffer_size, "%s:%s\n", user, hash);
    zero_fill(hash, sizeof hash);
    return code_ok;
}

// A directory or other non-regular file counts as not existing, the same as a failed stat.
bool exists(const char *file, vkr_pool *pool)
{
    vkr_finfo info;
    const vkr_status rv = vkr_stat(&info, file, VKR_FINFO_TYPE, pool);
    return rv == VKR_SUCCESS && info.filetype == VKR_REG;
}

// Whether the file can be opened with these flags (creating it empties
// nothing: only a missing file is created).
bool accessible(const char *file, int32_t flags, vkr_pool *pool)
{
    vkr_file *f;
    if (vkr_file_open(&f, file, flags, VKR_FPROT_OS_DEFAULT, pool) != VKR_SUCCESS)
        return false;
    vkr_file_close(f);
    return true;
}

// The user name of an entry: the text before the first ':'.
std::string_view entry_user(std::string_view trimmed)
{
    // Without a ':' the whole text would be returned, so main rejects such lines before calling
    // this.
    return trimmed.substr(0, trimmed.find(':'));
}

// Non-null exactly while there is an open temporary file for finish to close.
vkr_file *temp_file = nullptr;

[[noreturn]] void finish(int code)
{
    if (temp_file) {
        vkr_file_close(temp_file);
        temp_file = nullptr;
    }
    exit(code);
}

// Whether the file exists already; exits when it cannot be used as asked.
bool check_file(const arguments &args, vkr_pool *pool)
{
    const char *file = args.file;
    bool existing = exists(file, pool);
    if (!existing) {
        if (!(args.mask & mode_new_file)) {
            message("%s: cannot modify file %s; use '-c' to create it\n", program, file);
            exit(code_file);
        }
        if (!accessible(file, VKR_FOPEN_WRITE | VKR_FOPEN_CREATE, pool)) {
            message("%s: cannot create file %s\n", program, file);
            exit(code_file);
        }
    } else if (!accessible(file, VKR_FOPEN_READ | VKR_FOPEN_WRITE | VKR_FOPEN_APPEND, pool)) {
        message("%s: cannot open file %s for read/write access\n", program, file);
        exit(code_file);
    }
    return existing;
}

// The temporary file the new contents are written to; its name.
const char *open_temp_file(vkr_pool *pool)
{
    const char *temp_dir;
    if (vkr_temp_dir_get(&temp_dir, pool) != VKR_SUCCESS) {
        message("%s: could not determine temp dir\n", program);
        exit(code_file);
    }
    char *temp_name = vkr_psprintf(pool, "%s/%s", temp_dir, "vkcred.tmp.XXXXXX");
    const char *temp_shown = vkr_pstrdup(pool, temp_name);
    if (vkr_file_mktemp(&temp_file, temp_name, 0, pool) != VKR_SUCCESS) {
        temp_file = nullptr;
        message("%s: unable to create temporary file %s\n", program, temp_shown);
        exit(code_file);
    }
    return temp_name;
}

// Copy the file's lines to the temporary file, replacing (or, deleting,
// leaving out) the user's entries; how many there were.
int copy_entries(const arguments &args, const char *record, vkr_pool *pool)
{
    const char *file = args.file;
    vkr_file *in;
    if (vkr_file_open(&in, file, VKR_FOPEN_READ | VKR_FOPEN_BUFFERED, VKR_FPROT_OS_DEFAULT, pool) !=
        VKR_SUCCESS) {
        message("%s: unable to read file %s\n", program, file);
        finish(code_file);
    }
    int found = 0;
    std::string line;
    vkr_status rv;
    while ((rv = read_line(in, line)) == VKR_SUCCESS) {
        // Every copied line ends in a newline, so an entry appended
        // after a last line without one stays a line of its own.
        if (line.back() != '\n')
            line.push_back('\n');
        std::string_view trimmed(line);
        trimmed.remove_prefix(std::min(trimmed.find_first_not_of(" \t\r\n\f\v"), trimmed.size()));
        if (trimmed.empty() || trimmed.front() == '#') {
            putline(temp_file, line);
            continue;
        }
        if (trimmed.find(':') == std::string_view::npos) {
            message("%s: The file %s does not appear to be a valid vkcred file.\n", program, file);
            vkr_file_close(in);
            finish(code_bad_format);
        }
        if (entry_user(trimmed) != args.user) {
            putline(temp_file, line);
            continue;
        }
        ++found;
        if (args.mask & mode_delete_user) {
            message("Deleting ");
        } else {
            message("Updating ");
            putline(temp_file, record);
        }
    }
    vkr_file_close(in);
    if (rv != VKR_STATUS_EOF) {
        message("%s: unable to read file %s\n", program, file);
        finish(code_file);
    }
    return found;
}

} // namespace

int main(int argc, const char *const argv[])
{
    if (vkr_app_initialize(&argc, &argv, nullptr) != VKR_SUCCESS)
        return code_file;
    atexit(vkr_terminate);
    vkr_pool *pool;
    if (vkr_pool_create(&pool, nullptr) != VKR_SUCCESS)
        return code_file;
    if (vkr_file_open_stderr(&errfile, pool) != VKR_SUCCESS)
        return code_file;

    hash_request request;
    init_hash_request(&request, pool);
    const arguments args = check_args(&request, argc, argv, pool);
    const char *file = args.file;
    const char *user = args.user;

    bool existing = false;
    if (!(args.mask & mode_no_file))
        existing = check_file(args, pool);

    char record[record_buffer_size] = "";
    if (!(args.mask & mode_delete_user)) {
        const int code = mkrecord(&request, user, record);
        if (code != code_ok) {
            message("%s: %s\n", program, request.error_text);
            exit(code);
        }
        if (args.mask & mode_no_file) {
            vkr_file *out;
            if (vkr_file_open_stdout(&out, pool) != VKR_SUCCESS ||
                vkr_file_printf(out, "%s\n", record) != VKR_SUCCESS)
                exit(code_file);
            exit(code_ok);
        }
    }

    const char *temp_name = open_temp_file(pool);
    int found = 0;
    if (existing && !(args.mask & mode_new_file))
        found = copy_entries(args, record, pool);
    if (!found) {
        if (args.mask & mode_delete_user) {
            message("User %s not found\n", user);
            finish(code_ok);
        }
        message("Adding ");
        putline(temp_file, record);
    }
    message("password for user %s\n", user);
    zero_fill(record, sizeof record);

    if (vkr_file_copy(temp_name, file, VKR_FPROT_FILE_SOURCE_PERMS, pool) != VKR_SUCCESS) {
        message("%s: unable to update file %s\n", program, file);
        finish(code_file);
    }
    finish(code_ok);
}
