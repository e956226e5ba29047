// vkvault: basic-authentication passwords in a DBM database. Adds or
// updates a user (with an optional comment), deletes, verifies, lists, or
// prints a record without a database.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "passwd_common.h"
#include "tool_options.h"
#include "vkr.h"

using namespace password_tools;

namespace {

// Counted in bytes by strlen and inclusive: a name of 64 bytes passes valid_user, one of 65 is
// refused.
constexpr size_t max_user_length = 64;
constexpr size_t hash_buffer_size = 256;

// The value add doubles as "no command option seen", which is how set_command tells a first choice
// from a conflicting one.
enum class command { add, no_database, list, verify, remove };

// Everything one run needs, filled by parse_arguments and then read by the later steps. The text
// pointers are borrowed, not owned; dbm is the one member that has to be released, through
// close_database.
struct vault_state {
    vkr_dbm *dbm = nullptr;
    hash_request request{};
    const char *db_path = nullptr;
    const char *user = nullptr;
    const char *comment = nullptr;
    const char *db_type = "default";
    bool create = false;
    bool read_only = false;
    bool comment_given = false;
    bool password_on_command_line = false;
    const char *password_argument = nullptr; // -b, taken once the user name passed
    command cmd = command::add;
};

// While the database is being created or changed (open, store or delete,
// close), an interrupt waits until it is consistent on disk. One that
// arrives during a change lets the change finish and be reported.
volatile sig_atomic_t writing = 0;
// Set by the handler while writing is 1. Only open_database acts on it, as nothing has been
// changed at that point; after a store or delete the run simply completes.
volatile sig_atomic_t interrupt_pending = 0;

// Either records the interrupt or ends the process on the spot, depending on writing. It uses
// write and _exit because message and exit could be entered here halfway through another call of
// themselves.
extern "C" void vkvault_interrupted(int)
{
    if (writing) {
        interrupt_pending = 1;
        return;
    }
    // Nothing unwritten is held in memory outside a change, so leaving
    // without the close loses nothing. Only async-signal-safe calls here.
    static const char text[] = "vkvault Interrupted !\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    // Unlike exit, this skips the vkr_terminate handler registered in main.
    _exit(code_interrupted);
}

[[noreturn]] void vkvault_usage(int status = code_syntax)
{
    message("vkvault -- program for manipulating DBM password databases.\n\n"
            "Usage: vkvault   [-cimBdpstvx] [-C cost] [-TDBTYPE] database username\n"
            "                -b[cmBdptsv] [-C cost] [-TDBTYPE] database username password\n"
            "                -n[imBdpst]  [-C cost] username\n"
            "                -nb[mBdpst]  [-C cost] username password\n"
            "                -v[imBdps]   [-C cost] [-TDBTYPE] database username\n"
            "                -vb[mBdps]   [-C cost] [-TDBTYPE] database username password\n"
            "                -x                     [-TDBTYPE] database username\n"
            "                -l                     [-TDBTYPE] database\n"
            "Options:\n"
            "   -c   Create a new database.\n"
            "   -n   Don't update database; display results on stdout.\n"
            "   -b   Use the password from the command line rather than prompting for it.\n"
            "   -i   Read password from stdin without verification (for script usage).\n"
            "   -m   Force MD5 encryption of the password (default).\n"
            "   -B   Force BCRYPT encryption of the password (very secure).\n"
            "   -C   Set the computing time used for the bcrypt algorithm\n"
            "        (higher is more secure but slower, default: %d, valid: 4 to 31).\n"
            "   -d   Force CRYPT encryption of the password (8 chars max, insecure).\n"
            "   -s   Force SHA encryption of the password (insecure).\n"
            "   -p   Do not encrypt the password (plaintext, insecure).\n"
            "   -T   DBM Type (SDBM|GDBM|DB|default).\n"
            "   -l   Display usernames from database on stdout.\n"
            "   -v   Verify the username/password.\n"
            "   -x   Remove the username record from database.\n"
            "   -t   The last param is username comment.\n"
            "The SHA algorithm does not use a salt and is less secure than the MD5 algorithm.\n",
            default_bcrypt_cost);
    exit(status);
}

constexpr const char *option_letters = "cnmspdBbivxltC:T:";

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
        vkvault_usage(code_ok);
    case vk_tool::long_kind::version:
        vk_tool::print_version("vkvault");
        exit(code_ok);
    case vk_tool::long_kind::unknown:
        vk_tool::report_unknown("vkvault", option.word);
        vkvault_usage();
    }
}

