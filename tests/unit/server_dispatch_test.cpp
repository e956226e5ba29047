// Directive dispatch: argument kinds, the allowed mask, declining, unknown
// directives, slot setters and the section-context check.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "server_test_process.h"
#include "vk_config.h"
#include "vk_directive.h"
#include "vk_hooks.h"
#include "vk_main.h"

namespace {

// Every handler call, as "handler:word|word|...".
std::vector<std::string> calls;

// Handlers get a null pointer for an optional word that was not given, and building a std::string
// from null is undefined. The marker also keeps a missing word apart from an empty one: "T12 a" is
// logged as "T12:a|(null)".
std::string arg(const char *w) { return w ? w : "(null)"; }

// The logged name comes from ctx->cmd, not from the handler, so one recorder can serve many table
// entries and the log still tells which entry was dispatched. Returning null means success.
const char *record1(vk_directive_ctx *ctx, void *, const char *w)
{
    calls.push_back(std::string(ctx->cmd->name) + ":" + arg(w));
    return nullptr;
}
// Serves entries with two fixed words, with an optional second word, and with a repeated second
// word. For "Each2 k a b" it runs twice, logging "Each2:k|a" and then "Each2:k|b".
const char *record2(vk_directive_ctx *ctx, void *, const char *w, const char *w2)
{
    calls.push_back(std::string(ctx->cmd->name) + ":" + arg(w) + "|" + arg(w2));
    return nullptr;
}
// Words missing at the end arrive as null, so "T23 a b" is logged as "T23:a|b|(null)".
const char *record3(vk_directive_ctx *ctx, void *, const char *w, const char *w2, const char *w3)
{
    calls.push_back(std::string(ctx->cmd->name) + ":" + arg(w) + "|" + arg(w2) + "|" + arg(w3));
    return nullptr;
}
// The word has already been turned into a number here: "Flag On" gives "Flag:1", and "Flag yes" is
// refused before the handler runs.
const char *record_flag(vk_directive_ctx *ctx, void *, int on)
{
    calls.push_back(std::string(ctx->cmd->name) + ":" + std::to_string(on));
    return nullptr;
}
const char *record_none(vk_directive_ctx *ctx, void *)
{
    calls.push_back(std::string(ctx->cmd->name) + ":");
    return nullptr;
}
// args is the unsplit rest of the line, with quotes and trailing blanks kept. It is appended
// without arg(), so it must not be null; run() points it into the line's own text.
const char *record_raw(vk_directive_ctx *ctx, void *, const char *args)
{
    calls.push_back(std::string(ctx->cmd->name) + ":" + args);
    return nullptr;
}
// Logs the count and the last word, which is enough to see where a long list was cut. The test of
// argc keeps argv[-1] from being read when there are no words.
const char *record_argv(vk_directive_ctx *ctx, void *, int argc, char *const argv[])
{
    calls.push_back(std::string(ctx->cmd->name) + ":" + std::to_string(argc) + ":" +
                    (argc ? argv[argc - 1] : ""));
    return nullptr;
}
// Logs before it declines, so a test can see that the entry was asked even though it took no
// action. w is appended directly and must not be null, which holds for the one-word and per-word
// entries that use it.
const char *decline1(vk_directive_ctx *ctx, void *, const char *w)
{
    calls.push_back(std::string("decline:") + ctx->cmd->name + ":" + w);
    return VK_DECLINE_CMD;
}
// Does not log, so its test expects an empty call list. In "FailEach a xa b" the second word
// fails, and that error must be the result although the third word would pass.
const char *fail1(vk_directive_ctx *, void *, const char *w)
{
    return w[0] == 'x' ? "no x words" : nullptr;
}

// Directory settings of kinds_module. Setters reach a field through the offset in the table entry,
// so the field's type has to match the setter's: a setter writing an int into a one-byte field
// would overwrite its neighbours.
struct settings {
    const char *text;
    int number;
    int flag;
    char small_flag;
    // Written by Mode, FixedMode and ModeFlag, which shows that a keyword rule and a flag rule can
    // both target a single byte.
    unsigned char mode;
    int percent;
    // Shares its rule with percent, to prove that the target field comes from the table entry and
    // not from the rule.
    int other_percent;
    int64_t big;
    // 32 bits wide, so "4G" (4294967296) is one more than it can hold, while "3g" (3221225472)
    // still fits.
    uint32_t bytes;
    vkr_interval_time wait;
    const char *where;
};

// Rules of the generic setters.
constexpr vk_slot::keyword mode_words[] = {{"off", 0}, {"on", 1}, {"double", 2}, {}};
// A rule is a template argument of its setter, so the check is fixed at compile time and the table
// entry supplies the offset. The two placeholders receive the directive's name and then the
// refused word.
constexpr vk_slot::keywords<unsigned char> mode_rule{vk_slot::section, mode_words,
                                                     "%s wants off, on or double, not \"%s\""};
// Same words as mode_rule, but the message has no placeholders and must come out unchanged.
constexpr vk_slot::keywords<unsigned char> fixed_text_rule{vk_slot::section, mode_words,
                                                           "one of off, on, double"};
// Both bounds are inclusive: 1 and 100 are accepted, 0 and 101 are refused.
constexpr vk_slot::integer<int> percent_rule{vk_slot::section, 1, 100,
                                             "%s \"%s\" must be between 1 and 100"};
// The bounds are the whole range of the type, so a number can fail here just by not fitting into
// 64 bits, such as 9223372036854775808, which is INT64_MAX + 1.
constexpr vk_slot::integer<int64_t> big_rule{vk_slot::section, INT64_MIN, INT64_MAX, "too big"};
// The limit applies after the unit is multiplied in: 4k becomes 4096, and 4G is refused although
// the digit 4 is small.
constexpr vk_slot::size<uint32_t> bytes_rule{vk_slot::section, UINT32_MAX, "bad size %s: %s"};
constexpr vk_slot::interval wait_rule{vk_slot::section, "%s has wrong format"};
// An accepted path is stored joined to vk_server_root, so "logs/a" becomes "/srv/root/logs/a".
constexpr vk_slot::path where_rule{vk_slot::section, "Invalid %s path %s"};
constexpr vk_slot::flag<unsigned char> mode_flag{vk_slot::section};
// With vk_slot::server the offset counts from the vk_server, not from the section's settings.
// Entries using such a rule must therefore take offsetof(vk_server, ...); mixing the two would
// write into the wrong object.
constexpr vk_slot::string admin_rule{vk_slot::server};
constexpr vk_slot::flag<int> keepalive_flag{vk_slot::server};
constexpr vk_slot::interval keepalive_wait{vk_slot::server, "no"};

// Zeroed memory makes the pointers start as null and the numbers as 0. The directory name is not
// used.
void *create_dir(vkr_pool *p, char *) { return vkr_pcalloc(p, sizeof(settings)); }

// Position bit shared by the entries except AuthOnly. The default override of run() satisfies it,
// so those entries are never refused for their place.
constexpr int here = VK_IN_SERVER;

// Order matters: FindCommand expects T12 at index 2, so new entries belong after it and before the
// end marker. Broken is written out by hand because its argument kind, 99, is one the dispatcher
// must reject. Entries with a null usage text check that the error then ends without a comma and
// usage.
const vk_directive_def kinds_cmds[] = {
    VK_INIT_TAKE1("T1", record1, 0, here, "usage1"),
    VK_INIT_TAKE2("T2", record2, 0, here, "usage2"),
    VK_INIT_TAKE12("T12", record2, 0, here, "usage12"),
    VK_INIT_TAKE3("T3", record3, 0, here, "usage3"),
    VK_INIT_TAKE23("T23", record3, 0, here, "usage23"),
    VK_INIT_TAKE123("T123", record3, 0, here, "usage123"),
    VK_INIT_TAKE13("T13", record3, 0, here, "usage13"),
    VK_INIT_ITERATE("Each", record1, 0, here, "usageEach"),
    VK_INIT_ITERATE2("Each2", record2, 0, here, "usageEach2"),
    VK_INIT_FLAG("Flag", record_flag, 0, here, "usageFlag"),
    VK_INIT_NO_ARGS("None", record_none, 0, here, "usageNone"),
    VK_INIT_RAW_ARGS("Raw", record_raw, 0, here, "usageRaw"),
    VK_INIT_TAKE_ARGV("Vec", record_argv, 0, here, "usageVec"),
    VK_INIT_ITERATE("DeclineEach", decline1, 0, here, nullptr),
    VK_INIT_ITERATE("FailEach", fail1, 0, here, nullptr),
    VK_INIT_TAKE1("NoUsage", record1, 0, here, nullptr),
    VK_INIT_TAKE1("AuthOnly", record1, 0, VK_OVERRIDE_AUTHCFG, nullptr),
    VK_INIT_TAKE1("Shared", decline1, 0, here, nullptr),
    VK_INIT_TAKE1("OnlyDeclined", decline1, 0, here, nullptr),
    {"Broken", {.take1 = record1}, 0, here, 99, nullptr},
    VK_INIT_TAKE1("String", vk_set_string_slot, offsetof(settings, text), here, nullptr),
    VK_INIT_TAKE1("Lower", vk_set_string_slot_lower, offsetof(settings, text), here, nullptr),
    VK_INIT_TAKE1("Number", vk_set_int_slot, offsetof(settings, number), here, nullptr),
    VK_INIT_FLAG("OnOff", vk_set_flag_slot, offsetof(settings, flag), here, nullptr),
    VK_INIT_FLAG("OnOffChar", vk_set_flag_slot_char, offsetof(settings, small_flag), here, nullptr),
    VK_INIT_TAKE1("File", vk_set_file_slot, offsetof(settings, text), here, nullptr),
    VK_INIT_RAW_ARGS("Old", vk_set_deprecated, 0, here, "Old was replaced with New"),
    VK_INIT_TAKE1("Mode", vk_slot::set<mode_rule>, offsetof(settings, mode), here, nullptr),
    VK_INIT_TAKE1("FixedMode", vk_slot::set<fixed_text_rule>, offsetof(settings, mode), here,
                  nullptr),
    VK_INIT_FLAG("ModeFlag", vk_slot::set_flag<mode_flag>, offsetof(settings, mode), here, nullptr),
    VK_INIT_TAKE1("Percent", vk_slot::set<percent_rule>, offsetof(settings, percent), here,
                  "usagePercent"),
    VK_INIT_TAKE1("OtherPercent", vk_slot::set<percent_rule>, offsetof(settings, other_percent),
                  here, nullptr),
    VK_INIT_TAKE1("Big", vk_slot::set<big_rule>, offsetof(settings, big), here, nullptr),
    VK_INIT_TAKE1("Bytes", vk_slot::set<bytes_rule>, offsetof(settings, bytes), here, nullptr),
    VK_INIT_TAKE1("Wait", vk_slot::set<wait_rule>, offsetof(settings, wait), here, nullptr),
    VK_INIT_TAKE1("Where", vk_slot::set<where_rule>, offsetof(settings, where), here, nullptr),
    VK_INIT_TAKE1("Admin", vk_slot::set<admin_rule>, offsetof(vk_server, admin), here, nullptr),
    VK_INIT_FLAG("Alive", vk_slot::set_flag<keepalive_flag>, offsetof(vk_server, keepalive), here,
                 nullptr),
    VK_INIT_TAKE1("AliveWait", vk_slot::set<keepalive_wait>, offsetof(vk_server, keepalive_timeout),
                  here, nullptr),
    VK_DIRECTIVE_END,
};

// Added before kinds_module, so asked after it.
const vk_directive_def second_cmds[] = {
    VK_INIT_TAKE1("Shared", record1, 0, here, nullptr),
    VK_DIRECTIVE_END,
};

// Has no constructor for directory settings, which ObjectsAreCreatedOnFirstUse relies on to get a
// null object.
vk_module second_module = {VK_STANDARD_MODULE_STUFF("second.c"),
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           second_cmds,
                           nullptr};
// The second function slot holds create_dir, so each directory vector can get its own settings
// object for this module.
vk_module kinds_module = {VK_STANDARD_MODULE_STUFF("kinds.c"),
                          nullptr,
                          create_dir,
                          nullptr,
                          nullptr,
                          nullptr,
                          kinds_cmds,
                          nullptr};

// Gives each test a fresh process with both test modules registered and an empty configuration
// read. Tests feed single lines through run(), or build nodes by hand when they need a chain or a
// special context, then look at the returned error, at the global call log and at the fields
// behind slots().
class DirectiveDispatch : public ::testing::Test {
protected:
    vk_process process{};
    // Borrowed from process and valid until end_test_process.
    vkr_pool *pconf = nullptr;
    // Created under pconf but kept distinct from it, since a context whose pool equals its
    // temp_pool is what the htaccess case in CommandContext stands on.
    vkr_pool *ptemp = nullptr;
    vk_server *server = nullptr;

