// reformime: split the MIME message on standard input into its parts, each
// written to a file or piped into a program.
//
// A multipart/mixed entity holds parts between delimiter lines of its
// boundary, which may themselves be multipart, down to a fixed depth; its
// preamble and epilogue are skipped. Every other entity is one part: its
// body is decoded (base64) or copied (7bit, 8bit) up to the delimiter of
// the enclosing boundary, and the delimiter line is consumed whole.

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/process/spawn.h"
#include "lib/text/encodings.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("reformime", reformime_entry, bin, drop,
                "[-x PREFIX | -X PROG ARGS]\n"
                "\n"
                "Split the MIME message on standard input into its parts\n"
                "\n"
                "\t-x PREFIX\tWrite each part to the file PREFIX followed by its\n"
                "\t\t\tfilename (or a unique name when it has none)\n"
                "\t-X PROG ARGS\tPipe each part into PROG; $CONTENT_TYPE, $CHARSET,\n"
                "\t\t\t$ENCODING and $FILENAME describe it\n"
                "\t-c CHARSET\tCharset of a part that names none (default us-ascii)\n"
                "\t-d, -e, -i, -s, -r, -m, -h, -o, -O\tAccepted and ignored\n"
                "\n"
                "Exit status 20 plus the status of a PROG that failed");

namespace {

constexpr const char* REFORMIME_OPTIONS = "^x:Xdeis:r:c:m:*h:o:O:\0x--X:X--x";

enum : unsigned {
    OPT_TO_FILES = option_bit(REFORMIME_OPTIONS, 'x'),
    OPT_TO_PROGRAM = option_bit(REFORMIME_OPTIONS, 'X'),
};

// Parts inside parts deeper than this are refused.
constexpr unsigned MAX_NESTING = 16;
constexpr int PROGRAM_FAILED_BASE = 20;
constexpr int WAIT_STATUS_MASK = 0xff;

struct reformime_state {
    unsigned options = 0;
    // The file-name prefix (with -x) or the program and its arguments.
    char** vector = nullptr;
    const char* default_charset = "us-ascii";
    // The current input line, reused.
    char* line = nullptr;
    std::size_t capacity = 0;
};

struct header_field {
    std::string name;
    std::string value;
};

// How the body of a part ended.
enum class part_end { delimiter, closing_delimiter, input };

struct part_result {
    int status = 0;
    part_end end = part_end::input;
};

// The next input line with its newline; none at the end of input.
std::optional<std::string_view> next_line(reformime_state& state) {
    const ssize_t got = getline(&state.line, &state.capacity, stdin);
    if (got <= 0)
        return std::nullopt;
    return std::string_view(state.line, static_cast<std::size_t>(got));
}

// Whether the line is a delimiter of the boundary; end says which kind.
bool is_delimiter(std::string_view line, std::string_view boundary, part_end& end) {
    if (boundary.empty() || !line.starts_with("--") || line.substr(2).size() < boundary.size() ||
        line.substr(2, boundary.size()) != boundary)
        return false;
    end = line.substr(2 + boundary.size()).starts_with("--") ? part_end::closing_delimiter
                                                             : part_end::delimiter;
    return true;
}

// Lines up to a delimiter of the boundary, which is consumed.
part_end skip_to_delimiter(reformime_state& state, std::string_view boundary) {
    part_end end = part_end::input;
    while (auto line = next_line(state)) {
        if (is_delimiter(*line, boundary, end))
            return end;
    }
    return part_end::input;
}

// The header fields up to the empty line, continuation lines joined and
// carriage returns dropped; none when the input had ended.
std::optional<std::vector<header_field>> read_header_block(reformime_state& state) {
    std::vector<header_field> fields;
    bool any = false;
    while (auto line = next_line(state)) {
        any = true;
        std::string text;
        for (const char c : *line) {
            if (c != '\r' && c != '\n')
                text += c;
        }
        if (text.empty())
            return fields;
        if ((text[0] == ' ' || text[0] == '\t') && !fields.empty()) {
            fields.back().value += text;
            continue;
        }
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos)
            continue;
        fields.push_back({text.substr(0, colon), text.substr(colon + 1)});
    }
    if (!any)
        return std::nullopt;
    return fields;
}

