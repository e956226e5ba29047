// The access log: one line per request, written from log_transaction.
//
// A format is compiled once, when the configuration is read, into a list of
// items; a request walks that list into the worker's own buffer. Each
// worker thread has one buffer per log target, so workers never wait on
// each other; a flusher thread per child empties every buffer at least once
// a second, and the child empties them again after its workers have ended
// (a stop, or the end of an old generation after a graceful restart).
//
// Targets: a file (opened by the parent, shared by the children through
// O_APPEND), a program behind a pipe (the server's piped-log machinery,
// kept across restarts so an old generation's lines reach the same
// program), or syslog. A pipe is written without blocking, in pieces of at
// most PIPE_BUF that the kernel keeps whole: a log program that is slow or
// gone costs lines, never a worker. Lost lines are counted and reported
// once when the loss starts and once when it ends.
//
// Text that comes from the request or the response is escaped: '"' and
// '\' get a backslash, every other byte outside printable ASCII becomes
// \xhh, so no request can add a line or break a field.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vk_config.h"
#include "vk_core.h"
#include "vk_filter.h"
#include "vk_hooks.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_names.h"
#include "vkr_thread_proc.h"

// Turns finished requests into access-log lines and carries them to their targets. Reading the
// configuration compiles layouts and collects targets in the generation record; the targets are
// opened next, and a child then starts its flusher and logs through per-thread buffers numbered
// like the target list. Two connection filters add up bytes when a layout asks for them. Locks are
// taken registry first, then a thread's buffers. The generation must outlive the child state,
// because the final flush still looks targets up in it.
extern "C" vk_module kol_ora_module;

VK_LOG_USE_MODULE(kol_ora);

