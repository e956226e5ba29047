// The expression grammar, by recursive descent over the scanner's tokens,
// and the node constructors that bind names through the lookup.
//
// Precedence, lowest first: "||", "&&", "!", the comparisons and binary
// operators (not associative), "." (binds tightest). A run of one boolean
// operator, and of concatenations, is built as a chain along the right
// operands, so that evaluation walks it in a loop: its length is not
// nesting. Real nesting (parentheses, "!", function arguments, variables in
// arguments) is bounded, so a hostile text cannot exhaust the stack.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "util_expr_private.h"
#include "vkr_pools.h"
#include "vkr_strings.h"

namespace {

// One constant bounds both recursion here and the scanner's state stack, but the two count
// differently. The parser adds a level for each open parenthesis, "!", function argument and
// variable argument, while the scanner adds one for each open variable. Whichever runs out first
// reports expr_too_deep.
constexpr int parse_depth_limit = scan_state_depth;

// Works with one token of lookahead, tok_. A grammar method starts on the first token of its
// construct and, on success, leaves tok_ on the first token after it. A null node does not by
// itself mean failure: a name the lookup rejects also gives null while parsing goes on, so callers
// decide by failed_.
class parser {
public:
    // Reads the first token at once, so ctx must already have its flags and have gone through
    // expr_scan_init.
    explicit parser(vk_expr_parse_ctx *ctx) : ctx_(ctx) { advance(); }

    // false when the parse was aborted (ctx->error says why).
    bool root();

private:
    vk_expr_parse_ctx *ctx_;
    expr_token_value tok_{};
    int depth_ = 0;
    // Set on a syntax, depth or regex error and not cleared again. A failed lookup leaves it false
    // and is recorded in ctx->lookup_error instead.
    bool failed_ = false;

    // Overwrites tok_, so a method that needs the text or number of the current token takes it out
    // first.
    void advance() { tok_ = expr_scan(ctx_); }
    bool at(expr_token t) const { return tok_.type == t; }

    // Aborts: a scanner error keeps its text, anything else is a syntax error.
    std::nullptr_t fail(std::initializer_list<expr_token> expected = {})
    {
        // The first error wins; a later call cannot replace its message.
        if (failed_)
            return nullptr;
        failed_ = true;
        if (tok_.type == expr_token::error) {
            if (!ctx_->error)
                ctx_->error = tok_.text;
            return nullptr;
        }
        const char *msg = vkr_pstrcat(ctx_->temp_pool, "syntax error, unexpected ",
                                      expr_token_name(tok_.type), nullptr);
        // Up to four expected tokens are named. A number after "=~" gives "syntax error,
        // unexpected T_DIGIT, expecting T_REGEX or T_REGEX_I". word_atom() passes five, so its
        // message stops after the unexpected token.
        if (expected.size() > 0 && expected.size() <= 4) {
            const char *sep = ", expecting ";
            for (expr_token t : expected) {
                msg = vkr_pstrcat(ctx_->temp_pool, msg, sep, expr_token_name(t), nullptr);
                sep = " or ";
            }
        }
        ctx_->error = msg;
        return nullptr;
    }

    // Consumes the token only when it matches. The list serves the message alone and may name more
    // than t, because the caller adds the tokens that could have continued the construct, such as
    // "||" before a ")".
    bool expect(expr_token t, std::initializer_list<expr_token> expected)
    {
        if (!at(t)) {
            fail(expected);
            return false;
        }
        advance();
        return true;
    }

    // Levels 1 to 64 pass and the 65th is refused. A successful call must be paired with leave();
    // a refused one needs none, since failed_ is then set and the parse ends.
    bool enter()
    {
        if (++depth_ > parse_depth_limit) {
            if (!failed_) {
                failed_ = true;
                ctx_->error = expr_too_deep;
            }
            return false;
        }
        return true;
    }
    void leave() { --depth_; }

    const vk_expr_node *make(int kind, const void *a1, const void *a2 = nullptr)
    {
        return vk_expr_make(kind, a1, a2, ctx_);
    }

