// The awk lexer: program text to tokens, with one token of look-ahead or
// more. The parser tells a regex from a division: it asks for a regex where
// an operand is due (take_regex).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "editors/awk/program.h"

enum class awk_token_kind : std::uint8_t {
    end,
    newline,
    lbrace,
    rbrace,
    lparen,
    rparen,
    lbracket,
    rbracket,
    semicolon,
    comma,
    plus,
    minus,
    star,
    slash,
    percent,
    caret,
    logical_not,
    greater,
    less,
    pipe,
    question,
    colon,
    tilde,
    no_match,
    dollar,
    increment,
    decrement,
    equal,
    not_equal,
    less_equal,
    greater_equal,
    logical_and,
    logical_or,
    append,
    assign,
    add_assign,
    subtract_assign,
    multiply_assign,
    divide_assign,
    modulo_assign,
    power_assign,
    number,
    string,
    name,
    builtin,
    kw_begin,
    kw_end,
    kw_function,
    kw_if,
    kw_else,
    kw_while,
    kw_for,
    kw_do,
    kw_break,
    kw_continue,
    kw_next,
    kw_nextfile,
    kw_exit,
    kw_return,
    kw_delete,
    kw_print,
    kw_printf,
    kw_getline,
    kw_in,
};

struct awk_token {
    awk_token_kind kind = awk_token_kind::end;
    std::size_t start = 0;
    std::uint32_t line = 1;
    std::string text;
    double number = 0;
    builtin_id builtin{};
    bool call = false;        // a name right before "("
    bool blank_paren = false; // a name, blanks, then "("
};

class awk_lexer {
  public:
    awk_lexer(std::string_view text, const awk_program& program, std::size_t source)
        : text_(text), program_(program), source_(source) {}

    const awk_token& peek(std::size_t ahead = 0) {
        while (buffered_.size() <= ahead)
            buffered_.push_back(scan());
        return buffered_[ahead];
    }
    awk_token take() {
        peek();
        awk_token t = std::move(buffered_.front());
        buffered_.erase(buffered_.begin());
        return t;
    }
    // Reads the current "/" or "/=" token again as the start of a regex.
    std::string take_regex();
    std::uint32_t location() { return awk_location(source_, peek().line); }
    [[noreturn]] void fail(const char* message, std::uint32_t line) const {
        awk_syntax_error_at(program_, awk_location(source_, line), message);
    }
    [[noreturn]] void unexpected() {
        const awk_token& t = peek();
        fail(t.kind == awk_token_kind::end || t.kind == awk_token_kind::newline
                 ? "Unexpected end of string"
                 : "Unexpected token",
             t.line);
    }

  private:
    awk_token scan();
    void skip_blanks();
    void scan_string(awk_token& t);
    void scan_word(awk_token& t);
    bool at_number() const;
    void scan_number(awk_token& t);
    void scan_symbol(awk_token& t);

    std::string_view text_;
    const awk_program& program_;
    std::size_t source_;
    std::size_t at_ = 0;
    std::uint32_t line_ = 1;
    awk_token_kind previous_ = awk_token_kind::newline;
    std::vector<awk_token> buffered_;
};

bool awk_is_name_start(char c);
bool awk_is_name_char(char c);
// The fewest arguments a built-in takes.
std::uint8_t awk_builtin_minimum(builtin_id id);
