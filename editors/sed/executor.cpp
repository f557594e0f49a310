// The sed executor: the input reader, the output writer, the cycle, address
// matching and every command's action.

#include "editors/sed/executor.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/base/messages.h"
#include "lib/io/io.h"

namespace {

// `l` breaks its lines before this many columns.
constexpr std::size_t LIST_LINE_WIDTH = 70;

// The text `l` shows for one byte.
void append_listed_byte(std::string& out, unsigned char c) {
    static constexpr char ESCAPES[] = "\aa\bb\ff\nn\rr\tt\vv\\\\";
    for (const char* e = ESCAPES; *e; e += 2) {
        if (static_cast<unsigned char>(e[0]) == c) {
            out += '\\';
            out += e[1];
            return;
        }
    }
    if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
        return;
    }
    char octal[5];
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    out += octal;
}

} // namespace

void fail_sed_write() {
    fatal_exit_code = SED_WRITE_ERROR_STATUS;
    fatal_error_text("write error");
}

void write_sed_line(std::string_view text, sed_output& output, line_end end) {
    std::FILE* const stream = output.stream;
    if (output.last_char != '\n' && output.last_char != '\0')
        putc_unlocked('\n', stream);
    if (!text.empty()) {
        fwrite_unlocked(text.data(), 1, text.size(), stream);
        output.last_char = sed_output::ORDINARY;
    }
    switch (end) {
    case line_end::NEWLINE:
        putc_unlocked('\n', stream);
        output.last_char = '\n';
        break;
    case line_end::NUL:
        putc_unlocked('\0', stream);
        output.last_char = '\0';
        break;
    case line_end::NUL_AT_END:
        putc_unlocked('\0', stream);
        output.last_char = sed_output::ORDINARY;
        break;
    case line_end::NONE: break;
    }
    if (ferror_unlocked(stream))
        fail_sed_write();
}

void flush_sed_output(sed_output& output) {
    if (std::fflush(output.stream) != 0 || std::ferror(output.stream))
        fail_sed_write();
}

// ---- Input. ----------------------------------------------------------------

bool sed_input::open_next() {
    while (next_operand_ < operands_.size()) {
        const char* name = operands_[next_operand_++];
        if (name == STANDARD_INPUT_LABEL || std::strcmp(name, "-") == 0) {
            reader_.emplace(STDIN_FILENO, STANDARD_INPUT_LABEL);
            return true;
        }
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            report_errno_text(name);
            all_read_ = false;
            continue;
        }
        file_.reset(fd);
        reader_.emplace(fd, name);
        return true;
    }
    return false;
}

// The next block of whole lines of the open operand; false, with the
// operand finished and closed, at its end.
bool sed_input::next_block() {
    at_ = 0;
    if (const auto block = reader_->next_lines()) {
        block_ = *block;
        block_has_nul_ = std::memchr(block_.data(), '\0', block_.size()) != nullptr;
        return true;
    }
    block_ = {};
    if (!reader_->finish())
        all_read_ = false;
    reader_.reset();
    file_.reset();
    return false;
}

bool sed_input::next(std::string& text, line_end& end) {
    while (at_ >= block_.size()) {
        if (!reader_ && !open_next())
            return false;
        next_block();
    }
    const char* const start = block_.data() + at_;
    const std::size_t left = block_.size() - at_;
    const auto newline = static_cast<const char*>(std::memchr(start, '\n', left));
    const std::size_t length = newline ? newline - start : left;
    if (block_has_nul_) {
        if (const auto nul = static_cast<const char*>(std::memchr(start, '\0', length))) {
            text.assign(start, nul - start);
            at_ += nul - start + 1;
            end = line_end::NUL;
            // A NUL byte that ends the file is told apart by reading on.
            if (at_ >= block_.size() && !next_block())
                end = line_end::NUL_AT_END;
            return true;
        }
    }
    text.assign(start, length);
    at_ += newline ? length + 1 : length;
    end = newline ? line_end::NEWLINE : line_end::NONE;
    return true;
}

// ---- The cycle. ------------------------------------------------------------

