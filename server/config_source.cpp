// Configuration sources and logical lines: files or string arrays read
// line by line, continuation lines joined, white space trimmed.
#include <cerrno>
#include <cstring>

#include "server_internal.h"
#include "vk_varbuf.h"

// A configuration source is a set of callbacks with a line counter, so files and string arrays are
// read alike. The line functions pull text through read_logical_line, which joins continued lines
// and answers ENOSPC when the buffer is full. vk_varbuf_cfg_getline then grows the buffer and
// resumes the same line at the offset reached. line_number counts physical lines and supplies the
// positions in nodes and error messages.
VK_LOG_USE_MODULE(core);

namespace {

vkr_status file_getch(char *ch, void *param)
{
    return vkr_file_getc(ch, static_cast<vkr_file *>(param));
}

// The file call takes an int length, so a larger size is capped instead of turning negative in the
// conversion.
vkr_status file_getstr(void *buf, size_t bufsiz, void *param)
{
    const int len = bufsiz > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(bufsiz);
    return vkr_file_gets(static_cast<char *>(buf), len, static_cast<vkr_file *>(param));
}

vkr_status file_close(void *param) { return vkr_file_close(static_cast<vkr_file *>(param)); }

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Leading and trailing white space removed in place; returns the length.
size_t trim_line(char *buf)
{
    // For "  ab " start moves to offset 2 and len shrinks to 2, leaving "ab". Source and target
    // overlap, hence memmove; a line of white space alone ends as an empty string.
    const char *start = buf;
    while (is_space(*start))
        ++start;
    size_t len = strlen(start);
    while (len > 0 && is_space(start[len - 1]))
        --len;
    memmove(buf, start, len);
    buf[len] = '\0';
    return len;
}

// One logical line into buf, the new text starting at offset (what is
// before it was read earlier for the same line).
vkr_status read_logical_line(char *buf, size_t bufsize, size_t offset, vk_config_file *cfp)
{
    if (cfp->getstr) {
        char *cbuf = buf + offset;
        size_t cbufsize = bufsize - offset;
        for (;;) {
            ++cfp->line_number;
            const vkr_status rc = cfp->getstr(cbuf, cbufsize, cfp->param);
            if (rc == VKR_STATUS_EOF) {
                if (cbuf !=
                    buf) { // this line was begun: a continuation or an earlier, shorter buffer
                    *cbuf = '\0';
                    return VKR_SUCCESS;
                }
                return VKR_STATUS_EOF;
            }
            if (rc != VKR_SUCCESS)
                return rc;
            char *end = cbuf + strlen(cbuf);
            if (end > buf && end[-1] == '\n') {
                --end;
                if (end > buf && end[-1] == '\r')
                    --end;
                if (end > buf && end[-1] == '\\') {
                    // Continue the line where the backslash stood.
                    --end;
                    cbufsize -= static_cast<size_t>(end - cbuf);
                    cbuf = end;
                    continue;
                }
                return VKR_SUCCESS;
            }
            if (static_cast<size_t>(end - buf) >= bufsize - 1)
                return ENOSPC;
            return VKR_SUCCESS; // the last line of the source, without a newline
        }
    }

    if (bufsize < 2)
        return EINVAL;
    size_t i = offset;
    buf[i] = '\0';
    for (;;) {
        char c;
        const vkr_status rc = cfp->getch(&c, cfp->param);
        if (rc == VKR_STATUS_EOF) {
            buf[i] = '\0'; // also after a continuation backslash was taken away
            if (i > 0)
                break;
            return VKR_STATUS_EOF;
        }
        if (rc != VKR_SUCCESS)
            return rc;
        if (c == '\n') {
            ++cfp->line_number;
            if (i > 0 && buf[i - 1] == '\\') {
                --i;
                continue;
            }
            break;
        }
        buf[i++] = c;
        if (i >= bufsize - 1) {
            buf[i] = '\0';
            return ENOSPC;
        }
    }
    buf[i] = '\0';
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

vkr_status vk_pcfg_openfile(vk_config_file **ret_cfg, vkr_pool *p, const char *name)
{
    if (!name) {
        vk_log_error(VK_LOG_ERR, 0, nullptr,
                     VK_LOGNO(00552) "Internal error: pcfg_openfile() called with NULL filename");
        return EBADF;
    }
    vkr_file *file = nullptr;
    vkr_status status =
        vkr_file_open(&file, name, VKR_FOPEN_READ | VKR_FOPEN_BUFFERED, VKR_FPROT_OS_DEFAULT, p);
    if (status != VKR_SUCCESS)
        return status;
    vkr_finfo finfo;
    status = vkr_file_info_get(&finfo, VKR_FINFO_TYPE, file);
    if (status != VKR_SUCCESS) {
        vkr_file_close(file);
        return status;
    }
    if (finfo.filetype != VKR_REG && strcmp(name, "/dev/null") != 0) {
        vk_log_error(VK_LOG_ERR, 0, nullptr,
                     VK_LOGNO(00554) "Access to file %s denied by server: not a regular file",
                     name);
        vkr_file_close(file);
        return EBADF;
    }
    vk_config_file *cfp =
        vk_pcfg_open_custom(p, vkr_pstrdup(p, name), file, file_getch, file_getstr, file_close);
    *ret_cfg = cfp;
    return VKR_SUCCESS;
}

vk_config_file *vk_pcfg_open_custom(vkr_pool *p, const char *descr, void *param,
                                    vkr_status (*getc_func)(char *ch, void *param),
                                    vkr_status (*gets_func)(void *buf, size_t bufsiz, void *param),
                                    vkr_status (*close_func)(void *param))
{
    auto *cfp = static_cast<vk_config_file *>(vkr_pcalloc(p, sizeof(vk_config_file)));
    cfp->name = descr;
    cfp->param = param;
    cfp->getch = getc_func;
    cfp->getstr = gets_func;
    cfp->close = close_func;
    cfp->line_number = 0;
    return cfp;
}

vkr_status vk_cfg_closefile(vk_config_file *cfp)
{
    return cfp->close ? cfp->close(cfp->param) : VKR_SUCCESS;
}

vkr_status vk_cfg_getc(char *ch, vk_config_file *cfp)
{
    const vkr_status rc = cfp->getch(ch, cfp->param);
    if (rc == VKR_SUCCESS && *ch == '\n')
        ++cfp->line_number;
    return rc;
}

// Works with a buffer of fixed size: ENOSPC goes straight to the caller, with the text untrimmed.
vkr_status vk_cfg_getline(char *buf, size_t bufsize, vk_config_file *cfp)
{
    const vkr_status rc = read_logical_line(buf, bufsize, 0, cfp);
    if (rc == VKR_SUCCESS)
        trim_line(buf);
    return rc;
}

vkr_status vk_varbuf_cfg_getline(vk_varbuf *vb, vk_config_file *cfp, size_t max_len)
{
    if (vb->avail < 2)
        vk_varbuf_grow(vb, 2);
    // Emptied first, so that a read which fails before storing anything leaves a valid string for
    // the strlen at the end.
    vb->buf[0] = '\0';
    vb->strlen = 0;
    vkr_status rc;
    for (;;) {
        // The allocator may hand out more than asked for; the limit is exact.
        const size_t size = vb->avail + 1 < max_len ? vb->avail + 1 : max_len;
        rc = read_logical_line(vb->buf, size, vb->strlen, cfp);
        if (rc != ENOSPC)
            break;
        // Keep what was read and go on with the same line in a bigger buffer.
        vb->strlen = strlen(vb->buf);
        // At the limit ENOSPC becomes the result, which vk_pcfg_strerror reports as "Line too
        // long".
        if (size >= max_len)
            break;
        // Comparing with half the limit first keeps the doubling from overflowing or passing
        // max_len. With a limit of 1000, a size of 300 goes to 600 and then to 1000.
        const size_t new_size = size > max_len / 2 ? max_len : size * 2;
        vk_varbuf_grow(vb, new_size - 1);
        if (cfp->getstr)
            --cfp->line_number; // the next read continues the same physical line
    }
    if (rc == VKR_SUCCESS)
        vb->strlen = trim_line(vb->buf);
    else
        vb->strlen = strlen(vb->buf);
    return rc;
}

// ENOSPC stands for the line limit here, so it gets its own text in place of the system's message.
// The result is formatted into p, since buf ends with this call.
const char *vk_pcfg_strerror(vkr_pool *p, vk_config_file *cfp, vkr_status rc)
{
    if (rc == VKR_SUCCESS)
        return nullptr;
    char buf[256];
    const char *why = rc == ENOSPC ? "Line too long" : vkr_strerror(rc, buf, sizeof buf);
    return vkr_psprintf(p, "Error reading %s at line %d: %s", cfp->name,
                        static_cast<int>(cfp->line_number), why);
}

} // extern "C"
