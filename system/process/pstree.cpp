// pstree: the tree of processes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/process_scan.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("pstree", pstree_entry, usr_bin, drop,
                "[-p] [PID|USER]\n"
                "\n"
                "Display process tree, optionally start from USER or PID\n"
                "\n"
                "\t-p\tShow pids");

namespace {

struct pstree_node {
    std::string name;
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::vector<pstree_node*> children;
    pstree_node* parent = nullptr;
};

struct pstree_state {
    std::map<std::uint32_t, std::unique_ptr<pstree_node>> nodes;
    bool show_pids = false;
    std::size_t width = 0;
    std::size_t column = 0;
    std::vector<std::size_t> indent; // width of each depth's text
    std::vector<bool> more;          // siblings follow at that depth
    bool printed = false;
    std::string line;
};

pstree_node* find_or_make(pstree_state& state, std::uint32_t pid) {
    std::unique_ptr<pstree_node>& slot = state.nodes[pid];
    if (!slot) {
        slot = std::make_unique<pstree_node>();
        slot->pid = pid;
        slot->name = "?";
    }
    return slot.get();
}

void add_process(pstree_state& state, const char* name, std::uint32_t pid, std::uint32_t ppid,
                 std::uint32_t uid) {
    pstree_node* node = find_or_make(state, pid);
    node->name = name;
    node->uid = uid;
    if (ppid == pid)
        ppid = 0;
    pstree_node* parent = find_or_make(state, ppid);
    if (node->parent == parent)
        return;
    node->parent = parent;
    auto at = std::find_if(parent->children.begin(), parent->children.end(), [&](pstree_node* c) {
        const int order = std::strcmp(c->name.c_str(), node->name.c_str());
        return order > 0 || (order == 0 && c->uid > node->uid);
    });
    parent->children.insert(at, node);
}

// Writes text to the line, cut to the width with '+' in the last column.
void out_text(pstree_state& state, const std::string& text) {
    for (char c : text) {
        if (state.width && state.column + 1 >= state.width) {
            if (state.column + 1 == state.width) {
                state.line += '+';
                ++state.column;
            }
            continue;
        }
        state.line += c;
        ++state.column;
    }
}

void end_line(pstree_state& state) {
    std::puts(state.line.c_str());
    state.line.clear();
    state.column = 0;
}

std::string shown_name(const pstree_state& state, const pstree_node& node) {
    std::string text;
    for (unsigned char c : node.name) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c < 32 || c > 126) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    if (state.show_pids)
        text += "(" + std::to_string(node.pid) + ")";
    return text;
}

bool same_tree(const pstree_node& a, const pstree_node& b) {
    if (a.name != b.name || a.children.size() != b.children.size())
        return false;
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!same_tree(*a.children[i], *b.children[i]))
            return false;
    }
    return true;
}

void print_tree(pstree_state& state, const pstree_node& node, std::size_t depth, bool first,
                bool last, int repeats, int& open_brackets) {
    if (depth >= state.indent.size()) {
        state.indent.resize(depth + 256, 0);
        state.more.resize(depth + 256, false);
    }
    if (!first) {
        for (std::size_t level = 0; level + 1 < depth; ++level) {
            out_text(state, std::string(state.indent[level] + 1, ' '));
            out_text(state, state.more[level + 1] ? "| " : "  ");
        }
        if (depth > 0) {
            out_text(state, std::string(state.indent[depth - 1] + 1, ' '));
            out_text(state, last ? "`-" : "|-");
        }
    }
    std::string text = shown_name(state, node);
    if (repeats > 1) {
        text = std::to_string(repeats) + "*[" + text;
        ++open_brackets;
    }
    const std::size_t start = state.column;
    out_text(state, text);
    state.indent[depth] = state.column - start;
    state.printed = true;
    if (node.children.empty()) {
        out_text(state, std::string(static_cast<std::size_t>(open_brackets), ']'));
        open_brackets = 0;
        end_line(state);
        return;
    }
    // Like subtrees in a row are drawn once with their count; not with
    // pids, which would be lost.
    std::vector<std::pair<const pstree_node*, int>> groups;
    for (const pstree_node* child : node.children) {
        if (!state.show_pids && !groups.empty() && same_tree(*groups.back().first, *child))
            ++groups.back().second;
        else
            groups.push_back({child, 1});
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const bool child_first = i == 0;
        const bool child_last = i + 1 == groups.size();
        state.more[depth + 1] = !child_last;
        if (child_first)
            out_text(state, groups.size() > 1 ? "-+-" : "---");
        int brackets = child_first ? open_brackets : 0;
        if (child_first)
            open_brackets = 0;
        print_tree(state, *groups[i].first, depth + 1, child_first, child_last, groups[i].second,
                   brackets);
    }
}

} // namespace

int pstree_entry(int, char** argv) {
    pstree_state state;
    state.show_pids = parse_options(argv, "^p\0?1");
    state.width = terminal_width_of(STDIN_FILENO);
    std::uint32_t start = 1;
    bool by_user = false;
    uid_t user = 0;
    if (const char* operand = argv[optind]) {
        if (*operand >= '0' && *operand <= '9') {
            start = text_to_u32_or_die(operand);
        } else {
            by_user = true;
            user = uid_of_user_name_or_die(operand);
        }
    }
    process_snapshot* process = nullptr;
    const std::uint32_t flags = PSCAN_PID | PSCAN_PPID | PSCAN_COMM | PSCAN_UIDGID | PSCAN_TASKS;
    while ((process = scan_next_process(process, flags))) {
        if (process->pid == process->leader_pid || process->leader_pid == 0) {
            add_process(state, process->command_name, process->pid, process->ppid, process->uid);
        } else {
            // A thread hangs under its own group's leader, whether or not the
            // leader was seen yet.
            char name[20];
            std::snprintf(name, sizeof name, "{%.*s}", 16, process->command_name);
            add_process(state, name, process->pid, process->leader_pid, process->uid);
        }
    }
    if (!by_user) {
        const auto found = state.nodes.find(start);
        if (found != state.nodes.end() && found->second->name != "?") {
            int brackets = 0;
            print_tree(state, *found->second, 0, true, true, 1, brackets);
        }
    } else {
        for (const auto& [pid, node] : state.nodes) {
            if (node->uid != user || node->name == "?" ||
                (node->parent && node->parent->uid == user && node->parent->name != "?"))
                continue;
            if (state.printed)
                std::putchar('\n');
            int brackets = 0;
            print_tree(state, *node, 0, true, true, 1, brackets);
        }
    }
    if (!state.printed)
        fatal_error("no processes found");
    return 0;
}