    // Prelinked modules are set up first, then second_module, then kinds_module; the order of the
    // last two decides who is asked first. The log is cleared at the end so that nothing recorded
    // during setup counts.
    void SetUp() override
    {
        // Static, so the array outlives this function while process is still in use.
        static const char *const argv[] = {"dispatch", nullptr};
        start_test_process(&process, argv);
        pconf = process.config_pool;
        ASSERT_EQ(vk_setup_prelinked_modules(&process), nullptr);
        ASSERT_EQ(vk_add_module(&second_module, pconf, "second_module"), nullptr);
        ASSERT_EQ(vk_add_module(&kinds_module, pconf, "kinds_module"), nullptr);
        vkr_pool_create(&ptemp, pconf);
        // A global that the File and Where tests depend on: relative paths are expected to come
        // back below this directory.
        vk_server_root = "/srv/root";
        // /dev/null reads as an empty file, so the result is a server holding defaults and no
        // directives.
        server = vk_read_config(&process, ptemp, "/dev/null", &vk_conftree);
        ASSERT_NE(server, nullptr);
        calls.clear();
    }

    // The module objects are globals that the next test adds again, so they have to be taken out
    // of the module list here, while the process still exists.
    void TearDown() override
    {
        vk_remove_module(&kinds_module);
        vk_remove_module(&second_module);
        end_test_process(&process);
    }

