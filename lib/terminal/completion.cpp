// Tab completion for the line editor.

#include "lib/terminal/completion.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#include "lib/accounts/accounts.h"
#include "lib/files/paths.h"
#include "lib/terminal/line_editor_work.h"
#include "lib/text/unicode.h"

namespace {

// Marks a character that quoting took out of the rules below.
constexpr std::uint16_t QUOTED = 0x100;
// Longest line, in UTF-8 bytes, that complete_word will build; an insertion that would go past it
// is dropped whole.
constexpr std::size_t COMPLETED_LINE_MAX_BYTES = 1023;
constexpr unsigned COLUMN_GAP = 2;

// Serves two ends that must agree: escape_special_chars puts a backslash before these, and
// complete_word counts them to work out how many bytes the typed part took. "/" and "~" are
// absent, so paths and "~NAME/" pass unescaped.
const char SPECIAL_CHARS[] = " `\"#$%^&*()=+{}[]:;'|\\<>?";

using cells = std::vector<std::uint16_t>;

// strchr also finds the terminating NUL, hence the test of c first.
bool is_special(char c) {
    return c && std::strchr(SPECIAL_CHARS, c);
}

// Erasing the backslash moves the escaped character to index i, where it is marked and then
// stepped over. Two backslashes thus leave one quoted backslash, and a backslash at the very end
// just disappears.
void remove_backslashes(cells& word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '\\')
            continue;
        word.erase(word.begin() + i);
        if (i < word.size())
            word[i] |= QUOTED;
    }
}

// Runs after remove_backslashes, so an escaped quote is already marked, no longer equals a plain
// quote and opens nothing. A quote still open at the end marks everything after it: in "my fi
// without its closing quote the space becomes 0x120 and does not split the word.
void remove_quotes(cells& word) {
    std::uint16_t open = 0;
    for (std::size_t i = 0; i < word.size();) {
        const std::uint16_t c = word[i];
        if (!open && (c == '\'' || c == '"')) {
            open = c;
            word.erase(word.begin() + i);
        } else if (open && c == open) {
            open = 0;
            word.erase(word.begin() + i);
        } else {
            if (open)
                word[i] |= QUOTED;
            ++i;
        }
    }
}

// Tells a command separator from the second half of a redirection: the "&" of ">&" or "<&" and the
// "|" of ">|" do not separate commands. Quoted cells carry the extra bit and so never compare
// equal here.
bool is_separator_at(const cells& word, std::size_t i) {
    const std::uint16_t c = word[i];
    if (c != ';' && c != '&' && c != '|')
        return false;
    if (i == 0)
        return true;
    const std::uint16_t before = word[i - 1];
    if (c == '&' && (before == '<' || before == '>'))
        return false;
    return !(c == '|' && before == '>');
}

