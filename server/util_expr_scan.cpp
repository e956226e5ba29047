// The expression scanner: tokens of conditions, string parts with their
// escapes, variables (which nest, so they return to the state they were
// written in) and regular expressions with their delimiters.
#include <cstring>
#include <string_view>

#include "util_expr_private.h"
#include "vkr_pools.h"
#include "vkr_strings.h"

namespace {

// These tests take an int so that the -1 from peek() can be passed in and fails them all. They
// compare ASCII ranges and do not depend on the locale.
bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_word_char(int c) { return is_letter(c) || is_digit(c) || c == '_'; }

// Delimiters that may follow "m" to start a regular expression.
bool is_regex_delim(int c) { return c && strchr("!\"#$%',-./:;?^|", c) != nullptr; }

int peek(const vk_expr_parse_ctx *ctx, size_t ahead = 0)
{
    // Bytes are widened as unsigned, so one from 0x80 up stays positive and a negative result
    // means the end of the input and nothing else.
    const size_t at = ctx->input_pos + ahead;
    return at < ctx->input_length ? static_cast<unsigned char>(ctx->input[at]) : -1;
}

// Returns a reference: assigning to it replaces the current state, while push_state() adds a
// level. A variable therefore takes one level, both in its name and in its argument.
scan_state &state(vk_expr_parse_ctx *ctx) { return ctx->states[ctx->state_top]; }

expr_token_value token(expr_token t, const char *text = nullptr)
{
    return expr_token_value{t, text, 0};
}

expr_token_value error(vk_expr_parse_ctx *ctx, const char *message)
{
    // Only the pointer is kept, in the context and in the token, so the message has to be a
    // literal or come from a pool.
    ctx->error = message;
    return token(expr_token::error, message);
}

expr_token_value error_near(vk_expr_parse_ctx *ctx, int c)
{
    return error(ctx, vkr_psprintf(ctx->temp_pool, "Parse error near '%c'", c));
}

bool push_state(vk_expr_parse_ctx *ctx, scan_state s)
{
    // Entry 0 is the base state, so at most 63 variables can be open at once: a push from top 62
    // still fits, one from top 63 is refused.
    if (ctx->state_top + 1 >= scan_state_depth)
        return false;
    ctx->states[++ctx->state_top] = s;
    return true;
}

void pop_state(vk_expr_parse_ctx *ctx)
{
    // The base entry stays, so state() has a valid index whatever was popped.
    if (ctx->state_top > 0)
        --ctx->state_top;
}

// scan_text() asks this before it handles a special sequence. Collected text is returned first
// with the input position unmoved, so the next call meets the same sequence with an empty buffer.
bool pending(const vk_expr_parse_ctx *ctx) { return ctx->scan_ptr > ctx->scan_buf; }

// The collected text as a token, the buffer emptied.
expr_token_value take_text(vk_expr_parse_ctx *ctx, expr_token t)
{
    char *text = vkr_pstrmemdup(ctx->pool, ctx->scan_buf,
                                static_cast<size_t>(ctx->scan_ptr - ctx->scan_buf));
    ctx->scan_ptr = ctx->scan_buf;
    return token(t, text);
}

// Room is checked before every byte: a part holds at most scan_buf_size - 1.
bool append(vk_expr_parse_ctx *ctx, char c)
{
    // With a buffer of 8192, 8191 bytes fit and the next is refused. The limit holds for one part,
    // so a string broken up by variables may be longer in total.
    if (ctx->scan_ptr >= ctx->scan_buf + scan_buf_size - 1)
        return false;
    *ctx->scan_ptr++ = c;
    return true;
}

// A backslash sequence at the input position (which is at the backslash).
// Returns false with ctx->error set on a bad sequence.
bool scan_escape(vk_expr_parse_ctx *ctx, char *out)
{
    ctx->input_pos++; // the backslash
    const int c = peek(ctx);
    // A backslash at the very end of the input stands for itself.
    if (c < 0) {
        *out = '\\';
        return true;
    }
    if (is_digit(c)) {
        size_t n = 0;
        bool octal = true;
        // Measures the whole run of digits before consuming any of it. \1234 is therefore refused,
        // not read as \123 followed by 4, and \08 is refused for its 8.
        while (is_digit(peek(ctx, n))) {
            if (peek(ctx, n) > '7')
                octal = false;
            ++n;
        }
        if (!octal || n > 3) {
            ctx->error = "Bad escape sequence";
            return false;
        }
        // For \101 the value goes 1, 8, 65, which is the letter A.
        int value = 0;
        for (size_t i = 0; i < n; ++i)
            value = value * 8 + (peek(ctx, i) - '0');
        // Three octal digits can reach 511, more than a byte holds: \377 is 255 and passes, \400
        // is 256 and fails.
        if (value > 255) {
            ctx->error = "Escape sequence out of bound";
            return false;
        }
        ctx->input_pos += n;
        *out = static_cast<char>(value);
        return true;
    }
    ctx->input_pos++;
    switch (c) {
    case 'n':
        *out = '\n';
        break;
    case 'r':
        *out = '\r';
        break;
    case 't':
        *out = '\t';
        break;
    case 'b':
        *out = '\b';
        break;
    case 'f':
        *out = '\f';
        break;
    // Any other character stands for itself. This is how a quote, "$", "%" or "}" gets into a text
    // without its special meaning.
    default:
        *out = static_cast<char>(c);
        break;
    }
    return true;
}

// Inside quotes, a string expression, or a variable's argument.
expr_token_value scan_text(vk_expr_parse_ctx *ctx)
{
    // Shared by two states. In an argument "}" closes the text and a bare quote is an error; in a
    // string "}" is plain text.
    const bool in_arg = state(ctx) == scan_state::var_arg;
    for (;;) {
        const int c = peek(ctx);
        if (c < 0) {
            // scan_delim is also NUL in a condition before its first quote, so in_arg must be
            // tested too: without it, the unfinished %{f:abc in a condition would pass as a
            // complete string.
            if (!in_arg && ctx->scan_delim == '\0') {
                // The end of a string expression ends its last part.
                ctx->states[ctx->state_top = 0] = scan_state::initial;
                // The text may be empty. With the state back to initial and no input left, the
                // next call returns the end token that string() waits for.
                return take_text(ctx, expr_token::string);
            }
            return error(ctx, "Unterminated string or variable");
        }
        if (c == '\n')
            return error(ctx, "Unterminated string or variable");
        // ab$1cd comes out as the text ab, back-reference 1 and the text cd over three calls. One
        // digit is taken, so $12 is group 1 followed by the text 2. A "$" without a digit after it
        // is plain text.
        if (c == '$' && is_digit(peek(ctx, 1))) {
            if (pending(ctx))
                return take_text(ctx, expr_token::string);
            expr_token_value t = token(expr_token::regex_backref);
            t.number = peek(ctx, 1) - '0';
            ctx->input_pos += 2;
            return t;
        }
        // Text is flushed before the variable opens because the buffer is shared: an argument
        // collects its own text there. A "%" without "{" is plain text.
        if (c == '%' && peek(ctx, 1) == '{') {
            if (pending(ctx))
                return take_text(ctx, expr_token::string);
            if (!push_state(ctx, scan_state::variable))
                return error(ctx, expr_too_deep);
            ctx->input_pos += 2;
            return token(expr_token::var_begin);
        }
        if (in_arg && c == '}') {
            if (pending(ctx))
                return take_text(ctx, expr_token::string);
            // Popping returns to the state the variable was written in: a string, an outer
            // argument or the initial state.
            ctx->input_pos++;
            pop_state(ctx);
            return token(expr_token::var_end);
        }
        if (c == '"' || c == '\'') {
            // There is one scan_delim, not one per nesting level. Refusing a bare quote inside an
            // argument keeps it valid for the string around the variable.
            if (in_arg)
                return error_near(ctx, c);
            // The other kind of quote falls through as text, so 'a"b' is one string. In a string
            // expression the delimiter is NUL and both kinds are text.
            if (c == ctx->scan_delim) {
                if (pending(ctx))
                    return take_text(ctx, expr_token::string);
                ctx->input_pos++;
                state(ctx) = scan_state::initial;
                return token(expr_token::str_end);
            }
        }
        char byte = static_cast<char>(c);
        // Escapes are decoded after all the special sequences have been tested on the raw input,
        // so a decoded byte cannot open a variable or close the string.
        if (c == '\\') {
            if (!scan_escape(ctx, &byte))
                return token(expr_token::error, ctx->error);
        } else {
            ctx->input_pos++;
        }
        if (!append(ctx, byte))
            return error(ctx, "String too long");
    }
}

expr_token_value scan_variable(vk_expr_parse_ctx *ctx)
{
    const int c = peek(ctx);
    if (c < 0 || c == '\n')
        return error(ctx, "Unterminated string or variable");
    // Reached after a name without an argument, and also for %{}, which the grammar then refuses
    // because no name came before the brace.
    if (c == '}') {
        ctx->input_pos++;
        pop_state(ctx);
        return token(expr_token::var_end);
    }
    if (c == ':') {
        ctx->input_pos++;
        // Replaces the state in place, so the closing brace of the argument pops exactly the level
        // that the variable pushed.
        state(ctx) = scan_state::var_arg;
        ctx->scan_ptr = ctx->scan_buf;
        return token(expr_token::colon);
    }
    // Names start with a letter and go on with letters, digits or underscores. Spaces are not
    // skipped in this state, so %{ A} is an error.
    if (is_letter(c)) {
        const size_t start = ctx->input_pos;
        while (is_word_char(peek(ctx)))
            ctx->input_pos++;
        return token(expr_token::id,
                     vkr_pstrmemdup(ctx->pool, ctx->input + start, ctx->input_pos - start));
    }
    return error(ctx, vkr_psprintf(ctx->temp_pool, "Invalid character in variable name '%c'", c));
}

// After the opening delimiter: the text up to the closing one, then an
// optional "i".
expr_token_value scan_regex(vk_expr_parse_ctx *ctx)
{
    // A backslash is stored like any other byte and does not protect the delimiter: /a\/b/ ends
    // after the backslash. A pattern with slashes needs another delimiter, as in m#a/b#.
    for (;;) {
        const int c = peek(ctx);
        if (c < 0)
            return token(expr_token::end); // the grammar reports the missing regex
        ctx->input_pos++;
        if (c == ctx->regex_delim)
            break;
        if (!append(ctx, static_cast<char>(c)))
            return error(ctx, "Regexp too long");
    }
    // The state is reset before the flag is looked at, as the regex is complete with or without
    // it. The "i" must follow the delimiter directly.
    state(ctx) = scan_state::initial;
    if (peek(ctx) == 'i') {
        ctx->input_pos++;
        return take_text(ctx, expr_token::regex_i);
    }
    return take_text(ctx, expr_token::regex);
}

struct keyword {
    std::string_view word;
    expr_token type;
};

// Words of the initial state (also after a '-' for the first group).
constexpr keyword dash_keywords[] = {
    {"in", expr_token::op_in}, {"eq", expr_token::op_eq}, {"ne", expr_token::op_ne},
    {"lt", expr_token::op_lt}, {"le", expr_token::op_le}, {"gt", expr_token::op_gt},
    {"ge", expr_token::op_ge},
};
// Consulted only for words without a dash: and is the boolean operator, while -and is a binary
// operator named "and" that goes to the lookup.
constexpr keyword word_keywords[] = {
    {"and", expr_token::op_and}, {"or", expr_token::op_or},     {"not", expr_token::op_not},
    {"true", expr_token::true_}, {"false", expr_token::false_},
};

// Fixed symbols are settled in the switch, words and numbers after it. A symbol that lacks its
// second character, such as a single "&", breaks out of the switch, matches none of the later
// rules and ends in error_near().
expr_token_value scan_initial(vk_expr_parse_ctx *ctx)
{
    int c = peek(ctx);
    // A carriage return is not among the skipped characters and is reported as an error.
    while (c == ' ' || c == '\t' || c == '\n') {
        ctx->input_pos++;
        c = peek(ctx);
    }
    if (c < 0)
        return token(expr_token::end);
    const int next = peek(ctx, 1);

    auto two = [ctx](expr_token t) {
        ctx->input_pos += 2;
        return token(t);
    };
    auto one = [ctx](expr_token t) {
        ctx->input_pos += 1;
        return token(t);
    };

    switch (c) {
    case '"':
    case '\'':
        ctx->input_pos++;
        ctx->scan_ptr = ctx->scan_buf;
        // Remembered so that scan_text() can recognise the closing quote. The opening quote is a
        // token of its own, which lets word_atom() notice empty quotes.
        ctx->scan_delim = static_cast<char>(c);
        state(ctx) = scan_state::string;
        return token(expr_token::str_begin);
    case '%':
        if (next == '{') {
            // The push happens before the input moves on. The initial state stays underneath, and
            // scanning resumes in it after the closing brace.
            if (!push_state(ctx, scan_state::variable))
                return error(ctx, expr_too_deep);
            return two(expr_token::var_begin);
        }
        break;
    case '$':
        if (is_digit(next)) {
            expr_token_value t = token(expr_token::regex_backref);
            t.number = next - '0';
            ctx->input_pos += 2;
            return t;
        }
        break;
    // In this state a slash has no other meaning than to open a regex, which is read to its end
    // within this same call.
    case '/':
        ctx->input_pos++;
        ctx->regex_delim = '/';
        ctx->scan_ptr = ctx->scan_buf;
        state(ctx) = scan_state::regex;
        return scan_regex(ctx);
    case '=':
        // "=" and "==" give the same token. The two-character forms are tested first, or "==" and
        // "=~" would be split.
        if (next == '=')
            return two(expr_token::op_str_eq);
        if (next == '~')
            return two(expr_token::op_reg);
        return one(expr_token::op_str_eq);
    case '!':
        if (next == '=')
            return two(expr_token::op_str_ne);
        if (next == '~')
            return two(expr_token::op_nre);
        return one(expr_token::op_not);
    case '<':
        return next == '=' ? two(expr_token::op_str_le) : one(expr_token::op_str_lt);
    case '>':
        return next == '=' ? two(expr_token::op_str_ge) : one(expr_token::op_str_gt);
    case '&':
        if (next == '&')
            return two(expr_token::op_and);
        break;
    case '|':
        if (next == '|')
            return two(expr_token::op_or);
        break;
    case '.':
        return one(expr_token::op_concat);
    case '(':
        return one(expr_token::open_paren);
    case ')':
        return one(expr_token::close_paren);
    case '{':
        return one(expr_token::open_brace);
    case '}':
        return one(expr_token::close_brace);
    case ',':
        return one(expr_token::comma);
    case ':':
        return one(expr_token::colon);
    default:
        break;
    }

    // Has to come before the word rule, which would otherwise take the m as a name. In m#a/b# the
    // delimiter becomes "#" and the text a/b.
    if (c == 'm' && is_regex_delim(next)) {
        ctx->input_pos += 2;
        ctx->regex_delim = static_cast<char>(next);
        ctx->scan_ptr = ctx->scan_buf;
        state(ctx) = scan_state::regex;
        return scan_regex(ctx);
    }
    if (c == '-' && (is_digit(next) || is_letter(next) || next == '_')) {
        // start lies after the dash. A number takes the dash back in: for -12 at position 0, start
        // is 1 and the end is 3, so three bytes are copied from position 0.
        const size_t start = ++ctx->input_pos;
        if (is_digit(next)) {
            while (is_digit(peek(ctx)))
                ctx->input_pos++;
            return token(expr_token::digit, vkr_pstrmemdup(ctx->pool, ctx->input + start - 1,
                                                           ctx->input_pos - start + 1));
        }
        while (is_word_char(peek(ctx)))
            ctx->input_pos++;
        // The name excludes the dash, so -eq matches the same table entry as eq.
        const std::string_view name(ctx->input + start, ctx->input_pos - start);
        for (const keyword &k : dash_keywords)
            if (k.word == name)
                return token(k.type);
        const char *text = vkr_pstrmemdup(ctx->pool, name.data(), name.size());
        // The length of the name decides the arity: -f is a unary operator named f, while a name
        // of two or more characters makes a binary one.
        return token(name.size() == 1 ? expr_token::op_unary : expr_token::op_binary, text);
    }
    if (is_digit(c)) {
        const size_t start = ctx->input_pos;
        while (is_digit(peek(ctx)))
            ctx->input_pos++;
        return token(expr_token::digit,
                     vkr_pstrmemdup(ctx->pool, ctx->input + start, ctx->input_pos - start));
    }
    if (is_letter(c)) {
        const size_t start = ctx->input_pos;
        while (is_word_char(peek(ctx)))
            ctx->input_pos++;
        const std::string_view word(ctx->input + start, ctx->input_pos - start);
        // Whole words are compared, with case: eq is an operator, EQ and equal are names. A
        // keyword before "(" stays a keyword, so such a word cannot be called as a function here,
        // whereas scan_variable() makes no keyword test.
        for (const keyword &k : dash_keywords)
            if (k.word == word)
                return token(k.type);
        for (const keyword &k : word_keywords)
            if (k.word == word)
                return token(k.type);
        return token(expr_token::id, vkr_pstrmemdup(ctx->pool, word.data(), word.size()));
    }
    return error_near(ctx, c);
}

} // namespace