// The value of the last field of that name, or null.
const std::string* find_field(const std::vector<header_field>& fields, const char* name) {
    const std::string* found = nullptr;
    for (const header_field& field : fields) {
        if (strcasecmp(field.name.c_str(), name) == 0)
            found = &field.value;
    }
    return found;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

// The first item of a structured field value: what comes before its ';'.
std::string field_main_value(const std::string* value) {
    if (!value)
        return "";
    return trimmed(std::string_view(*value).substr(0, value->find(';')));
}

// The value of the parameter NAME=VALUE or NAME="QUOTED VALUE" of a
// structured field; a quoted value is kept whole, backslash escapes undone.
std::optional<std::string> field_parameter(const std::string* value, const char* name) {
    if (!value)
        return std::nullopt;
    const std::string& text = *value;
    std::size_t at = text.find(';');
    while (at != std::string::npos) {
        ++at;
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
        const std::size_t equals = text.find('=', at);
        if (equals == std::string::npos)
            return std::nullopt;
        const std::string key = trimmed(std::string_view(text).substr(at, equals - at));
        std::string parameter;
        std::size_t next = equals + 1;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])))
            ++next;
        if (next < text.size() && text[next] == '"') {
            for (++next; next < text.size() && text[next] != '"'; ++next) {
                if (text[next] == '\\' && next + 1 < text.size())
                    ++next;
                parameter += text[next];
            }
            next = text.find(';', next);
        } else {
            const std::size_t end = text.find(';', next);
            parameter = trimmed(std::string_view(text).substr(
                next, end == std::string::npos ? std::string::npos : end - next));
            next = end;
        }
        if (strcasecmp(key.c_str(), name) == 0)
            return parameter;
        at = next;
    }
    return std::nullopt;
}

// Where a part's body goes: a file, or the pipe into a program.
struct part_output {
    std::FILE* stream = nullptr;
    pid_t program = 0;
    std::string file_name;
};

part_output open_part_output(const reformime_state& state, const std::string& type,
                             const std::string& charset, const std::string& encoding,
                             const std::string& file_name) {
    part_output output;
    if (state.options & OPT_TO_PROGRAM) {
        pipe_ends pipe = pipe_or_die();
        std::fflush(nullptr);
        const pid_t pid = fork_or_die();
        if (pid == 0) {
            pipe.write.reset();
            relocate_fd(pipe.read.release(), STDIN_FILENO);
            setenv_or_die("CONTENT_TYPE", type.c_str());
            setenv_or_die("CHARSET", charset.c_str());
            setenv_or_die("ENCODING", encoding.c_str());
            setenv_or_die("FILENAME", file_name.c_str());
            exec_argv_or_die(state.vector);
        }
        output.program = pid;
        output.stream = stream_on_fd_write_or_die(pipe.write.release()).release();
        // A program that reads only part of its input must not end us.
        std::signal(SIGPIPE, SIG_IGN);
        return output;
    }
    output.file_name = std::string(state.vector[0]) + file_name;
    output.stream = open_stream_write_or_die(output.file_name.c_str()).release();
    return output;
}

// Closes the output; the part's status: 0, or 20 plus the status of a
// program that failed.
int close_part_output(part_output& output) {
    const bool closed = std::fclose(output.stream) == 0;
    if (!output.program) {
        if (!closed)
            fatal_errno("can't write '%s'", output.file_name.c_str());
        return 0;
    }
    // A write error only says that the program stopped reading: its status
    // tells whether it failed.
    std::signal(SIGPIPE, SIG_DFL);
    const int code = wait_exit_code(output.program) & WAIT_STATUS_MASK;
    return code ? PROGRAM_FAILED_BASE + code : 0;
}

void write_bytes(std::FILE* output, const char* data, std::size_t length) {
    std::fwrite(data, 1, length, output);
}

// The line end before a delimiter belongs to the delimiter, so each line's
// end is written only once the next line shows that the part goes on.
part_end copy_plain_body(reformime_state& state, std::string_view boundary, std::FILE* output) {
    part_end end = part_end::input;
    std::string held_line_end;
    while (auto line = next_line(state)) {
        if (is_delimiter(*line, boundary, end))
            return end;
        write_bytes(output, held_line_end.data(), held_line_end.size());
        std::string_view text = *line;
        const std::size_t kept = text.ends_with("\r\n") ? 2 : text.ends_with('\n') ? 1 : 0;
        held_line_end = text.substr(text.size() - kept);
        text.remove_suffix(kept);
        write_bytes(output, text.data(), text.size());
    }
    write_bytes(output, held_line_end.data(), held_line_end.size());
    return part_end::input;
}

bool holds_base64_digit(std::string_view text) {
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')
            return true;
    }
    return false;
}

part_end decode_base64_body(reformime_state& state, std::string_view boundary, std::FILE* output) {
    std::string pending;
    std::vector<char> decoded;
    part_end end = part_end::input;
    bool delimited = false;
    while (auto line = next_line(state)) {
        if (is_delimiter(*line, boundary, end)) {
            delimited = true;
            break;
        }
        pending += *line;
        decoded.resize(pending.size());
        char* cursor = decoded.data();
        const char* rest = base64_text_to_bytes(cursor, pending.c_str());
        write_bytes(output, decoded.data(), static_cast<std::size_t>(cursor - decoded.data()));
        pending.erase(0, static_cast<std::size_t>(rest - pending.c_str()));
    }
    if (holds_base64_digit(pending))
        fatal_error_text("truncated base64 input");
    return delimited ? end : part_end::input;
}