// Clearing the pointer makes a second call harmless. That matters because main closes the database
// itself after a change and then still leaves through finish.
void close_database(vault_state &state)
{
    if (state.dbm) {
        vkr_dbm_close(state.dbm);
        state.dbm = nullptr;
    }
}

// The way out once a database may be open. exit does not run destructors of locals in main, so the
// handle has to be closed explicitly first. Callers rely on this not returning and carry on
// without an else.
[[noreturn]] void finish(vault_state &state, int code)
{
    close_database(state);
    exit(code);
}

// Repeating the same option is accepted, while two different ones, such as -v with -x, end in the
// usage text.
void set_command(vault_state &state, command cmd)
{
    // One command per run.
    if (state.cmd != command::add && state.cmd != cmd)
        vkvault_usage();
    state.cmd = cmd;
}

// Options, then the arguments in their order: database, user, password,
// comment.
void parse_arguments(vault_state &state, int argc, const char *const *argv, vkr_pool *pool)
{
    vkr_getopt_state *opts;
    if (argc <= 0 || vkr_getopt_init(&opts, pool, argc, argv) != VKR_SUCCESS)
        vkvault_usage();
    answer_long_option(argc, argv, pool);
    char option;
    const char *option_argument;
    vkr_status rv;
    while ((rv = vkr_getopt(opts, option_letters, &option, &option_argument)) == VKR_SUCCESS) {
        switch (option) {
        case 'c':
            state.create = true;
            break;
        case 'n':
            set_command(state, command::no_database);
            break;
        case 'l':
            set_command(state, command::list);
            state.read_only = true;
            break;
        case 'v':
            set_command(state, command::verify);
            state.read_only = true;
            break;
        case 'x':
            set_command(state, command::remove);
            break;
        case 't':
            state.comment_given = true;
            break;
        case 'T':
            state.db_type = option_argument;
            break;
        default: {
            if (option == 'b')
                state.password_on_command_line = true;
            const int code = parse_common_options(&state.request, option, option_argument);
            if (code != code_ok) {
                message("Error: %s\n", state.request.error_text);
                exit(code);
            }
        }
        }
    }
    if (rv != VKR_STATUS_EOF)
        vkvault_usage();

    int expected = 2;
    if (state.cmd == command::no_database || state.cmd == command::list)
        --expected;
    if (state.comment_given)
        ++expected;
    if (state.password_on_command_line)
        ++expected;
    if (argc - opts->ind != expected)
        vkvault_usage();

    int i = opts->ind;
    if (state.cmd != command::no_database)
        state.db_path = opts->argv[i++];
    if (state.cmd != command::list)
        state.user = opts->argv[i++];
    if (state.password_on_command_line)
        state.password_argument = opts->argv[i++];
    if (state.comment_given)
        state.comment = opts->argv[i++];
}

// Returns only with an open database; a failure or an interrupt held back during the open ends the
// program here.
void open_database(vault_state &state, vkr_pool *pool)
{
    int32_t mode;
    if (state.create)
        mode = VKR_DBM_RWCREATE;
    else
        mode = state.read_only ? VKR_DBM_READONLY : VKR_DBM_READWRITE;
    // Creating a database writes its first pages: not to be cut short.
    writing = 1;
    const vkr_status rv =
        vkr_dbm_open_ex(&state.dbm, state.db_type, state.db_path, mode, VKR_FPROT_OS_DEFAULT, pool);
    writing = 0;
    if (rv != VKR_SUCCESS) {
        // No handle came out of the failed open, so nothing may be left that looks like one to
        // close.
        state.dbm = nullptr;
        char text[256];
        message("Error opening database %s\n", state.db_path);
        message("%s\n", vkr_strerror(rv, text, sizeof text));
        exit(code_file);
    }
    // The handler only recorded an interrupt that came during the open. It is honoured now, after
    // a proper close, before any record is touched.
    if (interrupt_pending) {
        close_database(state);
        message("vkvault Interrupted !\n");
        exit(code_interrupted);
    }
}