namespace {

// ---- formats ----

enum class item_kind {
    literal,
    client_ip,       // %a (client), %{c}a (the connection's peer)
    local_ip,        // %A
    body_bytes,      // %B
    body_bytes_clf,  // %b: "-" for none
    duration,        // %D (µs), %T (seconds or the unit in braces)
    filename,        // %f
    remote_host,     // %h
    protocol,        // %H
    request_header,  // %{Name}i
    keepalives,      // %k
    identity,        // %l
    log_id,          // %L
    method,          // %m
    note,            // %{Name}n
    response_header, // %{Name}o
    env_var,         // %{Name}e
    port,            // %p
    pid,             // %P, %{tid}P
    query,           // %q
    request_line,    // %r
    handler,         // %R
    status,          // %s
    time,            // %t, %{strftime format}t
    user,            // %u
    url_path,        // %U
    server_name,     // %v
    host_name,       // %V
    bytes_in,        // %I: request line, header and body as read
    bytes_out,       // %O: status line, header and body as sent
    conn_status,     // %X
};

// Internal redirects turn one client request into a chain. If /a is answered by the error document
// /e, original is /a and final is /e, so %<U logs /a and %>U logs /e.
enum class which_request { original, final };

// arg_len is used for literals alone; the other kinds read arg up to its NUL.
struct item {
    item_kind kind;
    which_request which;
    const char *arg; // literal text, header name, unit or time format; may be NULL
    size_t arg_len;
};

// Not changed once compiled, so the workers share it without a lock.
struct format {
    const char *text; // as written
    item *items;
    int count;
};

constexpr const char common_layout[] = "%h %l %u %t \"%r\" %>s %b";
constexpr const char combined_layout[] =
    "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"";

// What a letter means, and which request it looks at without < or >.
struct letter_def {
    char letter;
    item_kind kind;
    which_request by_default;
};

// A letter missing here is refused. The original request is the default for what was asked and
// when (r, U, t, D, T) and for s; the other letters look at the request that gave the answer.
constexpr letter_def letters[] = {
    {'a', item_kind::client_ip, which_request::final},
    {'A', item_kind::local_ip, which_request::final},
    {'B', item_kind::body_bytes, which_request::final},
    {'b', item_kind::body_bytes_clf, which_request::final},
    {'D', item_kind::duration, which_request::original},
    {'e', item_kind::env_var, which_request::final},
    {'f', item_kind::filename, which_request::final},
    {'h', item_kind::remote_host, which_request::final},
    {'H', item_kind::protocol, which_request::final},
    {'I', item_kind::bytes_in, which_request::final},
    {'i', item_kind::request_header, which_request::final},
    {'k', item_kind::keepalives, which_request::final},
    {'l', item_kind::identity, which_request::final},
    {'L', item_kind::log_id, which_request::final},
    {'m', item_kind::method, which_request::final},
    {'n', item_kind::note, which_request::final},
    {'O', item_kind::bytes_out, which_request::final},
    {'o', item_kind::response_header, which_request::final},
    {'p', item_kind::port, which_request::final},
    {'P', item_kind::pid, which_request::final},
    {'q', item_kind::query, which_request::final},
    {'r', item_kind::request_line, which_request::original},
    {'R', item_kind::handler, which_request::final},
    {'s', item_kind::status, which_request::original},
    {'t', item_kind::time, which_request::original},
    {'T', item_kind::duration, which_request::original},
    {'u', item_kind::user, which_request::final},
    {'U', item_kind::url_path, which_request::original},
    {'v', item_kind::server_name, which_request::final},
    {'V', item_kind::host_name, which_request::final},
    {'X', item_kind::conn_status, which_request::final},
};

const letter_def *find_letter(char c)
{
    for (const letter_def &d : letters)
        if (d.letter == c)
            return &d;
    return nullptr;
}

// %T's unit: seconds unless the braces say ms or us. Marked by arg.
constexpr const char unit_ms[] = "ms";
// Compared by address, not by text: put_item tests arg == unit_us, so compile_format must store
// these very pointers and not a copy from the pool.
constexpr const char unit_us[] = "us";

// Compiles text; NULL and *error on a fault. *counts_bytes is set when it
// uses %I or %O.
format *compile_format(vkr_pool *p, const char *text, const char **error, bool *counts_bytes)
{
    std::vector<item> items;
    std::string literal;
    // Gathers plain text into one item, which costs a request a single append. Called before a
    // format item is added and once at the end, it keeps the items in the order they were written.
    auto flush_literal = [&] {
        if (literal.empty())
            return;
        items.push_back(item{item_kind::literal, which_request::final,
                             vkr_pstrmemdup(p, literal.data(), literal.size()), literal.size()});
        literal.clear();
    };
    const std::string_view f(text);
    for (size_t i = 0; i < f.size();) {
        const char c = f[i];
        // \n and \t become control characters; another pair gives its second character, so \"
        // gives a quote. A backslash at the very end has nothing to escape and stays itself.
        if (c == '\\' && i + 1 < f.size()) {
            const char n = f[i + 1];
            literal += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            i += 2;
            continue;
        }
        if (c != '%') {
            literal += c;
            ++i;
            continue;
        }
        const size_t start = i++;
        if (i < f.size() && f[i] == '%') {
            literal += '%';
            ++i;
            continue;
        }
        std::optional<which_request> which;
        std::string_view arg;
        bool has_arg = false;
        // Arrows and braces may come in either order: %>{X}o equals %{X}>o. The last of several
        // arrows wins. A second brace group ends the loop and is then refused as an unknown
        // letter.
        for (;;) {
            if (i < f.size() && (f[i] == '<' || f[i] == '>')) {
                which = f[i] == '<' ? which_request::original : which_request::final;
                ++i;
            } else if (i < f.size() && f[i] == '{' && !has_arg) {
                const size_t close = f.find('}', i);
                if (close == std::string_view::npos) {
                    *error = vkr_psprintf(p, "format item \"%s\" has no closing brace",
                                          vkr_pstrmemdup(p, f.data() + start, f.size() - start));
                    return nullptr;
                }
                arg = f.substr(i + 1, close - i - 1);
                has_arg = true;
                i = close + 1;
            } else {
                break;
            }
        }
        const letter_def *def = i < f.size() ? find_letter(f[i]) : nullptr;
        if (!def) {
            // If the text ends before a letter, the message quotes what there is and does not
            // reach past the end.
            const size_t end = i < f.size() ? i + 1 : i;
            *error = vkr_psprintf(p, "unknown format item \"%s\"",
                                  vkr_pstrmemdup(p, f.data() + start, end - start));
            return nullptr;
        }
        ++i;
        item it{def->kind, which.value_or(def->by_default), nullptr, 0};
        if (has_arg) {
            it.arg = vkr_pstrmemdup(p, arg.data(), arg.size());
            it.arg_len = arg.size();
        }
        const bool needs_name = def->kind == item_kind::request_header ||
                                def->kind == item_kind::response_header ||
                                def->kind == item_kind::env_var || def->kind == item_kind::note;
        // These four look something up by name, so %i and %{}i are refused here, and put_item can
        // use arg without testing it.
        if (needs_name && (!has_arg || arg.empty())) {
            *error = vkr_psprintf(p, "format item \"%%%c\" needs a name in braces: %%{Name}%c",
                                  def->letter, def->letter);
            return nullptr;
        }
        // Bare %T and %{s}T both leave arg NULL, which put_item takes as seconds.
        if (def->letter == 'T' && has_arg) {
            if (arg == "ms")
                it.arg = unit_ms;
            else if (arg == "us")
                it.arg = unit_us;
            else if (arg == "s")
                it.arg = nullptr;
            else {
                *error =
                    vkr_psprintf(p, "format item \"%%{%s}T\": the unit is s, ms or us", it.arg);
                return nullptr;
            }
        }
        // %D is the same item as %T, fixed to microseconds; anything given in braces is
        // overwritten.
        if (def->letter == 'D')
            it.arg = unit_us;
        if (def->letter == 'a' && has_arg && arg != "c") {
            *error = vkr_psprintf(p, "format item \"%%{%s}a\": only %%{c}a is known", it.arg);
            return nullptr;
        }
        // put_item tells these words apart by their first letter, which works because others are
        // refused here. The same holds for pid and tid below.
        if (def->letter == 'p' && has_arg && arg != "canonical" && arg != "local" &&
            arg != "remote") {
            *error = vkr_psprintf(p, "format item \"%%{%s}p\": canonical, local or remote", it.arg);
            return nullptr;
        }
        if (def->letter == 'P' && has_arg && arg != "pid" && arg != "tid") {
            *error = vkr_psprintf(p, "format item \"%%{%s}P\": pid or tid", it.arg);
            return nullptr;
        }
        // Set but not cleared, so one layout is enough to make connections count, even a named
        // format that no AccessLog uses.
        if (def->kind == item_kind::bytes_in || def->kind == item_kind::bytes_out)
            *counts_bytes = true;
        flush_literal();
        items.push_back(it);
    }
    flush_literal();
    auto *out = static_cast<format *>(vkr_palloc(p, sizeof(format)));
    out->text = vkr_pstrdup(p, text);
    out->count = static_cast<int>(items.size());
    // One slot more than needed, so that an empty layout does not ask for zero bytes.
    out->items = static_cast<item *>(vkr_palloc(p, sizeof(item) * (items.size() + 1)));
    std::copy(items.begin(), items.end(), out->items);
    return out;
}

// ---- targets ----

enum class target_kind { file, pipe, syslog };

// One per distinct name, shared by the log entries that use it. Several threads change lost and
// failing, hence the atomics; the other fields are fixed before a child starts logging.
struct target {
    const char *name; // as configured
    target_kind kind;
    int fd;              // file and pipe
    int syslog_priority; // syslog
    // PIPE_BUF for a pipe, 16384 for a file, and 0 for syslog, which is not buffered.
    size_t capacity;     // of a thread's buffer for it
    // The position in generation->targets. Both must agree: flush_thread goes from buffer number
    // to target, emit from target to buffer.
    int index;           // of its buffer in every thread
    vk_server *server;   // where its trouble is told
    std::atomic<uint64_t> lost;
    std::atomic<bool> failing;
};

struct log_entry {
    target *to;
    const format *layout;
    const char *env_name; // NULL: always
    bool env_negated;     // log only when env_name is unset
};

// add_log creates the vector and registers its cleanup; a merged configuration merely borrows the
// pointer.
struct server_conf {
    std::vector<log_entry> *logs; // NULL or empty: the main server's
};

// This generation's named formats and targets; the module is loaded again
// for every generation, and these are reset in pre_config regardless.
struct generation_state {
    std::vector<std::pair<std::string, format *>> formats;
    // Must not grow once a child logs, since my_buffers sizes a thread's buffers by it.
    std::vector<target *> targets;
    bool counts_bytes = false; // a layout uses %I or %O: connections count them
    vk_filter_type *count_in = nullptr;
    vk_filter_type *count_out = nullptr;
};
generation_state *generation = nullptr;

// Frees the record and its vectors. The formats and targets they point to belong to the
// configuration pools.
vkr_status forget_generation(void *)
{
    delete generation;
    generation = nullptr;
    return VKR_SUCCESS;
}

struct facility_name {
    const char *name;
    int value;
};

constexpr facility_name facilities[] = {
    {"auth", LOG_AUTH},     {"cron", LOG_CRON},     {"daemon", LOG_DAEMON}, {"kern", LOG_KERN},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},     {"news", LOG_NEWS},     {"syslog", LOG_SYSLOG},
    {"user", LOG_USER},     {"uucp", LOG_UUCP},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

// Pipes to log programs, kept in the process pool across generations: the
// children of an old generation still write to the one they inherited
// while it finishes, and the program must still be there to read it.
struct kept_pipe {
    kept_pipe *next;
    const char *program; // as configured, after the "|"
    vkr_file *write_end;
};
struct kept_pipes {
    kept_pipe *first;
};
constexpr const char kept_pipes_key[] = "kol_ora_module pipes";

// ---- per-thread buffers ----

struct buffer {
    std::string data;
};

// lock guards by_target, which the owning thread and the flusher both touch. line is used by the
// owner alone and needs no lock.
struct thread_buffers {
    std::mutex lock;
    std::vector<buffer> by_target;
    std::string line; // the line being made, reused
};

// registry_lock guards threads, flusher_lock guards stopping. The record exists just in a child
// that has targets; otherwise child stays NULL and log_request returns at once.
struct child_state {
    std::mutex registry_lock;
    std::vector<thread_buffers *> threads;
    std::mutex flusher_lock;
    std::condition_variable flusher_wake;
    bool stopping = false;
    std::thread flusher;
};
child_state *child = nullptr;
// A cached pointer: the buffers belong to child->threads and are deleted in end_child, so a worker
// must not log after that.
thread_local thread_buffers *mine = nullptr;

size_t count_lines(std::string_view text)
{
    size_t n = 0;
    for (const char c : text)
        n += c == '\n';
    return n;
}

// Counts what was left when the write failed; a remainder without a newline still counts as one
// line. The exchange lets a single thread report the start of a loss, however many fail together.
void note_loss(target *t, std::string_view unwritten, int error)
{
    const uint64_t lines = count_lines(unwritten);
    t->lost.fetch_add(lines ? lines : 1);
    if (!t->failing.exchange(true)) {
        vk_log_error(VK_LOG_ERR, error, t->server,
                     VK_LOGNO(10150) "access log %s takes no more lines; lines are counted as "
                                     "lost until it takes them again",
                     t->name);
    }
}

// The relaxed test is the whole cost while a log works. The exchange then picks one thread to
// report and to take the count back to 0, so that a later loss is counted afresh.
void note_success(target *t)
{
    if (!t->failing.load(std::memory_order_relaxed))
        return;
    if (t->failing.exchange(false)) {
        vk_log_error(VK_LOG_ERR, 0, t->server,
                     VK_LOGNO(10151) "access log %s takes lines again; %llu lines were lost",
                     t->name, static_cast<unsigned long long>(t->lost.exchange(0)));
    }
}

// Writes whole lines out; what cannot be written is lost.
void write_out(target *t, std::string_view text)
{
    while (!text.empty()) {
        size_t piece = text.size();
        // A pipe's buffer holds at most PIPE_BUF, so it is a single long line that gets cut here.
        // With PIPE_BUF at 4096, a line of 5000 bytes goes out as 4096 and 904, and another
        // writer's text may land between the two.
        if (t->kind == target_kind::pipe && piece > PIPE_BUF) {
            // Whole lines of at most PIPE_BUF: the kernel keeps them from
            // mixing with another thread's or process's.
            const size_t cut = text.substr(0, PIPE_BUF).rfind('\n');
            piece = cut == std::string_view::npos ? PIPE_BUF : cut + 1;
        }
        const ssize_t n = write(t->fd, text.data(), piece);
        // A signal came before anything was written, so the same piece is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // A full pipe ends up here with EAGAIN, as it does not block. Zero counts as a failure
        // too, since trying again might loop without end. Pieces written earlier stay written; the
        // rest is dropped.
        if (n <= 0) {
            note_loss(t, text, n < 0 ? errno : 0);
            return;
        }
        // A short write goes on from where it stopped.
        text.remove_prefix(static_cast<size_t>(n));
    }
    note_success(t);
}

// Holds the lock over both the write and the clear: a line the owner added between them would
// vanish uncounted. The owner waits in emit meanwhile.
void flush_thread(thread_buffers *tb)
{
    std::lock_guard<std::mutex> hold(tb->lock);
    for (size_t i = 0; i < tb->by_target.size(); ++i) {
        std::string &data = tb->by_target[i].data;
        if (data.empty())
            continue;
        write_out(generation->targets[i], data);
        // Cleared even if the write failed. Lost lines are counted, not kept for another try, so
        // the buffer cannot grow during an outage.
        data.clear();
    }
}

void flush_all()
{
    // Keeps the list still while it is walked; a worker about to log its first line waits in
    // my_buffers. The threads' locks are taken inside this one, so code that holds one of them
    // must not ask for this.
    std::lock_guard<std::mutex> hold(child->registry_lock);
    for (thread_buffers *tb : child->threads)
        flush_thread(tb);
}

void run_flusher()
{
    // Started before the child blocks its signals: without this, a signal
    // meant for the child's signal handling could be taken here.
    vkr_setup_signal_thread();
    std::unique_lock<std::mutex> hold(child->flusher_lock);
    while (!child->stopping) {
        // Ends after a second, on the call from end_child, or for no reason at all, and an early
        // flush does no harm. stopping is set under flusher_lock and tested before each wait, so a
        // stop that arrives during flush_all is still seen.
        child->flusher_wake.wait_for(hold, std::chrono::seconds(1));
        // Released while writing, so that end_child can set stopping without waiting for a slow
        // log.
        hold.unlock();
        flush_all();
        hold.lock();
    }
}

// The order matters: the flusher is stopped and joined first, because it uses child and the
// buffers that are deleted further down. Clearing child at the end makes a second call harmless.
vkr_status end_child(void *)
{
    if (!child)
        return VKR_SUCCESS;
    {
        std::lock_guard<std::mutex> hold(child->flusher_lock);
        child->stopping = true;
    }
    child->flusher_wake.notify_all();
    if (child->flusher.joinable())
        child->flusher.join();
    // The workers have ended: what they left is written now.
    flush_all();
    // A loss still open at the end would otherwise go without its count, as note_success will not
    // be called again.
    for (target *t : generation->targets)
        if (t->failing.load())
            vk_log_error(VK_LOG_ERR, 0, t->server,
                         VK_LOGNO(10152) "access log %s: %llu lines were lost", t->name,
                         static_cast<unsigned long long>(t->lost.load()));
    for (thread_buffers *tb : child->threads)
        delete tb;
    delete child;
    child = nullptr;
    return VKR_SUCCESS;
}

// The flusher has to be started in the child itself, since a thread of the parent does not survive
// a fork. Without targets nothing is created, and logging stays off.
void start_child(vkr_pool *pchild, vk_server *)
{
    if (!generation || generation->targets.empty())
        return;
    // Set before the thread starts, because run_flusher reads child at once.
    child = new child_state;
    child->flusher = std::thread(run_flusher);
    vkr_pool_cleanup_register(pchild, nullptr, end_child, vkr_pool_cleanup_null);
}

// A thread's first line creates its buffers and registers them; later calls return the cached
// pointer without taking a lock.
thread_buffers *my_buffers()
{
    if (mine)
        return mine;
    auto *tb = new thread_buffers;
    tb->by_target.resize(generation->targets.size());
    // emit keeps the text within the capacity, so with this room reserved an append does not
    // allocate while the lock is held.
    for (size_t i = 0; i < tb->by_target.size(); ++i)
        tb->by_target[i].data.reserve(generation->targets[i]->capacity);
    tb->line.reserve(1024);
    // Registered last, once the buffers are complete: from here on the flusher may walk them.
    std::lock_guard<std::mutex> hold(child->registry_lock);
    child->threads.push_back(tb);
    mine = tb;
    return tb;
}

// ---- bytes of a connection ----

// Counted by two connection filters, only when a layout asks; a request
// logs what moved since the previous one was logged.
struct byte_counts {
    int64_t in;
    int64_t out;
    // Where the totals stood when the previous request was logged.
    int64_t logged_in;
    int64_t logged_out;
};

struct request_bytes {
    int64_t in;
    int64_t out;
};

// Adds up the buckets from the first argument up to, but not including, end. A length of -1 means
// not yet known and adds nothing.
int64_t known_length(vkr_bucket *from, vkr_bucket *end)
{
    int64_t total = 0;
    for (vkr_bucket *b = from; b != end; b = vkr_bucket_next(b))
        if (b->length != static_cast<size_t>(-1))
            total += static_cast<int64_t>(b->length);
    return total;
}

vkr_status count_in(vk_filter *f, vkr_brigade *bb, vk_input_mode mode, vkr_read_type_e block,
                    vkr_off readbytes)
{
    // bb may already hold buckets, and those were not read now. In an empty brigade the last
    // element is the ring's sentinel, whose next is the first bucket added, so the same expression
    // serves both cases.
    vkr_bucket *before = vkr_brigade_last(bb);
    const vkr_status rv = vk_get_brigade(f->next, bb, mode, block, readbytes);
    // A speculative read leaves the bytes for a later read, which counts them.
    if (rv == VKR_SUCCESS && mode != VK_READ_SPECULATIVE && mode != VK_READ_INIT)
        static_cast<byte_counts *>(f->ctx)->in +=
            known_length(vkr_bucket_next(before), vkr_brigade_sentinel(bb));
    return rv;
}

// Counts before passing on, because the filters further down consume the buckets.
vkr_status count_out(vk_filter *f, vkr_brigade *bb)
{
    if (bb)
        static_cast<byte_counts *>(f->ctx)->out +=
            known_length(vkr_brigade_first(bb), vkr_brigade_sentinel(bb));
    return vk_pass_brigade(f->next, bb);
}

int add_counters(vk_conn *c, vkr_socket *)
{
    if (!generation || !generation->counts_bytes)
        return VK_OK;
    // One record serves both filters and is found again through module_data in take_request_bytes.
    // It comes from the connection's pool, so it lasts as long as the connection the filters
    // belong to.
    auto *counts = static_cast<byte_counts *>(vkr_pcalloc(c->pool, sizeof(byte_counts)));
    vk_set_module_config(c->module_data, &kol_ora_module, counts);
    vk_add_input_filter_handle(generation->count_in, counts, nullptr, c);
    vk_add_output_filter_handle(generation->count_out, counts, nullptr, c);
    return VK_OK;
}

// Reading moves the marks, so this must be called once per logged request. If in stands at 900
// after the first request and at 1500 after the second, they get 900 and 600. Without counters the
// answer is zero for both directions.
request_bytes take_request_bytes(const vk_conn *c)
{
    auto *counts =
        static_cast<byte_counts *>(vk_get_module_config(c->module_data, &kol_ora_module));
    if (!counts)
        return {0, 0};
    const request_bytes got{counts->in - counts->logged_in, counts->out - counts->logged_out};
    counts->logged_in = counts->in;
    counts->logged_out = counts->out;
    return got;
}

// ---- making a line ----
// Bytes written as they are: printable ASCII but '"' and '\\'.
constexpr auto plain_bytes = [] {
    // Starts out false throughout. NUL stays false, and that is what stops the inner loop of
    // put_escaped at the end of the text.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7f; ++c)
        plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// Example: a"b followed by a newline becomes a\"b\x0a. text must not be NULL; put_text tests for
// that.
void put_escaped(std::string &out, const char *text)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Read as unsigned, because the bytes serve as indexes: 0xc3 must count as 195, not as a
    // negative number. It comes out as \xc3, from hex[12] and hex[3].
    const auto *c = reinterpret_cast<const unsigned char *>(text);
    while (*c) {
        // Runs of plain bytes go in at once: most text has nothing to escape.
        const unsigned char *run = c;
        while (plain_bytes[*c])
            ++c;
        out.append(reinterpret_cast<const char *>(run), static_cast<size_t>(c - run));
        if (!*c)
            break;
        if (*c == '"' || *c == '\\') {
            const char pair[2] = {'\\', static_cast<char>(*c)};
            out.append(pair, 2);
        } else {
            const char code[4] = {'\\', 'x', hex[*c >> 4], hex[*c & 15]};
            out.append(code, 4);
        }
        ++c;
    }
}

// Text or "-" when there is none.
void put_text(std::string &out, const char *text)
{
    if (!text || !*text)
        out += '-';
    else
        put_escaped(out, text);
}

// Digits are produced from the last to the first, so the array is filled from its end. A 64-bit
// value needs at most 20 characters with its sign.
void put_number(std::string &out, long long value)
{
    char digits[24];
    char *end = digits + sizeof digits;
    char *at = end;
    // Negated as an unsigned number, which also works for the smallest value, whose positive does
    // not fit a long long.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // Tested at the end, so that 0 still gives one digit.
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--at = '-';
    out.append(at, static_cast<size_t>(end - at));
}

// The request time as [day/month/year:hh:mm:ss zone], made once a second
// per thread.
void put_time(std::string &out, const vk_request *r, const item &it)
{
    const time_t seconds = static_cast<time_t>(r->request_time / VKR_USEC_PER_SEC);
    char text[256];
    size_t n = 0;
    struct tm tm {};
    // A format in braces is used as it stands, without the square brackets, and is not cached. If
    // the result does not fit the array, strftime returns 0 and nothing is added.
    if (it.arg) {
        localtime_r(&seconds, &tm);
        n = strftime(text, sizeof text, it.arg, &tm);
        out.append(text, n);
        return;
    }
    thread_local time_t cached_second = -1;
    thread_local char cached[40];
    thread_local size_t cached_len = 0;
    // Compared for equality, not order: a long-running request may carry an older time than the
    // one logged before it.
    if (seconds != cached_second) {
        localtime_r(&seconds, &tm);
        cached_len = strftime(cached, sizeof cached, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
        cached_second = seconds;
    }
    out.append(cached, cached_len);
}

// bytes_sent is the body's length also for HEAD, whose body is not sent.
int64_t body_sent(const vk_request *r) { return r->head_only ? 0 : r->bytes_sent; }

const vk_request *pick(const vk_request *original, const vk_request *final, which_request w)
{
    return w == which_request::original ? original : final;
}

// Appends one field. r is the request picked by the arrow or the letter's default, while moved
// belongs to the connection and is the same for both.
void put_item(std::string &out, const item &it, const vk_request *original, const vk_request *final,
              const request_bytes &moved)
{
    const vk_request *r = pick(original, final, it.which);
    const vk_conn *c = r->conn;
    switch (it.kind) {
    case item_kind::literal:
        // Added by length and without escaping, since this text comes from the configuration.
        out.append(it.arg, it.arg_len);
        break;
    case item_kind::client_ip:
        // A non-NULL arg can be nothing but "c" here, because compile_format refuses the rest.
        put_text(out, it.arg ? c->peer_ip_text : r->client_ip);
        break;
    case item_kind::local_ip:
        put_text(out, c->local_ip_text);
        break;
    case item_kind::body_bytes:
        put_number(out, body_sent(r));
        break;
    case item_kind::body_bytes_clf:
        if (const int64_t sent = body_sent(r); sent > 0)
            put_number(out, sent);
        else
            out += '-';
        break;
    case item_kind::duration: {
        const long long us = static_cast<long long>(vkr_time_now() - r->request_time);
        // Cut down to whole units: 1999999 µs is logged as 1999999, as 1999 with ms, and as 1 in
        // seconds. The time runs from request_time to the making of this line.
        put_number(out, it.arg == unit_us ? us : it.arg == unit_ms ? us / 1000 : us / 1000000);
        break;
    }
    case item_kind::filename:
        put_text(out, r->filename);
        break;
    case item_kind::remote_host:
        // HostnameLookups decides whether a name is looked up.
        put_text(out, vk_get_remote_host(const_cast<vk_conn *>(c), r->dir_config, VK_REMOTE_NAME,
                                         nullptr));
        break;
    case item_kind::protocol:
        put_text(out, r->protocol);
        break;
    case item_kind::request_header:
        put_text(out, vkr_table_get(r->request_headers, it.arg));
        break;
    case item_kind::keepalives:
        put_number(out, c->keepalive_count);
        break;
    case item_kind::identity:
        put_text(out, vk_get_remote_logname(const_cast<vk_request *>(r)));
        break;
    case item_kind::log_id:
        put_text(out, r->log_id);
        break;
    case item_kind::method:
        put_text(out, r->method);
        break;
    case item_kind::note:
        put_text(out, vkr_table_get(r->notes, it.arg));
        break;
    case item_kind::response_header: {
        const char *value = vkr_table_get(r->response_headers, it.arg);
        // A header may sit in the error table instead, and the content type in a field of its own,
        // so the three places are tried in turn.
        if (!value)
            value = vkr_table_get(r->error_headers, it.arg);
        if (!value && vkr_cstr_casecmp(it.arg, "Content-Type") == 0)
            value = r->content_type;
        put_text(out, value);
        break;
    }
    case item_kind::env_var:
        put_text(out, vkr_table_get(r->env, it.arg));
        break;
    case item_kind::port:
        // The first letter is enough after the checks in compile_format. %{canonical}p and bare %p
        // both take the server's port.
        if (it.arg && it.arg[0] == 'r')
            put_number(out, c->peer_address ? c->peer_address->port : 0);
        else if (it.arg && it.arg[0] == 'l')
            put_number(out, c->local_address ? c->local_address->port : 0);
        else
            put_number(out, vk_get_server_port(r));
        break;
    case item_kind::pid:
        if (it.arg && it.arg[0] == 't')
            put_number(out, static_cast<long long>(syscall(SYS_gettid)));
        else
            put_number(out, static_cast<long long>(getpid()));
        break;
    case item_kind::query:
        // Nothing is written for a missing query, not even "-", so that %U%q joins into a path
        // with or without its query.
        if (r->args && *r->args) {
            out += '?';
            put_escaped(out, r->args);
        }
        break;
    case item_kind::request_line:
        put_text(out, r->request_line);
        break;
    case item_kind::handler:
        put_text(out, r->handler);
        break;
    case item_kind::status:
        put_number(out, r->status);
        break;
    case item_kind::time:
        put_time(out, r, it);
        break;
    case item_kind::user:
        put_text(out, r->user);
        break;
    case item_kind::url_path:
        put_text(out, r->uri);
        break;
    case item_kind::server_name:
        put_text(out, r->server->host_name);
        break;
    case item_kind::host_name:
        put_text(out, r->hostname);
        break;
    case item_kind::bytes_in:
        put_number(out, moved.in);
        break;
    case item_kind::bytes_out:
        put_number(out, moved.out);
        break;
    case item_kind::conn_status:
        // X stands for an aborted connection, + for one that stays open, - for the others. The
        // abort is tested first, because the decision to keep the connection may still be
        // recorded.
        out += c->is_aborted ? 'X' : c->keepalive_decision == VK_CONN_KEEPALIVE ? '+' : '-';
        break;
    }
}

void make_line(std::string &out, const format *f, const vk_request *original,
               const vk_request *final, const request_bytes &moved)
{
    // The string keeps its memory, so it stops allocating once it has held the longest line.
    out.clear();
    for (int i = 0; i < f->count; ++i)
        put_item(out, f->items[i], original, final, moved);
    // write_out and count_lines find the ends of lines by this byte, and emit leaves it off for
    // syslog.
    out += '\n';
}

// Older text is written before a line that does not fit, which keeps one thread's lines in order.
// With a capacity of 4096 and 4000 bytes held, a line of 96 bytes is still added, while one of 97
// first sends the 4000 out. A line longer than the capacity is written directly.
void emit(thread_buffers *tb, target *t, const std::string &line)
{
    if (t->kind == target_kind::syslog) {
        // Passed as an argument and not as the format, so that a % in the line is printed as it
        // is.
        syslog(t->syslog_priority, "%.*s", static_cast<int>(line.size() - 1), line.c_str());
        return;
    }
    std::lock_guard<std::mutex> hold(tb->lock);
    std::string &data = tb->by_target[static_cast<size_t>(t->index)].data;
    if (data.size() + line.size() > t->capacity) {
        write_out(t, data);
        data.clear();
    }
    if (line.size() > t->capacity)
        write_out(t, line);
    else
        data += line;
}

server_conf *server_config(const vk_server *s)
{
    return static_cast<server_conf *>(vk_get_module_config(s->module_config, &kol_ora_module));
}

// r may stand anywhere in a redirect chain; both ends are looked up from it. The logs are those of
// the server r belongs to, while conditions are tested on the final request.
int log_request(vk_request *r)
{
    if (!child)
        return VK_OK;
    const std::vector<log_entry> *logs = server_config(r->server)->logs;
    if (!logs || logs->empty())
        return VK_OK;
    const vk_request *original = r;
    while (original->redirect_prev)
        original = original->redirect_prev;
    const vk_request *final = r;
    while (final->redirect_next)
        final = final->redirect_next;
    thread_buffers *tb = my_buffers();
    // Taken once, before the loop, so that several logs show the same numbers.
    const request_bytes moved =
        generation->counts_bytes ? take_request_bytes(r->conn) : request_bytes{0, 0};
    for (const log_entry &e : *logs) {
        if (e.env_name) {
            const bool set = vkr_table_get(final->env, e.env_name) != nullptr;
            // Skips an unset variable for if-env (env_negated false) and a set one for unless-env
            // (true). A variable with an empty value counts as set.
            if (set == e.env_negated)
                continue;
        }
        make_line(tb->line, e.layout, original, final, moved);
        emit(tb, e.to, tb->line);
    }
    return VK_OK;
}

// ---- configuration ----

void *create_server_config(vkr_pool *p, vk_server *)
{
    auto *conf = static_cast<server_conf *>(vkr_pcalloc(p, sizeof(server_conf)));
    return conf;
}

// A virtual host with logs of its own writes only those.
void *merge_server_config(vkr_pool *p, void *base_v, void *add_v)
{
    auto *merged = static_cast<server_conf *>(vkr_pcalloc(p, sizeof(server_conf)));
    const auto *base = static_cast<const server_conf *>(base_v);
    const auto *add = static_cast<const server_conf *>(add_v);
    // Takes over a pointer and copies nothing, so the vector keeps the one cleanup registered in
    // add_log. If neither side has logs, the host writes none.
    merged->logs = add->logs && !add->logs->empty() ? add->logs : base->logs;
    return merged;
}

// The vector comes from new, so freeing the pool's memory would not release it.
vkr_status delete_logs(void *data)
{
    delete static_cast<std::vector<log_entry> *>(data);
    return VKR_SUCCESS;
}

format *named_format(const char *name)
{
    for (auto &[n, f] : generation->formats)
        if (n == name)
            return f;
    return nullptr;
}

// Runs before the directives are read, since their functions use generation. common and combined
// are entered first, and an AccessLogFormat of the same name can replace them.
int start_generation(vkr_pool *pconf, vkr_pool *, vkr_pool *)
{
    // If the old pool's cleanup has already run, the pointer is NULL, which delete accepts.
    delete generation;
    generation = new generation_state;
    vkr_pool_cleanup_register(pconf, nullptr, forget_generation, vkr_pool_cleanup_null);
    generation->count_in =
        vk_register_input_filter("KOL_ORA_COUNT_IN", count_in, nullptr, VK_FTYPE_CONNECTION);
    generation->count_out =
        vk_register_output_filter("KOL_ORA_COUNT_OUT", count_out, nullptr, VK_FTYPE_CONNECTION);
    const char *error = nullptr;
    bool counts = false;
    generation->formats.emplace_back("common",
                                     compile_format(pconf, common_layout, &error, &counts));
    generation->formats.emplace_back("combined",
                                     compile_format(pconf, combined_layout, &error, &counts));
    return VK_OK;
}

// Names hold for the whole generation, whichever virtual host defines them. A format without a
// name is stored as "default", where add_log looks for it.
const char *set_format(vk_directive_ctx *ctx, void *, const char *text, const char *name)
{
    const char *error = nullptr;
    format *f = compile_format(ctx->pool, text, &error, &generation->counts_bytes);
    if (!f)
        return vkr_psprintf(ctx->pool, "AccessLogFormat: %s", error);
    if (!name)
        name = "default";
    for (auto &[n, existing] : generation->formats)
        if (n == name) {
            // AccessLog lines read earlier point to the old layout and keep it; the new one holds
            // for those that follow.
            existing = f;
            return nullptr;
        }
    generation->formats.emplace_back(name, f);
    return nullptr;
}

// Names are compared as written. Hosts that give the same one share a target, its descriptor and
// its buffers, and trouble is reported to the first of them. Two spellings of one path make two
// targets.
target *find_or_add_target(vk_directive_ctx *ctx, const char *name)
{
    for (target *t : generation->targets)
        if (strcmp(t->name, name) == 0)
            return t;
    auto *t = static_cast<target *>(vkr_pcalloc(ctx->pool, sizeof(target)));
    // The pool gives zeroed bytes, not objects, so the atomics are constructed in place.
    new (&t->lost) std::atomic<uint64_t>(0);
    new (&t->failing) std::atomic<bool>(false);
    t->name = vkr_pstrdup(ctx->pool, name);
    t->fd = -1;
    t->index = static_cast<int>(generation->targets.size());
    t->server = ctx->server;
    if (name[0] == '|') {
        t->kind = target_kind::pipe;
        // Thus a full buffer still goes out in one write that the kernel keeps whole.
        t->capacity = PIPE_BUF;
    } else if (strncmp(name, "syslog", 6) == 0 && (name[6] == '\0' || name[6] == ':')) {
        // The word must end here or at a colon, so a name such as syslog.log is a file. The
        // capacity stays 0, because emit sends such lines at once.
        t->kind = target_kind::syslog;
    } else {
        t->kind = target_kind::file;
        t->capacity = 16384;
    }
    generation->targets.push_back(t);
    return t;
}

// Checks the target, then sorts the other words into condition and layout in either order. The
// target is added after the last check, so a faulty line leaves none behind.
const char *add_log(vk_directive_ctx *ctx, void *, int argc, char *const argv[])
{
    if (argc < 1 || argc > 3)
        return "AccessLog takes a target, an optional format (a name or a layout) and an "
               "optional if-env=NAME or unless-env=NAME";
    const char *name = argv[0];
    log_entry entry{};
    // Checks the facility just to report a wrong name early; open_targets looks it up again. Plain
    // "syslog" passes by this test and gets local7 there.
    if (strncmp(name, "syslog:", 7) == 0) {
        int facility = -1;
        for (const auto &f : facilities)
            if (vkr_cstr_casecmp(name + 7, f.name) == 0)
                facility = f.value;
        if (facility < 0)
            return vkr_psprintf(ctx->pool, "AccessLog: unknown syslog facility \"%s\"", name + 7);
    } else if (name[0] == '|') {
        const char *program = name + 1;
        // The $ asks for a shell and is not part of the program, so "|$" alone is refused as well.
        if (*program == '$')
            ++program;
        if (!*program)
            return "AccessLog: \"|\" names no program";
    } else if (!*name) {
        return "AccessLog: an empty file name";
    }
    const char *layout = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strncmp(a, "if-env=", 7) == 0 || strncmp(a, "unless-env=", 11) == 0) {
            if (entry.env_name)
                return "AccessLog: only one condition";
            // The first letter tells the two prefixes apart; 11 and 7 are their lengths.
            entry.env_negated = a[0] == 'u';
            entry.env_name = vkr_pstrdup(ctx->pool, a + (entry.env_negated ? 11 : 7));
            if (!*entry.env_name)
                return vkr_psprintf(ctx->pool, "AccessLog: \"%s\" names no variable", a);
        } else if (!layout) {
            layout = a;
        } else {
            return vkr_psprintf(ctx->pool, "AccessLog: unexpected \"%s\"", a);
        }
    }
    // Looks at the formats read so far: a default defined further down the configuration comes too
    // late for this log.
    if (!layout)
        layout = named_format("default") ? "default" : "common";
    // A percent sign is what tells a layout from the name of one.
    if (strchr(layout, '%')) {
        const char *error = nullptr;
        entry.layout = compile_format(ctx->pool, layout, &error, &generation->counts_bytes);
        if (!entry.layout)
            return vkr_psprintf(ctx->pool, "AccessLog: %s", error);
    } else {
        entry.layout = named_format(layout);
        if (!entry.layout)
            return vkr_psprintf(ctx->pool,
                                "AccessLog: no format named \"%s\" (AccessLogFormat defines "
                                "one; it must come before its use)",
                                layout);
    }
    entry.to = find_or_add_target(ctx, name);
    server_conf *conf = server_config(ctx->server);
    // Made with the server's first log, so that the cleanup is registered once per vector.
    if (!conf->logs) {
        conf->logs = new std::vector<log_entry>;
        vkr_pool_cleanup_register(ctx->pool, conf->logs, delete_logs, vkr_pool_cleanup_null);
    }
    conf->logs->push_back(entry);
    return nullptr;
}

