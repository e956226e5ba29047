// Reading requests: the line reader, the request line, header fields with
// their limits and the message-framing checks, the request record; and
// writing responses: the buffered write API (OLD_WRITE), the CONTENT_LENGTH
// filter, interim responses and the response metadata helpers.
//
// The framing checks follow RFC 9112: anything that could make two parties
// disagree about where a message ends is refused with 400 (or 501 for an
// unknown transfer coding) and the connection is closed.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "server_internal.h"
#include "vk_connection.h"
#include "vk_http.h"
#include "vk_http_text.h"
#include "vk_log.h"
#include "vk_mpm.h"
#include "vk_protocol.h"
#include "vk_request.h"
#include "vk_util.h"
#include "vk_vhost.h"

// vk_read_request builds a request record in its own pool, reads the request line and the header
// block through next_line, checks the framing, lets the host choose the server and then runs the
// post-read hooks. next_line serves lines from a private copy of the head while it can and goes to
// the input filters through getline_from otherwise, after consuming what the copy gave out. Until
// the result is handed over, r->status is the shared error mark: 200 means nothing has gone wrong
// so far. On the way out, the vk_r* writers meet in buffer_output, which gathers text in the
// context of the OLD_WRITE filter. The content-length filter below it counts the bytes and sets
// the length if the end of the response arrives before anything was passed on.
VK_LOG_USE_MODULE(core);

using namespace vk_http_text;

// Both handles are null until vk_register_protocol_filters runs. find_old_write recognises the
// buffer filter by comparing filter types with this pointer, so registration has to come before
// the first write.
vk_filter_type *vk_old_write_func = nullptr;
vk_filter_type *vk_content_length_filter_handle = nullptr;

namespace {

// Smallest first allocation for a line the reader owns: a 10 byte line gets 80 bytes, a 200 byte
// one gets 201.
constexpr int min_line_buffer = 80;

void report_worker_status(vk_conn *c, int status, vk_request *r)
{
    // Reporting is optional: without a registered scoreboard hook, or for a connection without a
    // handle, the status is dropped silently.
    const vk_conn_scoreboard *sb = vk_get_conn_scoreboard();
    if (sb && sb->update_child_status && c->sb_handle)
        sb->update_child_status(c->sb_handle, status, r);
}

int request_loglevel(const vk_request *r)
{
    return vk_get_request_module_loglevel(r, VK_LOG_MODULE_INDEX);
}

// ---- lines ----

// Append len bytes to the line buffer. A buffer the reader owns grows and
// keeps room for the terminator; the caller's buffer holds n bytes, the
// line end included (it becomes the terminator).
bool append_to_line(char **s, size_t *alloc, bool owned, size_t used, const char *data, size_t len,
                    vkr_pool *p)
{
    // For an owned buffer of 201 bytes holding 200, another 100 bytes need 301, so it doubles to
    // 402. If doubling is not enough the size becomes twice the need. The old block is not freed
    // by hand, it stays in the pool. False is returned for a caller's buffer that is too small,
    // with its content untouched.
    const size_t need = used + len + (owned ? 1 : 0);
    if (need > *alloc) {
        if (!owned)
            return false;
        size_t grown = *alloc ? *alloc * 2 : std::max<size_t>(len + 1, min_line_buffer);
        if (grown < need)
            grown = need * 2;
        char *fresh = static_cast<char *>(vkr_palloc(p, grown));
        if (used)
            memcpy(fresh, *s, used);
        *s = fresh;
        *alloc = grown;
    }
    memcpy(*s + used, data, len);
    return true;
}

} // namespace

namespace {

// Reads one line into *s and its length, without the line end, into *read. A null *s asks for a
// buffer from the request's pool, otherwise *s must hold n bytes. ENOSPC means too long and EOF
// means the stream ended inside the line, and in both cases the part that was read is left
// terminated in *s if there is a buffer. EINVAL marks a line with a stray NUL or CR.
vkr_status getline_from(vk_filter *in, char **s, int n, size_t *read, vk_request *r, int fold,
                        vkr_brigade *bb)
{
    const bool owned = *s == nullptr;
    size_t alloc = owned ? 0 : static_cast<size_t>(n);
    // The limit counts the line end too. Callers pass their configured limit plus 2, so with a
    // limit of 8190 a line of 8190 bytes and its CR LF just fits in 8192. An n of zero or less
    // gives a limit of 0, and the first data then ends in ENOSPC.
    const size_t limit = n > 0 ? static_cast<size_t>(n) : 0;
    size_t used = 0;
    bool seen_eos = false;
    bool complete = false;
    *read = 0;

    // One read may bring only a part of the line, so pieces are gathered until one ends in LF. The
    // caller's brigade is emptied before each read because it is reused for the whole request
    // head.
    while (!complete) {
        vkr_brigade_cleanup(bb);
        vkr_status rv = vk_get_brigade(in, bb, VK_READ_LINE, VKR_BLOCK_READ, 0);
        if (rv != VKR_SUCCESS)
            return rv;
        if (vkr_brigade_empty(bb))
            return VKR_STATUS_GENERAL;
        for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
             e = vkr_bucket_next(e)) {
            if (vkr_bucket_is_eos(e)) {
                seen_eos = true;
                break;
            }
            const char *data;
            size_t len;
            rv = vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ);
            if (rv != VKR_SUCCESS)
                return rv;
            if (len == 0)
                continue;
            // With a limit of 100, 60 bytes held and 50 more arriving, the room is 39: the text
            // ends up 99 bytes long and the terminator takes the last place. The arriving piece is
            // longer than the room, so the copy stays inside it.
            if (used + len > limit) {
                // Keep what fits so that the caller can show the start.
                const size_t room = limit > used + 1 ? limit - used - 1 : 0;
                if (room && append_to_line(s, &alloc, owned, used, data, room, r->pool))
                    used += room;
                if (*s)
                    (*s)[used] = '\0';
                *read = used;
                vkr_brigade_cleanup(bb);
                return ENOSPC;
            }
            if (!append_to_line(s, &alloc, owned, used, data, len, r->pool))
                return ENOSPC;
            used += len;
            if ((*s)[used - 1] == '\n') {
                complete = true;
                break;
            }
        }
        if (seen_eos && !complete) {
            // The stream ended inside the line.
            vkr_brigade_cleanup(bb);
            if (*s) {
                // A caller's buffer may be full to its last byte, which then gives way to the
                // terminator. An owned buffer has kept a byte spare for it.
                if (!owned && used >= alloc)
                    used = alloc - 1;
                (*s)[used] = '\0';
            }
            *read = used;
            return VKR_STATUS_EOF;
        }
    }
    vkr_brigade_cleanup(bb);

    // Drop the line end: LF or CR LF.
    size_t len = used - 1;
    // The loop ended on an LF, so at least one byte was read and the length could not wrap below
    // zero. One CR before the LF goes as well; a second CR stays in the text and fails the check
    // below.
    if (len > 0 && (*s)[len - 1] == '\r')
        --len;
    (*s)[len] = '\0';
    *read = len;
    // A NUL or a CR that does not end the line makes the line unusable:
    // recipients disagreeing about it is how requests get smuggled.
    if (memchr(*s, '\0', len) || memchr(*s, '\r', len))
        return EINVAL;

    // Unfolding peeks at one byte without taking it from the input. A space or tab there means
    // that the next line continues this one, and the loop repeats since several continuations may
    // follow. An empty line ends a header block and therefore cannot be continued.
    if (fold && len > 0 && !seen_eos && limit > 1) {
        for (;;) {
            vkr_brigade_cleanup(bb);
            vkr_status rv = vk_get_brigade(in, bb, VK_READ_SPECULATIVE, VKR_BLOCK_READ, 1);
            if (rv != VKR_SUCCESS || vkr_brigade_empty(bb) ||
                vkr_bucket_is_eos(vkr_brigade_first(bb))) {
                vkr_brigade_cleanup(bb);
                break;
            }
            const char *data;
            size_t dlen;
            rv = vkr_bucket_read(vkr_brigade_first(bb), &data, &dlen, VKR_BLOCK_READ);
            vkr_brigade_cleanup(bb);
            if (rv != VKR_SUCCESS || dlen == 0 || !is_ows(static_cast<unsigned char>(data[0])))
                break;
            if (*read >= limit - 1) {
                (*s)[limit - 1] = '\0';
                *read = limit - 1;
                return ENOSPC;
            }
            char *next = nullptr;
            size_t next_len = 0;
            // The continuation gets what is left of the limit: with 40 of 100 bytes used it may
            // take 60 with its line end, so at most 59 are appended and the terminator still fits.
            // The nested call passes fold 0, which keeps the recursion one level deep. A
            // continuation that is too long is appended as far as it fits before ENOSPC is passed
            // on.
            rv = getline_from(in, &next, static_cast<int>(limit - *read), &next_len, r, 0, bb);
            if (rv != VKR_SUCCESS && rv != ENOSPC)
                return rv;
            if (!append_to_line(s, &alloc, owned, *read, next, next_len, r->pool)) {
                (*s)[*read] = '\0';
                return ENOSPC;
            }
            *read += next_len;
            (*s)[*read] = '\0';
            if (rv == ENOSPC)
                return ENOSPC;
        }
    }
    return VKR_SUCCESS;
}

