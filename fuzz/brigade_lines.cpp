// vkr_brigade_split_line over brigades of every bucket kind. The input is
// read as a recipe (FuzzedDataProvider): a line limit, then buckets, each a
// kind, a length and that many bytes; file buckets take their bytes from a
// scratch file the recipe writes.
//
// Splitting line by line until the brigade is empty must give back exactly
// the bytes that went in; every piece holds at most the limit, a line feed
// only as its last byte, and ends at a line feed or the limit unless it is
// the last data of the brigade.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "harness.h"

namespace {

enum class kind : uint8_t {
    heap,
    heap_adopted,
    transient,
    immortal,
    pool,
    file,
    file_mmap,
    flush,
    eos
};
constexpr uint8_t kind_count = 9;

struct recipe_state {
    vkr_pool *p;
    vkr_bucket_allocator *alloc;
    vkr_file *file;
    vkr_off file_end;
    std::vector<std::string> immortal_bytes; // outlive their buckets
};

vkr_file *open_scratch_file(vkr_pool *p)
{
    static const std::string path = fuzz::scratch_dir() + "/bucket_file";
    vkr_file *f = nullptr;
    if (vkr_file_open(&f, path.c_str(),
                      VKR_FOPEN_READ | VKR_FOPEN_WRITE | VKR_FOPEN_CREATE | VKR_FOPEN_TRUNCATE,
                      VKR_FPROT_OS_DEFAULT, p) != VKR_SUCCESS)
        fuzz::fail("scratch file", path);
    return f;
}

vkr_bucket *make_bucket(recipe_state &st, kind k, const std::string &bytes)
{
    switch (k) {
    case kind::heap:
        return vkr_bucket_heap_create(bytes.data(), bytes.size(), nullptr, st.alloc);
    case kind::heap_adopted: {
        char *copy = static_cast<char *>(malloc(bytes.size() + 1));
        memcpy(copy, bytes.data(), bytes.size());
        return vkr_bucket_heap_create(copy, bytes.size(), free, st.alloc);
    }
    case kind::transient: {
        // Transient data is valid only now: set it aside at once, as a
        // filter that keeps it must.
        vkr_bucket *b = vkr_bucket_transient_create(bytes.data(), bytes.size(), st.alloc);
        if (vkr_bucket_setaside(b, st.p) != VKR_SUCCESS)
            fuzz::fail("transient setaside");
        return b;
    }
    case kind::immortal:
        st.immortal_bytes.push_back(bytes);
        return vkr_bucket_immortal_create(st.immortal_bytes.back().data(), bytes.size(), st.alloc);
    case kind::pool: {
        char *copy = static_cast<char *>(vkr_palloc(st.p, bytes.size() + 1));
        memcpy(copy, bytes.data(), bytes.size());
        return vkr_bucket_pool_create(copy, bytes.size(), st.p, st.alloc);
    }
    case kind::file:
    case kind::file_mmap: {
        if (bytes.empty())
            return nullptr; // a file bucket of nothing is not made
        vkr_os_file fd = -1;
        vkr_os_file_get(&fd, st.file);
        if (pwrite(fd, bytes.data(), bytes.size(), st.file_end) !=
            static_cast<ssize_t>(bytes.size()))
            fuzz::fail("scratch file write");
        vkr_bucket *b = vkr_bucket_file_create(st.file, st.file_end, bytes.size(), st.p, st.alloc);
        vkr_bucket_file_enable_mmap(b, k == kind::file_mmap);
        st.file_end += static_cast<vkr_off>(bytes.size());
        return b;
    }
    case kind::flush:
        return vkr_bucket_flush_create(st.alloc);
    case kind::eos:
        return vkr_bucket_eos_create(st.alloc);
    }
    return nullptr;
}

std::string flatten(vkr_brigade *bb, vkr_pool *p)
{
    char *buf = nullptr;
    size_t len = 0;
    if (vkr_brigade_pflatten(bb, &buf, &len, p) != VKR_SUCCESS)
        fuzz::fail("flatten");
    return std::string(buf, len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    vkr_pool *p = fuzz::input_pool();
    recipe_state st{p, vkr_bucket_alloc_create(p), open_scratch_file(p), 0, {}};
    st.immortal_bytes.reserve(size + 1);

    const vkr_off limit = in.ConsumeIntegralInRange<vkr_off>(1, 300);
    vkr_brigade *bb = vkr_brigade_create(p, st.alloc);
    std::string expected;
    size_t buckets = 0;
    while (in.remaining_bytes() > 0) {
        const auto k = static_cast<kind>(in.ConsumeIntegralInRange<uint8_t>(0, kind_count - 1));
        const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 64));
        vkr_bucket *b = make_bucket(st, k, bytes);
        if (!b)
            continue;
        vkr_brigade_insert_tail(bb, b);
        if (!vkr_bucket_is_metadata(b))
            expected += bytes;
        ++buckets;
    }

    // A limit of nothing moves nothing.
    vkr_brigade *line = vkr_brigade_create(p, st.alloc);
    if (vkr_brigade_split_line(line, bb, VKR_BLOCK_READ, 0) != VKR_SUCCESS ||
        !vkr_brigade_empty(line))
        fuzz::fail("a zero limit moved buckets");

    std::string got;
    std::vector<std::string> pieces;
    const size_t round_limit = buckets + expected.size() + 1;
    for (size_t round = 0; !vkr_brigade_empty(bb); ++round) {
        if (round > round_limit)
            fuzz::fail("split_line makes no progress");
        if (vkr_brigade_split_line(line, bb, VKR_BLOCK_READ, limit) != VKR_SUCCESS)
            fuzz::fail("split_line failed on memory and file buckets");
        const std::string piece = flatten(line, p);
        vkr_brigade_cleanup(line);
        fuzz::check(static_cast<vkr_off>(piece.size()) <= limit, "a piece exceeds the limit");
        const size_t lf = piece.find('\n');
        fuzz::check(lf == std::string::npos || lf + 1 == piece.size(),
                    "a piece goes on past a line feed");
        got += piece;
        if (!piece.empty())
            pieces.push_back(piece);
    }
    fuzz::check(got == expected, "split_line lost, added or reordered bytes");
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
        fuzz::check(pieces[i].back() == '\n' || static_cast<vkr_off>(pieces[i].size()) == limit,
                    "a piece ends short of a line feed and the limit with data left");

    vkr_brigade_destroy(line);
    vkr_brigade_destroy(bb);
    vkr_pool_destroy(p);
    return 0;
}
