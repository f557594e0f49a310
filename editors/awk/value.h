// awk values: the cell that holds every scalar, field, array element and
// temporary, its number and text forms with the conversions between them, and
// the number formats (CONVFMT, OFMT and the conversions of printf).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct awk_array;

// The value flags of a cell.
enum : std::uint8_t {
    CELL_NUMBER = 1 << 0,        // the number is the primary value
    CELL_NUMBER_CACHED = 1 << 1, // a text value's number is known
    CELL_TEXT_CACHED = 1 << 2,   // a number value's text is known
    CELL_USER_INPUT = 1 << 3,    // text from input: a number when it reads as one
    CELL_ASSIGNED = 1 << 4,      // the cell was given a value
};

struct awk_variable {
    std::string text;
    double number = 0;
    std::uint8_t flags = 0;
    // The array this name stands for: its own, or, for a function parameter,
    // the caller's.
    awk_array* array = nullptr;
    std::unique_ptr<awk_array> own_array;
    // A function parameter's argument variable, through which an unset
    // argument becomes an array of the caller's.
    awk_variable* link = nullptr;

    awk_variable();
    ~awk_variable();
    awk_variable(awk_variable&&) noexcept;
    awk_variable& operator=(awk_variable&&) noexcept;
    awk_variable(const awk_variable&) = delete;
};

struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// An awk array: elements by key, kept in the slots of an open-addressing
// table, so that a lookup touches one slot. An element stays where it is
// until another element is made in the same array (the table may grow then)
// or it is deleted: callers use what get returns at once.
class awk_array {
  public:
    awk_array() = default;
    awk_array(const awk_array&) = delete;
    awk_array& operator=(const awk_array&) = delete;

    // None when the key is absent.
    awk_variable* find(std::string_view key);
    // The element, made (unset) when absent.
    awk_variable& get(std::string_view key);
    void erase(std::string_view key);
    void clear();
    std::size_t size() const { return count_; }

    template <typename Visit>
    void for_each_key(Visit visit) const {
        for (const slot& s : slots_) {
            if (s.state == slot_state::used)
                visit(s.key);
        }
    }

  private:
    enum class slot_state : std::uint8_t { free, used, deleted };
    struct slot {
        std::uint64_t hash = 0;
        slot_state state = slot_state::free;
        std::string key;
        awk_variable value;
    };
    std::size_t position(std::string_view key, std::uint64_t hash) const;
    void grow();

    std::vector<slot> slots_;
    std::size_t count_ = 0;
    std::size_t used_ = 0; // elements and deleted slots
};

// A number format parsed once: the text around its single conversion and
// the conversion itself (flags, width and precision, without the letter).
struct awk_number_format {
    std::string source;
    std::string prefix;
    std::string conversion;
    std::string suffix;
    char letter = 0; // 0: not a valid format
};

// Parses a format of exactly one numeric conversion ("%%" is a percent
// sign); letter stays 0 when it is not one.
awk_number_format parse_number_format(std::string_view text);

// One conversion of a printf format starting at text[at] ('%'): its flags,
// width and precision, and letter. Returns the offset after the letter, or
// 0 when the conversion is not valid; a '*' sets *star.
std::size_t parse_conversion(std::string_view text, std::size_t at, std::string& spec, char& letter,
                             bool* star);

// Appends number formatted by one conversion (spec without the letter, as
// from parse_conversion) of the letters diouxX or eEfgG. Integer
// conversions take the value as a 64-bit integer.
void append_formatted_number(std::string& out, std::string_view spec, char letter, double number);

// Appends the number as CONVFMT and OFMT do: integral values as integers,
// others through the format (whose letter must be valid).
void awk_format_number(std::string& out, double number, const awk_number_format& format);

// The number at the start of text (leading blanks skipped), with hex and
// octal integers; *end receives where the number stopped (text when none).
double awk_parse_number(const char* text, const char** end);

// The number truncated toward zero into 64 bits, magnitudes of 2^63 and
// more wrapping as unsigned.
std::int64_t awk_to_integer(double number);

// Reads the text of a variable whose number is not known yet.
double awk_text_to_number(awk_variable& cell);
inline double awk_to_number(awk_variable& cell) {
    if (cell.flags & (CELL_NUMBER | CELL_NUMBER_CACHED))
        return cell.number;
    return awk_text_to_number(cell);
}
// The text of the cell, formatting a number through CONVFMT.
const std::string& awk_to_string(awk_variable& cell, const awk_number_format& convfmt);
// Whether the cell compares as a number: a number value, a text from input
// that reads as a number, or a cell never set.
bool awk_is_numeric(awk_variable& cell);
bool awk_is_true(awk_variable& cell);

// Setters change only the value; the array and link stay.
void awk_set_number(awk_variable& cell, double number);
void awk_set_string(awk_variable& cell, std::string_view text);
void awk_set_user_string(awk_variable& cell, std::string_view text);
// Copies the value of source (not its array).
void awk_copy_variable(awk_variable& destination, const awk_variable& source);
void awk_clear_variable(awk_variable& cell);