// The request head read where it lies: a copy of a head the input's scan
// found whole in one buffer, split into lines in place. Bytes taken from
// it are consumed from the input before the reader reads the input itself
// and when the head has been read.
struct head_buffer {
    // All members stay null or zero when take_head finds no usable head. next and end are then
    // equal and next_line goes straight to the input.
    vk_conn *conn = nullptr;
    char *next = nullptr; // the next line
    char *end = nullptr;
    size_t taken = 0; // lines given out and not yet consumed
};

void take_head(head_buffer *hb, vk_request *r)
{
    vk_conn *c = r->conn;
    const char *data;
    size_t len;
    // A request with an input filter of its own must have its bytes pass through that filter, so
    // the shortcut is taken only while the request still reads from the connection's chain.
    if (r->in_filters != c->in_filters || !vk_core_input_head(c, &data, &len) || len == 0)
        return;
    // The lines are cut by writing terminators into this memory, which must not happen to the
    // input's own bytes. It comes from the request's pool because the header names and values are
    // later cut out of the same memory.
    char *copy = static_cast<char *>(vkr_palloc(r->pool, len));
    memcpy(copy, data, len);
    hb->conn = c;
    hb->next = copy;
    hb->end = copy + len;
}

// Consume what was taken; false when the input no longer holds it (the
// connection's position is then lost).
bool finish_head(head_buffer *hb)
{
    // Dropping the rest of the copy means later lines come from the input, which still holds the
    // bytes that were not given out. A second call finds nothing taken and returns true, so
    // calling it again after next_line has already fallen back does no harm.
    hb->next = hb->end;
    if (!hb->taken)
        return true;
    const size_t n = hb->taken;
    // Cleared before the attempt, so a failed consume is not tried again by the next call.
    hb->taken = 0;
    if (vk_core_input_consume(hb->conn, n) == VKR_SUCCESS)
        return true;
    hb->conn->keepalive_decision = VK_CONN_CLOSE;
    return false;
}

// The next line as getline_from gives it (fold 0, a line the reader owns),
// from the head buffer while it has whole lines within the limit;
// anything else the input gives.
vkr_status next_line(head_buffer *hb, vk_filter *in, char **s, int n, size_t *read, vk_request *r,
                     vkr_brigade *bb)
{
    // For a head starting "GET / HTTP/1.1" CR LF, the whole line is 16 bytes: taken grows by 16,
    // the CR is overwritten with the terminator and the length given is 14. A null hb, as used by
    // the exported header readers, skips the copy altogether.
    if (hb && hb->next < hb->end) {
        char *line = hb->next;
        auto *lf = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(hb->end - line)));
        const size_t whole = lf ? static_cast<size_t>(lf - line) + 1 : 0;
        // A line over the limit is left for getline_from, which reports ENOSPC with the start of
        // the line, so both sources fail in the same way.
        if (lf && whole <= static_cast<size_t>(n > 0 ? n : 0)) {
            hb->next = lf + 1;
            hb->taken += whole;
            size_t len = whole - 1;
            if (len > 0 && line[len - 1] == '\r')
                --len;
            line[len] = '\0';
            *s = line;
            *read = len;
            if (memchr(line, '\0', len) || memchr(line, '\r', len))
                return EINVAL;
            return VKR_SUCCESS;
        }
    }
    // The input still holds the lines given out from the copy. Reading it before they are consumed
    // would deliver the same lines a second time.
    if (hb && !finish_head(hb))
        return VKR_STATUS_GENERAL;
    return getline_from(in, s, n, read, r, 0, bb);
}

} // namespace

extern "C" {

vkr_status vk_rgetline_core(char **s, int n, size_t *read, vk_request *r, int fold, vkr_brigade *bb)
{
    return getline_from(r->in_filters, s, n, read, r, fold, bb);
}

vkr_status vk_rgetline(char **s, int n, size_t *read, vk_request *r, int fold, vkr_brigade *bb)
{
    return vk_rgetline_core(s, n, read, r, fold, bb);
}

// Returns the length, n for a line that was too long, or -1 for other failures. A complete line
// has at most n - 1 characters because its line end counts against n, so n cannot be mistaken for
// a length. After n the buffer holds the start of the line.
int vk_getline(char *s, int n, vk_request *r, int fold)
{
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    size_t len = 0;
    char *buf = s;
    const vkr_status rv = vk_rgetline_core(&buf, n, &len, r, fold, bb);
    vkr_brigade_destroy(bb);
    if (rv == ENOSPC)
        return n;
    if (rv != VKR_SUCCESS)
        return -1;
    return static_cast<int>(len);
}

} // extern "C"

namespace {

// ---- the request line ----

const char *http_scheme(const vk_request *r)
{
    const char *scheme = vk_run_http_scheme(r);
    return scheme ? scheme : "http";
}

// "HTTP/" major "." minor, the name in upper case (RFC 9112 2.3): the
// protocol number, or -1 for anything else, which the server refuses
// rather than guess a version that decides framing and keep-alive.
int protocol_number_of(std::string_view proto)
{
    if (proto.substr(0, 5) != "HTTP/")
        return -1;
    size_t i = 5;
    // Reads digits at i and leaves i behind them; false if there are none. The bound is tested
    // after each digit, so the value cannot overflow however long the number is.
    auto number = [&proto, &i](unsigned long *out) {
        const size_t start = i;
        unsigned long v = 0;
        while (i < proto.size() && is_digit(static_cast<unsigned char>(proto[i]))) {
            v = v * 10 + static_cast<unsigned long>(proto[i] - '0');
            if (v > 1000000)
                return false;
            ++i;
        }
        *out = v;
        return i > start;
    };
    unsigned long major = 0, minor = 0;
    if (!number(&major) || i >= proto.size() || proto[i] != '.')
        return -1;
    ++i;
    // The result is 1000 * major + minor: "HTTP/1.1" gives 1001 and "HTTP/1.10" gives 1010. A
    // minor of 1000 would carry into the major part, hence the 999. Text after the minor number,
    // as in "HTTP/1.1x", gives -1.
    if (!number(&minor) || i != proto.size() || minor > 999 || major > 1000)
        return -1;
    return static_cast<int>(1000 * major + minor);
}

bool has_control_bytes(const char *s)
{
    // A tab counts as a control byte here; bytes from 0x80 up pass.
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || static_cast<unsigned char>(*s) == 0x7f)
            return true;
    return false;
}

// Split on white space (SP or HTAB); *line moves past the word and the
// white space after it.
char *next_word(vkr_pool *p, const char **line)
{
    // From "GET  /a HTTP/1.1" it returns "GET" and leaves *line at "/a HTTP/1.1". At the end of
    // the line it returns an empty string, not null. The word is a copy, so the full request line
    // stays whole for the log.
    const char *s = *line;
    while (is_ows(static_cast<unsigned char>(*s)))
        ++s;
    const char *start = s;
    while (*s && !is_ows(static_cast<unsigned char>(*s)))
        ++s;
    char *word = vkr_pstrmemdup(p, start, static_cast<size_t>(s - start));
    while (is_ows(static_cast<unsigned char>(*s)))
        ++s;
    *line = s;
    return word;
}