    const vk_expr_node *expr();
    const vk_expr_node *conjunction();
    const vk_expr_node *negation();
    const vk_expr_node *primary();
    const vk_expr_node *comparison_rest(const vk_expr_node *left);
    const vk_expr_node *word();
    const vk_expr_node *word_atom();
    const vk_expr_node *string(expr_token terminator);
    const vk_expr_node *string_part();
    const vk_expr_node *variable();
    const vk_expr_node *function_argument();
    const vk_expr_node *word_list();
    const vk_expr_node *regex();
    const vk_expr_node *backref();

    const vk_expr_node *chain(int kind, const std::vector<const vk_expr_node *> &parts);
};

// Operands joined by one operator as kind(a, kind(b, kind(c, d))).
const vk_expr_node *parser::chain(int kind, const std::vector<const vk_expr_node *> &parts)
{
    // parts must not be empty, as back() needs an element. A single part comes back unchanged,
    // without an operator node. With four parts i runs 2, 1, 0, so the innermost pair is built
    // first.
    const vk_expr_node *node = parts.back();
    for (size_t i = parts.size() - 1; i-- > 0;)
        node = make(kind, parts[i], node);
    return node;
}

// Parts of a concatenation, its chains opened up so the result is one chain.
void add_parts(std::vector<const vk_expr_node *> &parts, const vk_expr_node *node)
{
    // A quoted string with variables is already a chain. For "a%{B}" . "c" the first atom is
    // concat(a, B); it is opened into a and B, and chain() then builds concat(a, concat(B, c)).
    // Pushed whole, it would nest on the left side, which the evaluation loop does not walk. A
    // null node from a failed lookup is pushed as it is.
    while (node && node->kind == vk_word_concat) {
        parts.push_back(static_cast<const vk_expr_node *>(node->arg1));
        node = static_cast<const vk_expr_node *>(node->arg2);
    }
    parts.push_back(node);
}

// The first token is made up by the scanner from the flags and selects the grammar. A true return
// can still leave ctx->result null when a lookup failed, which is why vk_expr_parse tests
// lookup_error as well.
bool parser::root()
{
    if (at(expr_token::expr_bool)) {
        advance();
        const vk_expr_node *e = expr();
        if (failed_)
            return false;
        // Leftover tokens are refused here, and this is what makes comparisons non-associative: 1
        // == 2 == 3 parses 1 == 2, stops at the second "==" and fails.
        if (!at(expr_token::end)) {
            fail({expr_token::end, expr_token::op_or, expr_token::op_and});
            return false;
        }
        ctx_->result = e;
        return true;
    }
    if (at(expr_token::expr_string)) {
        advance();
        const vk_expr_node *s = string(expr_token::end);
        if (failed_)
            return false;
        ctx_->result = s;
        return true;
    }
    fail();
    return false;
}

const vk_expr_node *parser::expr()
{
    // conjunction() takes every "&&" in reach before it returns, so with comparisons A, B and C
    // the text A || B && C becomes or(A, and(B, C)).
    std::vector<const vk_expr_node *> parts{conjunction()};
    while (!failed_ && at(expr_token::op_or)) {
        advance();
        parts.push_back(conjunction());
    }
    // After a failure parts can hold null entries, so no chain is built from them.
    return failed_ ? nullptr : chain(vk_node_or, parts);
}

const vk_expr_node *parser::conjunction()
{
    std::vector<const vk_expr_node *> parts{negation()};
    while (!failed_ && at(expr_token::op_and)) {
        advance();
        parts.push_back(negation());
    }
    return failed_ ? nullptr : chain(vk_node_and, parts);
}

// Each "!" recurses and costs a level. The operand is a whole comparison, not just its left word:
// !1 -eq 2 gives not(comparison(eq(1, 2))).
const vk_expr_node *parser::negation()
{
    if (!at(expr_token::op_not))
        return primary();
    advance();
    if (!enter())
        return nullptr;
    const vk_expr_node *operand = negation();
    leave();
    return failed_ ? nullptr : make(vk_node_not, operand);
}

// The current token alone picks the form. A word has to be followed by an operator: a quoted
// string standing alone reaches comparison_rest() and fails there.
const vk_expr_node *parser::primary()
{
    switch (tok_.type) {
    case expr_token::true_:
        advance();
        return make(vk_node_true, nullptr);
    case expr_token::false_:
        advance();
        return make(vk_node_false, nullptr);
    case expr_token::open_paren: {
        advance();
        if (!enter())
            return nullptr;
        const vk_expr_node *inner = expr();
        leave();
        if (failed_)
            return nullptr;
        if (!expect(expr_token::close_paren,
                    {expr_token::op_or, expr_token::op_and, expr_token::close_paren}))
            return nullptr;
        return inner;
    }
    case expr_token::op_unary: {
        const char *name = tok_.text;
        advance();
        // The operand takes in concatenations, so -f "a" . "b" applies the operator to the joined
        // text.
        const vk_expr_node *arg = word();
        if (failed_)
            return nullptr;
        return vk_expr_unary_op_make(name, arg, ctx_);
    }
    case expr_token::digit:
    case expr_token::str_begin:
    case expr_token::var_begin:
    case expr_token::regex_backref:
    case expr_token::id: {
        const vk_expr_node *left = word();
        if (failed_)
            return nullptr;
        return comparison_rest(left);
    }
    default:
        return fail();
    }
}

// Letter operators select the integer kinds and symbols the string kinds: -eq or eq gives
// vk_cmp_int_eq, = or == gives vk_cmp_str_eq. The result is wrapped as comparison(kind(left,
// right)).
const vk_expr_node *parser::comparison_rest(const vk_expr_node *left)
{
    int kind = 0;
    switch (tok_.type) {
    case expr_token::op_eq:
        kind = vk_cmp_int_eq;
        break;
    case expr_token::op_ne:
        kind = vk_cmp_int_ne;
        break;
    case expr_token::op_lt:
        kind = vk_cmp_int_lt;
        break;
    case expr_token::op_le:
        kind = vk_cmp_int_le;
        break;
    case expr_token::op_gt:
        kind = vk_cmp_int_gt;
        break;
    case expr_token::op_ge:
        kind = vk_cmp_int_ge;
        break;
    case expr_token::op_str_eq:
        kind = vk_cmp_str_eq;
        break;
    case expr_token::op_str_ne:
        kind = vk_cmp_str_ne;
        break;
    case expr_token::op_str_lt:
        kind = vk_cmp_str_lt;
        break;
    case expr_token::op_str_le:
        kind = vk_cmp_str_le;
        break;
    case expr_token::op_str_gt:
        kind = vk_cmp_str_gt;
        break;
    case expr_token::op_str_ge:
        kind = vk_cmp_str_ge;
        break;
    case expr_token::op_in:
        kind = vk_cmp_in;
        break;
    case expr_token::op_reg:
        kind = vk_cmp_regex_match;
        break;
    case expr_token::op_nre:
        kind = vk_cmp_regex_nomatch;
        break;
    // Named operators return from inside the switch: they need the token's text and go through the
    // lookup, and their call node gets no vk_node_comparison around it.
    case expr_token::op_binary: {
        const char *name = tok_.text;
        advance();
        const vk_expr_node *right = word();
        if (failed_)
            return nullptr;
        return vk_expr_binary_op_make(name, left, right, ctx_);
    }
    default:
        return fail();
    }
    // The switch left the operator in tok_, so it is stepped over here. What may follow depends on
    // the kind: a list after "in", a regex literal after the match operators, a word otherwise.
    advance();
    const vk_expr_node *right = nullptr;
    if (kind == vk_cmp_in)
        right = word_list();
    else if (kind == vk_cmp_regex_match || kind == vk_cmp_regex_nomatch)
        right = regex();
    else
        right = word();
    if (failed_)
        return nullptr;
    return make(vk_node_comparison, make(kind, left, right));
}

const vk_expr_node *parser::word()
{
    std::vector<const vk_expr_node *> parts;
    add_parts(parts, word_atom());
    while (!failed_ && at(expr_token::op_concat)) {
        advance();
        add_parts(parts, word_atom());
    }
    return failed_ ? nullptr : chain(vk_word_concat, parts);
}

const vk_expr_node *parser::word_atom()
{
    switch (tok_.type) {
    case expr_token::digit: {
        const char *text = tok_.text;
        advance();
        return make(vk_word_digits, text);
    }
    case expr_token::var_begin:
        return variable();
    case expr_token::regex_backref:
        return backref();
    case expr_token::str_begin: {
        advance();
        // Empty quotes produce no string token, so string() would find no part at all and report a
        // syntax error. This case supplies the empty text itself.
        if (at(expr_token::str_end)) {
            advance();
            return make(vk_word_string, "");
        }
        const vk_expr_node *s = string(expr_token::str_end);
        if (failed_)
            return nullptr;
        if (!expect(expr_token::str_end, {expr_token::str_end}))
            return nullptr;
        return s;
    }
    // An unquoted name is accepted only as a function call; abc == "x" fails at "==" because "("
    // is expected.
    case expr_token::id: {
        const char *name = tok_.text;
        advance();
        if (!at(expr_token::open_paren))
            return fail({expr_token::open_paren});
        const vk_expr_node *arg = function_argument();
        if (failed_)
            return nullptr;
        return vk_expr_str_func_make(name, arg, ctx_);
    }
    default:
        return fail({expr_token::digit, expr_token::str_begin, expr_token::var_begin,
                     expr_token::regex_backref, expr_token::id});
    }
}

// "(" word ")" after a function name.
const vk_expr_node *parser::function_argument()
{
    // The caller has checked that tok_ is the "(". Exactly one argument is required: with f() the
    // call to word() meets ")" and fails.
    advance(); // '('
    if (!enter())
        return nullptr;
    const vk_expr_node *arg = word();
    leave();
    if (failed_)
        return nullptr;
    if (!expect(expr_token::close_paren, {expr_token::op_concat, expr_token::close_paren}))
        return nullptr;
    return arg;
}

// Parts up to the terminator (not consumed): a string in quotes, a
// variable's argument or a whole string expression.
const vk_expr_node *parser::string(expr_token terminator)
{
    std::vector<const vk_expr_node *> parts;
    // The scanner closes a string expression with a text token even when nothing was collected:
    // %{A} yields the variable, an empty text, then the end. The empty text is set aside and
    // returned only when there is nothing else, so an empty expression is an empty string. An
    // empty argument, %{f:}, yields no token before the brace and is a syntax error.
    const vk_expr_node *empty = nullptr;
    while (!failed_ && !at(terminator)) {
        const vk_expr_node *part = string_part();
        // An empty text part (the end of a string expression) adds nothing.
        if (part && part->kind == vk_word_string && !*static_cast<const char *>(part->arg1))
            empty = part;
        else
            parts.push_back(part);
    }
    if (failed_)
        return nullptr;
    if (parts.empty() && empty)
        return empty;
    if (parts.empty())
        return fail({expr_token::string, expr_token::var_begin, expr_token::regex_backref});
    return chain(vk_word_concat, parts);
}

const vk_expr_node *parser::string_part()
{
    switch (tok_.type) {
    case expr_token::string: {
        const char *text = tok_.text;
        advance();
        return make(vk_word_string, text);
    }
    case expr_token::var_begin:
        return variable();
    case expr_token::regex_backref:
        return backref();
    default:
        return fail();
    }
}

// %{NAME} or %{NAME:string}
const vk_expr_node *parser::variable()
{
    advance(); // T_VAR_BEGIN
    if (!at(expr_token::id))
        return fail({expr_token::id});
    const char *name = tok_.text;
    advance();
    if (at(expr_token::var_end)) {
        advance();
        return vk_expr_var_make(name, ctx_);
    }
    if (!expect(expr_token::colon, {expr_token::var_end, expr_token::colon}))
        return nullptr;
    if (!enter())
        return nullptr;
    const vk_expr_node *arg = string(expr_token::var_end);
    leave();
    if (failed_)
        return nullptr;
    // string() stopped on the closing brace. The scanner went back to the enclosing state when it
    // issued that token, so the next one is read by the right rules.
    advance(); // T_VAR_END
    // Gives the same nodes as the call form: %{f:x} and f("x") both become a string function call
    // with the text x.
    return vk_expr_str_func_make(name, arg, ctx_);
}

// After "in": a list function call or "{" word, ... "}".
const vk_expr_node *parser::word_list()
{
    if (at(expr_token::id)) {
        const char *name = tok_.text;
        advance();
        if (!at(expr_token::open_paren))
            return fail({expr_token::open_paren});
        const vk_expr_node *arg = function_argument();
        if (failed_)
            return nullptr;
        return vk_expr_list_func_make(name, arg, ctx_);
    }
    if (!expect(expr_token::open_brace, {expr_token::id, expr_token::open_brace}))
        return nullptr;
    // The first word is read before the loop, so {} is a syntax error.
    std::vector<const vk_expr_node *> words{word()};
    while (!failed_ && at(expr_token::comma)) {
        advance();
        words.push_back(word());
    }
    if (failed_)
        return nullptr;
    if (!expect(expr_token::close_brace,
                {expr_token::op_concat, expr_token::comma, expr_token::close_brace}))
        return nullptr;
    const vk_expr_node *list = nullptr;
    // Built from the last word so that the list keeps the written order and ends in null: {"a",
    // "b"} becomes element(a, element(b, null)). Unlike in chain(), the last word gets a node of
    // its own.
    for (size_t i = words.size(); i-- > 0;)
        list = make(vk_list_element, words[i], list);
    return list;
}

const vk_expr_node *parser::regex()
{
    if (!at(expr_token::regex) && !at(expr_token::regex_i))
        return fail({expr_token::regex, expr_token::regex_i});
    const int flags = at(expr_token::regex_i) ? VK_REG_ICASE : 0;
    // The pattern is compiled during the parse, in the pool that holds the nodes, so a bad pattern
    // fails the parse and not a later evaluation.
    vk_regex *re = vk_pregcomp(ctx_->pool, tok_.text, flags);
    if (!re) {
        failed_ = true;
        ctx_->error = "Failed to compile regular expression";
        return nullptr;
    }
    advance();
    return make(vk_word_regex, re);
}

const vk_expr_node *parser::backref()
{
    // Node arguments are pointers, so the group number needs storage of its own in the pool;
    // tok_.number is overwritten by the next advance().
    int *number = static_cast<int *>(vkr_palloc(ctx_->pool, sizeof(int)));
    *number = tok_.number;
    advance();
    return make(vk_word_backref, number);
}

// The info step shared by variables, functions and operators.
vk_expr_node *info_make(int type, const char *name, vk_expr_parse_ctx *ctx, const vk_expr_node *arg)
{
    auto *info = static_cast<vk_expr_node *>(vkr_pcalloc(ctx->pool, sizeof(vk_expr_node)));
    vk_expr_lookup_parms parms{};
    parms.type = type;
    parms.name = name;
    parms.flags = ctx->flags;
    parms.pool = ctx->pool;
    parms.temp_pool = ctx->temp_pool;
    // The lookup writes the function and its data straight into the node's two slots. The caller
    // sets kind once the lookup has succeeded.
    parms.func = &info->arg1;
    parms.data = &info->arg2;
    parms.error = &ctx->lookup_error;
    // The lookup sees the argument only when it is one literal string. f("abc") passes abc;
    // f("a%{B}"), which is a chain, and f(12), which is a digits node, pass null.
    parms.arg = arg && arg->kind == vk_word_string ? static_cast<const char *>(arg->arg1) : nullptr;
    vk_expr_lookup_fn_t *lookup = ctx->lookup_fn ? ctx->lookup_fn : vk_expr_lookup_default;
    // A failure here does not stop the parse. The null travels up into the tree, and lookup_error
    // is what makes vk_expr_parse reject it, so it must not stay unset.
    if (lookup(&parms) != 0) {
        // Another module's lookup may fail without saying why.
        if (!ctx->lookup_error)
            ctx->lookup_error = vkr_psprintf(ctx->temp_pool, "Lookup of '%s' failed", name);
        return nullptr;
    }
    return info;
}

} // namespace