// Resets the scanner's own fields only; the input, pools and flags are for the caller to set, and
// must be in place before the first expr_scan().
void expr_scan_init(vk_expr_parse_ctx *ctx)
{
    ctx->input_pos = 0;
    ctx->scan_ptr = ctx->scan_buf;
    ctx->scan_delim = '\0';
    ctx->regex_delim = '\0';
    ctx->at_start = 1;
    ctx->state_top = 0;
    ctx->states[0] = scan_state::initial;
}

expr_token_value expr_scan(vk_expr_parse_ctx *ctx)
{
    // The first call returns a marker token without reading any input. It tells the grammar which
    // kind of expression to expect and, for a string result, switches to the string state with no
    // closing quote.
    if (ctx->at_start) {
        ctx->at_start = 0;
        if (ctx->flags & VK_EXPR_FLAG_STRING_RESULT) {
            state(ctx) = scan_state::string;
            ctx->scan_delim = '\0';
            return token(expr_token::expr_string);
        }
        return token(expr_token::expr_bool);
    }
    switch (state(ctx)) {
    case scan_state::initial:
        return scan_initial(ctx);
    case scan_state::string:
    case scan_state::var_arg:
        return scan_text(ctx);
    case scan_state::variable:
        return scan_variable(ctx);
    // scan_initial() runs scan_regex() itself, so this branch is met when an earlier regex stopped
    // without its closing delimiter and left the state behind.
    case scan_state::regex:
    case scan_state::regex_flags:
        return scan_regex(ctx);
    }
    return token(expr_token::end);
}

