// The alias table of the POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace ash {

struct alias_record {
    alias_record* next;
    std::string name;
    std::string value;
    bool in_use;  // its text is being read
    bool removed; // unaliased while in use: freed when its text ends
};

alias_record* find_alias(std::string_view name);
void set_alias(std::string_view name, std::string_view value);
// false when there was no such alias.
bool remove_alias(std::string_view name);
void remove_all_aliases();
// Called when an alias text has been read through.
void alias_text_done(alias_record* alias);
// Calls visit(alias) for every alias in table order.
template <class F>
void for_each_alias(F visit);

namespace alias_detail {
inline constexpr int BUCKETS = 39;
extern constinit alias_record* table[BUCKETS];
} // namespace alias_detail

template <class F>
void for_each_alias(F visit) {
    for (alias_record* bucket : alias_detail::table)
        for (alias_record* a = bucket; a; a = a->next)
            if (!a->removed)
                visit(*a);
}

} // namespace ash