// False means that no request line was obtained. r->status then says what to answer, or is still
// 200 when the connection just ended or failed. True only says that the line was split: the status
// may already be an error, which the caller answers after reading the header fields.
bool read_request_line(vk_request *r, vkr_brigade *bb, head_buffer *hb)
{
    const vk_server *s = r->server;
    // Empty lines skipped before a request line.
    const int max_blank = s->limit_req_fields > 0 ? s->limit_req_fields : 100;
    int blank = 0;
    size_t len = 0;
    for (;;) {
        // Reset in each round: a pointer left from an empty line would be taken for a caller's
        // buffer of the full size.
        r->request_line = nullptr;
        const vkr_status rv =
            next_line(hb, r->in_filters, &r->request_line, s->limit_req_line + 2, &len, r, bb);
        if (rv != VKR_SUCCESS) {
            r->request_time = vkr_time_now();
            // No version has been read at this point, so the number and name of HTTP/1.0 are
            // filled in for the error response.
            if (rv == ENOSPC) {
                r->status = 414;
                r->protocol_number = 1000;
                r->protocol = vkr_pstrdup(r->pool, "HTTP/1.0");
            } else if (rv == EINVAL) {
                r->status = 400;
            } else if (vkr_status_is_timeup(rv)) {
                r->status = 408;
            }
            // A connection that ends before its first byte leaves no line at all; the record gets
            // an empty string so that later users find text there.
            if (!r->request_line)
                r->request_line = vkr_pstrdup(r->pool, "");
            return false;
        }
        if (len != 0)
            break;
        // With the fallback of 100, the 101st empty line is the one refused.
        if (++blank > max_blank) {
            // Not a request line, and no request follows within the limit.
            r->request_time = vkr_time_now();
            r->status = 400;
            r->protocol_number = 1000;
            r->protocol = vkr_pstrdup(r->pool, "HTTP/1.0");
            vkr_table_setn(r->notes, "error-notes",
                           "Too many empty lines before the request line.");
            return false;
        }
    }

    if (request_loglevel(r) >= VK_LOG_TRACE5)
        vk_log_rerror(VK_LOG_TRACE5, 0, r, "Request received from client: %s", r->request_line);

    r->request_time = vkr_time_now();
    const char *ll = r->request_line;
    r->method = next_word(r->pool, &ll);
    r->method_number = vk_method_number_of(r->method);
    // HEAD can carry the same method number as GET, and the first letter tells them apart.
    if (r->method_number == VK_M_GET && r->method[0] == 'H')
        r->head_only = 1;

    const char *target = next_word(r->pool, &ll);
    // Needs the method number set above, since a CONNECT target is parsed as host and port. A
    // target that cannot be parsed sets status 400 and the work here goes on.
    vk_parse_uri(r, target);

    // Whatever follows the target is taken as the version. "GET /a b HTTP/1.1" therefore yields
    // the version "b HTTP/1.1", which is malformed and ends in 400. Without a third part the
    // request is an HTTP/0.9 one, which has no header fields.
    if (*ll) {
        r->protocol = vkr_pstrdup(r->pool, ll);
        // Trailing white space is not part of the version.
        char *end = r->protocol + strlen(r->protocol);
        while (end > r->protocol && is_ows(static_cast<unsigned char>(end[-1])))
            *--end = '\0';
        r->simple_response = 0;
    } else {
        r->protocol = vkr_pstrdup(r->pool, "HTTP/0.9");
        r->simple_response = 1;
    }
    r->protocol_number = r->simple_response ? 9 : protocol_number_of(r->protocol);
    if (has_control_bytes(target) || has_control_bytes(r->protocol)) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(03100) "request failed: control characters in the request line: %s",
                      r->request_line);
        r->status = 400;
    }
    // -1 divided by 1000 is 0, so a malformed version lands here too and gets 400. "HTTP/2.0"
    // gives 2000 and 505, and so does a written "HTTP/0.9", whose number is 9. An error found
    // earlier keeps its status.
    if (!r->simple_response && r->protocol_number / 1000 != 1) {
        // Another major version frames its messages differently, and a
        // malformed one cannot be taken to mean HTTP/1.
        if (r->status == 200)
            r->status = r->protocol_number < 0 ? 400 : 505;
        r->protocol_number = 1000; // the error goes out as HTTP/1.0 would
    }
    return true;
}

// ---- header fields ----

int field_name_length(const char *field)
{
    // Used as the precision when part of a field is printed: 4 for "Host: a", and 80 when there is
    // no colon or it lies further on. This bounds what a hostile or broken field can put into a
    // log line or error page.
    const char *colon = strchr(field, ':');
    const long pos = colon ? colon - field : 80;
    return pos < 81 ? static_cast<int>(pos) : 80;
}

// Stores the note for the error page and marks the connection for closing, because the place where
// the next request starts is no longer certain. It hands the status back and leaves r->status to
// the callers.
int fail_field(vk_request *r, int status, const char *note)
{
    if (note)
        vkr_table_setn(r->notes, "error-notes", note);
    r->conn->keepalive_decision = VK_CONN_CLOSE;
    return status;
}

// Check and store one complete field. 0 or an HTTP status.
int add_field(vk_request *r, vkr_table *fields, char *field, size_t len, int *count,
              bool is_trailer, bool folded)
{
    const vk_server *s = r->server;
    // A limit of 0 switches the check off. With a limit of 100 the 101st field is refused; a
    // folded field counts once, since its lines were joined before this call.
    if (s->limit_req_fields && ++*count > s->limit_req_fields) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(00563) "Number of request headers exceeds LimitRequestFields");
        return fail_field(r, 400,
                          "The number of request header fields exceeds this server's limit.");
    }
    char *colon = static_cast<char *>(memchr(field, ':', len));
    if (!colon) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(00564) "Request header field is missing ':' separator: %.*s", 80,
                      field);
        return fail_field(r, 400,
                          vkr_psprintf(r->pool,
                                       "Request header field is missing ':' separator.<br />\n"
                                       "<pre>\n%.*s</pre>\n",
                                       80, vk_escape_html2(r->pool, field, 0)));
    }
    // The name reaches right up to the colon, so "Host : a" gives the name "Host " with its space
    // and is refused instead of trimmed.
    const std::string_view name(field, static_cast<size_t>(colon - field));
    // No white space before the colon and nothing but token characters
    // (RFC 9112 5.1): such names are read differently by other parties.
    if (!is_token(name)) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(03101) "Request header field name is malformed: %.*s",
                      field_name_length(field), field);
        return fail_field(r, 400,
                          vkr_psprintf(r->pool,
                                       "Request header field name is malformed.<br />\n"
                                       "<pre>\n%.*s</pre>\n",
                                       field_name_length(field),
                                       vk_escape_html2(r->pool, field, 0)));
    }
    *colon = '\0';
    // The name is terminated where the colon was, and the value is trimmed in place. end is at
    // most the position of the line's own terminator, so the write there stays inside the buffer.
    char *value = colon + 1;
    char *end = field + len;
    while (value < end && is_ows(static_cast<unsigned char>(*value)))
        ++value;
    while (end > value && is_ows(static_cast<unsigned char>(end[-1])))
        --end;
    *end = '\0';
    for (const char *v = value; v < end; ++v) {
        // The log line prints field, which now ends at the former colon. Only the name is written
        // and the control character does not reach the log.
        if (is_field_ctl(static_cast<unsigned char>(*v))) {
            vk_log_rerror(VK_LOG_INFO, 0, r,
                          VK_LOGNO(03102) "Request header field value holds a control "
                                          "character: %s",
                          field);
            return fail_field(r, 400, "Request header field value is malformed.");
        }
    }
    // A party that does not unfold would read another framing or host.
    if (folded && (equals_nocase(name, "Transfer-Encoding") ||
                   equals_nocase(name, "Content-Length") || equals_nocase(name, "Host"))) {
        return fail_field(r, 400,
                          vkr_psprintf(r->pool, "Folded %.*s header field.",
                                       static_cast<int>(name.size()), name.data()));
    }
    // Refused before it is stored, because the merge at the end of the block would otherwise join
    // the two values into one.
    if (!is_trailer && equals_nocase(name, "Host") && vkr_table_get(fields, "Host")) {
        vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(03103) "client sent more than one Host field");
        return fail_field(r, 400, "More than one Host header field.");
    }
    vkr_table_addn(fields, field, value);
    return 0;
}