// The descriptor travels in the pointer value itself, so there is no memory behind data.
vkr_status close_fd(void *data)
{
    close(static_cast<int>(reinterpret_cast<intptr_t>(data)));
    return VKR_SUCCESS;
}

// A descriptor open for appending, or -1 after saying why.
int open_file_fd(vkr_pool *p, const target *t)
{
    const char *path = vk_server_root_relative(p, t->name);
    if (!path) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr,
                     VK_LOGNO(10153) "cannot open access log %s: not a valid path", t->name);
        return -1;
    }
    // A missing file is created, also when check_targets merely tries the target. O_CLOEXEC keeps
    // the descriptor from programs started by the server, while forked children still inherit it.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr,
                     VK_LOGNO(10154) "cannot open access log %s: %s", path, strerror(errno));
    return fd;
}

int open_file(vkr_pool *pconf, target *t)
{
    const int fd = open_file_fd(pconf, t);
    if (fd < 0)
        return VK_DONE;
    // Tied to the configuration pool, so a generation opens its files anew, and a restart stops
    // writing to a log that was renamed.
    vkr_pool_cleanup_register(pconf, reinterpret_cast<void *>(static_cast<intptr_t>(fd)), close_fd,
                              close_fd);
    t->fd = fd;
    return VK_OK;
}

