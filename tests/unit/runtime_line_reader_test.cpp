// The line reader over real files: every byte comes back, in lines cut only
// after a newline, whatever the size of the reads.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vkr_file_io.h"
#include "vkr_line_reader.h"

namespace {

// Checks that the reader returns a file's bytes unchanged, one line per call, for several buffer
// sizes. Each test owns a temporary file; open_with() fills it and opens it through the library,
// and read_all() collects lines until the reader returns something other than success. That last
// status tells a normal end from a read error, so the tests compare it along with the lines.
struct LineReaderTest : ::testing::Test {
    vkr_pool *pool = nullptr;
    std::string path;

    void SetUp() override
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
        char templ[] = "/tmp/vkr_line_reader_test.XXXXXX";
        int fd = mkstemp(templ);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path = templ;
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        ::unlink(path.c_str());
        vkr_terminate();
    }

    // Every call truncates and rewrites the same file, so read one opened file to its end before
    // calling this again. The file already exists from SetUp, which is why O_CREAT is not needed.
    vkr_file *open_with(const std::string &content, int32_t flags = VKR_FOPEN_READ)
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
        vkr_file *file = nullptr;
        EXPECT_EQ(vkr_file_open(&file, path.c_str(), flags, VKR_FPROT_OS_DEFAULT, pool),
                  VKR_SUCCESS);
        return file;
    }

    // Every line up to the end; the status that ended it in *end.
    std::vector<std::string> read_all(vkr_file *file, size_t buffer_size, vkr_status *end)
    {
        vkr_line_reader *reader = nullptr;
        EXPECT_EQ(vkr_line_reader_create(&reader, file, buffer_size, pool), VKR_SUCCESS);
        std::vector<std::string> lines;
        const char *line;
        size_t len;
        // Strings are built from pointer and length, since a line may contain NUL bytes and would
        // otherwise be cut at the first one.
        while ((*end = vkr_line_reader_next(reader, &line, &len)) == VKR_SUCCESS)
            lines.emplace_back(line, len);
        return lines;
    }
};

TEST_F(LineReaderTest, CutsOnlyAfterNewlinesWhateverTheBufferSize)
{
    // At 20001 bytes the line is far beyond the buffers of 1, 3 and 4 bytes but fits in 65536, so
    // it is pieced together from many reads in some runs and found whole in others.
    const std::string long_line = std::string(20000, 'x') + "\n";
    // The expected lines of a case, joined together, give its input again. The NUL case passes
    // explicit lengths because a plain literal would end at the first NUL.
    struct {
        const char *name;
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty", "", {}},
        {"one line", "a b\n", {"a b\n"}},
        {"last line without newline", "a\nb", {"a\n", "b"}},
        {"blank lines", "\n\nc\n", {"\n", "\n", "c\n"}},
        {"carriage returns kept", "k v\r\n", {"k v\r\n"}},
        {"NUL bytes kept",
         std::string("a\0b\nc\0", 6),
         {std::string("a\0b\n", 4), std::string("c\0", 2)}},
        {"line longer than any buffer", "s\n" + long_line + "t", {"s\n", long_line, "t"}},
        {"long line then short ones", long_line + "u\nv\n", {long_line, "u\n", "v\n"}},
    };
    // Size 0 is accepted too and must give the same lines.
    for (size_t buffer_size : {size_t{1}, size_t{3}, size_t{4}, size_t{0}, size_t{65536}}) {
        for (const auto &c : cases) {
            vkr_status end = VKR_SUCCESS;
            auto lines = read_all(open_with(c.input), buffer_size, &end);
            // An unfinished last line is still a success: "a\nb" returns "b", and only the next
            // call reports the end. An empty file reports it at once.
            EXPECT_EQ(end, VKR_STATUS_EOF) << c.name << ", buffer " << buffer_size;
            EXPECT_EQ(lines, c.lines) << c.name << ", buffer " << buffer_size;
        }
    }
}

TEST_F(LineReaderTest, StaysAtTheEndOnceThere)
{
    vkr_line_reader *reader = nullptr;
    ASSERT_EQ(vkr_line_reader_create(&reader, open_with("x\n"), 0, pool), VKR_SUCCESS);
    const char *line;
    size_t len;
    ASSERT_EQ(vkr_line_reader_next(reader, &line, &len), VKR_SUCCESS);
    EXPECT_EQ(vkr_line_reader_next(reader, &line, &len), VKR_STATUS_EOF);
    EXPECT_EQ(vkr_line_reader_next(reader, &line, &len), VKR_STATUS_EOF);
}

TEST_F(LineReaderTest, PassesOnTheReadError)
{
    vkr_status end = VKR_SUCCESS;
    // The file is opened for writing only, so the first read fails. Its content is not empty, so
    // the expected EBADF cannot be confused with an ordinary end.
    auto lines = read_all(open_with("x\n", VKR_FOPEN_WRITE), 0, &end);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(end, EBADF);
}

TEST_F(LineReaderTest, RefusesMissingArguments)
{
    vkr_line_reader *reader = nullptr;
    EXPECT_EQ(vkr_line_reader_create(&reader, nullptr, 0, pool), EINVAL);
    // A refused call leaves the caller's pointer null.
    EXPECT_EQ(reader, nullptr);
}

} // namespace