struct merged_check {
    vk_request *r;
    size_t limit;
    const char *too_long;
};

// Remembers the name of a value that is over the limit and returns 0 for it, or 1 to go on to the
// next field.
int check_merged_length(void *rec, const char *key, const char *value)
{
    auto *check = static_cast<merged_check *>(rec);
    if (strlen(value) > check->limit) {
        check->too_long = key;
        return 0;
    }
    return 1;
}

// Reads fields up to the empty line and returns 0 or an HTTP status. A field is held back as
// pending until the following line shows that it is complete, since that line may be a
// continuation. Fields meant for a table other than the request's own headers count as trailers.
int read_header_block(vk_request *r, vk_filter *in, vkr_brigade *bb, vkr_table *fields,
                      head_buffer *hb)
{
    const vk_server *s = r->server;
    const size_t fieldsize = static_cast<size_t>(s->limit_req_fieldsize);
    const bool is_trailer = fields != r->request_headers;
    char *pending = nullptr;
    size_t pending_len = 0, pending_alloc = 0;
    bool pending_folded = false;
    int count = 0;

    for (;;) {
        char *line = nullptr;
        size_t len = 0;
        const vkr_status rv = next_line(hb, in, &line, s->limit_req_fieldsize + 2, &len, r, bb);
        if (rv != VKR_SUCCESS) {
            if (vkr_status_is_timeup(rv))
                return fail_field(r, 408, nullptr);
            if (rv == ENOSPC) {
                const char *field = line ? line : "";
                const int name_len = field_name_length(field);
                vk_log_rerror(VK_LOG_INFO, 0, r,
                              VK_LOGNO(00561) "Request header exceeds LimitRequestFieldSize%s%.*s",
                              *field ? ": " : "", name_len, field);
                return fail_field(
                    r, 400,
                    vkr_psprintf(r->pool,
                                 "Size of a request header field exceeds server limit.<br />\n"
                                 "<pre>\n%.*s\n</pre>\n",
                                 name_len, vk_escape_html2(r->pool, field, 0)));
            }
            if (rv == EINVAL) {
                vk_log_rerror(VK_LOG_INFO, 0, r,
                              VK_LOGNO(03104) "Request header field holds a NUL byte or a "
                                              "bare CR");
                return fail_field(r, 400, "Request header field is malformed.");
            }
            // Other failures, such as the stream ending inside the block, get a 400 without a
            // note.
            return fail_field(r, 400, nullptr);
        }

        // A line of nothing but white space has a length and is treated as a continuation; the
        // block ends only at a truly empty line.
        if (len > 0 && is_ows(static_cast<unsigned char>(line[0]))) {
            if (!pending) {
                // White space before the first field (RFC 9112 2.2).
                vk_log_rerror(VK_LOG_INFO, 0, r,
                              VK_LOGNO(03105) "Request header block starts with white space");
                return fail_field(r, 400, "Request header field is malformed.");
            }
            // The joined field must stay below the limit with its terminator: with a limit of 8190
            // and 8000 bytes pending, 188 more are accepted and 189 refused.
            if (pending_len + len + 1 >= fieldsize) {
                const int name_len = field_name_length(pending);
                vk_log_rerror(VK_LOG_INFO, 0, r,
                              VK_LOGNO(00562) "Request header exceeds LimitRequestFieldSize "
                                              "after folding: %.*s",
                              name_len, pending);
                return fail_field(
                    r, 400,
                    vkr_psprintf(r->pool,
                                 "Size of a request header field after folding exceeds "
                                 "server limit.<br />\n<pre>\n%.*s\n</pre>\n",
                                 name_len, vk_escape_html2(r->pool, pending, 0)));
            }
            // A pending line starts with exactly its own length plus one as its room, so the first
            // fold always copies it. That matters for a line in the head copy, where the next
            // line's bytes follow directly. A field of 20 bytes has 21; a fold of 30 needs 51 and
            // gets 51, and a further 10 need 61 and get 102.
            if (pending_len + len + 1 > pending_alloc) {
                size_t grown = pending_alloc * 2;
                if (grown < pending_len + len + 1)
                    grown = pending_len + len + 1;
                char *fresh = static_cast<char *>(vkr_palloc(r->pool, grown));
                memcpy(fresh, pending, pending_len);
                pending = fresh;
                pending_alloc = grown;
            }
            // An obsolete line fold counts as white space (RFC 9112 5.2).
            for (size_t i = 0; i < len; ++i)
                pending[pending_len + i] = line[i] == '\t' ? ' ' : line[i];
            pending_len += len;
            pending[pending_len] = '\0';
            pending_folded = true;
            continue;
        }

        // This line begins another field or ends the block, so the pending one is complete. It is
        // stored before the test for the empty line, otherwise the last field would be lost.
        if (pending) {
            if (const int status =
                    add_field(r, fields, pending, pending_len, &count, is_trailer, pending_folded))
                return status;
            pending = nullptr;
            pending_folded = false;
        }
        if (len == 0)
            break;
        pending = line;
        pending_len = len;
        pending_alloc = len + 1;
    }

    // Repeated fields are joined into one value, and then the limit is applied again: with a limit
    // of 8190, two values of 5000 bytes pass one by one but not together. The framing check relies
    // on this merge to see repeated Content-Length fields as one list.
    vkr_table_compress(fields, VKR_OVERLAP_TABLES_MERGE);
    merged_check check{r, fieldsize, nullptr};
    vkr_table_do(check_merged_length, &check, fields, nullptr);
    if (check.too_long) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(00560) "Request header exceeds LimitRequestFieldSize after "
                                      "merging: %s",
                      check.too_long);
        return fail_field(r, 400,
                          vkr_pstrcat(r->pool,
                                      "Size of a request header field after merging exceeds "
                                      "server limit.<br />\n<pre>\n",
                                      vk_escape_html2(r->pool, check.too_long, 0), "</pre>\n",
                                      nullptr));
    }
    return 0;
}

} // namespace

extern "C" {

// Returns the status and leaves r->status alone, so the caller decides what a bad block means.
// vk_get_mime_headers_core below does store it, and on success keeps whatever status was there.
int vk_read_header_block(vk_request *r, vk_filter *in, vkr_brigade *bb, vkr_table *fields)
{
    return read_header_block(r, in, bb, fields, nullptr);
}

void vk_get_mime_headers_core(vk_request *r, vkr_brigade *bb)
{
    if (const int status = read_header_block(r, r->in_filters, bb, r->request_headers, nullptr))
        r->status = status;
}

void vk_get_mime_headers(vk_request *r)
{
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    vk_get_mime_headers_core(r, bb);
    vkr_brigade_destroy(bb);
}

void vk_parse_uri(vk_request *r, const char *uri)
{
    // The target is kept as sent, before the leading slashes are reduced: "///a" stays so in
    // raw_uri and becomes "/a" for parsing.
    r->raw_uri = vkr_pstrdup(r->pool, uri);
    // A target starting with "//" keeps one slash: it is a path, not an
    // authority.
    while (uri[0] == '/' && uri[1] == '/')
        ++uri;
    vkr_status rv;
    if (r->method_number == VK_M_CONNECT)
        rv = vkr_uri_parse_hostinfo(r->pool, uri, &r->parsed_uri);
    else
        rv = vkr_uri_parse(r->pool, uri, &r->parsed_uri);
    if (rv != VKR_SUCCESS) {
        r->args = nullptr;
        r->hostname = nullptr;
        r->status = 400;
        // The path is set even on failure, since log messages and the error response still use it.
        r->uri = vkr_pstrdup(r->pool, uri);
        return;
    }
    // The target's host counts only for CONNECT or when the scheme is the one this server speaks.
    // Otherwise hostname is not set here, and vk_fix_hostname turns to the Host field.
    if (r->method_number == VK_M_CONNECT ||
        (r->parsed_uri.scheme && vkr_cstr_casecmp(r->parsed_uri.scheme, http_scheme(r)) == 0))
        r->hostname = r->parsed_uri.hostname;
    r->args = r->parsed_uri.query;
    r->uri = r->parsed_uri.path ? r->parsed_uri.path : vkr_pstrdup(r->pool, "/");
}

} // extern "C"

