// Mapping a request target to a file. The input's first byte picks the
// server settings (the symbolic link options and AllowEncodedSlashes), the
// rest up to a line end is the target of a GET request; the real reader
// parses it and vk_process_request_internal maps it: %-decoding, dot
// segments, translate_name (the core's translation under DocumentRoot),
// map_to_storage (the directory and file walks), the access phases, types
// and fixups. The handler does not run.
//
// The document root is a real tree with files, directories and symbolic
// links, some of them leading outside it (relative, absolute, through a
// link to a link, up from a subdirectory); everything outside belongs to
// another user, so that SymLinksIfOwnerMatch refuses it too.
//
// Whatever the target: the filename is under the document root and has no
// dot segments; without FollowSymLinks an accepted file that exists really
// is under the root; with AllowEncodedSlashes Off an encoded slash in the
// path is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_server.h"
#include "vk_core.h"

namespace {

constexpr uid_t other_user = 4242; // owns what lies outside the root

struct variant {
    int symlinks;         // VK_OPT_SYM_LINKS / VK_OPT_SYM_OWNER bits
    bool encoded_allowed; // AllowEncodedSlashes On or NoDecode
    bool encoded_decoded; // On
};

constexpr variant variants[] = {
    {VK_OPT_SYM_LINKS, false, false},
    {VK_OPT_SYM_OWNER, false, false},
    {0, false, false},
    {VK_OPT_SYM_LINKS | VK_OPT_SYM_OWNER, false, false},
    {VK_OPT_SYM_LINKS, true, true},
    {VK_OPT_SYM_OWNER, true, true},
    {0, true, true},
    {VK_OPT_SYM_LINKS, true, false},
    {VK_OPT_SYM_OWNER, true, false},
    {0, true, false},
};
constexpr size_t variant_count = sizeof(variants) / sizeof(variants[0]);

vk_server *servers[variant_count];
std::string docroot;      // as configured
std::string real_docroot; // with links resolved
std::string wire;
// Only root can give files to another user; without that,
// SymLinksIfOwnerMatch follows the links out as FollowSymLinks does.
bool owners_differ = false;

vkr_status insert_wire(vk_conn *c, vkr_brigade *bb, vkr_socket *socket)
{
    vkr_brigade_insert_tail(
        bb, vkr_bucket_heap_create(wire.data(), wire.size(), nullptr, c->bucket_allocator));
    vkr_brigade_insert_tail(bb, vkr_bucket_socket_create(socket, c->bucket_allocator));
    return VKR_SUCCESS;
}

void must(bool ok, const char *what, const std::string &path)
{
    if (!ok)
        fuzz::fail(what, path + ": " + strerror(errno));
}

void make_tree(const std::string &htdocs)
{
    const std::string outside = htdocs + "/../outside";
    for (const std::string &d : {htdocs + "/dir", htdocs + "/dir/sub", outside, outside + "/deep"})
        must(mkdir(d.c_str(), 0755) == 0 || errno == EEXIST, "mkdir", d);
    for (const char *f : {"/index.html", "/a.txt", "/dir/b.txt", "/dir/sub/c.txt", "/sp ace.txt",
                          "/%41.txt", "/dir/%2F", "/foreign.txt"})
        fuzz::write_file(htdocs + f, "inside\n");
    fuzz::write_file(outside + "/secret.txt", "outside\n");
    fuzz::write_file(outside + "/deep/secret.txt", "outside\n");

    struct link {
        const char *name, *target;
        bool foreign; // the link itself belongs to the other user
    };
    const std::string secret = outside + "/secret.txt";
    const link links[] = {
        {"/in-dir", "dir", false},
        {"/in-file", "a.txt", false},
        {"/dir/sub/back", "../b.txt", false},
        {"/to-foreign", "foreign.txt", false},
        {"/foreign-link", "a.txt", true},
        {"/out-dir", "../outside", false},
        {"/out-abs", secret.c_str(), false},
        {"/dir/up", "../..", false},
        {"/chain", "out-dir", false},
        {"/dir/sub/chain-up", "../../chain", false},
        {"/dangling", "nowhere", false},
        {"/loop", "loop", false},
    };
    for (const link &l : links) {
        const std::string path = htdocs + l.name;
        unlink(path.c_str());
        must(symlink(l.target, path.c_str()) == 0, "symlink", path);
        if (l.foreign && owners_differ)
            must(lchown(path.c_str(), other_user, other_user) == 0, "lchown", path);
    }
    // Outside the root, and the directory above it, belong to the other
    // user; so does one file inside.
    for (const std::string &p : {outside, outside + "/deep", secret, outside + "/deep/secret.txt",
                                 htdocs + "/..", htdocs + "/foreign.txt"})
        if (owners_differ)
            must(chown(p.c_str(), other_user, other_user) == 0, "chown", p);
}

// A copy of the server whose directory defaults carry the variant.
vk_server *server_for(vk_server *base, const variant &v)
{
    vkr_pool *p = fuzz::process_pool();
    auto *s = static_cast<vk_server *>(vkr_palloc(p, sizeof(vk_server)));
    *s = *base;
    s->dir_defaults = vk_create_per_dir_config(p);
    memcpy(s->dir_defaults, base->dir_defaults, sizeof(void *) * vk_conf_vector_length());
    auto *core = static_cast<vk_core_dir_config *>(vkr_palloc(p, sizeof(vk_core_dir_config)));
    *core = *vk_core_dir_conf(base->dir_defaults);
    core->options = (core->options & ~(VK_OPT_SYM_LINKS | VK_OPT_SYM_OWNER)) | v.symlinks;
    core->encoded_slashes_allowed = v.encoded_allowed;
    core->encoded_slashes_decoded = v.encoded_decoded;
    vk_set_core_module_config(s->dir_defaults, core);
    return s;
}

bool has_dot_segment(const std::string &path)
{
    for (size_t at = 0; (at = path.find('/', at)) != std::string::npos; ++at) {
        const std::string seg = path.substr(at + 1, path.find('/', at + 1) - at - 1);
        if (seg == "." || seg == "..")
            return true;
    }
    return false;
}

bool under(const std::string &path, const std::string &root)
{
    return path == root || (path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

bool encoded_slash_in_path(const std::string &target)
{
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (path[0] != '/') { // an absolute target: the path follows the authority
        const size_t authority = path.find("://");
        const size_t slash =
            authority == std::string::npos ? authority : path.find('/', authority + 3);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    for (size_t i = 0; i + 2 < path.size(); ++i)
        if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'f' || path[i + 2] == 'F'))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    owners_differ = geteuid() == 0;
    vk_server *base = fuzz::start_server(
        "LogLevel crit\n",
        [] { vk_hook_insert_network_bucket(insert_wire, nullptr, nullptr, VK_HOOK_FIRST); },
        make_tree);
    docroot = vk_core_server_conf(base)->document_root;
    char resolved[PATH_MAX];
    if (!realpath(docroot.c_str(), resolved))
        fuzz::fail("realpath of the document root", docroot);
    real_docroot = resolved;
    for (size_t i = 0; i < variant_count; ++i)
        servers[i] = server_for(base, variants[i]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const variant &v = variants[data[0] % variant_count];
    std::string target(reinterpret_cast<const char *>(data + 1), size - 1);
    target = target.substr(0, target.find_first_of(std::string("\r\n\0", 3)));
    wire = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";

    fuzz::request_log().clear();
    int client_fd = -1;
    fuzz::server_connection sc =
        fuzz::open_connection(servers[data[0] % variant_count], &client_fd);
    fuzz::client_end client(client_fd, nullptr, 0);
    vk_request *r = vk_read_request(sc.conn);
    if (r && r->status == 200) {
        const int status = vk_process_request_internal(r);
        const std::string context =
            target + " (options " + std::to_string(v.symlinks) +
            (v.encoded_allowed ? v.encoded_decoded ? ", slashes on" : ", slashes kept" : "") +
            ") -> " + std::to_string(status) + " " + (r->filename ? r->filename : "(none)");
        if (getenv("VK_FUZZ_VERBOSE"))
            fprintf(stderr, "%s\n", context.c_str());
        fuzz::check(status == VK_OK || (status >= 400 && status <= 599),
                    "mapping ended with an odd status", context);
        if (r->filename) {
            const std::string filename = r->filename;
            fuzz::check(under(filename, docroot), "the filename leaves the document root", context);
            fuzz::check(!has_dot_segment(filename), "a dot segment in the filename", context);
            char resolved[PATH_MAX];
            const bool links_stay_in =
                !(v.symlinks & VK_OPT_SYM_LINKS) && (owners_differ || !v.symlinks);
            if (status == VK_OK && links_stay_in && realpath(filename.c_str(), resolved))
                fuzz::check(under(resolved, real_docroot),
                            "a file outside the document root is reached through a link",
                            context + " => " + resolved);
        }
        if (!v.encoded_allowed && encoded_slash_in_path(target))
            fuzz::check(status == 404 || status == 400, "an encoded slash was not refused",
                        context);
    }
    if (r)
        vk_end_failed_request(r);
    fuzz::close_connection(sc);
    client.output();
    return 0;
}
