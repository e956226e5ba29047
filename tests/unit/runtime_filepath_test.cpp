// Path merging under a root, roots of paths, the working directory and
// wildcard expansion of a directory.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vkr_file_io.h"
#include "vkr_tables.h"

namespace {

namespace fs = std::filesystem;

// Exercises path merging, root splitting, the working directory calls and directory wildcards,
// with a fresh pool for each test. Most merge rules live as rows in kMergeCases, which MergeTable
// feeds one by one to vkr_filepath_merge; expectations that depend on where the tests run, or on a
// length limit, have tests of their own. The tests for the working directory and for wildcards
// build temporary directories under /tmp. Both change the directory of the whole process, so they
// save it first and go back before deleting theirs.
struct FilepathTest : ::testing::Test {
    vkr_pool *pool = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        vkr_terminate();
    }
};

constexpr int32_t NOTABOVE = VKR_FILEPATH_NOTABOVEROOT;
constexpr int32_t SECURE = VKR_FILEPATH_SECUREROOT;
// One climbing row is repeated with this flag in place of SECURE and expects the same refusal.
constexpr int32_t SECURETEST = VKR_FILEPATH_SECUREROOTTEST;
constexpr int32_t NOTREL = VKR_FILEPATH_NOTRELATIVE;
constexpr int32_t NOTABS = VKR_FILEPATH_NOTABSOLUTE;

// One merge call and its expected outcome. The root may be null, but the added path may not,
// because MergeTable appends it to a std::string. Rows that expect an error carry a null result.
struct MergeCase {
    // Null and the empty string are different roots: with flags 0, null brings in the working
    // directory and gives an absolute path, while "" leaves "a/b" relative.
    const char *root;
    const char *add;
    int32_t flags;
    vkr_status status;
    const char *result; // when status is success
};

// How the server uses it: configuration paths made absolute under the
// server root, and request paths kept under the document root.
const MergeCase kMergeCases[] = {
    // relative onto the root
    {"/srv/www", "index.html", 0, VKR_SUCCESS, "/srv/www/index.html"},
    {"/srv/www/", "a/b", 0, VKR_SUCCESS, "/srv/www/a/b"},
    {"/srv/www", "", 0, VKR_SUCCESS, "/srv/www/"},
    {"/srv/www", "dir/", 0, VKR_SUCCESS, "/srv/www/dir/"},
    {"/srv/www", ".", 0, VKR_SUCCESS, "/srv/www/"},
    {"/srv/www", "./a/./b/.", 0, VKR_SUCCESS, "/srv/www/a/b/"},
    {"/srv/www", "a//b///c", 0, VKR_SUCCESS, "/srv/www/a/b/c"},
    {"/srv//www/", "a", 0, VKR_SUCCESS, "/srv/www/a"},
    {"/srv/www", "a/../b", 0, VKR_SUCCESS, "/srv/www/b"},
    {"/srv/www", "a/b/..", 0, VKR_SUCCESS, "/srv/www/a/"},
    {"/", "etc", 0, VKR_SUCCESS, "/etc"},
    // absolute replaces the root
    {"/srv/www", "/etc/passwd", 0, VKR_SUCCESS, "/etc/passwd"},
    {"/srv/www", "//etc//x/", 0, VKR_SUCCESS, "/etc/x/"},
    {"/srv/www", "/srv/www/a", NOTABOVE, VKR_SUCCESS, "/srv/www/a"},
    {"/srv/www", "/srv/www", NOTABOVE, VKR_SUCCESS, "/srv/www"},
    {"/srv/www", "/etc/passwd", NOTABOVE, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"/srv/www", "/srv/www2", NOTABOVE, VKR_STATUS_ABOVE_ROOT, nullptr},
    // climbing
    {"/srv/www", "../etc", 0, VKR_SUCCESS, "/srv/etc"},
    {"/srv/www", "../../../../etc", 0, VKR_SUCCESS, "/etc"},
    {"/srv/www", "../etc/passwd", NOTABOVE, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"/srv/www", "../www2/x", NOTABOVE, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"/srv/www", "../etc/passwd", SECURE, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"/srv/www", "a/../../www/b", NOTABOVE, VKR_SUCCESS, "/srv/www/b"},
    {"/srv/www", "a/../../www/b", SECURE, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"/srv/www", "a/../../www/b", SECURETEST, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"/srv/www", "a/b/../../c", SECURE, VKR_SUCCESS, "/srv/www/c"},
    {"/srv/www", "..", SECURE, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"/", "../x", SECURE, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"/", "../x", NOTABOVE, VKR_SUCCESS, "/x"},
    {"/srv/www", "/../etc", SECURE, VKR_STATUS_ABOVE_ROOT, nullptr},
    // relative roots
    {"", "a/b", 0, VKR_SUCCESS, "a/b"},
    {"", "", 0, VKR_SUCCESS, ""},
    {"", "..", 0, VKR_SUCCESS, ".."},
    {"a", "../../b/", 0, VKR_SUCCESS, "../b/"},
    {"../x", "../y", 0, VKR_SUCCESS, "../y"},
    {"a", "../a/b", NOTABOVE, VKR_SUCCESS, "a/b"},
    {"a", "../../b", NOTABOVE, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"", "../b", NOTABOVE, VKR_STATUS_ABOVE_ROOT, nullptr},
    {"", "/etc", NOTABOVE, VKR_STATUS_ABOVE_ROOT, nullptr},
    // relative and absolute demands
    {"/srv", "/etc", NOTABS, VKR_STATUS_ABS_PATH, nullptr},
    {"/srv", "a", NOTABS, VKR_STATUS_NOT_RELATIVE, nullptr},
    {nullptr, "a/./b", NOTABS, VKR_SUCCESS, "a/b"},
    {"x", "a", NOTABS, VKR_SUCCESS, "x/a"},
    {"", "a", NOTREL, VKR_STATUS_BAD_PATH, nullptr},
    {"rel", "a", NOTREL, VKR_STATUS_BAD_PATH, nullptr},
    {"rel", "/a", NOTREL, VKR_SUCCESS, "/a"},
    {"/srv", "a", NOTREL | VKR_FILEPATH_TRUENAME, VKR_SUCCESS, "/srv/a"},
};

