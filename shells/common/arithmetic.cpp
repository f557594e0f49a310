// The shell arithmetic evaluator: recursive descent over the operator
// precedences, every operand evaluated (both sides of "&&", "||" and "?:").

#include "shells/common/arithmetic.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Evaluates a shell arithmetic expression while parsing it, without building a tree.
// evaluate_arithmetic starts a parser whose methods call one another from the loosest operator,
// the comma, down to numbers, names and parentheses. A name travels upwards unresolved, so that
// assignments and "++" still know which variable to write; resolve() turns it into a number by
// looking up its text and, if needed, running a nested parser on it. The first error stays in the
// shared context, and the methods test failed() to stop early. The links declared here chain the
// variables being evaluated, from the innermost outwards.
struct arith_name {
    const arith_name* next;
    const char* name;
};

namespace {

// Bounds nesting so that long runs of prefix operators or parentheses do not exhaust the stack. A
// parenthesis counts twice, once in unary() and once in primary(), so about 500 levels fit.
constexpr int MAX_DEPTH = 1000;
// Keeps a shift count within 0 to 63, as a larger or negative one is undefined in C++: 1 << 65
// gives 2.
constexpr int SHIFT_MASK = 63;
constexpr int MAX_BASE = 64;
// Up to this base upper and lower case letters are the same digit; above it they differ.
constexpr int DECIMAL_LETTER_BASE = 36;

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_name_start(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// A variable's name as a C string, on the stack when it is short.
class name_text {
  public:
    // Names of up to 63 characters fit in small_. A longer one leaves large_ non-empty, which is
    // how c_str() tells the two apart.
    explicit name_text(std::string_view name) {
        if (name.size() < sizeof small_) {
            name.copy(small_, name.size());
            small_[name.size()] = 0;
        } else {
            large_.assign(name);
        }
    }
    const char* c_str() const { return large_.empty() ? small_ : large_.c_str(); }

  private:
    char small_[64];
    std::string large_;
};

// A value text that is an optional "-" and a decimal number without a
// leading zero and short enough not to overflow: its value, as the full
// evaluation would give it.
bool plain_decimal(const char* text, std::int64_t& result) {
    if (!text)
        return false;
    const bool negative = *text == '-';
    const char* digits = text + negative;
    // A leading zero needs the full parser, since "010" is octal 8; a lone "0" is the exception.
    // Empty text also ends here, with result untouched.
    if (*digits < '1' || *digits > '9') {
        if (digits[0] == '0' && !digits[1] && !negative) {
            result = 0;
            return true;
        }
        return false;
    }
    // The largest 18-digit number is below 2^63, so neither the loop nor the negation can
    // overflow.
    constexpr int MAX_SAFE_DIGITS = 18;
    std::int64_t n = 0;
    int count = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits)
        if (++count > MAX_SAFE_DIGITS)
            return false;
        else
            n = n * 10 + (*digits - '0');
    if (*digits)
        return false;
    result = negative ? -n : n;
    return true;
}

// The longest operator spelled at p, or NULL; after a number "++" and "--"
// are read as "+" and "-".
const char* spelling_at(const char* p, bool after_number) {
    if (!*p)
        return nullptr;
    const char next = p[1];
    switch (p[0]) {
    case '<':
        if (next == '<')
            return p[2] == '=' ? "<<=" : "<<";
        return next == '=' ? "<=" : "<";
    case '>':
        if (next == '>')
            return p[2] == '=' ? ">>=" : ">>";
        return next == '=' ? ">=" : ">";
    case '*':
        if (next == '*')
            return p[2] == '=' ? "**=" : "**";
        return next == '=' ? "*=" : "*";
    case '=': return next == '=' ? "==" : "=";
    case '!': return next == '=' ? "!=" : "!";
    case '&': return next == '&' ? "&&" : next == '=' ? "&=" : "&";
    case '|': return next == '|' ? "||" : next == '=' ? "|=" : "|";
    case '+':
        if (next == '+' && !after_number)
            return "++";
        return next == '=' ? "+=" : "+";
    case '-':
        if (next == '-' && !after_number)
            return "--";
        return next == '=' ? "-=" : "-";
    case '/': return next == '=' ? "/=" : "/";
    case '%': return next == '=' ? "%=" : "%";
    case '^': return next == '=' ? "^=" : "^";
    case '~': return "~";
    case '?': return "?";
    case ':': return ":";
    case ',': return ",";
    case '(': return "(";
    case ')': return ")";
    default: return nullptr;
    }
}

// While name is set, number has no meaning yet. A result without a name cannot be assigned to,
// which is how "1+x=5" is rejected.
struct value {
    std::int64_t number;
    std::string_view name; // non-empty for a variable not yet resolved
};

struct parser {
    arith_context& context;
    const char* p;
    int depth = 0;
    bool after_number = false; // "++" and "--" after a number are "+" and "-"

