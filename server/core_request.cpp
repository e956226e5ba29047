// The core's part in every request: its per-request record, URI to file
// translation, the storage mapping, the per-directory type and handler
// overrides, the configured filters, and the default handler that serves
// files with their validators and conditional requests.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "vk_core.h"
#include "vk_filter.h"
#include "vk_http.h"
#include "vk_log.h"
#include "vk_md5.h"
#include "vk_protocol.h"
#include "vk_request.h"

// Registers the core's callbacks for the phases of a request and supplies the last-resort answer
// in several of them. A request first gets its own config record, then its URI is mapped to a
// filename below the document root, and the directory and file walks run for that name. Fixups
// then apply the per-directory overrides and the configured filters are added. If no earlier
// handler took the request, the default handler opens the file and passes it down the output
// chain. The phases share state only through the request and the config records hanging from it.
VK_LOG_USE_MODULE(core);

namespace {

int core_create_request(vk_request *r)
{
    auto *conf =
        static_cast<vk_core_request_config *>(vkr_pcalloc(r->pool, sizeof(vk_core_request_config)));
    if (r->parent) {
        if (const vk_core_request_config *main = vk_core_request_conf(r->parent))
            conf->bb = main->bb;
    }
    if (!conf->bb)
        conf->bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    conf->deliver_script = 1;
    conf->notes =
        static_cast<void **>(vkr_pcalloc(r->pool, sizeof(void *) * vk_request_note_count()));
    vk_set_core_module_config(r->request_module_config, conf);
    return VK_OK;
}

int core_override_type(vk_request *r)
{
    const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
    if (!conf)
        return VK_OK;
    if (conf->forced_type && strcmp(conf->forced_type, "none") != 0)
        vk_set_content_type(r, conf->forced_type);
    if (conf->forced_handler && strcmp(conf->forced_handler, "none") != 0)
        r->handler = conf->forced_handler;
    if (r->path_info_policy == VK_REQ_DEFAULT_PATH_INFO &&
        conf->path_info_mode != VK_PATH_INFO_UNSET)
        r->path_info_policy = conf->path_info_mode;
    return VK_OK;
}

template <class Add>
void add_named_filters(const char *names, vk_request *r, Add add)
{
    if (!names)
        return;
    const char *p = names;
    while (*p) {
        const char *end = strchr(p, ';');
        if (!end)
            end = p + strlen(p);
        if (end > p) {
            const char *name = vkr_pstrmemdup(r->pool, p, static_cast<size_t>(end - p));
            add(name, nullptr, r, r->conn);
        }
        p = *end ? end + 1 : end;
    }
}

void core_insert_filter(vk_request *r)
{
    const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
    if (!conf)
        return;
    add_named_filters(conf->output_filter_names, r, vk_add_output_filter);
    add_named_filters(conf->input_filter_names, r, vk_add_input_filter);
}

// Sets nothing and reports success. It is registered very last, behind the other type checkers.
int core_type_checker(vk_request *) { return VK_OK; }

// ---- the default handler ----

bool is_tls_record(const char *line)
{
    // A TLS handshake record begins with byte 0x16 and then the major version, so 0x16 0x03
    // matches and "GET" does not. A one-byte line is fine too, because line[1] is then the
    // terminator.
    return line && static_cast<unsigned char>(line[0]) == 0x16 && (line[1] == 2 || line[1] == 3);
}

// ---- small files kept per thread ----

// The bytes of small files asked for again and again, with what stat said
// of them when they were read. A request's stat of the name must match
// device, inode, size, modification and change time before the bytes are
// used, so any write, rename over, chmod or replacement makes the next
// request read the file again. Files changed within the last two seconds
// are not kept: a second change inside the same timestamp tick would leave
// both times as they were.
constexpr int small_file_slots = 8;
// Below this a file is read into memory on its way out anyway (no
// sendfile).
constexpr vkr_off small_file_max = VKR_BUCKET_BUFF_SIZE - 1;
constexpr vkr_interval_time small_file_settled = 2 * VKR_USEC_PER_SEC;

struct small_file {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    vkr_off size = 0;
    vkr_time mtime = 0;
    vkr_time ctime = 0;
    std::unique_ptr<char[]> bytes;
    uint64_t serial = 0;   // changes whenever the slot is emptied or refilled
    uint64_t last_use = 0; // the least recently used slot is refilled
};

struct small_file_cache {
    small_file slots[small_file_slots];
    uint64_t clock = 0;
    uint64_t serial = 0;
};

thread_local small_file_cache small_files;

bool small_file_current(const small_file &f, const vkr_finfo &info)
{
    constexpr int32_t needed = VKR_FINFO_TYPE | VKR_FINFO_SIZE | VKR_FINFO_MTIME | VKR_FINFO_CTIME |
                               VKR_FINFO_DEV | VKR_FINFO_INODE;
    return (info.valid & needed) == needed && info.filetype == VKR_REG && info.device == f.device &&
           info.inode == f.inode && info.size == f.size && info.mtime == f.mtime &&
           info.ctime == f.ctime;
}

small_file *small_file_named(const char *name, size_t len)
{
    for (small_file &f : small_files.slots)
        if (f.bytes && f.name.size() == len && memcmp(f.name.data(), name, len) == 0)
            return &f;
    return nullptr;
}

void small_file_drop(small_file *f)
{
    f->bytes.reset();
    f->name.clear();
    f->serial = ++small_files.serial;
}

// The kept copy of the request's file the walk found current, when the
// request still names that file on this thread.
const small_file *take_small_file(vk_request *r)
{
    vk_core_request_config *rconf = vk_core_request_conf(r);
    if (!rconf || !rconf->small_file)
        return nullptr;
    const auto *f = static_cast<const small_file *>(rconf->small_file);
    rconf->small_file = nullptr;
    const bool ours = f >= small_files.slots && f < small_files.slots + small_file_slots;
    if (!ours || f->serial != rconf->small_file_serial || !f->bytes || !r->filename ||
        f->name != r->filename || r->file_info.filetype != VKR_REG ||
        r->file_info.inode != f->inode || r->file_info.device != f->device ||
        r->file_info.size != f->size)
        return nullptr;
    return f;
}

// Read a small settled file whole into a slot; NULL when it is not one or
// the read came out short (it is then served from the descriptor).
const small_file *keep_small_file(vk_request *r, vkr_file *fd)
{
    const vkr_finfo &info = r->file_info;
    if (info.filetype != VKR_REG || info.size <= 0 || info.size > small_file_max || !r->filename ||
        r->request_time - info.mtime < small_file_settled ||
        r->request_time - info.ctime < small_file_settled)
        return nullptr;
    small_file *slot = small_file_named(r->filename, strlen(r->filename));
    if (!slot) {
        slot = &small_files.slots[0];
        for (small_file &f : small_files.slots)
            if (f.last_use < slot->last_use)
                slot = &f;
    }
    small_file_drop(slot);
    const auto size = static_cast<size_t>(info.size);
    auto bytes = std::make_unique<char[]>(size);
    size_t got = 0;
    while (got < size) {
        size_t n = size - got;
        if (vkr_file_read_at(fd, static_cast<vkr_off>(got), bytes.get() + got, &n) != VKR_SUCCESS ||
            n == 0)
            return nullptr;
        got += n;
    }
    slot->name = r->filename;
    slot->device = info.device;
    slot->inode = info.inode;
    slot->size = info.size;
    slot->mtime = info.mtime;
    slot->ctime = info.ctime;
    slot->bytes = std::move(bytes);
    slot->last_use = ++small_files.clock;
    return slot;
}

// The file the walk opened, when the request still names that file.
vkr_file *take_opened_file(vk_request *r)
{
    vk_core_request_config *rconf = vk_core_request_conf(r);
    if (!rconf || !rconf->file)
        return nullptr;
    vkr_file *f = rconf->file;
    rconf->file = nullptr;
    if (r->filename && strcmp(rconf->file_name, r->filename) == 0 &&
        r->file_info.filetype == VKR_REG && r->file_info.inode == rconf->file_inode &&
        r->file_info.device == rconf->file_device)
        return f;
    vkr_file_close(f);
    return nullptr;
}

int default_handler(vk_request *r)
{
    const vk_core_dir_config *d = vk_core_dir_conf(r->dir_config);
    const bool md5 = d && d->content_digest == VK_CONTENT_MD5_ON &&
                     r->out_filters->type->filter_class != VK_FTYPE_RESOURCE;

    vk_allow_core_methods(r);

    if (const int status = vk_discard_request_body(r))
        return status;

    if (r->method_number != VK_M_GET && r->method_number != VK_M_POST) {
        if (r->method_number == VK_M_INVALID) {
            if (is_tls_record(r->request_line))
                vk_log_rerror(VK_LOG_ERR, 0, r,
                              VK_LOGNO(00134) "Invalid method in request %s - possible attempt "
                                              "to establish SSL connection on non-SSL port",
                              r->request_line);
            else
                vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(00135) "Invalid method in request %s",
                              r->request_line);
            return 501;
        }
        if (r->method_number == VK_M_OPTIONS)
            return vk_send_http_options(r);
        return 405;
    }

