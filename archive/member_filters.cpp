// Member name filters.

#include "archive/member_filters.h"

#include <algorithm>
#include <fnmatch.h>

#include "archive/archive_reader.h"

namespace {

constexpr std::size_t CUT_NAME_MAX = 4095;

bool fnmatch_whole(const std::string& pattern, std::string_view name) {
    const std::string text(name);
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

} // namespace

bool has_wildcard(std::string_view pattern) {
    return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

std::string_view cut_name_like(std::string_view pattern, std::string_view name) {
    std::size_t slashes = std::count(pattern.begin(), pattern.end(), '/');
    std::size_t end = 0;
    for (; end < name.size(); ++end) {
        if (name[end] == '/' && slashes-- == 0)
            break;
    }
    return name.substr(0, std::min(end, CUT_NAME_MAX));
}

void name_pattern_list::add(std::string pattern) {
    const std::size_t index = patterns_.size();
    if (has_wildcard(pattern))
        wildcard_.push_back(index);
    else
        literal_[pattern].push_back(index);
    patterns_.push_back(std::move(pattern));
}

bool name_pattern_list::covers(std::size_t index, std::string_view name) const {
    const std::string& pattern = patterns_[index];
    return fnmatch_whole(pattern, cut_name_like(pattern, name));
}

bool name_pattern_list::mark_covering(std::string_view name, std::vector<bool>& found) const {
    bool any = false;
    if (!literal_.empty()) {
        for (std::size_t end = 0; end <= name.size() && end <= CUT_NAME_MAX; ++end) {
            if (end != name.size() && end != CUT_NAME_MAX && name[end] != '/')
                continue;
            const auto hit = literal_.find(name.substr(0, end));
            if (hit == literal_.end())
                continue;
            any = true;
            for (std::size_t index : hit->second)
                found[index] = true;
        }
    }
    for (std::size_t index : wildcard_) {
        if (covers(index, name)) {
            any = true;
            found[index] = true;
        }
    }
    return any;
}

std::size_t name_pattern_list::find_covering(std::string_view name) const {
    std::size_t first = NONE;
    if (!literal_.empty()) {
        for (std::size_t end = 0; end <= name.size() && end <= CUT_NAME_MAX; ++end) {
            if (end != name.size() && end != CUT_NAME_MAX && name[end] != '/')
                continue;
            const auto hit = literal_.find(name.substr(0, end));
            if (hit != literal_.end())
                first = std::min(first, hit->second.front());
        }
    }
    for (std::size_t index : wildcard_) {
        if (index >= first)
            break;
        if (covers(index, name))
            return index;
    }
    return first;
}

std::size_t name_pattern_list::find_whole(std::string_view name) const {
    std::size_t first = NONE;
    if (const auto hit = literal_.find(name); hit != literal_.end())
        first = hit->second.front();
    for (std::size_t index : wildcard_) {
        if (index >= first)
            break;
        if (fnmatch_whole(patterns_[index], name))
            return index;
    }
    return first;
}

bool accept_reject_filter(archive_reader& reader) {
    const std::string_view name = reader.entry.name ? *reader.entry.name : std::string_view();
    if (!reader.reject.empty() && reader.reject.find_covering(name) != name_pattern_list::NONE)
        return true;
    if (reader.accept.empty())
        return false;
    reader.accept_found.resize(reader.accept.size());
    return !reader.accept.mark_covering(name, reader.accept_found);
}

bool accept_listed_members(archive_reader& reader) {
    if (!reader.entry.name)
        return true;
    return reader.accept.find_whole(*reader.entry.name) == name_pattern_list::NONE;
}