    bool failed() const { return context.error != nullptr; }
    void fail(const char* text) {
        if (!context.error)
            context.error = text;
    }

    void skip() {
        while (is_space(*p))
            ++p;
    }

    // The operator spelled at the current position (the longest one), found
    // once per position; after a number "++" and "--" are one "+" or "-".
    const char* op_at = nullptr;
    bool op_after_number = false;
    const char* op_text = nullptr;

    // Several precedence levels ask about the same position in turn, so the answer is cached.
    // after_number is part of the key because it changes how "++" and "--" are read.
    const char* current_operator() {
        skip();
        if (op_at == p && op_after_number == after_number)
            return op_text;
        op_text = spelling_at(p, after_number);
        op_at = p;
        op_after_number = after_number;
        return op_text;
    }

    // Compares the whole longest spelling, so take("=") does not match the start of "==".
    bool take(const char* op) {
        const char* current = current_operator();
        if (!current || std::strcmp(current, op) != 0)
            return false;
        p += std::strlen(op);
        after_number = false;
        return true;
    }

    std::int64_t resolve(value& v) {
        if (v.name.empty() || failed())
            return v.number;
        // With x="y" and y="x", resolving x evaluates y, which asks for x again; x is then found
        // in the chain and the recursion ends.
        for (const arith_name* n = context.evaluating; n; n = n->next)
            if (v.name == n->name) {
                fail("expression recursion loop detected");
                return 0;
            }
        const name_text name(v.name);
        const char* text = context.lookup(context.data, name.c_str());
        // Stays 0 for an unset or empty variable, as plain_decimal writes it only on success.
        std::int64_t result = 0;
        if (plain_decimal(text, result)) {
            // The usual value, a number, needs no parse of its own.
        } else if (text && *text) {
            // The link and the name it points to live on this stack frame, so context.evaluating
            // must be put back before returning. The nested parser shares the context, so its
            // error stops the outer one too.
            arith_name link{context.evaluating, name.c_str()};
            const arith_name* saved = context.evaluating;
            context.evaluating = &link;
            parser inner{context, text};
            result = inner.whole();
            context.evaluating = saved;
        }
        v.number = result;
        v.name = {};
        return result;
    }

    void assign(std::string_view view, std::int64_t number) {
        const name_text name(view);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(number));
        context.assign(context.data, name.c_str(), buffer);
    }

    // Blank text is 0. Text left over after a complete expression is an error, as the second
    // number in "1 2".
    std::int64_t whole() {
        skip();
        if (!*p)
            return 0;
        value v = comma();
        std::int64_t result = resolve(v);
        skip();
        if (*p && !failed())
            fail("arithmetic syntax error");
        return result;
    }

    value comma() {
        value v = assignment();
        while (!failed() && take(",")) {
            // The value is dropped, but the variable's text is still evaluated, so errors and
            // assignments in it count.
            resolve(v);
            v = assignment();
        }
        return v;
    }

    value assignment() {
        value left = conditional();
        if (failed())
            return left;
        const char* op = current_operator();
        static constexpr const char* assignments[] = {
            "<<=", ">>=", "**=", "*=", "/=", "%=", "+=", "-=", "&=", "^=", "|=", "="};
        bool is_assignment = false;
        for (const char* a : assignments)
            if (op && std::strcmp(op, a) == 0)
                is_assignment = true;
        if (is_assignment) {
            if (left.name.empty()) {
                fail("arithmetic syntax error");
                return left;
            }
            p += std::strlen(op);
            after_number = false;
            value right = assignment();
            std::int64_t r = resolve(right);
            if (failed())
                return left;
            std::int64_t result = r;
            if (op[1] != 0) {
                // Resolving clears the name, which is still needed for assign(), hence the copy.
                // The variable is read after the right side has run: with x=2, "x += (x=3)" gives
                // 6.
                value copy = left;
                std::int64_t l = resolve(copy);
                result = apply(std::string_view(op, std::strlen(op) - 1), l, r);
                if (failed())
                    return left;
            }
            assign(left.name, result);
            return value{result, {}};
        }
        return left;
    }

    value conditional() {
        value cond = logical_or();
        if (failed())
            return cond;
        if (!take("?"))
            return cond;
        // The condition is fixed before either branch runs, so an assignment in a branch cannot
        // change the choice.
        std::int64_t c = resolve(cond);
        value a = assignment();
        std::int64_t av = resolve(a);
        if (failed())
            return cond;
        if (!take(":")) {
            fail("malformed ?: operator");
            return cond;
        }
        value b = assignment();
        std::int64_t bv = resolve(b);
        return value{c ? av : bv, {}};
    }

