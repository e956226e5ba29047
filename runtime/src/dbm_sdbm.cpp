// SDBM: our own hash file format, a pair of files.
//
// name.pag holds 1024-byte pages. A page starts with an array of 16-bit
// offsets: entry 0 is the count n of the offsets that follow (two per pair),
// entries 1..n point at the key and value of each pair. The bytes are packed
// from the end of the page downwards: pair i's key runs from its offset up to
// the previous value's offset (the page end for the first pair), its value
// from its own offset up to its key.
//
// name.dir is a bitmap that records which pages have split. Looking a key up
// walks it from bit 0: while the bit is set, the next bit of the key's hash
// picks the child (2b+1 for 0, 2b+2 for 1). The number of bits walked gives
// the mask whose hash bits are the page number. A full page splits into
// itself and page | (mask + 1) by the next hash bit.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "dbm_internal.h"

namespace vkr::dbm {
namespace {

constexpr size_t page_size = 1024; // bytes of a .pag page
constexpr size_t dir_block = 4096; // bytes of a .dir block read at once
constexpr size_t pair_max = 1008;  // largest key + value bytes a page takes
constexpr int split_max = 10;      // splits one store may cause
constexpr int hash_bits_max = 31;  // deepest split the hash supports

// The format's string hash: h = c + 65599 * h, written with shifts. Bytes
// count as signed chars, as files of this format have always been hashed;
// only the low 32 bits ever number pages.
uint32_t sdbm_hash(const char *data, size_t size)
{
    uint32_t h = 0;
    for (size_t i = 0; i < size; ++i) {
        uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[i])));
        h = c + (h << 6) + (h << 16) - h;
    }
    return h;
}

// Owns a descriptor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Reads up to size bytes at offset; *got tells how many (short at EOF).
vkr_status read_at(int fd, void *buf, size_t size, off_t offset, size_t *got)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, static_cast<char *>(buf) + done, size - done,
                            offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return VKR_SUCCESS;
}

vkr_status write_at(int fd, const void *buf, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, static_cast<const char *>(buf) + done, size - done,
                             offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return VKR_SUCCESS;
}

// One page and the operations on its pairs. Offsets are kept in the host's
// byte order, as the format has always done.
class page {
public:
    void clear() { bytes_.fill(0); }
    char *data() { return bytes_.data(); }
    const char *data() const { return bytes_.data(); }

    int count() const { return slot(0); }
    size_t pairs() const { return static_cast<size_t>(count()) / 2; }

    // Sound when the count is even, every offset lies between the end of
    // the offset table and the previous offset, so every pair is in bounds.
    bool valid() const
    {
        int n = slot(0);
        if (n < 0 || n % 2 != 0 || static_cast<size_t>(n + 1) * 2 > page_size)
            return false;
        int table_end = (n + 1) * 2;
        int previous = static_cast<int>(page_size);
        for (int i = 1; i <= n; ++i) {
            int off = slot(i);
            if (off < table_end || off > previous)
                return false;
            previous = off;
        }
        return true;
    }

    std::string_view key(size_t pair) const
    {
        int start = slot(static_cast<int>(2 * pair + 1));
        int end = pair == 0 ? static_cast<int>(page_size) : slot(static_cast<int>(2 * pair));
        return {data() + start, static_cast<size_t>(end - start)};
    }
    std::string_view value(size_t pair) const
    {
        int start = slot(static_cast<int>(2 * pair + 2));
        int end = slot(static_cast<int>(2 * pair + 1));
        return {data() + start, static_cast<size_t>(end - start)};
    }

    // The pair index of a key, or -1.
    long find(std::string_view k) const
    {
        for (size_t i = 0; i < pairs(); ++i)
            if (key(i) == k)
                return static_cast<long>(i);
        return -1;
    }

    size_t free_bytes() const
    {
        int n = count();
        int low = n > 0 ? slot(n) : static_cast<int>(page_size);
        return static_cast<size_t>(low - (n + 1) * 2);
    }