void remove_commands_before_separators(cells& word) {
    for (std::size_t i = 0; i < word.size();) {
        if (!is_separator_at(word, i)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        // "&&", "||" and ";;" go as one separator.
        if (end < word.size() && word[end] == word[i])
            ++end;
        word.erase(word.begin(), word.begin() + end);
        // The erase moved the rest to the front, so the scan starts over.
        i = 0;
    }
}

// A closed pair loses its opening quote and contents but keeps the closing quote, and the search
// goes on behind it. With an unclosed quote the cursor is inside the substitution, so everything
// up to that quote goes: "echo `ls fo" becomes "ls fo".
void remove_back_quoted(cells& word) {
    std::size_t from = 0;
    for (;;) {
        const auto open = std::find(word.begin() + from, word.end(), '`');
        if (open == word.end())
            return;
        const auto close = std::find(open + 1, word.end(), '`');
        if (close == word.end()) {
            word.erase(word.begin(), open + 1);
            from = 0;
        } else {
            from = open - word.begin() + 1;
            word.erase(open, close);
        }
    }
}

// The reverse iterator's base() points one past the match, so the stop character is erased too.
// Without a stop in the word nothing changes.
void remove_through_last_of(cells& word, std::initializer_list<std::uint16_t> stops) {
    const auto last = std::find_first_of(word.rbegin(), word.rend(), stops.begin(), stops.end());
    if (last != word.rend())
        word.erase(word.begin(), last.base());
}

// Needs a word without leading spaces, as an unquoted space ends the command name. "ca" stays a
// command, "cd sr" gives a directory through the space at index 2, and "cat x", "cd a b" or "a>b"
// give a file.
completion_kind kind_of(const cells& word) {
    completion_kind kind = COMPLETE_COMMAND;
    const bool is_cd = word.size() >= 2 && word[0] == 'c' && word[1] == 'd';
    for (std::size_t i = 0; i < word.size(); ++i) {
        const std::uint16_t c = word[i];
        if (c != '<' && c != '>' && c != ' ')
            continue;
        if (c == ' ' && i == 2 && is_cd) {
            kind = COMPLETE_DIRECTORY;
            continue;
        }
        return COMPLETE_FILE;
    }
    return kind;
}

// names must not be empty. The first name is shortened against each of the others in turn.
std::string common_prefix(const std::vector<std::string>& names) {
    std::string prefix = names.front();
    for (const std::string& name : names) {
        const auto differ = std::mismatch(prefix.begin(), prefix.end(), name.begin(), name.end());
        prefix.erase(differ.first, prefix.end());
    }
    // A prefix ends with a whole character.
    std::size_t start = prefix.size();
    while (start > 0 && is_utf8_continuation(prefix[start - 1]))
        --start;
    // The bytes may agree halfway into a character: names starting with C3 A9 and C3 A8 share only
    // C3. start - 1 is the last lead byte; if decoding from there fails or stops short of the end,
    // that partial character is cut off.
    if (start > 0) {
        std::uint32_t code_point;
        const char* end = utf8_decode_code_point(code_point, prefix.c_str() + start - 1);
        if (code_point == INVALID_CODE_POINT || end != prefix.c_str() + prefix.size())
            prefix.resize(start - 1);
    }
    return prefix;
}

std::vector<std::string> search_path_directories(const line_editor_work_state& work) {
    const line_editor_context& context = *work.context;
    const char* path =
        context.flags & LINE_EDITOR_PATH_IN_CONTEXT ? context.path_text : std::getenv("PATH");
    // With no usable path, commands are looked for in the current directory.
    if (!path || !*path || std::strcmp(path, ":") == 0)
        return {"."};
    std::vector<std::string> directories;
    for (const char* at = path; *at;) {
        const char* colon = std::strchr(at, ':');
        if (!colon) {
            directories.emplace_back(at);
            break;
        }
        directories.emplace_back(at, colon);
        at = colon + 1;
    }
    return directories;
}

// The directory part with a leading "~/" or "~USER/" made absolute.
std::string expand_home(const line_editor_work_state& work, const std::string& directory) {
    // The caller passes the directory with its trailing slash, so the find below succeeds for
    // anything that starts with "~". "~/src/" becomes the home directory plus "/src/"; with an
    // unknown user the text is returned unchanged.
    if (directory.size() < 2 || directory[0] != '~')
        return directory;
    const std::size_t slash = directory.find('/');
    if (slash == 1)
        return work.home_directory + directory.substr(1);
    const std::string user = directory.substr(1, slash - 1);
    const passwd* account = find_passwd_by_name(user.c_str());
    if (!account || !account->pw_dir)
        return directory;
    return account->pw_dir + directory.substr(slash);
}

// Matches are added as bare names, without the directory, which is why complete_path_or_command
// returns only the length of the last part. A directory that cannot be opened adds nothing.
void add_directory_entries(line_editor_work_state& work, const std::string& directory,
                           const std::string& prefix, completion_kind kind) {
    DIR* listing = opendir(directory.c_str());
    if (!listing)
        return;
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        // "." and ".." are offered only once something has been typed that they match.
        if (prefix.empty() && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0))
            continue;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const std::string path = join_path_alloc(directory.c_str(), name);
        struct stat info;
        // stat follows links, so a link to a directory gets its "/". lstat is the fallback that
        // keeps a dangling link among the candidates.
        if (stat(path.c_str(), &info) != 0 && lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            add_completion_match(work, std::string(name) + "/");
        else if (kind != COMPLETE_DIRECTORY)
            add_completion_match(work, name);
    }
    closedir(listing);
}