    std::int64_t apply(std::string_view op, std::int64_t l, std::int64_t r) {
        // Adding, subtracting, multiplying and shifting left are done unsigned, where overflow
        // wraps instead of being undefined.
        const auto ul = static_cast<std::uint64_t>(l);
        const auto ur = static_cast<std::uint64_t>(r);
        const char first = op[0];
        const char second = op.size() > 1 ? op[1] : 0;
        switch (first) {
        case '|': return second ? ((l || r) ? 1 : 0) : (l | r);
        case '&': return second ? ((l && r) ? 1 : 0) : (l & r);
        case '^': return l ^ r;
        case '=': return l == r;
        case '!': return l != r;
        case '<':
            if (second == '<')
                return static_cast<std::int64_t>(ul << (r & SHIFT_MASK));
            return second ? l <= r : l < r;
        case '>':
            if (second == '>')
                return l >> (r & SHIFT_MASK);
            return second ? l >= r : l > r;
        case '+': return static_cast<std::int64_t>(ul + ur);
        case '-': return static_cast<std::int64_t>(ul - ur);
        case '*':
            if (!second)
                return static_cast<std::int64_t>(ul * ur);
            if (r < 0) {
                fail("exponent less than 0");
                return 0;
            }
            {
                std::uint64_t result = 1, base = ul;
                // Squares base once per bit of the exponent. For 3**5 the bits 101 multiply in 3
                // and then 81, giving 243; exponent 0 leaves 1.
                for (std::uint64_t e = ur; e; e >>= 1) {
                    if (e & 1)
                        result *= base;
                    base *= base;
                }
                return static_cast<std::int64_t>(result);
            }
        case '/':
        case '%':
            if (r == 0) {
                fail("divide by zero");
                return 0;
            }
            // The lowest 64-bit value divided by -1 does not fit and can trap, so -1 is handled by
            // a wrapping negation, with remainder 0.
            if (r == -1)
                return first == '/' ? static_cast<std::int64_t>(0 - ul) : 0;
            return first == '/' ? l / r : l % r;
        default: fail("arithmetic syntax error"); return 0;
        }
    }

    // The precedence of a binary operator from "||" (5) to "*" (14); -1 for
    // anything else ("**" binds tighter and is read by power()).
    static int binary_precedence(const char* op) {
        // No operator, or one that is not binary, gives -1 and ends the loop in binary(). Compound
        // assignments such as "+=" do so too, which leaves them to assignment().
        if (!op)
            return -1;
        switch (op[0]) {
        case '|': return op[1] == '|' ? 5 : op[1] ? -1 : 7;
        case '&': return op[1] == '&' ? 6 : op[1] ? -1 : 9;
        case '^': return op[1] ? -1 : 8;
        case '=': return op[1] == '=' ? 10 : -1;
        case '!': return op[1] == '=' ? 10 : -1;
        case '<':
        case '>':
            if (op[1] == op[0])
                return op[2] ? -1 : 12;
            return 11;
        case '+':
        case '-': return op[1] ? -1 : 13;
        case '*':
        case '/':
        case '%': return op[1] ? -1 : 14;
        default: return -1;
        }
    }

    // Binary operators of at least min_precedence, left-associative.
    value binary(int min_precedence) {
        value left = power();
        for (;;) {
            if (failed())
                return left;
            const char* op = current_operator();
            const int precedence = binary_precedence(op);
            if (precedence < min_precedence)
                return left;
            p += std::strlen(op);
            after_number = false;
            // Read before the right side is parsed: with x=5, "x + (x=9)" is 5 + 9.
            const std::int64_t l = resolve(left);
            // The higher minimum makes equal operators group to the left: in "10-4-3" the right
            // side stops after 4, and the loop goes on with 6-3. In "2+3*4" it takes in 3*4.
            value right = binary(precedence + 1);
            const std::int64_t r = resolve(right);
            if (failed())
                return left;
            left = value{apply(op, l, r), {}};
        }
    }

    value logical_or() { return binary(5); }

    value power() {
        // The left operand is a whole unary, so -2**2 is 4. The recursion on the right groups the
        // other way from binary(): 2**3**2 is 2**9, or 512.
        value left = unary();
        if (failed() || !take("**"))
            return left;
        std::int64_t l = resolve(left);
        value right = power();
        std::int64_t r = resolve(right);
        if (failed())
            return left;
        return value{apply("**", l, r), {}};
    }

    value unary() {
        if (++depth > MAX_DEPTH) {
            // depth is not lowered on this path, which does no harm as the error already ends the
            // evaluation.
            fail("arithmetic syntax error");
            return {};
        }
        value v = unary_inner();
        --depth;
        return v;
    }