// Uses a pipe already recorded for this program, or starts the program and records it. The record
// comes from the process pool, since the configuration pool ends with its generation.
int open_pipe(vk_server *main_server, target *t)
{
    vkr_pool *keep = main_server->process->pool;
    auto *kept = static_cast<kept_pipes *>(vk_retained_data_get(kept_pipes_key));
    if (!kept)
        kept = static_cast<kept_pipes *>(vk_retained_data_create(kept_pipes_key, sizeof *kept));
    const char *program = t->name + 1;
    for (kept_pipe *k = kept->first; k; k = k->next) {
        // The text compared includes a leading $, so "|$cmd" and "|cmd" are two programs.
        if (strcmp(k->program, program) == 0) {
            vkr_os_file fd = -1;
            vkr_os_file_get(&fd, k->write_end);
            t->fd = fd;
            return VK_OK;
        }
    }
    vkr_cmdtype_e cmdtype = VKR_PROGRAM_ENV;
    const char *run = program;
    // run loses the mark, while program keeps it for the record made below.
    if (*run == '$') {
        cmdtype = VKR_SHELLCMD_ENV;
        ++run;
    }
    vkr_file *write_end = nullptr;
    // The error-log kind of piped log: it outlives restarts of the server
    // and is started again whenever it dies.
    const vkr_status rv = vk_log_child(keep, run, &write_end, cmdtype, 0);
    if (rv != VKR_SUCCESS) {
        char why[160];
        vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr,
                     VK_LOGNO(10155) "cannot start access log program %s: %s", run,
                     vkr_strerror(rv, why, sizeof why));
        return VK_DONE;
    }
    vkr_os_file fd = -1;
    vkr_os_file_get(&fd, write_end);
    // Only the children write, and a full pipe must not stop a worker.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The name is copied into the process pool, because t->name disappears with the configuration
    // while the record stays.
    auto *k = static_cast<kept_pipe *>(vkr_palloc(keep, sizeof(kept_pipe)));
    *k = kept_pipe{kept->first, vkr_pstrdup(keep, program), write_end};
    kept->first = k;
    t->fd = fd;
    return VK_OK;
}