    const char *full = nullptr;
    auto full_name = [r, &full]() {
        if (!full)
            full = vkr_pstrcat(r->pool, r->filename ? r->filename : "",
                               r->path_info ? r->path_info : "", nullptr);
        return full;
    };
    if (r->file_info.filetype == VKR_NOFILE) {
        vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(00128) "File does not exist: %s", full_name());
        return 404;
    }
    if (r->file_info.filetype == VKR_DIR) {
        vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(00129) "Attempt to serve directory: %s",
                      r->filename);
        return 404;
    }
    if (r->path_info && *r->path_info && r->path_info_policy != VK_REQ_ACCEPT_PATH_INFO) {
        vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(00130) "File does not exist: %s", full_name());
        return 404;
    }
    const vk_core_request_config *rconf = vk_core_request_conf(r);
    if (r->method_number == VK_M_POST && rconf && !rconf->deliver_script) {
        vk_log_rerror(VK_LOG_ERR, 0, r,
                      VK_LOGNO(00131) "This resource does not accept the %s method.", r->method);
        return 405;
    }

    int32_t flags = VKR_FOPEN_READ | VKR_FOPEN_BINARY;
    if (d && d->sendfile_mode == VK_ENABLE_SENDFILE_ON)
        flags |= VKR_FOPEN_SENDFILE_ENABLED;
    // A file opened after the walk found a kept copy (link-free) wins over
    // it, and is not kept again.
    const vk_core_request_config *opened = vk_core_request_conf(r);
    const bool reopened = opened && opened->file && opened->small_file;
    const small_file *kept = md5 || (opened && opened->file) ? nullptr : take_small_file(r);
    vkr_file *fd = kept ? nullptr : take_opened_file(r);
    if (fd) {
        vkr_file_sendfile_enable(fd, flags & VKR_FOPEN_SENDFILE_ENABLED);
    } else if (!kept && vkr_file_open(&fd, r->filename, flags, 0, r->pool) != VKR_SUCCESS) {
        vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(00132) "file permissions deny server access: %s",
                      r->filename);
        return 403;
    }

    vk_update_mtime(r, r->file_info.mtime);
    vk_set_last_modified(r);
    vk_set_etag(r);
    vk_set_accept_ranges(r);
    vk_set_content_length(r, r->file_info.size);
    if (md5) {
        if (const char *digest = vk_md5digest(r->pool, fd))
            vkr_table_setn(r->response_headers, "Content-MD5", digest);
    }

    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    if (const int status = vk_meets_conditions(r)) {
        if (fd)
            vkr_file_close(fd);
        r->status = status;
    } else if (kept ||
               (!r->head_only && !md5 && !reopened && (kept = keep_small_file(r, fd)) != nullptr)) {
        if (fd)
            vkr_file_close(fd);
        small_files.slots[kept - small_files.slots].last_use = ++small_files.clock;
        vkr_brigade_insert_tail(bb, vkr_bucket_heap_create(kept->bytes.get(),
                                                           static_cast<size_t>(kept->size), nullptr,
                                                           r->conn->bucket_allocator));
    } else {
        vkr_bucket *e = vkr_brigade_insert_file(bb, fd, 0, r->file_info.size, r->pool);
        if (e && d && d->mmap_mode == VK_ENABLE_MMAP_OFF) {
            for (vkr_bucket *b = vkr_brigade_first(bb); b != vkr_brigade_sentinel(bb);
                 b = vkr_bucket_next(b))
                vkr_bucket_file_enable_mmap(b, 0);
        }
    }
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(r->conn->bucket_allocator));
    const vkr_status rv = vk_pass_brigade(r->out_filters, bb);
    if (rv == VKR_SUCCESS || r->status != 200 || r->conn->is_aborted)
        return VK_OK;
    vk_log_rerror(VK_LOG_DEBUG, rv, r,
                  VK_LOGNO(00133) "default_handler: vk_pass_brigade returned %i", rv);
    return 500;
}

} // namespace

