// The configuration reader: logical lines, configuration words, ${NAME}
// expansion and the directive tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "server_test_process.h"
#include "vk_config.h"
#include "vk_main.h"
#include "vk_varbuf.h"

namespace {

// Runs the configuration reader against real files in a temporary directory that serves as the
// server root. SetUp starts a test process with the built-in modules and reads an empty
// configuration to get a server record; the helpers then write a text, open it, and return either
// its logical lines or the directive tree built from it. The server root, the defines and the tree
// are globals, so they are set before each test, and whatever a test adds hangs on the process's
// pools.
class ConfigReader : public ::testing::Test {
protected:
    vk_process process{};
    vkr_pool *pconf = nullptr;
    vkr_pool *ptemp = nullptr;
    vk_server *server = nullptr;
    std::string dir;

    void SetUp() override
    {
        // Static, so that the array outlives SetUp in case the process record keeps the pointer.
        static const char *const argv[] = {"reader", nullptr};
        start_test_process(&process, argv);
        pconf = process.config_pool;
        ASSERT_EQ(vk_setup_prelinked_modules(&process), nullptr);
        // Created under pconf, so it does not survive clearing that pool; the expansion test has
        // to allow for this.
        vkr_pool_create(&ptemp, pconf);
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/vk_reader_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        vk_server_root = vkr_pstrdup(process.pool, dir.c_str());
        vk_server_config_defines = vkr_array_make(process.pool, 2, sizeof(const char *));
        // Reading /dev/null gives a usable server record without any directives.
        server = vk_read_config(&process, ptemp, "/dev/null", &vk_conftree);
        ASSERT_NE(server, nullptr);
        // Reading filled in the global tree; it is emptied so that no test starts from it.
        vk_conftree = nullptr;
    }

    void TearDown() override
    {
        end_test_process(&process);
        // The array came from process.pool, so the global must not go on pointing to it once the
        // process has ended.
        vk_server_config_defines = nullptr;
        std::string rm = "rm -rf " + dir;
        ASSERT_EQ(system(rm.c_str()), 0);
    }

    // Replaces any file of that name. Binary mode keeps CR LF as written, and the temporary stream
    // closes at the end of its statement, so the text is on disk before the path is returned.
    // Within the class this name and open hide the system calls.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Every call writes the same in.conf, so a test closes one file before it opens the next.
    vk_config_file *open(const std::string &text)
    {
        vk_config_file *cfp = nullptr;
        EXPECT_EQ(vk_pcfg_openfile(&cfp, pconf, write("in.conf", text).c_str()), VKR_SUCCESS);
        return cfp;
    }

    // Logical lines with the line number after each.
    std::vector<std::pair<std::string, unsigned>> lines(vk_config_file *cfp, size_t max_len)
    {
        std::vector<std::pair<std::string, unsigned>> out;
        vk_varbuf vb;
        // Starts with a very small buffer, so that nearly every line has to make it grow.
        vk_varbuf_init(ptemp, &vb, 2);
        vkr_status rc;
        // The line number is read after each call, so a line joined by continuations carries the
        // number of its last physical line.
        while ((rc = vk_varbuf_cfg_getline(&vb, cfp, max_len)) == VKR_SUCCESS)
            out.emplace_back(vb.buf, cfp->line_number);
        // The loop ends on any failure, so this tells a clean end from an error halfway through.
        EXPECT_EQ(rc, VKR_STATUS_EOF);
        return out;
    }