namespace {

// ---- framing ----

// Transfer-Encoding and Content-Length of a request (RFC 9112 6): 0, or
// the status that answers a framing the server will not read.
int check_framing(vk_request *r)
{
    const char *te = vkr_table_get(r->request_headers, "Transfer-Encoding");
    const char *cl = vkr_table_get(r->request_headers, "Content-Length");
    if (te) {
        int chunked = 0;
        bool unknown = false, misplaced = false;
        int elements = 0;
        // Returning false goes on to the next element. "gzip, chunked" and "gzip" end in 501.
        // "chunked, gzip" sets misplaced and "chunked, chunked" counts two, so both end in 400:
        // there the order itself is wrong, not just the coding unknown.
        for_each_list_element(te, [&](std::string_view coding) {
            ++elements;
            if (equals_nocase(coding, "chunked")) {
                ++chunked;
            } else {
                if (chunked)
                    misplaced = true;
                unknown = true;
            }
            return false;
        });
        if (unknown && !misplaced && chunked <= 1) {
            // A coding we cannot undo (or chunked is missing as the final
            // one): we cannot find the end of this body.
            vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01585) "Unknown Transfer-Encoding: %s", te);
            return fail_field(r, 501, nullptr);
        }
        if (elements == 0 || chunked != 1 || misplaced || !last_list_element_is(te, "chunked")) {
            vk_log_rerror(VK_LOG_INFO, 0, r,
                          VK_LOGNO(03106) "Transfer-Encoding without chunked as its only final "
                                          "coding: %s",
                          te);
            return fail_field(r, 400, "The Transfer-Encoding header field is malformed.");
        }
        // Stored in one plain form, so later readers need not deal with case or empty list
        // elements.
        vkr_table_setn(r->request_headers, "Transfer-Encoding", "chunked");
        if (cl) {
            // Both framings: the chunked one wins and the connection ends
            // after the response, as the length cannot be trusted.
            vk_log_rerror(VK_LOG_DEBUG, 0, r,
                          VK_LOGNO(03107) "request has both Transfer-Encoding and "
                                          "Content-Length; closing after the response");
            vkr_table_unset(r->request_headers, "Content-Length");
            r->conn->keepalive_decision = VK_CONN_CLOSE;
        }
        if (r->protocol_number < 1001)
            r->conn->keepalive_decision = VK_CONN_CLOSE; // RFC 9112 6.1
        return 0;
    }
    if (cl) {
        // 1*DIGIT; repeats are allowed only with the same value.
        int64_t length = -1;
        bool bad = false;
        const bool any = for_each_list_element(cl, [&](std::string_view element) {
            int64_t v;
            // "5, 5" is accepted as 5, while "5, 6" stops at the second element. A list without
            // elements leaves length at -1 and is refused as well.
            if (!parse_decimal(element, &v) || (length >= 0 && v != length)) {
                bad = true;
                return true;
            }
            length = v;
            return false;
        });
        if (bad || any || length < 0) {
            vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01587) "Invalid Content-Length");
            return fail_field(r, 400, "The Content-Length header field is malformed.");
        }
        // A list such as "5, 5" is replaced by the single number, so the later Expect check and
        // the body reader see one plain length.
        vkr_table_setn(r->request_headers, "Content-Length",
                       vkr_psprintf(r->pool, "%" PRId64, length));
    }
    return 0;
}

} // namespace

// The host name of the request (Host header unless the target named one),
// lower-cased and checked: "..", "/" and "\\" are refused, a trailing dot
// removed, a port moved into parsed_uri. An empty name, one longer than a
// DNS name can be, and bytes outside ASCII are refused too.
bool vk_fix_hostname(vk_request *r)
{
    constexpr size_t kMaxHostName = 255;
    // An absolute target or CONNECT has already set the name, which then wins over the Host field.
    // A request without either is accepted here; vk_read_request decides by the version whether
    // that is allowed.
    if (!r->hostname)
        r->hostname = vkr_table_get(r->request_headers, "Host");
    if (!r->hostname)
        return true;
    const char *h = r->hostname;
    auto bad = [r, h]() {
        vk_log_rerror(VK_LOG_DEBUG, 0, r, VK_LOGNO(00550) "Client sent malformed Host header: %s",
                      vk_escape_logitem(r->pool, h));
        r->status = 400;
        r->conn->keepalive_decision = VK_CONN_CLOSE;
        return false;
    };
    if (!*h)
        return bad();

    // The common form, a name with an optional port, is checked here;
    // anything else (IPv6 literals) goes through the address parser.
    size_t name_len = 0;
    // One pass finds the end of the name at the first colon and classifies it. An underscore or a
    // bracket makes it not plain and sends it to the address parser below.
    bool digits_only = true, plain = true;
    for (; h[name_len] && h[name_len] != ':'; ++name_len) {
        const unsigned char c = static_cast<unsigned char>(h[name_len]);
        if (!is_digit(c))
            digits_only = false;
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.')
            plain = false;
    }
    if (name_len > kMaxHostName)
        return bad();
    // A name of digits alone, without a port, is kept as it was given.
    if (digits_only && !h[name_len])
        return true;
    if (plain && name_len > 0) {
        vkr_port port = 0;
        if (h[name_len] == ':') {
            const char *p = h + name_len + 1;
            unsigned long v = 0;
            int n = 0;
            // At most six digits are read, so v cannot overflow; a seventh character fails the
            // test for the end of the string. "99999" is refused for its size, while an empty port
            // after the colon passes and counts as no port.
            for (; is_digit(static_cast<unsigned char>(*p)) && n < 6; ++p, ++n)
                v = v * 10 + static_cast<unsigned long>(*p - '0');
            if (*p || v > 65535)
                return bad();
            port = static_cast<vkr_port>(v);
        }
        char *host = vkr_pstrmemdup(r->pool, h, name_len);
        // "Example.COM.:8080" becomes "example.com" with port 8080. Looking one character ahead is
        // fine at the last position, where the terminator stands.
        for (size_t i = 0; i < name_len; ++i) {
            if (host[i] == '.' && host[i + 1] == '.')
                return bad();
            host[i] = static_cast<char>(to_lower(static_cast<unsigned char>(host[i])));
        }
        if (host[name_len - 1] == '.')
            host[name_len - 1] = '\0';
        if (port) {
            r->parsed_uri.port = port;
            r->parsed_uri.port_str = vkr_pstrdup(r->pool, h + name_len + 1);
        }
        r->hostname = host;
        return true;
    }

    // "[::1]:8080" comes here, as its name part ends at the first colon inside the bracket. An
    // address with a scope is refused.
    char *host = nullptr, *scope = nullptr;
    vkr_port port = 0;
    const vkr_status rv = vkr_parse_addr_port(&host, &scope, &port, h, r->pool);
    if (rv != VKR_SUCCESS || scope || !host)
        return bad();
    if (port) {
        r->parsed_uri.port = port;
        r->parsed_uri.port_str = vkr_psprintf(r->pool, "%u", static_cast<unsigned>(port));
    }
    // Bracketed literals are left to the parser's judgement. Other names that were not plain, such
    // as "my_host", are still checked byte by byte for slashes, double dots, blanks and bytes
    // outside ASCII.
    if (h[0] != '[') {
        const size_t len = strlen(host);
        for (size_t i = 0; i < len; ++i) {
            const unsigned char c = static_cast<unsigned char>(host[i]);
            if (c == '/' || c == '\\' || (c == '.' && host[i + 1] == '.') || c < 0x21 || c >= 0x7f)
                return bad();
            host[i] = static_cast<char>(to_lower(c));
        }
        if (len > 0 && host[len - 1] == '.')
            host[len - 1] = '\0';
    }
    r->hostname = host;
    return true;
}