    // Room for a pair of need bytes (plus its two offsets) once the pair at
    // index `replaced` (-1 for none) is gone.
    bool fits(size_t need, long replaced) const
    {
        size_t available = free_bytes();
        if (replaced >= 0)
            available += key(replaced).size() + value(replaced).size() + 4;
        return need + 4 <= available;
    }

    // Caller has checked fits().
    void put(std::string_view k, std::string_view v)
    {
        int n = count();
        int off = n > 0 ? slot(n) : static_cast<int>(page_size);
        off -= static_cast<int>(k.size());
        memcpy(data() + off, k.data(), k.size());
        set_slot(n + 1, off);
        off -= static_cast<int>(v.size());
        memcpy(data() + off, v.data(), v.size());
        set_slot(n + 2, off);
        set_slot(0, n + 2);
    }

    // Removes a pair and closes the gap so free space stays contiguous.
    void remove(size_t pair)
    {
        int n = count();
        int i = static_cast<int>(2 * pair + 1); // its key's slot
        int top = i == 1 ? static_cast<int>(page_size) : slot(i - 1);
        int gap = top - slot(i + 1);   // bytes of the removed pair
        int low = slot(n);             // lowest byte in use
        int moved = slot(i + 1) - low; // bytes of the pairs after it
        memmove(data() + low + gap, data() + low, static_cast<size_t>(moved));
        for (int j = i + 2; j <= n; ++j)
            set_slot(j - 2, slot(j) + gap);
        // Leave no trace of the removed pair in the free space.
        memset(data() + low, 0, static_cast<size_t>(gap));
        set_slot(n - 1, 0);
        set_slot(n, 0);
        set_slot(0, n - 2);
    }

    // Moves the pairs whose hash has sbit set to `other`, keeping the rest.
    void split(page &other, uint32_t sbit)
    {
        page old = *this;
        clear();
        other.clear();
        for (size_t i = 0; i < old.pairs(); ++i) {
            std::string_view k = old.key(i);
            page &target = (sdbm_hash(k.data(), k.size()) & sbit) ? other : *this;
            target.put(k, old.value(i));
        }
    }

private:
    int slot(int i) const
    {
        int16_t v;
        memcpy(&v, data() + 2 * i, sizeof v);
        return v;
    }
    void set_slot(int i, int v)
    {
        int16_t s = static_cast<int16_t>(v);
        memcpy(data() + 2 * i, &s, sizeof s);
    }

    std::array<char, page_size> bytes_{};
};

class sdbm_file final : public dbm_file {
public:
    sdbm_file(vkr_pool *pool, unique_fd dir, unique_fd pag, uint64_t dir_bytes)
        : dbm_file(pool), dir_(std::move(dir)), pag_(std::move(pag)), dir_bits_(dir_bytes * 8)
    {
        if (dir_bytes == 0)
            dir_block_no_ = 0; // an empty directory: the zeroed buffer is it
    }

    vkr_status fetch(vkr_datum key, vkr_datum *value) override;
    vkr_status store(vkr_datum key, vkr_datum value) override;
    vkr_status remove(vkr_datum key) override;
    bool exists(vkr_datum key) override;
    vkr_status firstkey(vkr_datum *key) override;
    vkr_status nextkey(vkr_datum *key) override;

private:
    vkr_status locate(uint32_t hash);
    vkr_status load_page(uint64_t number, bool for_iteration, bool *past_end);
    vkr_status write_page(uint64_t number, const page &p);
    vkr_status dir_bit(uint64_t bit, bool *set);
    vkr_status set_dir_bit(uint64_t bit);
    vkr_status make_room(uint32_t hash, std::string_view key, size_t need);
    vkr_status next_in_iteration(vkr_datum *key);
    vkr_status io_failure(vkr_status status, const char *text = nullptr)
    {
        // The caches may no longer match the files: read again next time.
        page_no_ = -1;
        dir_block_no_ = -1;
        return fail(status, text);
    }