    // Returns null on success or the error text. The tree is passed in as well as out: a null one
    // is started, an existing one is added to. The file is closed either way.
    const char *build(const std::string &text, vk_config_node **tree)
    {
        vk_config_file *cfp = open(text);
        vk_directive_ctx ctx = vk_default_directive_ctx;
        ctx.config_file = cfp;
        ctx.pool = pconf;
        ctx.temp_pool = ptemp;
        ctx.server = server;
        ctx.override = VK_SERVER_CONTEXT;
        const char *error = vk_build_config(&ctx, pconf, ptemp, tree);
        vk_cfg_closefile(cfp);
        return error;
    }
};

// A source that hands out one character at a time.
struct char_source {
    std::string text;
    size_t pos = 0;
};

// Once the text is used up it keeps answering end of file, however often it is asked.
vkr_status next_char(char *ch, void *param)
{
    auto *src = static_cast<char_source *>(param);
    if (src->pos >= src->text.size())
        return VKR_STATUS_EOF;
    *ch = src->text[src->pos++];
    return VKR_SUCCESS;
}

struct line_case {
    const char *name;
    const char *text;
    std::vector<std::pair<std::string, unsigned>> expected;
};

TEST_F(ConfigReader, LogicalLinesFromAFile)
{
    // A backslash at the end of a line goes together with the line break, while blanks on both
    // sides stay: one before it and three after it give the four in "a    b". Of two backslashes
    // only the last is taken, so the line still continues and one remains.
    const line_case cases[] = {
        {"plain", "a\nb c\n", {{"a", 1}, {"b c", 2}}},
        {"trimmed", "  \t a b \t \n", {{"a b", 1}}},
        {"empty lines kept", "\n\nx\n", {{"", 1}, {"", 2}, {"x", 3}}},
        {"crlf", "a\r\nb\r\n", {{"a", 1}, {"b", 2}}},
        {"continuation keeps the next line's blanks", "a \\\n   b\nc\n", {{"a    b", 2}, {"c", 3}}},
        {"continuation with crlf", "a\\\r\nb\r\n", {{"ab", 2}}},
        {"continuation into the end", "a\\\n", {{"a", 2}}},
        {"last line without newline", "a\nlast", {{"a", 1}, {"last", 2}}},
        {"escaped backslash still continues", "a\\\\\nb\n", {{"a\\b", 2}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vk_config_file *cfp = open(c.text);
        EXPECT_EQ(lines(cfp, VK_MAX_CONFIG_LINE), c.expected);
        vk_cfg_closefile(cfp);
    }
}

TEST_F(ConfigReader, LogicalLinesCharacterByCharacter)
{
    char_source src{"a \\\n  b\n\n  last"};
    // No other callbacks are given, so the reader has to fetch every character through next_char.
    vk_config_file *cfp = vk_pcfg_open_custom(pconf, "chars", &src, next_char, nullptr, nullptr);
    // On this path the number moves only with a line break that was read. The last line has none,
    // so it keeps 3, whereas a file counts such a line.
    const std::vector<std::pair<std::string, unsigned>> expected = {
        {"a   b", 2}, {"", 3}, {"last", 3}};
    EXPECT_EQ(lines(cfp, VK_MAX_CONFIG_LINE), expected);

    // A continuation right before the end leaves an empty, terminated line.
    char_source dangling{"\\\n"};
    cfp = vk_pcfg_open_custom(pconf, "chars", &dangling, next_char, nullptr, nullptr);
    EXPECT_TRUE(lines(cfp, VK_MAX_CONFIG_LINE).empty());

    char buf[8];
    char_source tiny{"abc\n"};
    cfp = vk_pcfg_open_custom(pconf, "chars", &tiny, next_char, nullptr, nullptr);
    // One byte has room for the terminator but for no character, so the size itself is refused
    // before anything is read.
    EXPECT_EQ(vk_cfg_getline(buf, 1, cfp), EINVAL);
    char_source longer{"abcdefghij\n"};
    cfp = vk_pcfg_open_custom(pconf, "chars", &longer, next_char, nullptr, nullptr);
    // Ten characters do not fit in eight bytes, which is reported instead of returning a shortened
    // line.
    EXPECT_EQ(vk_cfg_getline(buf, sizeof buf, cfp), ENOSPC);
}

TEST_F(ConfigReader, LinesGrowUpToTheLimit)
{
    // Longer than the limit of 4096 used further down, but within VK_MAX_CONFIG_LINE, so the same
    // line passes first and fails later.
    const std::string big(5000, 'x');
    vk_config_file *cfp = open("short\n" + big + "\nafter\n");
    const std::vector<std::pair<std::string, unsigned>> expected = {
        {"short", 1}, {big, 2}, {"after", 3}};
    EXPECT_EQ(lines(cfp, VK_MAX_CONFIG_LINE), expected);
    vk_cfg_closefile(cfp);

    cfp = open("short\n" + big + "\n");
    vk_varbuf vb;
    // Starts with no buffer at all, unlike the lines helper.
    vk_varbuf_init(ptemp, &vb, 0);
    ASSERT_EQ(vk_varbuf_cfg_getline(&vb, cfp, 4096), VKR_SUCCESS);
    const vkr_status rc = vk_varbuf_cfg_getline(&vb, cfp, 4096);
    EXPECT_EQ(rc, ENOSPC);
    EXPECT_STREQ(vk_pcfg_strerror(ptemp, cfp, rc),
                 ("Error reading " + dir + "/in.conf at line 2: Line too long").c_str());
    EXPECT_EQ(vk_pcfg_strerror(ptemp, cfp, VKR_SUCCESS), nullptr);
}

TEST_F(ConfigReader, OnlyRegularFilesAreOpened)
{
    vk_config_file *cfp = nullptr;
    EXPECT_EQ(vk_pcfg_openfile(&cfp, pconf, dir.c_str()), EBADF);
    EXPECT_EQ(vk_pcfg_openfile(&cfp, pconf, nullptr), EBADF);
    EXPECT_EQ(vk_pcfg_openfile(&cfp, pconf, (dir + "/absent").c_str()), ENOENT);
    // Not a regular file, yet accepted; SetUp itself depends on this.
    EXPECT_EQ(vk_pcfg_openfile(&cfp, pconf, "/dev/null"), VKR_SUCCESS);
}

TEST_F(ConfigReader, ConfigurationWords)
{
    // Within quotes a backslash escapes only the quote in use and another backslash; before
    // anything else it stays, so \d and, in double quotes, \' are kept whole. A closing quote ends
    // the word even without a blank after it, which makes two words of 'it''s'.
    const struct {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"  a  b\tc  ", {"a", "b", "c"}},
        {R"("say \"hi\"" next)", {R"(say "hi")", "next"}},
        {R"('it''s')", {"it", "s"}},
        {R"('a\'b\\c\d')", {R"(a'b\c\d)"}},
        {R"(a\\b a\b "a\'b")", {R"(a\b)", R"(a\b)", R"(a\'b)"}},
        {R"("unterminated quote)", {"unterminated quote"}},
        {R"("" x)", {"", "x"}},
        {"#not-a-comment here", {"#not-a-comment", "here"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const char *cursor = c.line;
        std::vector<std::string> words;
        // Ends when the cursor reaches the terminator, so blanks after the last word must be
        // consumed with it, or an extra empty word would show up.
        while (*cursor)
            words.emplace_back(vk_getword_conf(ptemp, &cursor));
        EXPECT_EQ(words, c.words);
        // Asking again at the end is harmless and gives an empty word.
        EXPECT_STREQ(vk_getword_conf(ptemp, &cursor), "");
    }
}

TEST_F(ConfigReader, PlainWordSplitters)
{
    const char *line = "a,,b,c";
    // A run of delimiters counts as one here, so the cursor lands on b and no empty word appears.
    EXPECT_STREQ(vk_getword(ptemp, &line, ','), "a");
    EXPECT_STREQ(line, "b,c");
    line = "a,,b";
    // This variant takes one delimiter at a time, so the gap between the two commas comes out as
    // an empty word.
    EXPECT_STREQ(vk_getword_nulls(ptemp, &line, ','), "a");
    EXPECT_STREQ(vk_getword_nulls(ptemp, &line, ','), "");
    EXPECT_STREQ(vk_getword_nulls(ptemp, &line, ','), "b");
    EXPECT_STREQ(line, "");
    line = "one \t two";
    EXPECT_STREQ(vk_getword_white(ptemp, &line), "one");
    EXPECT_STREQ(line, "two");
    // Without the delimiter in the text, the whole rest is the word and the cursor stops at the
    // terminator.
    EXPECT_STREQ(vk_getword(ptemp, &line, ','), "two");
    EXPECT_STREQ(line, "");
}

TEST_F(ConfigReader, VariableExpansion)
{
    vk_directive_ctx ctx = vk_default_directive_ctx;
    ctx.pool = pconf;
    ctx.temp_pool = ptemp;
    // Taken from the core module's own directive table, so the test runs the real handler without
    // going through a configuration file.
    const vk_directive_def *define =
        vk_find_command("Define", vk_find_linked_module("core.c")->directives);
    ctx.cmd = define;
    ASSERT_EQ(define->handler.take2(&ctx, nullptr, "NAME", "value"), nullptr);
    // Defined without a value: the name exists, but there is nothing to put in its place, so
    // ${BARE} is left as written.
    ASSERT_EQ(define->handler.take2(&ctx, nullptr, "BARE", nullptr), nullptr);
    setenv("VK_READER_ENV", "env", 1);

    // A reference that cannot be resolved stays in the text unchanged, as do an unclosed one and a
    // name with a colon in it. Names from Define and from the environment expand alike.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"no reference", "no reference"},
        {"${NAME}", "value"},
        {"a${NAME}b${VK_READER_ENV}c", "avaluebenvc"},
        {"${BARE} stays", "${BARE} stays"},
        {"$NAME {NAME} $", "$NAME {NAME} $"},
        {"${NAME", "${NAME"},
        {"${x:y}", "${x:y}"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vk_resolve_env(ptemp, c.in), c.out) << c.in;
    EXPECT_TRUE(vk_exists_config_define("BARE"));
    // Names are compared with regard to case.
    EXPECT_FALSE(vk_exists_config_define("bare"));

    // Clearing the configuration pool forgets what Define did.
    vkr_hook_deregister_all();
    vkr_pool_clear(pconf);
    EXPECT_FALSE(vk_exists_config_define("NAME"));
    // Uses process.pool, because ptemp was created under the pool just cleared.
    EXPECT_STREQ(vk_resolve_env(process.pool, "${NAME}"), "${NAME}");
}

TEST_F(ConfigReader, TreeOfSections)
{
    vk_config_node *tree = nullptr;
    // The closing tags match without regard to case, as </files> ends <Files, and leave no node of
    // their own.
    ASSERT_EQ(build("<Directory /a>\nFoo 1 2\n<Files x>\nBar\n</files>\n</Directory>\n"
                    "# comment\n<Else>\n</Else>\nBaz #arg\n",
                    &tree),
              nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(tree->directive, "<Directory");
    // The closing bracket stays in the arguments, so a section without any has ">" alone.
    EXPECT_STREQ(tree->args, "/a>");
    EXPECT_EQ(tree->line_num, 1);
    const vk_config_node *foo = tree->first_child;
    EXPECT_STREQ(foo->directive, "Foo");
    EXPECT_STREQ(foo->args, "1 2");
    EXPECT_EQ(foo->parent, tree);
    const vk_config_node *files = foo->next;
    EXPECT_STREQ(files->directive, "<Files");
    EXPECT_STREQ(files->first_child->directive, "Bar");
    EXPECT_EQ(files->first_child->parent, files);
    EXPECT_EQ(files->next, nullptr);
    const vk_config_node *other = tree->next;
    EXPECT_STREQ(other->directive, "<Else");
    EXPECT_STREQ(other->args, ">");
    EXPECT_EQ(other->first_child, nullptr);
    EXPECT_STREQ(other->next->directive, "Baz");
    // A hash starts a comment only at the beginning of a line; after a directive it is part of the
    // arguments.
    EXPECT_STREQ(other->next->args, "#arg");
    // Comment lines and closing tags count as lines although they make no nodes, which puts Baz at
    // 10.
    EXPECT_EQ(other->next->line_num, 10);
    EXPECT_EQ(other->next->parent, nullptr);
    // The first node keeps a pointer to the last one at the top level, which is where a later
    // build carries on.
    EXPECT_EQ(tree->last, other->next);
}

TEST_F(ConfigReader, AppendingUsesTheLastNode)
{
    vk_config_node *tree = nullptr;
    ASSERT_EQ(build("A\nB\n", &tree), nullptr);
    // The tree is no longer null, so C goes after B, and the last pointer has to move along with
    // it.
    ASSERT_EQ(build("C\n", &tree), nullptr);
    std::vector<std::string> names;
    for (const vk_config_node *n = tree; n; n = n->next)
        names.emplace_back(n->directive);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_STREQ(tree->last->directive, "C");
}

TEST_F(ConfigReader, ConditionalSectionsAndIncludesReplaceTheirDirective)
{
    // Included by its bare name below, which is found because the directory is the server root.
    write("inc.conf", "FromInclude\n");
    vk_config_node *tree = nullptr;
    // NOPE is not defined, so the first section is kept and the second skipped. Skipping still has
    // to pair the nested tags, whatever their case, to find the right end.
    ASSERT_EQ(build("<Directory /a>\n"
                    "<IfDefine !NOPE>\nKept\n<Nested x>\n</Nested>\n</IfDefine>\n"
                    "<IfDefine NOPE>\n<directory /x>\n<Else>\n</ELSE>\n</DIRECTORY>\n</ifdefine>\n"
                    "Include inc.conf\n"
                    "</Directory>\nAfter\n",
                    &tree),
              nullptr);
    ASSERT_NE(tree, nullptr);
    std::vector<std::string> inside;
    for (const vk_config_node *n = tree->first_child; n; n = n->next) {
        inside.emplace_back(n->directive);
        // Kept and included nodes hang directly on the enclosing section, as if the condition or
        // the include had never been there.
        EXPECT_EQ(n->parent, tree) << n->directive;
    }
    EXPECT_EQ(inside, (std::vector<std::string>{"Kept", "<Nested", "FromInclude"}));
    EXPECT_STREQ(tree->next->directive, "After");
}

TEST_F(ConfigReader, DeeplyNestedKeptSectionsFailCleanly)
{
    std::string text;
    // None of the 200 sections is closed, so the depth limit of 128 has to stop the reader before
    // it can complain about a missing end.
    for (int i = 0; i < 200; ++i)
        text += "<IfDefine !NOPE>\n";
    vk_config_node *tree = nullptr;
    const char *error = build(text, &tree);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "<IfDefine> sections nested more than 128 deep");
}

TEST_F(ConfigReader, AddNode)
{
    vk_config_node a{}, b{}, c{}, d{};
    vk_config_node *parent = nullptr;
    // With the last argument set, the node becomes the new parent, and null comes back because it
    // has no child yet. The next node added with that null becomes its first child.
    vk_config_node *current = vk_add_node(&parent, nullptr, &a, 1); // a section
    EXPECT_EQ(current, nullptr);
    EXPECT_EQ(parent, &a);
    current = vk_add_node(&parent, current, &b, 0);
    EXPECT_EQ(a.first_child, &b);
    EXPECT_EQ(b.parent, &a);
    current = vk_add_node(&parent, current, &c, 0);
    EXPECT_EQ(b.next, &c);
    EXPECT_EQ(c.parent, &a);
    EXPECT_EQ(current, &c);
    // Clearing the parent and passing the section as the current node is how a section is left:
    // the next node becomes its sibling.
    parent = nullptr;
    EXPECT_EQ(vk_add_node(&parent, &a, &d, 0), &d);
    EXPECT_EQ(a.next, &d);
}

TEST_F(ConfigReader, ServerRootRelativePaths)
{
    EXPECT_STREQ(vk_server_root_relative(ptemp, "conf/x.conf"), (dir + "/conf/x.conf").c_str());
    EXPECT_STREQ(vk_server_root_relative(ptemp, "/abs/x"), "/abs/x");
    // Wildcards pass through unchanged; the path is only joined, not matched against files.
    EXPECT_STREQ(vk_server_root_relative(ptemp, "conf/*.conf"), (dir + "/conf/*.conf").c_str());
    // Runtime files go to the logs directory under the server root.
    EXPECT_STREQ(vk_runtime_dir_relative(ptemp, "x.sock"), (dir + "/logs/x.sock").c_str());
    // A path too long to build gives null, which callers have to check for.
    EXPECT_EQ(vk_server_root_relative(ptemp, std::string(5000, 'a').c_str()), nullptr);
}

} // namespace