    // Copies the default context and fills in what dispatch needs. override says which positions
    // are allowed and how lenient errors are; it is compared with the mask of each table entry.
    // The word is special in C++ just after a member function's declarator, so it can be a
    // parameter name.
    vk_directive_ctx context(int override)
    {
        vk_directive_ctx ctx = vk_default_directive_ctx;
        ctx.pool = pconf;
        ctx.temp_pool = ptemp;
        ctx.server = server;
        ctx.override = override;
        return ctx;
    }

    // Execute one directive line at server level.
    std::string run(const std::string &line, int override = VK_SERVER_CONTEXT)
    {
        // Zeroed, so next is null and the walk ends after this one directive.
        vk_config_node node{};
        const char *args = line.c_str();
        // Takes the name off the front and moves args past it. "T2 a 'b c'" gives the directive
        // "T2" and leaves the words still quoted, because splitting them is the dispatcher's work.
        node.directive = vk_getword_conf(ptemp, &args);
        node.args = args;
        node.filename = "test.conf";
        node.line_num = 7;
        vk_directive_ctx ctx = context(override);
        const char *error = vk_walk_config(&node, &ctx, server->dir_defaults);
        // Success is null, which becomes an empty string so that tests can compare plain strings.
        return error ? error : "";
    }

    // Reads from the same vector that run() writes to. GenericSlotSetters stores through this
    // pointer before its first run(), so the object must already exist when SetUp is over.
    settings *slots()
    {
        return static_cast<settings *>(vk_get_module_config(server->dir_defaults, &kinds_module));
    }
};

// Each argument kind is tried with accepted counts and with a wrong one. A wrong count must
// produce the error without reaching the handler, hence the empty call lists. Some edges are easy
// to miss: T13 refuses two words although it takes one or three, a flag ignores words after the
// first, and a per-word handler that declines is still asked for the next word.
TEST_F(DirectiveDispatch, ArgumentKinds)
{
    const struct {
        const char *line;
        const char *error;
        std::vector<std::string> calls;
    } cases[] = {
        {"T1 a", "", {"T1:a"}},
        {"T1", "T1 takes one argument, usage1", {}},
        {"T1 a b", "T1 takes one argument, usage1", {}},
        {"NoUsage", "NoUsage takes one argument", {}},
        {"T2 a 'b c'", "", {"T2:a|b c"}},
        {"T2 a", "T2 takes two arguments, usage2", {}},
        {"T12 a", "", {"T12:a|(null)"}},
        {"T12 a b", "", {"T12:a|b"}},
        {"T12 a b c", "T12 takes 1-2 arguments, usage12", {}},
        {"T3 a b c", "", {"T3:a|b|c"}},
        {"T3 a b", "T3 takes three arguments, usage3", {}},
        {"T23 a b", "", {"T23:a|b|(null)"}},
        {"T23 a b c", "", {"T23:a|b|c"}},
        {"T23 a", "T23 takes two or three arguments, usage23", {}},
        {"T123 a", "", {"T123:a|(null)|(null)"}},
        {"T123 a b c", "", {"T123:a|b|c"}},
        {"T123 a b c d", "T123 takes one, two or three arguments, usage123", {}},
        {"T13 a", "", {"T13:a|(null)|(null)"}},
        {"T13 a b c", "", {"T13:a|b|c"}},
        {"T13 a b", "T13 takes one or three arguments, usage13", {}},
        {"Each a b c", "", {"Each:a", "Each:b", "Each:c"}},
        {"Each", "Each requires at least one argument, usageEach", {}},
        {"Each2 k a b", "", {"Each2:k|a", "Each2:k|b"}},
        {"Each2 k", "Each2 requires at least two arguments, usageEach2", {}},
        {"Flag On", "", {"Flag:1"}},
        {"Flag OFF extra", "", {"Flag:0"}},
        {"Flag yes", "Flag must be On or Off", {}},
        {"None", "", {"None:"}},
        {"None x", "None takes no arguments", {}},
        {"Raw  a  'b' ", "", {"Raw:a  'b' "}},
        {"Broken a", "Broken is improperly configured internally (server bug)", {}},
        {"FailEach a xa b", "no x words", {}},
        {"DeclineEach a b", "", {"decline:DeclineEach:a", "decline:DeclineEach:b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The log is global and one fixture serves all cases, so calls of the previous line would
        // otherwise be compared too.
        calls.clear();
        EXPECT_EQ(run(c.line), c.error);
        EXPECT_EQ(calls, c.calls);
    }
}

// Words past the 64th are dropped without an error. An empty quoted word counts as a word, giving
// 3 for "a '' b", and no words at all is valid with a count of 0.
TEST_F(DirectiveDispatch, VectorTakesAtMost64Words)
{
    std::string line = "Vec";
    // Numbering from 1 makes the last kept word carry the same number as the count, w64.
    for (int i = 1; i <= 70; ++i)
        line += " w" + std::to_string(i);
    EXPECT_EQ(run(line), "");
    EXPECT_EQ(run("Vec a '' b"), "");
    EXPECT_EQ(run("Vec"), "");
    EXPECT_EQ(calls, (std::vector<std::string>{"Vec:64:w64", "Vec:3:b", "Vec:0:"}));
}

// kinds_module was added last, so its Shared entry is asked first; it declines, and the entry of
// second_module takes the line. A directive that every module declines is not an error, as
// OnlyDeclined shows.
TEST_F(DirectiveDispatch, LaterModulesAreAskedFirstAndMayDecline)
{
    EXPECT_EQ(run("Shared word"), "");
    EXPECT_EQ(calls, (std::vector<std::string>{"decline:Shared:word", "Shared:word"}));
    calls.clear();
    EXPECT_EQ(run("OnlyDeclined word"), "");
    EXPECT_EQ(calls, (std::vector<std::string>{"decline:OnlyDeclined:word"}));
}

TEST_F(DirectiveDispatch, AllowedMaskAndOverrideList)
{
    // AuthOnly needs a bit that the server context lacks. With VK_NONFATAL_OVERRIDE the directive
    // is skipped without an error, but its handler still must not run, which the empty log
    // confirms.
    EXPECT_EQ(run("AuthOnly a"), "AuthOnly not allowed here");
    EXPECT_EQ(run("AuthOnly a", VK_SERVER_CONTEXT | VK_NONFATAL_OVERRIDE), "");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(run("AuthOnly a", VK_DIR_SECTION_CONTEXT), "");
    EXPECT_EQ(calls, (std::vector<std::string>{"AuthOnly:a"}));

    // Built by hand because run() makes its own context, with no place to pass an override list.
    // Being named in that list admits the directive although the same context refused it above.
    vk_config_node node{};
    node.directive = "AuthOnly";
    node.args = "listed";
    vk_directive_ctx ctx = context(VK_SERVER_CONTEXT);
    ctx.override_list = vkr_table_make(ptemp, 1);
    vkr_table_set(ctx.override_list, "AuthOnly", "1");
    EXPECT_EQ(vk_walk_config(&node, &ctx, server->dir_defaults), nullptr);
    EXPECT_EQ(calls.back(), "AuthOnly:listed");
}

// The two nodes are chained to show what happens after the unknown name. By default the walk stops
// there, points err_directive at the failing node and never reaches T1; with VK_NONFATAL_UNKNOWN
// it goes on to the next node.
TEST_F(DirectiveDispatch, UnknownDirectives)
{
    vk_config_node second{};
    second.directive = "T1";
    second.args = "after";
    vk_config_node first{};
    first.directive = "Nonsense";
    first.args = "";
    first.next = &second;
    vk_directive_ctx ctx = context(VK_SERVER_CONTEXT);
    const char *error = vk_walk_config(&first, &ctx, server->dir_defaults);
    EXPECT_STREQ(error, "Invalid command 'Nonsense', perhaps misspelled or defined by a module "
                        "not included in the server configuration");
    EXPECT_EQ(ctx.err_directive, &first);
    EXPECT_TRUE(calls.empty());

    // A new context, so that nothing left by the failed walk, such as err_directive, carries over.
    ctx = context(VK_SERVER_CONTEXT | VK_NONFATAL_UNKNOWN);
    EXPECT_EQ(vk_walk_config(&first, &ctx, server->dir_defaults), nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"T1:after"}));
}

TEST_F(DirectiveDispatch, SlotSetters)
{
    EXPECT_EQ(run("String MiXed"), "");
    EXPECT_STREQ(slots()->text, "MiXed");
    EXPECT_EQ(run("Lower MiXed"), "");
    EXPECT_STREQ(slots()->text, "mixed");
    EXPECT_EQ(run("Number -42"), "");
    EXPECT_EQ(slots()->number, -42);
    // The error does not undo the store: the digits before the x have already been written, so the
    // field holds 12 and not the earlier -42. The generic integer rule differs and leaves its
    // field alone.
    EXPECT_EQ(run("Number 12x"), "Invalid value for directive Number, expected integer");
    EXPECT_EQ(slots()->number, 12);
    // An empty quoted word counts as missing for a one-word directive, unlike in the word vector
    // of Vec.
    EXPECT_EQ(run("Number ''"), "Number takes one argument");
    EXPECT_EQ(run("OnOff on"), "");
    EXPECT_EQ(slots()->flag, 1);
    EXPECT_EQ(run("OnOffChar On"), "");
    EXPECT_EQ(slots()->small_flag, 1);
    // Runs after the field was set to 1, so the 0 proves a write and not the initial zeroed
    // memory.
    EXPECT_EQ(run("OnOffChar off"), "");
    EXPECT_EQ(slots()->small_flag, 0);
    EXPECT_EQ(run("File logs/x.log"), "");
    EXPECT_STREQ(slots()->text, "/srv/root/logs/x.log");
    // A name of 5000 characters cannot be made into a path, and the error repeats it in full.
    EXPECT_EQ(run("File " + std::string(5000, 'f')), "Invalid file path " + std::string(5000, 'f'));
    // The usage text of the table entry is returned as the error itself.
    EXPECT_EQ(run("Old anything"), "Old was replaced with New");
}

// Fields start at 9, so a refused value that still reads 9 proves the setter left it untouched.
// OtherPercent 42 expects 42 * 1000 + 9 = 42009, which checks the written field and its untouched
// neighbour in one number.
TEST_F(DirectiveDispatch, GenericSlotSetters)
{
    // Intervals are kept in microseconds, so "2mi" is 120 * sec and "250ms" is 250000. Minutes are
    // written "mi"; a lone "m" is refused.
    constexpr int64_t sec = VKR_USEC_PER_SEC;
    const std::string long_name(5000, 'f');
    // Each line runs on fresh settings; got reads the field the line sets.
    const struct {
        const char *name;
        std::string line;
        std::string error;
        // Captureless lambdas convert to this pointer type. Returning int64_t lets one column hold
        // every field type, and strings are compared inside the lambda and returned as 1 or 0.
        int64_t (*got)(const settings *, const vk_server *);
        // Two Wait cases fail for different reasons. 1099511627777 is 2^40 + 1 and is refused even
        // though that many seconds, about 1.1e18 microseconds, fits in 64 bits, so the number
        // itself has a limit. 1099511627776h passes that limit but comes to about 4e21
        // microseconds, far above INT64_MAX.
        int64_t want;
    } cases[] = {
        {"keyword any case", "Mode DOUBLE", "", [](auto *t, auto *) -> int64_t { return t->mode; },
         2},
        {"keyword", "Mode off", "", [](auto *t, auto *) -> int64_t { return t->mode; }, 0},
        {"keyword unknown", "Mode maybe", "Mode wants off, on or double, not \"maybe\"",
         [](auto *t, auto *) -> int64_t { return t->mode; }, 9},
        {"fixed text", "FixedMode onn", "one of off, on, double",
         [](auto *t, auto *) -> int64_t { return t->mode; }, 9},
        {"flag in a byte", "ModeFlag On", "", [](auto *t, auto *) -> int64_t { return t->mode; },
         1},
        {"flag off", "ModeFlag off", "", [](auto *t, auto *) -> int64_t { return t->mode; }, 0},
        {"lowest", "Percent 1", "", [](auto *t, auto *) -> int64_t { return t->percent; }, 1},
        {"highest", "Percent 100", "", [](auto *t, auto *) -> int64_t { return t->percent; }, 100},
        {"signed", "Percent +7", "", [](auto *t, auto *) -> int64_t { return t->percent; }, 7},
        {"below", "Percent 0", "Percent \"0\" must be between 1 and 100",
         [](auto *t, auto *) -> int64_t { return t->percent; }, 9},
        {"above", "Percent 101", "Percent \"101\" must be between 1 and 100",
         [](auto *t, auto *) -> int64_t { return t->percent; }, 9},
        {"trailing", "Percent 5x", "Percent \"5x\" must be between 1 and 100",
         [](auto *t, auto *) -> int64_t { return t->percent; }, 9},
        {"count still checked", "Percent", "Percent takes one argument, usagePercent",
         [](auto *t, auto *) -> int64_t { return t->percent; }, 9},
        {"one rule, own field", "OtherPercent 42", "",
         [](auto *t, auto *) -> int64_t { return t->other_percent * 1000 + t->percent; }, 42009},
        {"int64 lowest", "Big -9223372036854775808", "",
         [](auto *t, auto *) -> int64_t { return t->big; }, INT64_MIN},
        {"int64 overflow", "Big 9223372036854775808", "too big",
         [](auto *t, auto *) -> int64_t { return t->big; }, 9},
        {"bytes", "Bytes 512", "", [](auto *t, auto *) -> int64_t { return t->bytes; }, 512},
        {"kibibytes", "Bytes 4k", "", [](auto *t, auto *) -> int64_t { return t->bytes; }, 4096},
        {"mebibytes", "Bytes 3M", "", [](auto *t, auto *) -> int64_t { return t->bytes; }, 3 << 20},
        {"gibibytes", "Bytes 3g", "", [](auto *t, auto *) -> int64_t { return t->bytes; },
         INT64_C(3) << 30},
        {"bytes beyond the field", "Bytes 4G", "bad size Bytes: 4G",
         [](auto *t, auto *) -> int64_t { return t->bytes; }, 9},
        {"two units", "Bytes 1KB", "bad size Bytes: 1KB",
         [](auto *t, auto *) -> int64_t { return t->bytes; }, 9},
        {"unit alone", "Bytes k", "bad size Bytes: k",
         [](auto *t, auto *) -> int64_t { return t->bytes; }, 9},
        {"negative bytes", "Bytes -1", "bad size Bytes: -1",
         [](auto *t, auto *) -> int64_t { return t->bytes; }, 9},
        {"seconds", "Wait 30", "", [](auto *t, auto *) -> int64_t { return t->wait; }, 30 * sec},
        {"seconds unit", "Wait 30s", "", [](auto *t, auto *) -> int64_t { return t->wait; },
         30 * sec},
        {"milliseconds", "Wait 250ms", "", [](auto *t, auto *) -> int64_t { return t->wait; },
         250000},
        {"minutes", "Wait 2mi", "", [](auto *t, auto *) -> int64_t { return t->wait; }, 120 * sec},
        {"hours", "Wait 1h", "", [](auto *t, auto *) -> int64_t { return t->wait; }, 3600 * sec},
        {"unknown unit", "Wait 5m", "Wait has wrong format",
         [](auto *t, auto *) -> int64_t { return t->wait; }, 9},
        {"too many digits", "Wait 1099511627777", "Wait has wrong format",
         [](auto *t, auto *) -> int64_t { return t->wait; }, 9},
        {"hours beyond 64 bits", "Wait 1099511627776h", "Wait has wrong format",
         [](auto *t, auto *) -> int64_t { return t->wait; }, 9},
        {"path", "Where logs/a", "",
         [](auto *t, auto *) -> int64_t { return std::string(t->where) == "/srv/root/logs/a"; }, 1},
        {"bad path", "Where " + long_name, "Invalid Where path " + long_name,
         [](auto *t, auto *) -> int64_t { return t->where == nullptr; }, 1},
        {"server string", "Admin ops@example.com", "",
         [](auto *, auto *s) -> int64_t { return std::string(s->admin) == "ops@example.com"; }, 1},
        {"server flag", "Alive On", "", [](auto *, auto *s) -> int64_t { return s->keepalive; }, 1},
        {"server time", "AliveWait 3", "",
         [](auto *, auto *s) -> int64_t { return s->keepalive_timeout; }, 3 * sec},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings *t = slots();
        // No keyword or flag has the value 9, so it cannot be mistaken for a stored result.
        t->mode = 9;
        t->percent = t->other_percent = 9;
        t->big = 9;
        t->bytes = 9;
        t->wait = 9;
        // Must be null, because the bad path case expects null after the error and an earlier case
        // has set the field.
        t->where = nullptr;
        server->keepalive = 9;
        EXPECT_EQ(run(c.line), c.error);
        EXPECT_EQ(c.got(t, server), c.want);
    }
}

// The first call for a module runs its constructor, and the second has to return that same object.
// A second construction would lose the settings stored by earlier directives of the section.
TEST_F(DirectiveDispatch, ObjectsAreCreatedOnFirstUse)
{
    vk_config_vector *section = vk_create_per_dir_config(ptemp);
    void *first = vk_set_config_vectors(server, section, "/a", &kinds_module, ptemp);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vk_set_config_vectors(server, section, "/a", &kinds_module, ptemp), first);
    // A module without a directory constructor gets nothing.
    EXPECT_EQ(vk_set_config_vectors(server, section, "/a", &second_module, ptemp), nullptr);
}