// The check a restart runs first (velkord -t in a fresh process): a log
// that the new generation could not open refuses the restart instead of
// ending the running server.
int check_targets(vkr_pool *, vkr_pool *, vkr_pool *ptemp, vk_server *)
{
    // An ordinary test run opens no logs; the variable marks the check that comes before a
    // restart.
    if (vk_run_mode != VK_RUN_TEST || !getenv(VK_RESTART_CHECK_ENV))
        return VK_OK;
    for (const target *t : generation->targets) {
        if (t->kind == target_kind::file) {
            const int fd = open_file_fd(ptemp, t);
            if (fd < 0)
                return VK_DONE;
            // Opening it was the whole test. The descriptor that gets used comes from
            // open_targets.
            close(fd);
        } else if (t->kind == target_kind::pipe) {
            const char *program = t->name + 1;
            // The mark must be read as in open_pipe, or the check would look at another command
            // than the one to be started.
            const bool shell = *program == '$';
            if (shell)
                ++program;
            if (const char *why = vk_check_log_program(
                    ptemp, program, shell ? VKR_SHELLCMD_ENV : VKR_PROGRAM_ENV)) {
                vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr,
                             VK_LOGNO(10156) "access log program %s cannot be started: %s", program,
                             why);
                return VK_DONE;
            }
        }
    }
    return VK_OK;
}