namespace {

void set_socket_timeout(vk_conn *c, vkr_interval_time timeout)
{
    vkr_socket *csd = vk_get_conn_socket(c);
    if (!csd)
        return;
    vkr_interval_time current = 0;
    // The option is set only when the value differs, which spares the call in the usual case where
    // both servers share one time-out.
    if (vkr_socket_timeout_get(csd, &current) == VKR_SUCCESS && current != timeout)
        vkr_socket_timeout_set(csd, timeout);
}

// The request was answered while being read: log it like any other.
vk_request *answer_failed_read(vk_request *r, vkr_brigade *bb)
{
    // What follows on the connection cannot be trusted to start a request.
    r->conn->keepalive_decision = VK_CONN_CLOSE;
    // The connection is marked for closing before this call, so the error response is produced
    // with that decision already made.
    vk_send_error_response(r, 0);
    report_worker_status(r->conn, VK_SB_BUSY_LOG, r);
    vkr_brigade_destroy(bb);
    return r;
}

} // namespace

extern "C" {

// Returns a request to process, a request that has already been answered or timed out and is
// returned for logging, or null when there is nothing left for the caller to do. The request's
// pool is a child of the connection's, so it ends with the connection at the latest.
vk_request *vk_read_request(vk_conn *c)
{
    vkr_pool *p = nullptr;
    vkr_pool_create(&p, c->pool);
    vkr_pool_tag(p, "request");
    auto *r = static_cast<vk_request *>(vkr_pcalloc(p, sizeof(vk_request)));
    r->pool = p;
    r->conn = c;
    r->server = c->home_server;
    r->allowed_method_list = vk_make_method_list(p, 2);
    r->request_headers = vkr_table_make(p, 25);
    r->env = vkr_table_make(p, 25);
    r->response_headers = vkr_table_make(p, 12);
    r->error_headers = vkr_table_make(p, 5);
    r->notes = vkr_table_make(p, 5);
    r->request_module_config = vk_create_request_config(p);
    r->in_filters = r->proto_in_filters = c->in_filters;
    r->out_filters = r->proto_out_filters = c->out_filters;
    r->body_read_policy = VK_BODY_REFUSE;
    // The later steps compare against this value to see whether an error was found.
    r->status = 200;
    r->path_info_policy = VK_REQ_DEFAULT_PATH_INFO;
    r->client_addr = c->peer_address;
    r->client_ip = c->peer_ip_text;
    r->dir_config = r->server->dir_defaults;

    vk_run_create_request(r);
    r->dir_config = r->server->dir_defaults;
    // Runs before the head is copied: a hook may add an input filter, and take_head then leaves
    // the bytes to that filter.
    vk_run_pre_read_request(r, c);

    vkr_brigade *bb = vkr_brigade_create(p, c->bucket_allocator);

    head_buffer hb;
    take_head(&hb, r);
    const bool have_line = read_request_line(r, bb, &hb);
    // No header fields will be read in these cases, so the request line taken from the copy is
    // consumed from the input now.
    if (!have_line || r->simple_response)
        finish_head(&hb);
    if (!have_line) {
        switch (r->status) {
        case 414:
            vk_log_rerror(VK_LOG_INFO, 0, r,
                          VK_LOGNO(00565) "request failed: URI too long (longer than %d)",
                          r->server->limit_req_line);
            return answer_failed_read(r, bb);
        case 400:
            // (Too many empty lines left a note; there is no request line.)
            if (!r->method && !vkr_table_get(r->notes, "error-notes"))
                vk_log_rerror(VK_LOG_INFO, 0, r,
                              VK_LOGNO(00566) "request failed: invalid characters in URI");
            return answer_failed_read(r, bb);
        case 408:
            // Too slow for its pace: told so, then closed.
            if (vk_core_input_pace_failed(c))
                return answer_failed_read(r, bb);
            report_worker_status(c, VK_SB_BUSY_LOG, r);
            vkr_brigade_destroy(bb);
            // On a fresh connection the request is returned so that the time-out can be logged,
            // though no response was sent.
            if (c->keepalive_count == 0)
                return r;
            // A time-out waiting for a follow-up request is not logged.
            vkr_pool_destroy(p);
            return nullptr;
        // The status is still 200: the connection ended or failed before a request line, so there
        // is nobody to answer and nothing to log. The brigade goes first because it lives in the
        // pool destroyed next.
        default:
            vkr_brigade_destroy(bb);
            vkr_pool_destroy(p);
            return nullptr;
        }
    }

    set_socket_timeout(c, c->home_server->timeout);

    if (r->simple_response) {
        // HTTP/0.9 has no HEAD. head_only is cleared so that the error response is sent with its
        // body.
        if (r->head_only) {
            vk_log_rerror(VK_LOG_INFO, 0, r,
                          VK_LOGNO(00568) "client sent invalid HTTP/0.9 request: HEAD %s", r->uri);
            r->head_only = 0;
            r->status = 400;
        }
        if (r->status != 200)
            return answer_failed_read(r, bb);
    } else {
        // The block is read even if the request line was already found bad; a failure here then
        // replaces the earlier status.
        if (const int status = read_header_block(r, r->in_filters, bb, r->request_headers, &hb))
            r->status = status;
        // Must come before any reading of the body, as the input has to stand right behind the
        // head by then.
        finish_head(&hb);
        if (r->status == 200) {
            if (const int framing = check_framing(r))
                r->status = framing;
        }
        if (r->status != 200) {
            vk_log_rerror(VK_LOG_INFO, 0, r,
                          VK_LOGNO(00567) "request failed: error reading the headers");
            return answer_failed_read(r, bb);
        }
    }

    // The Host header (or the target's host) chooses among the servers of
    // the connection's address; a malformed one is refused.
    vk_update_vhost_from_headers(r);
    // The chosen server may have its own time-out and directory defaults, so both are taken over
    // from it in place of those of the connection's first server.
    set_socket_timeout(c, r->server->timeout);
    r->dir_config = r->server->dir_defaults;

    int access_status = r->status == 200 ? VK_OK : r->status;
    if (access_status == VK_OK &&
        ((!r->hostname && r->protocol_number >= 1001) ||
         (r->protocol_number == 1001 && !vkr_table_get(r->request_headers, "Host")))) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(00569) "client sent HTTP/1.1 request without hostname (see "
                                      "RFC2616 section 14.23): %s",
                      r->uri);
        access_status = 400;
    }
    // The error now lives in access_status; the record starts again from 200 for the hooks and for
    // vk_die.
    r->status = 200;

    // Added before the hooks run, so that one which reads the body already gets it with the
    // framing removed.
    vk_add_input_filter_handle(vk_http_input_filter_handle, nullptr, r, c);

    if (access_status == VK_OK) {
        access_status = vk_run_post_read_request(r);
        if (access_status == VK_DECLINED)
            access_status = VK_OK;
    }
    if (access_status == VK_OK) {
        const char *expect = vkr_table_get(r->request_headers, "Expect");
        if (expect && *expect) {
            if (vkr_cstr_casecmp(expect, "100-continue") == 0) {
                // Without a body nobody waits for the interim answer, and
                // the connection can serve the next request.
                const char *cl = vkr_table_get(r->request_headers, "Content-Length");
                int64_t length = 0;
                // With "Content-Length: 0" and no Transfer-Encoding the flag stays off. A length
                // that cannot be parsed counts as a body.
                if (vkr_table_get(r->request_headers, "Transfer-Encoding") ||
                    (cl && (!parse_decimal(cl, &length) || length > 0)))
                    r->expecting_100 = 1;
            } else {
                r->status = 417;
                vk_log_rerror(VK_LOG_INFO, 0, r,
                              VK_LOGNO(00570) "client sent an unrecognized expectation value "
                                              "of Expect: %s",
                              expect);
                return answer_failed_read(r, bb);
            }
        }
        vkr_brigade_destroy(bb);
        return r;
    }

    // The failure is answered and reported here and null is returned. The report uses r, so it has
    // to come before vk_end_failed_request, after which r must not be touched.
    vkr_brigade_destroy(bb);
    vk_die(access_status, r);
    report_worker_status(c, VK_SB_BUSY_LOG, r);
    vk_end_failed_request(r);
    return nullptr;
}

