// The SDBM reader on a fuzzed pair of files. Input layout:
//
//   byte 0       flags: bit 0 also opens the pair for writing and stores,
//                replaces and deletes through it
//   bytes 1-2    length of the .dir file, little-endian (cut to what is left)
//   then         the .dir bytes, and everything after them is the .pag file
//
// Every call must answer with a status; nothing may crash or run away. A
// walk over the keys ends, every key it yields can be asked for, and a new
// key stored through a writable handle is found again with its value.
#include <cstring>
#include <string>

#include "harness.h"

namespace {

// More keys than the largest input could hold: a walk that yields more
// is going round in circles.
constexpr size_t walk_limit = 1u << 20;

std::string base_name()
{
    static const std::string name = fuzz::scratch_dir() + "/db";
    return name;
}

vkr_datum datum(const char *s, size_t len) { return {const_cast<char *>(s), len}; }

// Walk every key, fetching each; the number of keys seen.
size_t walk(vkr_dbm *db)
{
    size_t seen = 0;
    vkr_datum key{};
    vkr_status rv = vkr_dbm_firstkey(db, &key);
    while (rv == VKR_SUCCESS && key.dptr) {
        if (++seen > walk_limit)
            fuzz::fail("key walk does not end");
        const std::string copy(key.dptr, key.dsize);
        vkr_datum value{};
        vkr_dbm_fetch(db, datum(copy.data(), copy.size()), &value);
        if (value.dptr)
            vkr_dbm_freedatum(db, value);
        vkr_dbm_exists(db, datum(copy.data(), copy.size()));
        rv = vkr_dbm_nextkey(db, &key);
    }
    return seen;
}

void probe(vkr_dbm *db)
{
    static const std::string long_key(2000, 'k');
    const vkr_datum keys[] = {datum("", 0), datum("key", 3), datum("a", 1),
                              datum(long_key.data(), long_key.size())};
    for (const vkr_datum &k : keys) {
        vkr_datum value{};
        vkr_dbm_fetch(db, k, &value);
        vkr_dbm_exists(db, k);
    }
}

void change(vkr_dbm *db)
{
    static const std::string big(900, 'v');
    vkr_dbm_store(db, datum("key", 3), datum("value", 5));
    vkr_dbm_store(db, datum("key", 3), datum(big.data(), big.size()));
    vkr_dbm_store(db, datum("other", 5), datum("", 0));
    // Enough pairs to make pages split. A new key that was stored is
    // found again with its value, however odd the files around it.
    for (int i = 0; i < 64; ++i) {
        const std::string k = "k" + std::to_string(i);
        const vkr_datum key = datum(k.data(), k.size());
        const std::string value = big.substr(0, static_cast<size_t>(i) * 13 % 200);
        if (vkr_dbm_exists(db, key))
            continue;
        if (vkr_dbm_store(db, key, datum(value.data(), value.size())) != VKR_SUCCESS)
            continue;
        vkr_datum got{};
        if (vkr_dbm_fetch(db, key, &got) != VKR_SUCCESS || !got.dptr ||
            std::string(got.dptr, got.dsize) != value)
            fuzz::fail("a stored key is not found with its value", k);
        vkr_dbm_freedatum(db, got);
    }
    vkr_dbm_delete(db, datum("key", 3));
    vkr_dbm_delete(db, datum("absent", 6));
    vkr_datum first{};
    if (vkr_dbm_firstkey(db, &first) == VKR_SUCCESS && first.dptr) {
        const std::string copy(first.dptr, first.dsize);
        vkr_dbm_delete(db, datum(copy.data(), copy.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const bool writable = data[0] & 1;
    size_t dir_len = data[1] | (static_cast<size_t>(data[2]) << 8);
    data += 3;
    size -= 3;
    if (dir_len > size)
        dir_len = size;
    const std::string name = base_name();
    fuzz::write_file(name + ".dir", data, dir_len);
    fuzz::write_file(name + ".pag", data + dir_len, size - dir_len);

    vkr_pool *p = fuzz::input_pool();
    vkr_dbm *db = nullptr;
    if (vkr_dbm_open_ex(&db, "SDBM", name.c_str(), VKR_DBM_READONLY, VKR_FPROT_OS_DEFAULT, p) ==
        VKR_SUCCESS) {
        walk(db);
        probe(db);
        fuzz::check(vkr_dbm_store(db, datum("k", 1), datum("v", 1)) != VKR_SUCCESS,
                    "a read-only database took a store");
        char errbuf[120];
        int code = 0;
        vkr_dbm_geterror(db, &code, errbuf, sizeof errbuf);
        vkr_dbm_close(db);
    }
    if (writable && vkr_dbm_open_ex(&db, "SDBM", name.c_str(), VKR_DBM_READWRITE,
                                    VKR_FPROT_OS_DEFAULT, p) == VKR_SUCCESS) {
        change(db);
        walk(db);
        vkr_dbm_close(db);
    }
    vkr_pool_destroy(p);
    return 0;
}