    unique_fd dir_;
    unique_fd pag_;
    uint64_t dir_bits_; // bits the directory holds
    page page_;         // cached page, equal to the file between calls
    int64_t page_no_ = -1;
    std::array<unsigned char, dir_block> dir_buf_{};
    int64_t dir_block_no_ = -1;
    uint64_t cur_bit_ = 0;   // directory bit of the located page
    uint32_t hash_mask_ = 0; // hash bits that number the located page
    uint64_t iter_page_ = 0; // iteration: page and pair to return next
    size_t iter_pair_ = 0;
};

vkr_status sdbm_file::dir_bit(uint64_t bit, bool *set)
{
    uint64_t byte = bit / 8;
    int64_t block = static_cast<int64_t>(byte / dir_block);
    if (block != dir_block_no_) {
        size_t got = 0;
        vkr_status rv = read_at(dir_.get(), dir_buf_.data(), dir_block,
                                static_cast<off_t>(block) * static_cast<off_t>(dir_block), &got);
        if (rv != VKR_SUCCESS)
            return io_failure(rv);
        memset(dir_buf_.data() + got, 0, dir_block - got);
        dir_block_no_ = block;
    }
    *set = (dir_buf_[byte % dir_block] >> (bit % 8)) & 1;
    return VKR_SUCCESS;
}

vkr_status sdbm_file::set_dir_bit(uint64_t bit)
{
    bool was = false;
    vkr_status rv = dir_bit(bit, &was); // loads the block
    if (rv != VKR_SUCCESS)
        return rv;
    uint64_t byte = bit / 8;
    dir_buf_[byte % dir_block] |= static_cast<unsigned char>(1u << (bit % 8));
    uint64_t block = byte / dir_block;
    rv = write_at(dir_.get(), dir_buf_.data(), dir_block, static_cast<off_t>(block * dir_block));
    if (rv != VKR_SUCCESS)
        return io_failure(rv);
    // The file now reaches past this whole block.
    if (dir_bits_ < (block + 1) * dir_block * 8)
        dir_bits_ = (block + 1) * dir_block * 8;
    return VKR_SUCCESS;
}

// Finds the page a hash belongs to and makes it the cached page.
vkr_status sdbm_file::locate(uint32_t hash)
{
    uint64_t bit = 0;
    int depth = 0;
    for (;;) {
        if (bit >= dir_bits_)
            break;
        bool set = false;
        vkr_status rv = dir_bit(bit, &set);
        if (rv != VKR_SUCCESS)
            return rv;
        if (!set)
            break;
        if (depth >= hash_bits_max)
            return io_failure(corrupt_status,
                              "corrupt SDBM directory: splits deeper than the hash");
        bit = 2 * bit + (((hash >> depth) & 1) ? 2 : 1);
        ++depth;
    }
    cur_bit_ = bit;
    hash_mask_ = static_cast<uint32_t>((uint64_t{1} << depth) - 1);
    bool past_end = false;
    vkr_status rv = load_page(hash & hash_mask_, false, &past_end);
    if (rv == VKR_SUCCESS && past_end && depth > 0) {
        // Every page the directory leads to has been written: the file was cut.
        return io_failure(corrupt_status, "corrupt SDBM file: page missing from the .pag file");
    }
    return rv;
}

// Makes page `number` the cached page. A page wholly past the end of the
// file reads as empty (and *past_end says so); a partial page is corrupt.
vkr_status sdbm_file::load_page(uint64_t number, bool for_iteration, bool *past_end)
{
    *past_end = false;
    if (static_cast<int64_t>(number) == page_no_)
        return VKR_SUCCESS;
    size_t got = 0;
    vkr_status rv =
        read_at(pag_.get(), page_.data(), page_size, static_cast<off_t>(number * page_size), &got);
    if (rv != VKR_SUCCESS)
        return io_failure(rv);
    if (got == 0) {
        page_.clear();
        *past_end = true;
        if (for_iteration) {
            page_no_ = -1; // nothing cached: the page is not in the file
            return VKR_SUCCESS;
        }
    } else if (got < page_size) {
        return io_failure(corrupt_status, "corrupt SDBM file: truncated page");
    } else if (!page_.valid()) {
        return io_failure(corrupt_status, "corrupt SDBM file: page offsets out of bounds");
    }
    page_no_ = static_cast<int64_t>(number);
    return VKR_SUCCESS;
}