// The meaning of arg1 and arg2 depends on kind. The pointers are stored without copying, so what
// they point to must live as long as the tree.
vk_expr_node *vk_expr_make(int kind, const void *arg1, const void *arg2, vk_expr_parse_ctx *ctx)
{
    auto *node = static_cast<vk_expr_node *>(vkr_palloc(ctx->pool, sizeof(vk_expr_node)));
    node->kind = kind;
    node->arg1 = arg1;
    node->arg2 = arg2;
    return node;
}

// A variable needs no separate call node: the info node itself becomes the word.
vk_expr_node *vk_expr_var_make(const char *name, vk_expr_parse_ctx *ctx)
{
    vk_expr_node *node = info_make(VK_EXPR_FUNC_VAR, name, ctx, nullptr);
    if (node)
        node->kind = vk_word_variable;
    return node;
}

vk_expr_node *vk_expr_str_func_make(const char *name, const vk_expr_node *arg,
                                    vk_expr_parse_ctx *ctx)
{
    vk_expr_node *info = info_make(VK_EXPR_FUNC_STRING, name, ctx, arg);
    if (!info)
        return nullptr;
    info->kind = vk_info_string_func;
    return vk_expr_make(vk_call_string_func, info, arg, ctx);
}

vk_expr_node *vk_expr_list_func_make(const char *name, const vk_expr_node *arg,
                                     vk_expr_parse_ctx *ctx)
{
    vk_expr_node *info = info_make(VK_EXPR_FUNC_LIST, name, ctx, arg);
    if (!info)
        return nullptr;
    info->kind = vk_info_list_func;
    return vk_expr_make(vk_call_list_func, info, arg, ctx);
}