extern "C" {

// Null when the request has no config vector, so callers have to check the result.
vk_core_request_config *vk_core_request_conf(const vk_request *r)
{
    if (!r->request_module_config)
        return nullptr;
    return static_cast<vk_core_request_config *>(
        vk_get_core_module_config(r->request_module_config));
}

void vk_allow_core_methods(vk_request *r)
{
    vk_allow_standard_methods(r, 0, VK_M_GET, VK_M_OPTIONS, VK_M_POST, -1);
}

// A root set on the request itself overrides the server's. The result can be null.
const char *vk_document_root(vk_request *r)
{
    const vk_core_request_config *rconf = vk_core_request_conf(r);
    if (rconf && rconf->document_root)
        return rconf->document_root;
    const vk_core_server_config *sconf = vk_core_server_conf(r->server);
    return sconf ? sconf->document_root : nullptr;
}

vkr_status vk_stat_request_file(vk_request *r, int32_t wanted)
{
    const char *name = r->filename;
    const size_t len = name ? strlen(name) : 0;
    vk_core_request_config *rconf = vk_core_request_conf(r);
    // A name ending in '/' is a directory or nothing: no file to open.
    if (!rconf || len == 0 || name[len - 1] == '/')
        return vkr_stat(&r->file_info, name, wanted, r->pool);

    rconf->small_file = nullptr;
    if (small_file *kept = small_file_named(name, len)) {
        // Kept bytes need only the name's stat to be used, no descriptor.
        const vkr_status rv = vkr_stat(&r->file_info, name, wanted, r->pool);
        if ((rv == VKR_SUCCESS || rv == VKR_STATUS_INCOMPLETE) &&
            small_file_current(*kept, r->file_info)) {
            r->file_info.fname = name;
            r->file_info.filehand = nullptr;
            rconf->small_file = kept;
            rconf->small_file_serial = kept->serial;
            return rv;
        }
        // Changed or gone: read afresh, and say what the open says.
        small_file_drop(kept);
    }

    vkr_file *f = nullptr;
    // Non-blocking, so that a FIFO does not hold the open up.
    vkr_status rv = vkr_file_open(&f, name, VKR_FOPEN_READ | VKR_FOPEN_BINARY | VKR_FOPEN_NONBLOCK,
                                  VKR_FPROT_OS_DEFAULT, r->pool);
    if (rv != VKR_SUCCESS) {
        if (rv == ENOENT || rv == ENOTDIR || rv == ELOOP || rv == ENAMETOOLONG) {
            // What the stat would have said.
            memset(&r->file_info, 0, sizeof r->file_info);
            r->file_info.pool = r->pool;
            r->file_info.fname = name;
            return rv;
        }
        // Present but not openable (no read permission, a socket): the
        // stat still tells what it is.
        return vkr_stat(&r->file_info, name, wanted, r->pool);
    }
    rv = vkr_file_info_get(&r->file_info, wanted, f);
    r->file_info.fname = name;
    r->file_info.filehand = nullptr;
    if ((rv != VKR_SUCCESS && rv != VKR_STATUS_INCOMPLETE) || r->file_info.filetype != VKR_REG) {
        vkr_file_close(f);
        return rv;
    }
    if (rconf->file)
        vkr_file_close(rconf->file);
    rconf->file = f;
    rconf->file_name = name;
    rconf->file_inode = r->file_info.inode;
    rconf->file_device = r->file_info.device;
    return rv;
}

int vk_core_translate(vk_request *r)
{
    if (r->proxy_mode)
        return 403;
    if (!r->uri || (r->uri[0] != '/' && strcmp(r->uri, "*") != 0)) {
        vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(00126) "Invalid URI in request %s",
                      r->request_line);
        return 400;
    }
    const char *path = r->uri;
    if (const char *prefix = r->server->path) {
        const size_t n = static_cast<size_t>(r->server->path_length);
        if (strncmp(path, prefix, n) == 0 &&
            ((n > 0 && prefix[n - 1] == '/') || path[n] == '/' || path[n] == '\0'))
            path += n;
    }
    while (*path == '/')
        ++path;
    const char *root = vk_document_root(r);
    char *filename = nullptr;
    if (!root ||
        vkr_filepath_merge(&filename, root, path, VKR_FILEPATH_TRUENAME | VKR_FILEPATH_SECUREROOT,
                           r->pool) != VKR_SUCCESS) {
        vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(00127) "Cannot map %s to file", r->request_line);
        return 403;
    }
    r->filename = r->canonical_filename = filename;
    return VK_OK;
}

// The file walk runs only after the directory walk succeeds, and the first status other than VK_OK
// is returned.
int vk_core_map_to_storage(vk_request *r)
{
    int status = vk_directory_walk(r);
    if (status == VK_OK)
        status = vk_file_walk(r);
    return status;
}

// The fallbacks are registered very last so that modules get their turn first. The type override
// runs very first in fixups, so later fixups see the forced type and handler.
void vk_core_request_register_hooks(vkr_pool *)
{
    vk_hook_create_request(core_create_request, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_translate_name(vk_core_translate, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_map_to_storage(vk_core_map_to_storage, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_fixups(core_override_type, nullptr, nullptr, VK_HOOK_VERY_FIRST);
    vk_hook_type_checker(core_type_checker, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_insert_filter(core_insert_filter, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_handler(default_handler, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_register_protocol_filters();
}

} // extern "C"