vkr_datum datum_of(const char *text) { return vkr_datum{const_cast<char *>(text), strlen(text)}; }

std::string_view view_of(const vkr_datum &d) { return std::string_view(d.dptr, d.dsize); }

int list_users(vault_state &state)
{
    vkr_datum key;
    // A failing first lookup and a null key are both reported as an empty database, with a
    // successful result.
    if (vkr_dbm_firstkey(state.dbm, &key) != VKR_SUCCESS || !key.dptr) {
        message("Empty database -- %s\n", state.db_path);
        return code_ok;
    }
    message("Dumping records from database -- %s\n", state.db_path);
    message("    %-32s Comment\n", "Username");
    int count = 0;
    // A null key marks the end of the walk. Either failure inside the loop breaks out early, and
    // the total then covers the records printed so far.
    while (key.dptr) {
        vkr_datum value;
        if (vkr_dbm_fetch(state.dbm, key, &value) != VKR_SUCCESS || !value.dptr) {
            message("Failed getting data from %s\n", state.db_path);
            break;
        }
        const std::string_view user = view_of(key);
        const std::string_view record = view_of(value);
        message("    %-32.*s", static_cast<int>(user.size()), user.data());
        const size_t colon = record.find(':');
        if (colon != std::string_view::npos) {
            // Only the first colon separates, so a comment may hold more of them: "hash:a:b"
            // prints "a:b".
            const std::string_view comment = record.substr(colon + 1);
            message(" %.*s", static_cast<int>(comment.size()), comment.data());
        }
        message("\n");
        ++count;
        vkr_dbm_freedatum(state.dbm, value);
        // The next key is found from the current one, which stays valid
        // until then.
        vkr_datum current = key;
        if (vkr_dbm_nextkey(state.dbm, &key) != VKR_SUCCESS) {
            message("Failed getting NextKey\n");
            break;
        }
        vkr_dbm_freedatum(state.dbm, current);
    }
    message("Total #records : %d\n", count);
    return code_ok;
}

// Reports the reason itself, so the caller only has to choose the exit code.
bool valid_user(const char *user)
{
    const size_t len = strlen(user);
    if (len == 0 || len > max_user_length) {
        message("Invalid username length\n");
        return false;
    }
    // The line printed for -n joins user, hash and comment with colons, so one inside the name
    // would shift the fields.
    if (strchr(user, ':')) {
        message("Username contains invalid characters\n");
        return false;
    }
    return true;
}

// The user name, and the password from the command line or the terminal.
void check_user_and_password(vault_state &state, vkr_pool *pool)
{
    if (state.cmd != command::list && !valid_user(state.user))
        finish(state, code_bad_user);

    if (state.password_argument) {
        if (strlen(state.password_argument) > max_password_length) {
            message("Error: password too long (>%ld)\n", static_cast<long>(max_password_length));
            finish(state, code_overflow);
        }
        state.request.password = vkr_pstrdup(pool, state.password_argument);
    }
    if (state.cmd != command::list && state.cmd != command::remove && !state.request.password) {
        const int code = get_password(&state.request);
        if (code != code_ok) {
            message("Error: %s\n", state.request.error_text);
            finish(state, code);
        }
    }
}