void sed_executor::reset_addresses() {
    for (sed_command& command : script_.commands) {
        command.start_line = command.start_line_original;
        command.end_line = command.end_line_original;
        command.flags &= ~SED_RANGE_ACTIVE;
    }
}

// Whether another line follows; it is read only when this is asked (by `$`,
// `n`, `N` or the next cycle), so a line is done before the one after it
// has to arrive.
bool sed_executor::has_next() {
    if (next_state_ == lookahead::UNKNOWN)
        next_state_ =
            !quit_ && input_->next(next_line_, next_end_) ? lookahead::PRESENT : lookahead::ABSENT;
    return next_state_ == lookahead::PRESENT;
}

// Makes the line read ahead the pattern space.
void sed_executor::take_next_line() {
    pattern_space_.swap(next_line_);
    end_ = next_end_;
    next_state_ = lookahead::UNKNOWN;
}

bool sed_executor::run(std::span<const char* const> operands, sed_output& output) {
    sed_input input(operands);
    input_ = &input;
    output_ = &output;
    line_number_ = 0;
    if (!quit_ && input.next(pattern_space_, end_)) {
        next_state_ = lookahead::UNKNOWN;
        for (;;) {
            ++line_number_;
            substituted_ = false;
            outcome result;
            do
                result = execute_commands();
            while (result == outcome::RESTART);
            if (result == outcome::END_OF_SCRIPT && !script_.quiet)
                write_sed_line(pattern_space_, output, end_);
            flush_append_queue();
            if (!has_next())
                break;
            take_next_line();
        }
    }
    input_ = nullptr;
    output_ = nullptr;
    return input.all_read();
}

sed_executor::outcome sed_executor::execute_commands() {
    auto& commands = script_.commands;
    std::size_t at = 0;
    while (at < commands.size()) {
        sed_command& command = commands[at];
        std::size_t next = at + 1;
        if (!address_matches(command)) {
            if (command.letter == '{') {
                if (command.target == NO_TARGET)
                    fatal_error_text("unterminated {");
                next = command.target;
            }
            at = next;
            continue;
        }
        const outcome result = execute_command(command, next);
        if (result != outcome::CONTINUE)
            return result;
        at = next;
    }
    return outcome::END_OF_SCRIPT;
}

// ---- Addresses. ------------------------------------------------------------

// Tries an address regex (the last one tried for an empty one) on the
// pattern space; the regex tried is the previous one from then on.
bool sed_executor::regex_matches(const pattern_matcher* regex) {
    if (!regex)
        regex = previous_regex_;
    if (!regex)
        fatal_error_text("no previous regexp");
    previous_regex_ = regex;
    regmatch_t whole[1];
    return regex->match_groups(pattern_space_, 0, whole);
}

bool sed_executor::address_matches(sed_command& command) {
    const bool matched = command.has_address ? range_matches(command) : true;
    return matched != ((command.flags & SED_INVERTED) != 0);
}

// Whether the first address takes this line, when no range is active. A
// line-number start fires at the first line seen from its number on,
// unless that line is past a numeric end: then only the first address
// itself starts the range.
bool sed_executor::range_starts(sed_command& command) {
    const std::int64_t line = line_number_;
    if (command.start_line > 0) {
        if (line == command.start_line)
            return true;
        if (command.has_second_address && line > command.start_line &&
            !(command.end_line > 0 && line > command.end_line))
            return true;
    }
    if ((command.start_regex || (command.flags & SED_START_PREVIOUS)) &&
        regex_matches(command.start_regex))
        return true;
    return command.start_line == LAST_LINE && !has_next();
}

// Whether a range that takes this line goes on after it; the line that
// starts a range never ends it by the second address's regex.
bool sed_executor::range_goes_on(sed_command& command, bool starting) {
    if (!command.has_second_address)
        return false;
    if (command.end_regex || (command.flags & SED_END_PREVIOUS))
        return starting || !regex_matches(command.end_regex);
    if (command.end_line == LAST_LINE)
        return has_next();
    return line_number_ < command.end_line;
}