// Names run down the columns. With 5 names, a widest of 10 and 30 screen columns, the column width
// is 12, so there are 2 columns and 3 rows: row 0 shows names 0 and 3, row 2 only name 2. If fewer
// than two columns fit, each name has its own row.
void list_matches(line_editor_work_state& work) {
    unsigned widest = 0;
    for (const std::string& match : work.matches)
        widest = std::max(widest, static_cast<unsigned>(text_display_width(match.c_str())));
    const unsigned column_width = widest + COLUMN_GAP;
    const unsigned count = static_cast<unsigned>(work.matches.size());
    unsigned columns = work.columns / column_width;
    unsigned rows = count;
    if (columns > 1)
        rows = (count + columns - 1) / columns;
    for (unsigned row = 0; row < rows; ++row) {
        for (unsigned index = row; index < count; index += rows) {
            const std::string shown = printable_copy_unicode(nullptr, work.matches[index].c_str());
            // Another name follows on this row, so pad. The padding is printed as an empty string
            // of a given width, because printf would count the bytes of the name and not its
            // columns.
            if (index + rows < count) {
                std::printf("%s%-*s", shown.c_str(),
                            static_cast<int>(column_width - text_display_width(shown.c_str())), "");
            } else {
                std::puts(shown.c_str());
            }
        }
    }
}

void list_candidates(line_editor_work_state& work) {
    if (work.matches.empty())
        return;
    // move_to_new_line runs the cursor to the end of the line, so its place is saved first. The
    // prompt is then redrawn below the list, with no rows to go up.
    const unsigned cursor = work.cursor;
    move_to_new_line(work);
    list_matches(work);
    redraw_edit_line(work, 0, work.length - cursor, false);
}

// What to put in place of the word, or nothing.
bool choose_insertion(line_editor_work_state& work, std::string& insert) {
    if (work.matches.size() == 1) {
        // A single match settles the word, so the next Tab must complete afresh (inside the
        // directory just inserted, say) and not list this old match.
        work.last_key_was_tab = false;
        insert = escape_special_chars(work.matches.front());
        if (insert.back() != '/')
            insert += ' ';
        return true;
    }
    ring_bell();
    if (work.matches.empty())
        return false;
    const std::string prefix = common_prefix(work.matches);
    if (prefix.empty())
        return false;
    insert = escape_special_chars(prefix);
    return true;
}

void complete_word(line_editor_work_state& work) {
    work.last_key_was_tab = true;
    const std::string before_cursor = line_as_utf8(work, work.cursor);
    std::string word = before_cursor;
    const completion_kind kind = find_completion_token(word);
    work.matches.clear();

    std::size_t prefix_length = 0;
    if ((work.context->flags & LINE_EDITOR_USER_NAMES) && word[0] == '~' &&
        word.find('/') == std::string::npos)
        prefix_length = complete_user_name(work, word);
    // A "~" word that fits no user is still tried as a file or command name.
    if (work.matches.empty())
        prefix_length = complete_path_or_command(work, word, kind);
    prefix_length = std::min(prefix_length, word.size());
    prefix_length += std::count_if(word.end() - prefix_length, word.end(), is_special);

    // The same command can turn up in several search directories and among the builtin names;
    // sorting brings the copies together for unique.
    std::sort(work.matches.begin(), work.matches.end());
    work.matches.erase(std::unique(work.matches.begin(), work.matches.end()), work.matches.end());
    std::string insert;
    if (!choose_insertion(work, insert) || prefix_length > insert.size())
        return;

    const std::string whole = line_as_utf8(work, work.length);
    const std::size_t new_bytes = insert.size() + whole.size() - prefix_length;
    if (new_bytes > COMPLETED_LINE_MAX_BYTES || new_bytes > work.byte_capacity)
        return;
    const std::string head = before_cursor + insert.substr(prefix_length);
    const std::string text = head + whole.substr(before_cursor.size());
    // load_line_text empties the line when the text does not decode, so such a result is turned
    // away while the old line is still intact.
    if (utf8_to_wide_string(nullptr, text.c_str(), text.size() + 1) < 0)
        return;
    const unsigned rows_up = work.screen_row;
    // The first load serves only to learn the cursor position in code points after the insertion;
    // the second puts the whole line in place. Neither touches the screen or screen_row.
    load_line_text(work, head.c_str());
    const unsigned new_cursor = work.cursor;
    load_line_text(work, text.c_str());
    redraw_edit_line(work, rows_up, work.length > new_cursor ? work.length - new_cursor : 0, false);
}

} // namespace