void vk_end_failed_request(vk_request *r)
{
    vk_conn *c = r->conn;
    // Made in the connection's pool because the end-of-request bucket can take the request and its
    // pool away while this brigade is still in use. The flush behind it pushes the response out
    // without waiting for more output.
    vkr_brigade *bb = vkr_brigade_create(c->pool, c->bucket_allocator);
    vkr_brigade_insert_tail(bb, vk_bucket_eor_create(c->bucket_allocator, r));
    vkr_brigade_insert_tail(bb, vkr_bucket_flush_create(c->bucket_allocator));
    vk_pass_brigade(c->out_filters, bb);
    vkr_brigade_destroy(bb);
}

void vk_send_interim_response(vk_request *r, int send_headers)
{
    // Clients before HTTP/1.1 do not know interim responses.
    if (r->protocol_number < 1001)
        return;
    if (r->status < 100 || r->status > 199) {
        vk_log_rerror(VK_LOG_DEBUG, 0, r,
                      VK_LOGNO(00575) "Status is %d - not sending interim response", r->status);
        return;
    }
    if (r->status == 100 && !r->expecting_100)
        return;
    // A subrequest may be the one answering, so the flag is cleared up the whole chain and no
    // second 100 goes out. Another interim status, such as 103, clears it as well.
    for (vk_request *up = r; up; up = up->parent)
        up->expecting_100 = 0;

    vk_conn *c = r->conn;
    vkr_brigade *bb = vkr_brigade_create(r->pool, c->bucket_allocator);
    const char *line = r->status_text ? r->status_text : vk_get_status_line(r->status);
    // Written to the connection's filters directly, past the request's own chain, so these bytes
    // do not pass as part of the final response.
    vk_fputstrs(c->out_filters, bb, "HTTP/1.1 ", line, "\r\n", nullptr);
    if (send_headers) {
        const vkr_array *elts = vkr_table_elts(r->response_headers);
        const auto *e = vkr_array_elts<vkr_table_entry>(elts);
        for (int i = 0; i < elts->nelts; ++i)
            if (e[i].key)
                vk_fputstrs(c->out_filters, bb, e[i].key, ": ", e[i].val, "\r\n", nullptr);
        // Cleared after sending, or the same fields would appear again in the final response.
        vkr_table_clear(r->response_headers);
    }
    vk_fputstrs(c->out_filters, bb, "\r\n", nullptr);
    vk_fflush(c->out_filters, bb);
    vkr_brigade_destroy(bb);
}

// ---- response metadata ----

void vk_set_content_length(vk_request *r, vkr_off length)
{
    r->content_length = length;
    // Every response sets it: digits without the formatter.
    char digits[20];
    // A length from a signed 64 bit value has at most 19 digits, so 20 places are enough. A
    // negative length is written as 0, while r->content_length keeps the value given.
    const char *end = vkr_decimal_put(digits, length < 0 ? 0 : static_cast<uint64_t>(length));
    vkr_table_setn(r->response_headers, "Content-Length",
                   vkr_pstrmemdup(r->pool, digits, static_cast<size_t>(end - digits)));
}

vkr_time vk_rationalize_mtime(vk_request *r, vkr_time t)
{
    // A time before the request began cannot lie in the future, which saves asking the clock. A
    // later one is capped: a file dated tomorrow is reported as modified now.
    if (t < r->request_time)
        return t;
    const vkr_time now = vkr_time_now();
    return t > now ? now : t;
}

void vk_update_mtime(vk_request *r, vkr_time mtime)
{
    // Moves forward only, so after calls for several sources the newest time remains.
    if (r->last_modified < mtime)
        r->last_modified = mtime;
}

void vk_set_last_modified(vk_request *r)
{
    if (r->simple_response)
        return;
    // Files are asked for again and again: keep the last text per thread.
    thread_local vkr_time cached_second = -1;
    thread_local char cached[VKR_RFC822_DATE_LEN];
    const vkr_time second = vkr_time_sec(vk_rationalize_mtime(r, r->last_modified));
    if (second != cached_second) {
        vkr_rfc822_date(cached, vkr_time_from_sec(second));
        cached_second = second;
    }
    // The response gets its own copy, since the thread's buffer is overwritten as soon as another
    // date is formatted.
    vkr_table_setn(r->response_headers, "Last-Modified", vkr_pstrdup(r->pool, cached));
}

void vk_set_content_type(vk_request *r, const char *type)
{
    if (!type) {
        r->content_type = nullptr;
        return;
    }
    // The pointer is stored as given, so the text must live as long as the request. An equal text
    // keeps the pointer already there.
    if (!r->content_type || strcmp(r->content_type, type) != 0)
        r->content_type = type;
}

} // extern "C"

// ---- the write API ----

namespace {

struct old_write_ctx {
    vkr_brigade *bb;    // buffered writes
    vkr_brigade *tmpbb; // unbuffered writes and flushes
};

vk_filter *find_old_write(vk_request *r)
{
    for (vk_filter *f = r->out_filters; f; f = f->next)
        if (f->type == vk_old_write_func)
            return f;
    return nullptr;
}

// Finds the buffer filter or adds it at the first write, and returns its context with the filter
// in *out. bb is left null until something is buffered. Null means that the filter could not be
// added.
old_write_ctx *old_write_context(vk_request *r, vk_filter **out)
{
    vk_filter *f = find_old_write(r);
    if (!f) {
        auto *ctx = static_cast<old_write_ctx *>(vkr_pcalloc(r->pool, sizeof(old_write_ctx)));
        ctx->tmpbb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
        f = vk_add_output_filter_handle(vk_old_write_func, ctx, r, r->conn);
        if (!f)
            return nullptr;
    }
    *out = f;
    return static_cast<old_write_ctx *>(f->ctx);
}

int buffer_output(vk_request *r, const char *str, size_t len)
{
    // An empty write succeeds without creating the filter, even on an aborted connection.
    if (len == 0)
        return 0;
    if (r->conn->is_aborted)
        return -1;
    vk_filter *f = nullptr;
    old_write_ctx *ctx = old_write_context(r, &f);
    if (!ctx)
        return -1;
    vkr_status rv;
    if (f == r->out_filters) {
        if (!ctx->bb)
            ctx->bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
        // Overflow goes to f->next and not to f, because the filter itself would prepend the same
        // buffer again.
        rv = vkr_brigade_write(ctx->bb, vk_filter_flush, f->next, str, len);
    } else {
        // A filter was put in front of the buffer: keep the order.
        vkr_brigade_insert_tail(ctx->tmpbb,
                                vkr_bucket_transient_create(str, len, ctx->tmpbb->bucket_alloc));
        // Sent from the head of the chain. When it reaches the buffer filter, vk_old_write_filter
        // puts the older buffered text in front of it. The bucket points at the caller's bytes,
        // which are good only for this call, hence the cleanup afterwards.
        rv = vk_pass_brigade(r->out_filters, ctx->tmpbb);
        vkr_brigade_cleanup(ctx->tmpbb);
    }
    if (rv != VKR_SUCCESS || r->conn->is_aborted)
        return -1;
    return static_cast<int>(len);
}

struct formatter_state {
    // Must stay the first member: flush_formatted gets a pointer to it and casts that back to the
    // whole structure.
    vkr_vformatter_buff vbuff;
    vk_request *r;
    char *start;
    char *end;
    bool failed;
};

constexpr size_t format_buffer_size = 8192;

// Writes out what the formatter has collected and rewinds it to the start of the stack buffer. A
// failure is also noted in the state, so vk_vrprintf sees it whatever the formatter returns.
int flush_formatted(vkr_vformatter_buff *buff)
{
    auto *st = reinterpret_cast<formatter_state *>(buff);
    const size_t n = static_cast<size_t>(buff->curpos - st->start);
    if (n && buffer_output(st->r, st->start, n) < 0) {
        st->failed = true;
        return -1;
    }
    buff->curpos = st->start;
    buff->endpos = st->end;
    return 0;
}

} // namespace