void verify_user(vault_state &state)
{
    vkr_datum value;
    if (vkr_dbm_fetch(state.dbm, datum_of(state.user), &value) != VKR_SUCCESS || !value.dptr) {
        message("The user '%s' could not be found in database\n", state.user);
        finish(state, code_bad_user);
    }
    std::string stored(view_of(value));
    stored.resize(std::min(stored.find(':'), stored.size()));
    const vkr_status rv = vkr_password_validate(state.request.password, stored.c_str());
    zero_fill(state.request.password, strlen(state.request.password));
    if (rv != VKR_SUCCESS) {
        message("Password mismatch for user '%s'\n", state.user);
        finish(state, code_mismatch);
    }
    message("Password validated for user '%s'\n", state.user);
}

void remove_user(vault_state &state)
{
    const vkr_datum key = datum_of(state.user);
    writing = 1;
    if (!vkr_dbm_exists(state.dbm, key) || vkr_dbm_delete(state.dbm, key) != VKR_SUCCESS) {
        writing = 0;
        message("Cannot find user '%s' in database\n", state.user);
        finish(state, code_bad_user);
    }
}

void make_hash(vault_state &state, char *hash, size_t size)
{
    state.request.out = hash;
    state.request.out_size = size;
    const int code = mkhash(&state.request);
    if (code != code_ok) {
        message("Error: %s\n", state.request.error_text);
        finish(state, code);
    }
    // The first ':' of a record ends the hash: a plain text password
    // holding one could never be verified.
    if (strchr(hash, ':')) {
        zero_fill(hash, size);
        message("Error: a plain text password cannot contain ':'\n");
        finish(state, code_general);
    }
}

// Store an added user, close the database and say what became of it.
void save_database(vault_state &state, const char *hash, bool changed, vkr_pool *pool)
{
    writing = 1;
    if (state.cmd == command::add) {
        const vkr_datum key = datum_of(state.user);
        changed = vkr_dbm_exists(state.dbm, key);
        std::string value = hash;
        if (state.comment) {
            value += ':';
            value += state.comment;
        }
        const vkr_status rv = vkr_dbm_store(state.dbm, key, vkr_datum{value.data(), value.size()});
        zero_fill(value.data(), value.size());
        if (rv != VKR_SUCCESS) {
            char text[256];
            message("Error storing user '%s' in database %s: %s\n", state.user, state.db_path,
                    vkr_strerror(rv, text, sizeof text));
            finish(state, code_file);
        }
    }
    close_database(state);
    writing = 0;
    vkr_file *out;
    if (vkr_file_open_stdout(&out, pool) == VKR_SUCCESS)
        vkr_file_printf(out, "Database %s %s.\n", state.db_path,
                        state.create ? "created" : (changed ? "modified" : "updated"));
}

} // namespace

int main(int argc, const char *const argv[])
{
    vkr_pool *pool = nullptr;
    if (vkr_app_initialize(&argc, &argv, nullptr) != VKR_SUCCESS ||
        vkr_pool_create(&pool, nullptr) != VKR_SUCCESS ||
        vkr_file_open_stderr(&errfile, pool) != VKR_SUCCESS) {
        static const char text[] = "Unable to initialize vkvault terminating!\n";
        ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        return code_file;
    }
    atexit(vkr_terminate);

    struct sigaction action {};
    action.sa_handler = vkvault_interrupted;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    vault_state state;
    init_hash_request(&state.request, pool);
    parse_arguments(state, argc, argv, pool);

    if (state.cmd != command::no_database)
        open_database(state, pool);
    check_user_and_password(state, pool);

    char hash[hash_buffer_size] = "";
    bool changed = false;
    switch (state.cmd) {
    case command::list:
        list_users(state);
        break;
    case command::verify:
        verify_user(state);
        break;
    case command::remove:
        remove_user(state);
        changed = true;
        break;
    case command::add:
    case command::no_database:
        make_hash(state, hash, sizeof hash);
        break;
    }

    if (state.dbm && !state.read_only)
        save_database(state, hash, changed, pool);
    if (state.cmd == command::no_database) {
        if (state.comment)
            message("%s:%s:%s\n", state.user, hash, state.comment);
        else
            message("%s:%s\n", state.user, hash);
    }
    zero_fill(hash, sizeof hash);
    finish(state, code_ok);
}