TEST_F(FilepathTest, MergeTable)
{
    for (const MergeCase &c : kMergeCases) {
        // A null root is spelled out here because a std::string cannot be built from a null
        // pointer. Flags print as one decimal number, so combined flags show as their sum.
        SCOPED_TRACE(std::string("root=") + (c.root ? c.root : "NULL") + " add=" + c.add +
                     " flags=" + std::to_string(c.flags));
        char *out = nullptr;
        // A mismatch does not stop the loop, so one run reports every failing row.
        EXPECT_EQ(vkr_filepath_merge(&out, c.root, c.add, c.flags, pool), c.status);
        if (c.status == VKR_SUCCESS && out) {
            EXPECT_STREQ(out, c.result);
        }
    }
}

TEST_F(FilepathTest, MergeWithoutRootUsesTheWorkingDirectory)
{
    std::string cwd = fs::current_path().string();
    char *out;
    ASSERT_EQ(vkr_filepath_merge(&out, nullptr, "conf/x.conf", 0, pool), VKR_SUCCESS);
    // A working directory of "/" already ends in a slash, so it is dropped from the expected text:
    // "/home/u" gives "/home/u/conf/x.conf", while "/" gives "/conf/x.conf" and not
    // "//conf/x.conf".
    EXPECT_EQ(std::string(out), (cwd == "/" ? "" : cwd) + "/conf/x.conf");
    // NOTREL is satisfied without a root because the added path is itself absolute.
    ASSERT_EQ(vkr_filepath_merge(&out, nullptr, "/abs", NOTREL, pool), VKR_SUCCESS);
    EXPECT_STREQ(out, "/abs");
    // An absolute path outside the working directory is above that root.
    if (cwd != "/") {
        // Skipped when the tests run in "/", since the path would then equal the root, which
        // NOTABOVE accepts, as the table shows for "/srv/www" merged onto itself.
        EXPECT_EQ(vkr_filepath_merge(&out, nullptr, "/", NOTABOVE, pool), VKR_STATUS_ABOVE_ROOT);
    }
    ASSERT_EQ(vkr_filepath_merge(&out, nullptr, nullptr, 0, pool), VKR_SUCCESS);
    // A null added path acts like the empty one in the table: the result is the root with a
    // trailing slash.
    EXPECT_EQ(std::string(out), cwd == "/" ? "/" : cwd + "/");
}