extern "C" {

vkr_status vk_old_write_filter(vk_filter *f, vkr_brigade *bb)
{
    auto *ctx = static_cast<old_write_ctx *>(f->ctx);
    // Buffered text was written earlier than what arrives now, so it goes in front. This also
    // empties the buffer when a flush or the end of the response comes through.
    if (ctx && ctx->bb && !vkr_brigade_empty(ctx->bb))
        vkr_brigade_prepend(bb, ctx->bb);
    return vk_pass_brigade(f->next, bb);
}

int vk_rputc(int c, vk_request *r)
{
    const char ch = static_cast<char>(c);
    return buffer_output(r, &ch, 1) < 0 ? -1 : c;
}

int vk_rputs(const char *str, vk_request *r) { return buffer_output(r, str, strlen(str)); }

int vk_rwrite(const void *buf, int nbyte, vk_request *r)
{
    // Turned away before the cast, which would make a negative count an enormous size.
    if (nbyte < 0)
        return -1;
    return buffer_output(r, static_cast<const char *>(buf), static_cast<size_t>(nbyte));
}

int vk_rvputs(vk_request *r, ...)
{
    va_list va;
    va_start(va, r);
    int total = 0;
    // The argument list must end with a null pointer. If one string fails, those before it have
    // already been written and -1 is returned instead of the total.
    while (const char *s = va_arg(va, const char *)) {
        const int n = vk_rputs(s, r);
        if (n < 0) {
            va_end(va);
            return -1;
        }
        total += n;
    }
    va_end(va);
    return total;
}

int vk_vrprintf(vk_request *r, const char *fmt, va_list va)
{
    char buf[format_buffer_size];
    formatter_state st{{buf, buf + sizeof(buf)}, r, buf, buf + sizeof(buf), false};
    const int written = vkr_vformatter(flush_formatted, &st.vbuff, fmt, va);
    if (written < 0 || st.failed)
        return -1;
    // The callback empties the buffer when the formatter needs room; what remains at the end is
    // written here. The return value counts the whole text, not just this rest.
    const size_t rest = static_cast<size_t>(st.vbuff.curpos - buf);
    if (rest && buffer_output(r, buf, rest) < 0)
        return -1;
    return written;
}

int vk_rprintf(vk_request *r, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    const int n = vk_vrprintf(r, fmt, va);
    va_end(va);
    return n;
}

int vk_rflush(vk_request *r)
{
    vk_filter *f = nullptr;
    old_write_ctx *ctx = old_write_context(r, &f);
    if (!ctx)
        return -1;
    // The flush bucket travels from the head of the chain and picks up the buffered text in the
    // OLD_WRITE filter, so it needs no separate write of that buffer.
    vkr_brigade_insert_tail(ctx->tmpbb, vkr_bucket_flush_create(ctx->tmpbb->bucket_alloc));
    const vkr_status rv = vk_pass_brigade(r->out_filters, ctx->tmpbb);
    vkr_brigade_cleanup(ctx->tmpbb);
    return rv == VKR_SUCCESS ? 0 : -1;
}

vkr_status vk_send_fd(vkr_file *fd, vk_request *r, vkr_off offset, size_t len, size_t *nbytes)
{
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    vkr_brigade_insert_file(bb, fd, offset, static_cast<vkr_off>(len), r->pool);
    const vkr_status rv = vk_pass_brigade(r->out_filters, bb);
    *nbytes = rv == VKR_SUCCESS ? len : 0;
    vkr_brigade_destroy(bb);
    return rv;
}

size_t vk_send_mmap(vkr_mmap *mm, vk_request *r, size_t offset, size_t length)
{
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    vkr_brigade_insert_tail(
        bb, vkr_bucket_mmap_create(mm, static_cast<vkr_off>(offset), length, bb->bucket_alloc));
    vk_pass_brigade(r->out_filters, bb);
    vkr_brigade_destroy(bb);
    return mm->size;
}

} // extern "C"

// ---- CONTENT_LENGTH ----

namespace {

struct content_length_ctx {
    // Set once something has been passed on. The header may be gone by then, so the length is no
    // longer set or corrected.
    bool data_sent;
    vkr_brigade *tmpbb;
};

// Length of a bucket whose size is known only after reading it, as with a pipe.
constexpr size_t unknown_length = static_cast<size_t>(-1);

} // namespace

extern "C" {

vkr_status vk_content_length_filter(vk_filter *f, vkr_brigade *b)
{
    vk_request *r = f->request;
    auto *ctx = static_cast<content_length_ctx *>(f->ctx);
    if (!ctx) {
        ctx = static_cast<content_length_ctx *>(vkr_pcalloc(r->pool, sizeof(*ctx)));
        f->ctx = ctx;
    }
    bool eos = false;
    bool error = false;
    // Reading starts without blocking, so a slow source does not hold back data that is ready.
    // After the first "try again" the read is repeated blocking, and the mode returns to
    // non-blocking for the next bucket.
    vkr_read_type_e mode = VKR_NONBLOCK_READ;
    for (vkr_bucket *e = vkr_brigade_first(b); e != vkr_brigade_sentinel(b);) {
        if (vkr_bucket_is_eos(e)) {
            eos = true;
            break;
        }
        error = error || vk_bucket_is_error(e);
        if (e->length == unknown_length) {
            const char *data;
            size_t len;
            vkr_status rv = vkr_bucket_read(e, &data, &len, mode);
            if (vkr_status_is_eagain(rv)) {
                // Send what came before while the source catches up.
                if (e != vkr_brigade_first(b)) {
                    // Made when first needed: most responses know their length.
                    if (!ctx->tmpbb)
                        ctx->tmpbb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
                    // For 100 bytes followed by a pipe with nothing to read, the pipe and what
                    // follows move to tmpbb, the 100 bytes go down with a flush, and the rest
                    // returns to b. The response then goes out without a length from here. Had the
                    // pipe been ready, its bytes would simply have been added to the count.
                    ctx->tmpbb = vkr_brigade_split_ex(b, e, ctx->tmpbb);
                    vkr_brigade_insert_tail(b, vkr_bucket_flush_create(b->bucket_alloc));
                    rv = vk_pass_brigade(f->next, b);
                    vkr_brigade_cleanup(b);
                    vkr_brigade_concat(b, ctx->tmpbb);
                    if (rv != VKR_SUCCESS || r->conn->is_aborted)
                        return rv;
                    ctx->data_sent = true;
                    e = vkr_brigade_first(b);
                }
                mode = VKR_BLOCK_READ;
                continue;
            }
            if (rv != VKR_SUCCESS) {
                vk_log_rerror(VK_LOG_ERR, rv, r,
                              VK_LOGNO(00574) "vk_content_length_filter: vkr_bucket_read() "
                                              "failed");
                return rv;
            }
            r->bytes_sent += static_cast<vkr_off>(len);
            mode = VKR_NONBLOCK_READ;
        } else {
            r->bytes_sent += static_cast<vkr_off>(e->length);
        }
        e = vkr_bucket_next(e);
    }

    // An error bucket stands for the error response that replaces this
    // one: that response is counted afresh.
    if (error && !ctx->data_sent)
        return vk_pass_brigade(f->next, b);
    if (eos && !ctx->data_sent) {
        // A HEAD response usually has no body to count. If the handler has set a length and no
        // bytes came, that length stays instead of being replaced by 0.
        if (!r->head_only || r->bytes_sent != 0 ||
            !vkr_table_get(r->response_headers, "Content-Length"))
            vk_set_content_length(r, r->bytes_sent);
    }
    ctx->data_sent = true;
    return vk_pass_brigade(f->next, b);
}

void vk_register_protocol_filters(void)
{
    // Below every content class, so that the buffer is the chain's head.
    vk_old_write_func = vk_register_output_filter("OLD_WRITE", vk_old_write_filter, nullptr,
                                                  VK_FTYPE_RESOURCE - 10);
    // Its type places it below the filters that change the content, so it counts the bytes they
    // produce and not those the handler wrote.
    vk_content_length_filter_handle = vk_register_output_filter(
        "CONTENT_LENGTH", vk_content_length_filter, nullptr, VK_FTYPE_PROTOCOL);
}

} // extern "C"