TEST_F(DirectiveDispatch, FindCommand)
{
    // Names are matched without regard to case. The expected address ties this line to the
    // position of T12 in the table.
    EXPECT_EQ(vk_find_command("t12", kinds_cmds), &kinds_cmds[2]);
    EXPECT_EQ(vk_find_command("nothing", kinds_cmds), nullptr);
    // Receives the module that owns the entry found. The assertion on cmd comes before m is used,
    // since without a match there would be no module to read a name from.
    vk_module *m = nullptr;
    const vk_directive_def *cmd = vk_find_command_in_modules("loadmodule", &m);
    ASSERT_NE(cmd, nullptr);
    EXPECT_STREQ(m->name, "vov_ud.c");
}

// Calls the check directly with hand-made contexts. Three nodes form a nest: inner lies in
// <FilesMatch, which lies in <Directory. Section names are stored with the leading bracket and
// without the closing one.
TEST_F(DirectiveDispatch, CommandContext)
{
    vk_config_node directory{}, files{}, inner{};
    directory.directive = "<Directory";
    files.directive = "<FilesMatch";
    files.parent = &directory;
    inner.parent = &files;

    // The name starts with a bracket, so messages must add the closing one and say "<Thing>".
    const vk_directive_def section_cmd = VK_INIT_RAW_ARGS("<Thing", record_raw, 0, here, nullptr);
    // Placed at the same nested node as the plain directive, but marked to run while the file is
    // read; there the directory, location and files ban is expected to let it pass.
    const vk_directive_def read_cmd =
        VK_INIT_TAKE1("Early", record1, 0, here | VK_EXEC_ON_READ, nullptr);
    const vk_directive_def plain_cmd = VK_INIT_TAKE1("Plain", record1, 0, here, nullptr);

    // A copy, so that marking it virtual leaves the fixture's server unchanged. Pointer members
    // still refer to the same objects.
    vk_server virt = *server;
    virt.is_virtual = 1;

    struct situation {
        const char *name;
        const vk_directive_def *cmd;
        vk_server *server;
        // -1 stands for being outside any method limit; the limit cases use 3 to be inside one.
        int64_t limited;
        bool in_htaccess;
        const char *path;
        vk_config_node *directive;
    };
    const situation top{"top", &plain_cmd, server, -1, false, nullptr, nullptr};
    // The same place is tried with different bans, since a ban must catch its own places and no
    // others: within a limit, VK_NOT_IN_DIR_LOC_FILE fails but VK_NOT_IN_VIRTUALHOST passes. For
    // nested nodes the message names the section really found, so VK_NOT_IN_FILES reports
    // <FilesMatch>.
    const struct {
        situation where;
        unsigned forbidden;
        const char *error;
    } cases[] = {
        {top, VK_GLOBAL_ONLY, nullptr},
        {{"vhost", &plain_cmd, &virt, -1, false, nullptr, nullptr},
         VK_NOT_IN_VIRTUALHOST,
         "Plain cannot occur within <VirtualHost> section"},
        {{"vhost", &section_cmd, &virt, -1, false, nullptr, nullptr},
         VK_GLOBAL_ONLY,
         "<Thing> cannot occur within <VirtualHost> section"},
        {{"limit", &plain_cmd, server, 3, false, nullptr, nullptr},
         VK_NOT_IN_DIR_LOC_FILE,
         "Plain cannot occur within <Limit> or <LimitExcept> section"},
        {{"limit", &plain_cmd, server, 3, false, nullptr, nullptr}, VK_NOT_IN_VIRTUALHOST, nullptr},
        {{"htaccess", &plain_cmd, server, -1, true, nullptr, nullptr},
         VK_NOT_IN_HTACCESS,
         "Plain cannot occur within htaccess files"},
        {{"path", &plain_cmd, server, -1, false, "/x", nullptr},
         VK_NOT_IN_DIR_LOC_FILE,
         "Plain cannot occur within <Directory/Location/Files> section"},
        {{"read-time", &read_cmd, server, -1, false, nullptr, &inner},
         VK_NOT_IN_DIR_LOC_FILE,
         nullptr},
        {{"nested", &plain_cmd, server, -1, false, nullptr, &inner},
         VK_NOT_IN_DIRECTORY,
         "Plain cannot occur within <Directory> section"},
        {{"nested", &plain_cmd, server, -1, false, nullptr, &inner},
         VK_NOT_IN_FILES,
         "Plain cannot occur within <FilesMatch> section"},
        {{"nested", &plain_cmd, server, -1, false, nullptr, &inner}, VK_NOT_IN_LOCATION, nullptr},
        {{"section", &section_cmd, server, -1, false, nullptr, &files},
         VK_NOT_IN_DIRECTORY,
         "<Thing> cannot occur within <Directory> section"},
    };
    for (const auto &c : cases) {
        // Several cases share a name, so the ban's number is added to tell them apart.
        SCOPED_TRACE(std::string(c.where.name) + " " + std::to_string(c.forbidden));
        vk_directive_ctx ctx = context(VK_SERVER_CONTEXT);
        ctx.cmd = c.where.cmd;
        ctx.server = c.where.server;
        ctx.limited = c.where.limited;
        // Making the working pool equal to the temporary pool is the one thing that sets this case
        // apart; the check has to take it as the sign of an htaccess file.
        if (c.where.in_htaccess)
            ctx.pool = ptemp;
        // The field is not const, but the value may be a string literal, so nothing may write
        // through it.
        ctx.path = const_cast<char *>(c.where.path);
        ctx.directive = c.where.directive;
        const char *error = vk_check_cmd_context(&ctx, c.forbidden);
        // On success the result is null and the streamed text is not evaluated; it is printed when
        // an unexpected error exists.
        if (c.error)
            EXPECT_STREQ(error, c.error);
        else
            EXPECT_EQ(error, nullptr) << error;
    }
}

// Processes a two-node tree whose second node lacks its word. The first node has no file name, so
// the message must take its file and line from the node that failed.
TEST_F(DirectiveDispatch, WholeTreeReportsFileAndLine)
{
    vk_config_node good{}, bad{};
    good.directive = "T1";
    good.args = "a";
    good.next = &bad;
    bad.directive = "T1";
    bad.args = "";
    bad.filename = "x.conf";
    bad.line_num = 9;
    // Capture has to start before the tree is processed, because the error goes to stderr and the
    // caller gets just the status.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_process_config_tree(server, &good, pconf, ptemp), 500);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "VQ00526: Syntax error on line 9 of x.conf:\nT1 takes one argument, usage1\n");
    // Repairing the one node and processing the same tree again must succeed, so the failed pass
    // may leave nothing behind that blocks it.
    bad.args = "b";
    EXPECT_EQ(vk_process_config_tree(server, &good, pconf, ptemp), VK_OK);
}

} // namespace
