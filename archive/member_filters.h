// Member name filters: the pattern lists that select and exclude archive
// members, and the entry filters built on them.
//
// A pattern covers a name when fnmatch (no flags) matches it against the
// leading part of the name that has as many components as the pattern: the
// pattern usr/bin covers usr/bin, usr/bin/ls and usr/bin/x/y, not usr/binx.
// Patterns without wildcard characters are kept in a hash table, so a list
// of thousands of names costs a few lookups a member, not a scan.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct archive_reader;

class name_pattern_list {
  public:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    void add(std::string pattern);
    bool empty() const { return patterns_.empty(); }
    std::size_t size() const { return patterns_.size(); }
    const std::string& operator[](std::size_t index) const { return patterns_[index]; }

    // The first pattern that covers the name, or NONE.
    std::size_t find_covering(std::string_view name) const;
    // Sets found[index] for every pattern that covers the name; true when
    // there was one. found has an entry for each pattern.
    bool mark_covering(std::string_view name, std::vector<bool>& found) const;
    // The first pattern that matches the whole name, or NONE.
    std::size_t find_whole(std::string_view name) const;

  private:
    std::vector<std::string> patterns_;
    struct text_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // Literal patterns by their text, each text with the indexes that hold it.
    std::unordered_map<std::string, std::vector<std::size_t>, text_hash, std::equal_to<>> literal_;
    std::vector<std::size_t> wildcard_;

    bool covers(std::size_t index, std::string_view name) const;
};

// Whether the text holds a character that fnmatch treats specially.
bool has_wildcard(std::string_view pattern);
// The leading part of name with as many '/' as pattern (the whole name when
// it has no more), cut at 4095 characters.
std::string_view cut_name_like(std::string_view pattern, std::string_view name);

// Entry filters: true skips the member.
//
// tar's: a member covered by a reject pattern is skipped; otherwise it is
// processed when the accept list is empty or covers it. Every accept pattern
// that covers a processed member is marked found.
bool accept_reject_filter(archive_reader& reader);
// cpio's: a member is processed only when an accept pattern matches its
// whole name.
bool accept_listed_members(archive_reader& reader);