void add_completion_match(line_editor_work_state& work, std::string candidate) {
    const bool has_control = std::any_of(candidate.begin(), candidate.end(), [](char c) {
        // Where char is signed, UTF-8 bytes would be negative and pass for control bytes without
        // this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    if (!has_control)
        work.matches.push_back(std::move(candidate));
}

// The order of the steps matters: backslashes and quotes go first, because they mark the
// characters that the later steps must not take for syntax. For ls; cat "my fi the separator step
// leaves " cat my fi" with its last space marked, the kind is a file, and the cut after the last
// plain space leaves "my fi".
completion_kind find_completion_token(std::string& text) {
    cells word(text.begin(), text.end());
    // A signed char above 0x7F widens with its high bits set, which would look like the QUOTED
    // mark.
    for (auto& cell : word)
        cell &= 0xFF;
    remove_backslashes(word);
    remove_quotes(word);
    remove_commands_before_separators(word);
    remove_back_quoted(word);
    remove_through_last_of(word, {'(', '{'});
    // kind_of would take a leading space for the end of a command name.
    word.erase(word.begin(),
               std::find_if(word.begin(), word.end(), [](std::uint16_t c) { return c != ' '; }));
    const completion_kind kind = kind_of(word);
    // "&" and "|" can still be here as part of ">&" and ">|".
    remove_through_last_of(word, {' ', '&', '<', '>', '|'});
    text.assign(word.size(), '\0');
    std::transform(word.begin(), word.end(), text.begin(),
                   [](std::uint16_t c) { return static_cast<char>(c & 0xFF); });
    return kind;
}

// The word must begin with "~". As each match includes the "~", the whole word counts as typed:
// "~ro" can give "~root/" with 3 bytes already there.
std::size_t complete_user_name(line_editor_work_state& work, const std::string& word) {
    const char* typed = word.c_str() + 1;
    const std::size_t typed_length = word.size() - 1;
    rewind_passwd_scan();
    while (const passwd* account = next_passwd_entry()) {
        if (std::strncmp(account->pw_name, typed, typed_length) == 0)
            add_completion_match(work, std::string("~") + account->pw_name + "/");
    }
    end_passwd_scan();
    return word.size();
}

// A slash in the word decides before the kind does: "./ru" or "/bin/l" looks only in that
// directory, even for a command. Otherwise a command takes the search path and builtin names, and
// the rest the current directory.
std::size_t complete_path_or_command(line_editor_work_state& work, const std::string& word,
                                     completion_kind kind) {
    const std::size_t slash = word.rfind('/');
    std::vector<std::string> directories;
    std::string prefix = word;
    if (slash != std::string::npos) {
        directories.push_back(expand_home(work, word.substr(0, slash + 1)));
        prefix = word.substr(slash + 1);
    } else if (kind == COMPLETE_COMMAND) {
        directories = search_path_directories(work);
        if (const auto names = work.context->name_enumerator) {
            // The enumerator is called with 0, 1, 2 and so on until it returns NULL.
            for (int i = 0; const char* name = names(i); ++i) {
                if (std::strncmp(name, prefix.c_str(), prefix.size()) == 0)
                    add_completion_match(work, name);
            }
        }
    } else {
        directories.push_back(".");
    }
    for (const std::string& directory : directories)
        add_directory_entries(work, directory, prefix, kind);
    return prefix.size();
}

std::string escape_special_chars(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (is_special(c))
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// last_key_was_tab holds only between two Tabs in a row, as edit_until_done clears it on other
// keys. The listing can therefore use the matches that complete_word left in work.
void complete_at_cursor(line_editor_work_state& work) {
    if (work.last_key_was_tab)
        list_candidates(work);
    else
        complete_word(work);
}