std::string unique_part_name() {
    return format_alloc_or_die("%llu.%u", static_cast<unsigned long long>(monotonic_microseconds()),
                               static_cast<unsigned>(getpid()));
}

// The file name a part asks for, without any directory; none for a name
// that is empty then.
std::optional<std::string> part_file_name(const std::vector<header_field>& fields) {
    std::optional<std::string> name =
        field_parameter(find_field(fields, "Content-Disposition"), "filename");
    if (!name)
        name = field_parameter(find_field(fields, "Content-Type"), "filename");
    if (!name)
        return std::nullopt;
    std::string base = base_name_trimmed(name->data());
    if (base.empty() || base == "/")
        return std::nullopt;
    return base;
}

part_result write_single_part(reformime_state& state, const std::vector<header_field>& fields,
                              const std::string& type, std::string_view boundary) {
    const std::string* content_type = find_field(fields, "Content-Type");
    const std::string charset =
        field_parameter(content_type, "charset").value_or(state.default_charset);
    std::string encoding = field_main_value(find_field(fields, "Content-Transfer-Encoding"));
    if (encoding.empty())
        encoding = "7bit";
    const bool base64 = strcasecmp(encoding.c_str(), "base64") == 0;
    if (!base64 && strcasecmp(encoding.c_str(), "7bit") != 0 &&
        strcasecmp(encoding.c_str(), "8bit") != 0)
        fatal_error("encoding '%s' not supported", encoding.c_str());
    const std::string file_name = part_file_name(fields).value_or(unique_part_name());

    part_output output = open_part_output(state, type, charset, encoding, file_name);
    part_result result;
    result.end = base64 ? decode_base64_body(state, boundary, output.stream)
                        : copy_plain_body(state, boundary, output.stream);
    result.status = close_part_output(output);
    return result;
}

int parse_multipart(reformime_state& state, const std::string& boundary, unsigned depth);

// One entity: its header block, then its body or its parts, up to the
// delimiter of the enclosing boundary (empty at the outermost level).
part_result parse_entity(reformime_state& state, std::string_view enclosing, unsigned depth) {
    const std::optional<std::vector<header_field>> fields = read_header_block(state);
    if (!fields)
        return {};
    const std::string* content_type = find_field(*fields, "Content-Type");
    std::string type = field_main_value(content_type);
    if (type.empty())
        type = "text/plain";
    if (strncasecmp(type.c_str(), "multipart/", 10) != 0)
        return write_single_part(state, *fields, type, enclosing);

    if (strcasecmp(type.c_str() + 10, "mixed") != 0)
        fatal_error("no support of content type '%s'", type.c_str());
    const std::optional<std::string> boundary = field_parameter(content_type, "boundary");
    if (!boundary || boundary->empty())
        fatal_error("not found: '%s'", "boundary");
    if (depth >= MAX_NESTING)
        fatal_error_text("parts nested too deeply");
    part_result result;
    result.status = parse_multipart(state, *boundary, depth + 1);
    if (result.status == 0)
        result.end = skip_to_delimiter(state, enclosing);
    return result;
}

// The parts between the delimiters of the boundary; the first failing
// part's status.
int parse_multipart(reformime_state& state, const std::string& boundary, unsigned depth) {
    if (skip_to_delimiter(state, boundary) != part_end::delimiter)
        return 0;
    for (;;) {
        const part_result part = parse_entity(state, boundary, depth);
        if (part.status != 0 || part.end != part_end::delimiter)
            return part.status;
    }
}

} // namespace

int reformime_entry(int, char** argv) {
    reformime_state state;
    const char* prefix = nullptr;
    const char* ignored = nullptr;
    option_list ignored_list;
    state.options =
        parse_options(argv, REFORMIME_OPTIONS, &prefix, &ignored, &ignored, &state.default_charset,
                      &ignored_list, &ignored, &ignored, &ignored);
    char* prefix_vector[] = {const_cast<char*>(prefix), nullptr};
    if (state.options & OPT_TO_FILES)
        state.vector = prefix_vector;
    else if ((state.options & OPT_TO_PROGRAM) && argv[optind])
        state.vector = argv + optind;
    else
        show_usage_and_exit();

    const int status = parse_entity(state, "", 0).status;
    std::free(state.line);
    return status;
}