vkr_status sdbm_file::write_page(uint64_t number, const page &p)
{
    vkr_status rv =
        write_at(pag_.get(), p.data(), page_size, static_cast<off_t>(number * page_size));
    if (rv != VKR_SUCCESS)
        return io_failure(rv);
    return VKR_SUCCESS;
}

// Splits the cached page (the one `hash` belongs to) until the pair fits,
// leaving the cached page the one the key now belongs to.
vkr_status sdbm_file::make_room(uint32_t hash, std::string_view key, size_t need)
{
    page twin;
    for (int tries = 0; tries < split_max; ++tries) {
        if (hash_mask_ == (uint32_t{1} << hash_bits_max) - 1)
            break;
        // A page that never split has no split children. Bits set below
        // it come from a damaged directory, and splitting now would send
        // lookups past both halves: the store would succeed, the pair be lost.
        bool left = false, right = false;
        vkr_status rv = dir_bit(2 * cur_bit_ + 1, &left);
        if (rv == VKR_SUCCESS)
            rv = dir_bit(2 * cur_bit_ + 2, &right);
        if (rv != VKR_SUCCESS)
            return rv;
        if (left || right)
            return io_failure(corrupt_status,
                              "corrupt SDBM directory: split bits below an unsplit page");
        uint32_t sbit = hash_mask_ + 1;
        page_.split(twin, sbit);
        uint64_t twin_no = (hash & hash_mask_) | sbit;
        // Write the half the key leaves behind; keep the other in the cache.
        if (hash & sbit) {
            rv = write_page(static_cast<uint64_t>(page_no_), page_);
            if (rv != VKR_SUCCESS)
                return rv;
            page_ = twin;
            page_no_ = static_cast<int64_t>(twin_no);
        } else {
            rv = write_page(twin_no, twin);
            if (rv != VKR_SUCCESS)
                return rv;
        }
        rv = set_dir_bit(cur_bit_);
        if (rv != VKR_SUCCESS)
            return rv;
        cur_bit_ = 2 * cur_bit_ + ((hash & sbit) ? 2 : 1);
        hash_mask_ |= sbit;
        if (page_.fits(need, page_.find(key)))
            return VKR_SUCCESS;
        // Not yet: the cached page must be on disk before the next split.
        rv = write_page(static_cast<uint64_t>(page_no_), page_);
        if (rv != VKR_SUCCESS)
            return rv;
    }
    return fail(ENOSPC, "SDBM page cannot split further: too many keys share their hash bits");
}

vkr_status sdbm_file::fetch(vkr_datum key, vkr_datum *value)
{
    vkr_status rv = locate(sdbm_hash(key.dptr, key.dsize));
    if (rv != VKR_SUCCESS)
        return rv;
    long i = page_.find({key.dptr, key.dsize});
    if (i >= 0) {
        std::string_view v = page_.value(static_cast<size_t>(i));
        *value = copy_out(v.data(), v.size());
    }
    return VKR_SUCCESS;
}

bool sdbm_file::exists(vkr_datum key)
{
    if (locate(sdbm_hash(key.dptr, key.dsize)) != VKR_SUCCESS)
        return false;
    return page_.find({key.dptr, key.dsize}) >= 0;
}

vkr_status sdbm_file::store(vkr_datum key, vkr_datum value)
{
    if (key.dsize > pair_max || value.dsize > pair_max || key.dsize + value.dsize > pair_max)
        return fail(EINVAL, "key and value too large for an SDBM page");
    uint32_t hash = sdbm_hash(key.dptr, key.dsize);
    vkr_status rv = locate(hash);
    if (rv != VKR_SUCCESS)
        return rv;
    std::string_view k{key.dptr, key.dsize};
    size_t need = key.dsize + value.dsize;
    // The old pair stays until the new one surely fits, so a failed store
    // leaves the old value in place.
    if (!page_.fits(need, page_.find(k))) {
        rv = make_room(hash, k, need);
        if (rv != VKR_SUCCESS)
            return rv;
    }
    long old = page_.find(k);
    if (old >= 0)
        page_.remove(static_cast<size_t>(old));
    page_.put(k, {value.dptr, value.dsize});
    return write_page(static_cast<uint64_t>(page_no_), page_);
}