// A line past a numeric end (the lines between were never seen here) ends
// the range without being in it.
bool sed_executor::range_matches(sed_command& command) {
    bool active = command.flags & SED_RANGE_ACTIVE;
    if (active && command.end_line > 0 && line_number_ > command.end_line)
        active = false;
    if (!active) {
        command.end_line = command.end_line_original;
        if (!range_starts(command)) {
            command.flags &= ~SED_RANGE_ACTIVE;
            return false;
        }
        if (command.end_line < LAST_LINE)
            command.end_line = line_number_ + (-2 - command.end_line);
        if (command.start_line > 0)
            command.start_line = LINE_FIRED;
    }
    if (range_goes_on(command, !active))
        command.flags |= SED_RANGE_ACTIVE;
    else
        command.flags &= ~SED_RANGE_ACTIVE;
    return true;
}

// ---- Commands. -------------------------------------------------------------

void sed_executor::flush_append_queue() {
    for (const queued_text& queued : append_queue_) {
        if (!queued.is_file) {
            write_sed_line(queued.text, *output_, line_end::NEWLINE);
            continue;
        }
        // A file that cannot be read adds nothing, without a message.
        const unique_fd fd(open(queued.text.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            continue;
        line_reader reader(fd.get(), queued.text.c_str());
        while (const auto line = reader.next())
            write_sed_line(*line, *output_, line_end::NEWLINE);
    }
    append_queue_.clear();
}

void sed_executor::list_pattern_space() {
    std::string line, piece;
    for (const char c : pattern_space_) {
        piece.clear();
        append_listed_byte(piece, static_cast<unsigned char>(c));
        if (line.size() + piece.size() > LIST_LINE_WIDTH - 1) {
            line += '\\';
            write_sed_line(line, *output_, line_end::NEWLINE);
            line.clear();
        }
        line += piece;
    }
    line += '$';
    write_sed_line(line, *output_, line_end::NEWLINE);
}

// `b`, and a `t` or `T` that jumps: to the label, or past the end of the script.
inline sed_executor::outcome sed_executor::jump(const sed_command& command, std::size_t& next) {
    if (!command.has_label)
        return outcome::END_OF_SCRIPT;
    if (command.target == NO_TARGET)
        fatal_error("can't find label for jump to '%s'", command.text.c_str());
    next = command.target;
    return outcome::CONTINUE;
}

// Through the writer, so a line left without its newline is ended before the number.
inline void sed_executor::print_line_number() {
    char number[24];
    std::snprintf(number, sizeof number, "%" PRId64, line_number_);
    write_sed_line(number, *output_, line_end::NEWLINE);
}

// `D`: the pattern space up to its first newline.
inline sed_executor::outcome sed_executor::delete_first_line() {
    const std::size_t newline = pattern_space_.find('\n');
    if (newline == std::string::npos)
        return outcome::DELETE;
    pattern_space_.erase(0, newline + 1);
    return outcome::RESTART;
}

// `n`: prints the pattern space and replaces it with the next line.
inline sed_executor::outcome sed_executor::replace_with_next_line() {
    if (!script_.quiet)
        write_sed_line(pattern_space_, *output_, end_);
    if (!has_next())
        return outcome::DELETE;
    flush_append_queue();
    take_next_line();
    ++line_number_;
    substituted_ = false;
    return outcome::CONTINUE;
}

// `N`: appends the next line to the pattern space.
inline sed_executor::outcome sed_executor::append_next_line() {
    if (!has_next())
        return outcome::END_OF_SCRIPT;
    flush_append_queue();
    pattern_space_ += '\n';
    pattern_space_ += next_line_;
    end_ = next_end_;
    next_state_ = lookahead::UNKNOWN;
    ++line_number_;
    return outcome::CONTINUE;
}

// Runs one command whose address matched; `next`, the command to run after
// it, is changed by a jump.
sed_executor::outcome sed_executor::execute_command(const sed_command& command, std::size_t& next) {
    switch (command.letter) {
    case '=': print_line_number(); break;
    case 'a': append_queue_.push_back({command.text, false}); break;
    case 'i': write_sed_line(command.text, *output_, line_end::NEWLINE); break;
    case 'r': append_queue_.push_back({command.text, true}); break;
    case 'c':
        if (!(command.flags & SED_RANGE_ACTIVE))
            write_sed_line(command.text, *output_, line_end::NEWLINE);
        return outcome::DELETE;
    case 'd': return outcome::DELETE;
    case 'D': return delete_first_line();
    case 'g': pattern_space_ = hold_space_; break;
    case 'G':
        pattern_space_ += '\n';
        pattern_space_ += hold_space_;
        end_ = line_end::NEWLINE;
        break;
    case 'h': hold_space_ = pattern_space_; break;
    case 'H':
        hold_space_ += '\n';
        hold_space_ += pattern_space_;
        break;
    case 'x':
        pattern_space_.swap(hold_space_);
        end_ = line_end::NEWLINE;
        break;
    case 'l': list_pattern_space(); break;
    case 'n': return replace_with_next_line();
    case 'N': return append_next_line();
    case 'p': write_sed_line(pattern_space_, *output_, line_end::NEWLINE); break;
    case 'P':
        write_sed_line(std::string_view(pattern_space_).substr(0, pattern_space_.find('\n')),
                       *output_, line_end::NEWLINE);
        break;
    case 'q':
        next_state_ = lookahead::ABSENT;
        quit_ = true;
        return outcome::END_OF_SCRIPT;
    case 'b': return jump(command, next);
    case 't':
        if (!substituted_)
            break;
        substituted_ = false;
        return jump(command, next);
    case 'T':
        if (!substituted_)
            return jump(command, next);
        break;
    case 'w': write_sed_line(pattern_space_, *command.write_output, end_); break;
    case 'y':
        for (char& c : pattern_space_)
            c = command.text[static_cast<unsigned char>(c)];
        break;
    case 's': substitute(command); break;
    default: // `{` that matched, `}`, `:`
        break;
    }
    return outcome::CONTINUE;
}

// ---- Substitution. ---------------------------------------------------------

void sed_executor::append_replacement(const sed_command& command,
                                      std::span<const regmatch_t> groups) {
    for (const replacement_piece& piece : command.replacement) {
        if (piece.group < 0) {
            result_ += piece.text;
            continue;
        }
        const regmatch_t& group = groups[piece.group];
        if (group.rm_so >= 0)
            result_.append(pattern_space_, group.rm_so, group.rm_eo - group.rm_so);
    }
}

// An empty match right after the previous match is not a match of its own:
// `s/x*/-/g` turns "xxa" into "-a-", not "--a-".
void sed_executor::substitute(const sed_command& command) {
    const pattern_matcher* regex =
        command.substitute_regex ? command.substitute_regex : previous_regex_;
    if (!regex)
        fatal_error_text("no previous regexp");
    previous_regex_ = regex;
    regmatch_t group_storage[SED_MAX_GROUPS];
    const std::span<regmatch_t> groups(group_storage, command.groups_used);
    const std::string& text = pattern_space_;
    if (!regex->match_groups(text, 0, groups))
        return;
    result_.clear();
    std::size_t at = 0;
    std::size_t previous_end = std::string::npos;
    int count = 0;
    bool replaced = false;
    do {
        const auto start = static_cast<std::size_t>(groups[0].rm_so);
        const auto end = static_cast<std::size_t>(groups[0].rm_eo);
        if (start == end && start == previous_end) {
            if (start >= text.size())
                break;
            result_ += text[start];
            at = start + 1;
            continue;
        }
        ++count;
        result_.append(text, at, start - at);
        const bool chosen = command.which_match == 0 || count == command.which_match;
        if (chosen) {
            append_replacement(command, groups);
            replaced = true;
        } else {
            result_.append(text, start, end - start);
        }
        previous_end = end;
        at = end;
        if (start == end) {
            if (end < text.size())
                result_ += text[end];
            at = end + 1;
        }
        if (chosen && command.which_match != 0)
            break;
    } while (at <= text.size() && regex->match_groups(text, at, groups, MATCH_NOT_LINE_START));
    if (!replaced)
        return;
    if (at < text.size())
        result_.append(text, at);
    pattern_space_.swap(result_);
    substituted_ = true;
    if (command.flags & SED_PRINT)
        write_sed_line(pattern_space_, *output_, end_);
    if (command.write_output)
        write_sed_line(pattern_space_, *command.write_output, end_);
}
