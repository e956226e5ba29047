// Whether an ErrorLog program could be started, judged as the restart
// check does: without starting it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server_test_process.h"
#include "vk_main.h"

namespace {

namespace fs = std::filesystem;

class LogProgramCheck : public ::testing::Test {
protected:
    vk_process process{};
    const char *const argv[2] = {"velkord", nullptr};
    std::string root;

    void SetUp() override
    {
        start_test_process(&process, argv);
        char tmpl[] = "/tmp/vk_log_check_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root + "/bin/dir");
        for (const char *name : {"/bin/prog", "/bin/plain"})
            std::ofstream(root + name) << "#!/bin/sh\n";
        fs::permissions(root + "/bin/prog", fs::perms::owner_all);
        fs::permissions(root + "/bin/plain", fs::perms::owner_read | fs::perms::owner_write);
        vk_server_root = root.c_str();
    }

    void TearDown() override
    {
        vk_server_root = nullptr;
        fs::remove_all(root);
        end_test_process(&process);
    }
};

TEST_F(LogProgramCheck, FirstWordFromTheServerRootMustBeAnExecutableFile)
{
    struct {
        std::string program;
        vkr_cmdtype_e cmdtype;
        const char *why; // nullptr: it could be started; else part of the reason
    } const cases[] = {
        {"bin/prog logs/error_log 86400", VKR_PROGRAM_ENV, nullptr},
        {root + "/bin/prog", VKR_PROGRAM_ENV, nullptr},
        {"\"bin/prog\" -v", VKR_PROGRAM_ENV, nullptr},
        {"bin/plain", VKR_PROGRAM_ENV, "/bin/plain is not executable: Permission denied"},
        {"bin/dir", VKR_PROGRAM_ENV, "/bin/dir is not a regular file"},
        {"bin/missing arg", VKR_PROGRAM_ENV, "/bin/missing: No such file or directory"},
        // Not looked up on the PATH: the server runs it from its root.
        {"sh -c true", VKR_PROGRAM_ENV, "/sh: No such file or directory"},
        {"   ", VKR_PROGRAM_ENV, "it names no program"},
        // A shell command needs only the shell.
        {"exec bin/missing >> logs/x", VKR_SHELLCMD_ENV, nullptr},
    };
    for (const auto &c : cases) {
        const char *why = vk_check_log_program(process.pool, c.program.c_str(), c.cmdtype);
        if (!c.why) {
            EXPECT_EQ(why, nullptr) << c.program << ": " << why;
        } else {
            ASSERT_NE(why, nullptr) << c.program;
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.program << ": " << why;
        }
    }
}

} // namespace