// Prepares the targets in configuration order and stops at the first that fails, handing its code
// to the server.
int open_targets(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *main_server)
{
    for (target *t : generation->targets) {
        int rv = VK_OK;
        switch (t->kind) {
        case target_kind::file:
            rv = open_file(pconf, t);
            break;
        case target_kind::pipe:
            rv = open_pipe(main_server, t);
            break;
        case target_kind::syslog: {
            int facility = LOG_LOCAL7;
            // The colon is tested first, because for plain "syslog" name + 7 lies past the end of
            // the string. add_log has refused unknown names, so local7 remains for the plain form.
            for (const auto &f : facilities)
                if (t->name[6] == ':' && vkr_cstr_casecmp(t->name + 7, f.name) == 0)
                    facility = f.value;
            t->syslog_priority = facility | LOG_INFO;
            break;
        }
        }
        if (rv != VK_OK)
            return rv;
    }
    return VK_OK;
}

// The order of these calls is not the order of events: pre_config creates the generation, the
// directives fill it, check_config and open_logs go through its targets, and child_init starts
// logging with them.
void register_hooks(vkr_pool *)
{
    vk_hook_pre_config(start_generation, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_check_config(check_targets, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_open_logs(open_targets, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_child_init(start_child, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_log_transaction(log_request, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_pre_connection(add_counters, nullptr, nullptr, VK_HOOK_MIDDLE);
}

constexpr vk_directive_def kol_ora_cmds[] = {
    VK_INIT_TAKE12("AccessLogFormat", set_format, 0, VK_IN_SERVER,
                   "a line layout and the name it is known by (without one: the default)"),
    VK_INIT_TAKE_ARGV("AccessLog", add_log, 0, VK_IN_SERVER,
                      "a file, |program or syslog[:facility], then a format name or layout, "
                      "then if-env=NAME or unless-env=NAME"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

// Its address is also the key under which server configurations and connection counters are
// stored, which is why the functions above need it declared at the top.
vk_module kol_ora_module = {
    VK_STANDARD_MODULE_STUFF("kol_ora.c"),
    nullptr,
    nullptr,
    nullptr,
    create_server_config,
    merge_server_config,
    kol_ora_cmds,
    register_hooks,
};

} // extern "C"
