// The alias table.

#include "shells/ash/aliases.h"

namespace ash {

namespace alias_detail {
constinit alias_record* table[BUCKETS] = {};
}

namespace {

alias_record** bucket_of(std::string_view name) {
    unsigned hash = 0;
    for (unsigned char c : name)
        hash = hash * 31 + c;
    return &alias_detail::table[hash % alias_detail::BUCKETS];
}

alias_record** find_link(std::string_view name) {
    alias_record** link = bucket_of(name);
    while (*link && ((*link)->name != name || (*link)->removed))
        link = &(*link)->next;
    return link;
}

void drop(alias_record** link) {
    alias_record* a = *link;
    if (a->in_use) {
        a->removed = true;
        return;
    }
    *link = a->next;
    delete a;
}

} // namespace

alias_record* find_alias(std::string_view name) {
    return *find_link(name);
}

void set_alias(std::string_view name, std::string_view value) {
    alias_record** link = find_link(name);
    if (*link) {
        if (!(*link)->in_use) {
            (*link)->value = value;
            return;
        }
        (*link)->removed = true;
        link = find_link(name);
    }
    *link = new alias_record{nullptr, std::string(name), std::string(value), false, false};
}

bool remove_alias(std::string_view name) {
    alias_record** link = find_link(name);
    if (!*link)
        return false;
    drop(link);
    return true;
}

void remove_all_aliases() {
    for (alias_record*& bucket : alias_detail::table) {
        alias_record** link = &bucket;
        while (*link) {
            if ((*link)->in_use) {
                (*link)->removed = true;
                link = &(*link)->next;
            } else {
                drop(link);
            }
        }
    }
}

void alias_text_done(alias_record* alias) {
    alias->in_use = false;
    if (!alias->removed)
        return;
    for (alias_record** link = bucket_of(alias->name); *link; link = &(*link)->next)
        if (*link == alias) {
            *link = alias->next;
            delete alias;
            return;
        }
}

} // namespace ash