vk_expr_node *vk_expr_unary_op_make(const char *name, const vk_expr_node *arg,
                                    vk_expr_parse_ctx *ctx)
{
    vk_expr_node *info = info_make(VK_EXPR_FUNC_OP_UNARY, name, ctx, arg);
    if (!info)
        return nullptr;
    info->kind = vk_info_unary;
    return vk_expr_make(vk_call_unary, info, arg, ctx);
}

// Only the right operand is offered to the lookup as a literal. One slot of the call node holds
// the info, so both operands are packed into a vk_binary_args node.
vk_expr_node *vk_expr_binary_op_make(const char *name, const vk_expr_node *arg1,
                                     const vk_expr_node *arg2, vk_expr_parse_ctx *ctx)
{
    vk_expr_node *info = info_make(VK_EXPR_FUNC_OP_BINARY, name, ctx, arg2);
    if (!info)
        return nullptr;
    info->kind = vk_info_binary;
    return vk_expr_make(vk_call_binary, info, vk_expr_make(vk_binary_args, arg1, arg2, ctx), ctx);
}

int vk_expr_lookup_default(vk_expr_lookup_parms *parms) { return vk_run_expr_lookup(parms); }

// Nodes, token texts and regexes go to pool; the context and the composed messages go to ptemp, so
// a returned message must be used before ptemp is cleared. Null means success, and info->root_node
// is written only then.
const char *vk_expr_parse(vkr_pool *pool, vkr_pool *ptemp, vk_expr_info *info, const char *expr,
                          vk_expr_lookup_fn_t *lookup_fn)
{
    // The context holds the 8 KiB scan buffer: keep it off the stack.
    auto *ctx = static_cast<vk_expr_parse_ctx *>(vkr_pcalloc(ptemp, sizeof(vk_expr_parse_ctx)));
    // error, lookup_error and result are not assigned here or in expr_scan_init; they rely on the
    // zeroed allocation, because the checks after the parse read null as "nothing happened".
    ctx->input = expr;
    ctx->input_length = strlen(expr);
    ctx->pool = pool;
    ctx->temp_pool = ptemp;
    ctx->flags = info->flags;
    ctx->lookup_fn = lookup_fn ? lookup_fn : vk_expr_lookup_default;
    expr_scan_init(ctx);

    parser p(ctx);
    const bool ok = p.root();

    // A parse error comes first, with any lookup error appended as the likely detail. A lookup
    // error alone means the text was well formed but a name was refused.
    if (ctx->error) {
        if (ctx->lookup_error)
            return vkr_psprintf(ptemp, "%s: %s", ctx->error, ctx->lookup_error);
        return ctx->error;
    }
    if (ctx->lookup_error)
        return ctx->lookup_error;
    if (!ok || !ctx->result)
        return "syntax error";
    info->root_node = ctx->result;
    return nullptr;
}

// Writes *err on both outcomes: null along with the new info, or a message along with a null
// return. The flags must be in info before the parse, which chooses the grammar by them.
vk_expr_info *vk_expr_parse_cmd_mi(const vk_directive_ctx *cmd, const char *expr,
                                   unsigned int flags, const char **err,
                                   vk_expr_lookup_fn_t *lookup_fn, int module_index)
{
    auto *info = static_cast<vk_expr_info *>(vkr_pcalloc(cmd->pool, sizeof(vk_expr_info)));
    if (cmd->directive) {
        info->filename = cmd->directive->filename;
        info->line_number = static_cast<unsigned int>(cmd->directive->line_num);
    }
    info->flags = flags;
    info->module_index = module_index;
    *err = vk_expr_parse(cmd->pool, cmd->temp_pool, info, expr, lookup_fn);
    return *err ? nullptr : info;
}