TEST_F(FilepathTest, MergeRefusesOverlongResults)
{
    // This single name already has VKR_PATH_MAX characters, so "/r/" in front of it takes the
    // result past the limit by three.
    std::string add(VKR_PATH_MAX, 'n');
    char *out;
    EXPECT_EQ(vkr_filepath_merge(&out, "/r", add.c_str(), 0, pool), ENAMETOOLONG);
    // Input longer than the result is fine.
    EXPECT_EQ(
        vkr_filepath_merge(&out, "/r", ("x/" + std::string(100, 'y') + "/../z").c_str(), 0, pool),
        VKR_SUCCESS);
    // The ".." removes the name of 100 letters, so 107 characters of input shrink to "x/z" under
    // "/r".
    EXPECT_STREQ(out, "/r/x/z");
}

TEST_F(FilepathTest, RootOfAPath)
{
    const char *root = nullptr;
    // The path pointer is both input and output: on success it is moved past the root, and the
    // root comes back separately with its three slashes folded into one.
    const char *path = "///usr/local";
    ASSERT_EQ(vkr_filepath_root(&root, &path, 0, pool), VKR_SUCCESS);
    EXPECT_STREQ(root, "/");
    EXPECT_STREQ(path, "usr/local");
    path = "usr/local";
    // A path without a root yields this status and leaves the pointer where it was.
    EXPECT_EQ(vkr_filepath_root(&root, &path, 0, pool), VKR_STATUS_NOT_RELATIVE);
    EXPECT_STREQ(path, "usr/local");
}

TEST_F(FilepathTest, GetAndSetTheWorkingDirectory)
{
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/vkr_filepath_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string before = fs::current_path().string();
    ASSERT_EQ(vkr_filepath_set(templ, pool), VKR_SUCCESS);
    char *now;
    ASSERT_EQ(vkr_filepath_get(&now, 0, pool), VKR_SUCCESS);
    // canonical() resolves symbolic links, so the comparison also holds where /tmp is a link and
    // the reported directory is the resolved one.
    EXPECT_EQ(fs::path(now), fs::canonical(templ));
    EXPECT_EQ(vkr_filepath_set("/no/such/dir/here", pool), ENOENT);
    // Go back before the removal, or later tests would run in a directory that no longer exists.
    ASSERT_EQ(vkr_filepath_set(before.c_str(), pool), VKR_SUCCESS);
    fs::remove(templ);
}

TEST_F(FilepathTest, MatchGlobListsMatchingNamesOfTheDirectory)
{
    char templ[] = "/tmp/vkr_glob_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string dir = templ;
    for (const char *name : {"a.conf", "b.conf", "c.txt", ".hidden.conf", "sub.conf"}) {
        int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Expected names carry no directory part and are listed in sorted order. A leading dot has to
    // be matched explicitly: "*.conf" passes over ".hidden.conf", while ".*" finds it and does not
    // report "." or "..". A pattern that matches nothing, or is empty after the slash, still
    // succeeds with an empty array.
    struct {
        std::string pattern;
        std::vector<std::string> names;
    } cases[] = {
        {dir + "/*.conf", {"a.conf", "b.conf", "sub.conf"}},
        {dir + "/.*", {".hidden.conf"}},
        {dir + "/[ab].*", {"a.conf", "b.conf"}},
        {dir + "/?.txt", {"c.txt"}},
        {dir + "/*.none", {}},
        {dir + "/", {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        vkr_array *result = nullptr;
        ASSERT_EQ(vkr_match_glob(c.pattern.c_str(), &result, pool), VKR_SUCCESS);
        std::vector<std::string> got;
        for (int i = 0; i < result->nelts; ++i)
            got.push_back(reinterpret_cast<char **>(result->elts)[i]);
        // Sorted so that the comparison does not depend on the order in which the directory lists
        // its entries.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.names);
    }

    // Without a directory part the pattern is matched in the working one.
    std::string before = fs::current_path().string();
    ASSERT_EQ(chdir(templ), 0);
    vkr_array *result = nullptr;
    ASSERT_EQ(vkr_match_glob("c.*", &result, pool), VKR_SUCCESS);
    ASSERT_EQ(result->nelts, 1);
    EXPECT_STREQ(reinterpret_cast<char **>(result->elts)[0], "c.txt");
    ASSERT_EQ(chdir(before.c_str()), 0);

    // A missing directory is an error, unlike an existing one without matches.
    EXPECT_EQ(vkr_match_glob((dir + "/missing/*").c_str(), &result, pool), ENOENT);
    fs::remove_all(dir);
}

} // namespace