vkr_status sdbm_file::remove(vkr_datum key)
{
    vkr_status rv = locate(sdbm_hash(key.dptr, key.dsize));
    if (rv != VKR_SUCCESS)
        return rv;
    long i = page_.find({key.dptr, key.dsize});
    if (i < 0)
        return fail(VKR_STATUS_NOT_FOUND, "key not found");
    page_.remove(static_cast<size_t>(i));
    return write_page(static_cast<uint64_t>(page_no_), page_);
}

// Walks the pages in file order; each key lives on exactly one page.
vkr_status sdbm_file::next_in_iteration(vkr_datum *key)
{
    for (;;) {
        if (iter_pair_ == 0) {
            // Splits deep in the hash leave the file sparse: skip its holes.
            off_t at = static_cast<off_t>(iter_page_ * page_size);
            off_t data = ::lseek(pag_.get(), at, SEEK_DATA);
            if (data < 0 && errno == ENXIO) {
                *key = vkr_datum{nullptr, 0};
                return VKR_SUCCESS;
            }
            if (data > at)
                iter_page_ = static_cast<uint64_t>(data) / page_size;
        }
        bool past_end = false;
        vkr_status rv = load_page(iter_page_, true, &past_end);
        if (rv != VKR_SUCCESS) {
            *key = vkr_datum{nullptr, 0};
            return rv;
        }
        if (past_end) {
            *key = vkr_datum{nullptr, 0};
            return VKR_SUCCESS;
        }
        if (iter_pair_ < page_.pairs()) {
            std::string_view k = page_.key(iter_pair_++);
            *key = copy_out(k.data(), k.size());
            return VKR_SUCCESS;
        }
        ++iter_page_;
        iter_pair_ = 0;
    }
}

vkr_status sdbm_file::firstkey(vkr_datum *key)
{
    iter_page_ = 0;
    iter_pair_ = 0;
    return next_in_iteration(key);
}

vkr_status sdbm_file::nextkey(vkr_datum *key) { return next_in_iteration(key); }

vkr_status open_one(const char *path, int flags, mode_t perm, unique_fd *fd)
{
    int f;
    do {
        f = ::open(path, flags | O_CLOEXEC, perm);
    } while (f < 0 && errno == EINTR);
    if (f < 0)
        return errno;
    *fd = unique_fd(f);
    return VKR_SUCCESS;
}

} // namespace

vkr_status sdbm_open(vkr_pool *pool, const char *name, int32_t mode, mode_t perm, dbm_file **file)
{
    int flags = mode == VKR_DBM_READONLY ? O_RDONLY : O_RDWR;
    if (mode == VKR_DBM_RWCREATE || mode == VKR_DBM_RWTRUNC)
        flags |= O_CREAT;
    char *dir_name = vkr_pstrcat(pool, name, ".dir", static_cast<char *>(nullptr));
    char *pag_name = vkr_pstrcat(pool, name, ".pag", static_cast<char *>(nullptr));

    unique_fd dir, pag;
    vkr_status rv = open_one(dir_name, flags, perm, &dir);
    if (rv != VKR_SUCCESS)
        return rv;
    rv = open_one(pag_name, flags, perm, &pag);
    if (rv != VKR_SUCCESS)
        return rv;
    // The directory's lock covers the pair; truncation waits for it.
    rv = lock_file(dir.get(), mode != VKR_DBM_READONLY);
    if (rv != VKR_SUCCESS)
        return rv;
    if (mode == VKR_DBM_RWTRUNC) {
        if (::ftruncate(dir.get(), 0) != 0 || ::ftruncate(pag.get(), 0) != 0)
            return errno;
    }
    struct stat st;
    if (::fstat(dir.get(), &st) != 0)
        return errno;
    *file = pool_new<sdbm_file>(pool, std::move(dir), std::move(pag),
                                static_cast<uint64_t>(st.st_size));
    return VKR_SUCCESS;
}

} // namespace vkr::dbm
