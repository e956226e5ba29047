// MD5 helpers against published digests: hexadecimal text, base64 of a
// context, and a whole file read in blocks with its position put back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "vk_md5.h"

namespace {

class Md5 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vkr_pool_create(&p, nullptr), VKR_SUCCESS); }
    void TearDown() override { vkr_pool_destroy(p); }
    vkr_pool *p = nullptr;
};

const unsigned char *bytes(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

TEST_F(Md5, HexDigests)
{
    struct {
        const char *in, *hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vk_md5(p, bytes(c.in)), c.hex) << c.in;
    const unsigned char binary[] = {0, 1, 2, 255};
    EXPECT_STREQ(vk_md5_binary(p, binary, sizeof binary), "0416dab819887333af831f8c765ac2ae");
}

TEST_F(Md5, ContextInBase64)
{
    vkr_md5_ctx context;
    ASSERT_EQ(vkr_md5_init(&context), VKR_SUCCESS);
    vkr_md5_update(&context, "a", 1);
    vkr_md5_update(&context, "bc", 2);
    EXPECT_STREQ(vk_md5contextTo64(p, &context), "kAFQmDzST7DWlj99KOF/cg==");
}

TEST_F(Md5, WholeFileFromTheStartAndBackToIt)
{
    char path[] = "/tmp/vkmd5XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string data(1000000, 'a'); // not a multiple of the block size
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    vkr_file *file = nullptr;
    ASSERT_EQ(vkr_file_open(&file, path, VKR_FOPEN_READ, 0, p), VKR_SUCCESS);
    vkr_off offset = 12345; // a position in the middle does not change the digest
    vkr_file_seek(file, VKR_SET, &offset);
    EXPECT_STREQ(vk_md5digest(p, file), "dwfWrk4CfHDuoqk1wilvIQ==");
    offset = 0;
    ASSERT_EQ(vkr_file_seek(file, VKR_CUR, &offset), VKR_SUCCESS);
    EXPECT_EQ(offset, 0);
    EXPECT_STREQ(vk_md5digest(p, file), "dwfWrk4CfHDuoqk1wilvIQ==");
    vkr_file_close(file);
    unlink(path);
}

} // namespace