    value unary_inner() {
        skip();
        // An operand (a number, a name, a parenthesis) starts most of them.
        if (!*p || !std::strchr("+-!~", *p))
            return postfix();
        if (take("++") || take("--")) {
            const bool up = p[-1] == '+';
            value operand = unary();
            if (failed())
                return operand;
            if (operand.name.empty()) {
                fail("arithmetic syntax error");
                return operand;
            }
            // Kept aside because resolve() clears operand.name before assign() needs it.
            const std::string_view name = operand.name;
            const std::int64_t result =
                static_cast<std::int64_t>(static_cast<std::uint64_t>(resolve(operand)) +
                                          (up ? 1 : static_cast<std::uint64_t>(-1)));
            assign(name, result);
            return value{result, {}};
        }
        for (const char* op : {"-", "+", "!", "~"}) {
            if (!take(op))
                continue;
            value operand = unary();
            std::int64_t v = resolve(operand);
            if (failed())
                return operand;
            switch (op[0]) {
            case '-':
                return value{static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v)), {}};
            case '+': return value{v, {}};
            case '!': return value{v == 0, {}};
            default: return value{~v, {}};
            }
        }
        // Reached when the longest spelling is not a prefix operator, for instance "!=" where an
        // operand should stand; primary() then reports the error.
        return postfix();
    }

    value postfix() {
        value v = primary();
        if (failed() || v.name.empty())
            return v;
        skip();
        // Tested directly on the text: after a name "++" is an increment, while "5++" has already
        // returned above and leaves its signs to binary(). With x=5, x++ stores 6 and yields 5.
        if ((p[0] == '+' && p[1] == '+') || (p[0] == '-' && p[1] == '-')) {
            const bool up = p[0] == '+';
            p += 2;
            const std::string_view name = v.name;
            const std::int64_t old = resolve(v);
            assign(name, static_cast<std::int64_t>(static_cast<std::uint64_t>(old) +
                                                   (up ? 1 : static_cast<std::uint64_t>(-1))));
            return value{old, {}};
        }
        return v;
    }

    value number() {
        const char* start = p;
        // strtoull sets errno on overflow but does not clear it on success. Base 0 makes it read
        // 0x1F as 31 and 010 as 8. An overflowing number becomes 0.
        errno = 0;
        char* end;
        std::uint64_t n = std::strtoull(p, &end, 0);
        const bool overflow = errno != 0;
        p = end;
        // A first digit of 1 to 9 means the base was written in decimal. 16#ff is 15 * 16 + 15, or
        // 255.
        if (*p == '#' && n >= 2 && n <= MAX_BASE && *start >= '1' && *start <= '9') {
            ++p;
            const unsigned base = static_cast<unsigned>(n);
            std::uint64_t result = 0;
            for (;; ++p) {
                const char c = *p;
                unsigned digit;
                if (c >= '0' && c <= '9')
                    digit = c - '0';
                else if (base <= DECIMAL_LETTER_BASE && c >= 'a' && c <= 'z')
                    digit = c - 'a' + 10;
                else if (base <= DECIMAL_LETTER_BASE && c >= 'A' && c <= 'Z')
                    digit = c - 'A' + 10;
                else if (c >= 'a' && c <= 'z')
                    digit = c - 'a' + 10;
                else if (c >= 'A' && c <= 'Z')
                    digit = c - 'A' + 36;
                else if (c == '@')
                    digit = 62;
                else if (c == '_')
                    digit = 63;
                else
                    break;
                // The digit stays unread: 2#102 yields 2, and whole() then rejects the remaining
                // "2".
                if (digit >= base)
                    break;
                result = result * base + digit;
            }
            after_number = true;
            return value{static_cast<std::int64_t>(result), {}};
        }
        after_number = true;
        return value{overflow ? 0 : static_cast<std::int64_t>(n), {}};
    }

    value primary() {
        skip();
        if (*p >= '0' && *p <= '9')
            return number();
        if (is_name_start(*p)) {
            const char* start = p;
            while (is_name_char(*p))
                ++p;
            // Lets "++" and "--" after a name be read as single operators again.
            after_number = false;
            return value{0, std::string_view(start, static_cast<std::size_t>(p - start))};
        }
        if (*p == '(') {
            ++p;
            if (++depth > MAX_DEPTH) {
                fail("arithmetic syntax error");
                return {};
            }
            value v = comma();
            --depth;
            // Resolving here turns "(x)" into a plain number, so it can no longer be assigned to.
            std::int64_t r = resolve(v);
            if (!take(")"))
                fail("arithmetic syntax error");
            after_number = false;
            return value{r, {}};
        }
        fail("arithmetic syntax error");
        return {};
    }
};

} // namespace

std::int64_t evaluate_arithmetic(arith_context& context, const char* text) {
    // Clears an error from an earlier run, which would otherwise make failed() true from the
    // start. As -1 is also a valid result, the caller has to test context.error to detect failure.
    context.error = nullptr;
    parser p{context, text};
    const std::int64_t result = p.whole();
    return context.error ? -1 : result;
}