// These names reach the user through the messages that fail() composes, so changing one changes
// visible error text.
const char *expr_token_name(expr_token t)
{
    switch (t) {
    case expr_token::end:
        return "$end";
    case expr_token::expr_bool:
        return "T_EXPR_BOOL";
    case expr_token::expr_string:
        return "T_EXPR_STRING";
    case expr_token::error:
        return "T_ERROR";
    case expr_token::true_:
        return "T_TRUE";
    case expr_token::false_:
        return "T_FALSE";
    case expr_token::digit:
        return "T_DIGIT";
    case expr_token::id:
        return "T_ID";
    case expr_token::string:
        return "T_STRING";
    case expr_token::regex:
        return "T_REGEX";
    case expr_token::regex_i:
        return "T_REGEX_I";
    case expr_token::regex_backref:
        return "T_REGEX_BACKREF";
    case expr_token::op_unary:
        return "T_OP_UNARY";
    case expr_token::op_binary:
        return "T_OP_BINARY";
    case expr_token::str_begin:
        return "T_STR_BEGIN";
    case expr_token::str_end:
        return "T_STR_END";
    case expr_token::var_begin:
        return "T_VAR_BEGIN";
    case expr_token::var_end:
        return "T_VAR_END";
    case expr_token::op_eq:
        return "T_OP_EQ";
    case expr_token::op_ne:
        return "T_OP_NE";
    case expr_token::op_lt:
        return "T_OP_LT";
    case expr_token::op_le:
        return "T_OP_LE";
    case expr_token::op_gt:
        return "T_OP_GT";
    case expr_token::op_ge:
        return "T_OP_GE";
    case expr_token::op_str_eq:
        return "T_OP_STR_EQ";
    case expr_token::op_str_ne:
        return "T_OP_STR_NE";
    case expr_token::op_str_lt:
        return "T_OP_STR_LT";
    case expr_token::op_str_le:
        return "T_OP_STR_LE";
    case expr_token::op_str_gt:
        return "T_OP_STR_GT";
    case expr_token::op_str_ge:
        return "T_OP_STR_GE";
    case expr_token::op_concat:
        return "T_OP_CONCAT";
    case expr_token::op_in:
        return "T_OP_IN";
    case expr_token::op_reg:
        return "T_OP_REG";
    case expr_token::op_nre:
        return "T_OP_NRE";
    case expr_token::op_or:
        return "T_OP_OR";
    case expr_token::op_and:
        return "T_OP_AND";
    case expr_token::op_not:
        return "T_OP_NOT";
    case expr_token::open_paren:
        return "'('";
    case expr_token::close_paren:
        return "')'";
    case expr_token::open_brace:
        return "'{'";
    case expr_token::close_brace:
        return "'}'";
    case expr_token::comma:
        return "','";
    case expr_token::colon:
        return "':'";
    }
    // Reached only by a value that none of the cases covers; it keeps the result non-null for the
    // message being built.
    return "$undefined";
}
