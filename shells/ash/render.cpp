// Parse trees of the POSIX shell written back as command text.

#include "shells/ash/render.h"

#include <iterator>
#include <string>

namespace ash {

namespace {

void render_redirections(const redirection* r, std::string& out) {
    for (; r; r = r->next) {
        out += ' ';
        static constexpr const char* ops[] = {">",  ">&", ">|", "<",  "<>",
                                              ">>", ">&", "<&", "<<", "<<"};
        const int default_fd = (r->kind == REDIR_FROM || r->kind == REDIR_FROM_TO ||
                                r->kind == REDIR_DUP_IN || r->kind >= REDIR_HEREDOC_QUOTED)
                                   ? 0
                                   : 1;
        if (r->fd != default_fd)
            out += std::to_string(r->fd);
        out += ops[r->kind];
        if (r->kind >= REDIR_HEREDOC_QUOTED)
            out += "...";
        else if (r->target)
            render_word(r->target, out);
        else if (r->target_fd < 0)
            out += '-';
        else
            out += std::to_string(r->target_fd);
    }
}

} // namespace

void render_word(const word* w, std::string& out) {
    const substitution* sub = w->substitutions;
    bool dq = false;
    for (const char* p = w->text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
        case CTL_ESCAPE:
            if (p[1]) {
                const char e = *++p;
                if (dq && (e == '"' || e == '`' || e == '$' || e == '\\'))
                    out += '\\';
                else if (!dq)
                    out += '\\';
                out += e;
            }
            break;
        case CTL_QUOTE_MARK:
            out += '"';
            dq = !dq;
            break;
        case CTL_VAR: {
            const unsigned char subtype = static_cast<unsigned char>(*++p);
            out += "${";
            if ((subtype & VSTYPE) == VSLENGTH)
                out += '#';
            ++p;
            while (*p && *p != '=')
                out += *p++;
            static constexpr const char* ops[] = {"",  "",   "-", "+", "?", "=", "%", "%%",
                                                  "#", "##", "",  "",  ":", "/", "//"};
            if (subtype & VAR_COLON)
                out += ':';
            const unsigned type = subtype & VSTYPE;
            if (type < std::size(ops))
                out += ops[type];
            if (type == VSNORMAL || type == VSLENGTH)
                out += '}';
            break;
        }
        case CTL_END_VAR: out += '}'; break;
        case CTL_BACKQUOTE:
            out += "$(";
            if (sub) {
                if (sub->tree)
                    render_command(sub->tree, out);
                sub = sub->next;
            }
            out += ')';
            break;
        case CTL_ARITH: out += "$(("; break;
        case CTL_END_ARITH: out += "))"; break;
        default: out += static_cast<char>(c);
        }
    }
}

namespace {

void render_words(const word* w, std::string& out) {
    for (bool first = true; w; w = w->next, first = false) {
        if (!first)
            out += ' ';
        render_word(w, out);
    }
}

void render_pipe(const node* n, std::string& out) {
    for (const pipe_cell* c = n->commands; c; c = c->next) {
        render_command(c->command, out);
        if (c->next)
            out += " | ";
    }
    if (n->background)
        out += " &";
}

void render_if(const node* n, std::string& out) {
    out += "if ";
    render_command(n->left, out);
    out += "; then ";
    render_command(n->right, out);
    if (n->third) {
        out += "; else ";
        render_command(n->third, out);
    }
    out += "; fi";
}

// "while"/"until" with its test, or "for" with its words, and the body.
void render_loop(const node* n, std::string& out) {
    if (n->kind == NODE_FOR) {
        out += "for ";
        out += n->name;
        out += " in";
        for (const word* w = n->words; w; w = w->next) {
            out += ' ';
            render_word(w, out);
        }
    } else {
        out += n->kind == NODE_WHILE ? "while " : "until ";
        render_command(n->left, out);
    }
    out += "; do ";
    render_command(n->right, out);
    out += "; done";
}

void render_case(const node* n, std::string& out) {
    out += "case ";
    render_word(n->words, out);
    out += " in ";
    for (const case_item* i = n->items; i; i = i->next) {
        render_word(i->patterns, out);
        out += ") ";
        render_command(i->body, out);
        out += ";; ";
    }
    out += "esac";
}

} // namespace

void render_command(const node* n, std::string& out) {
    if (!n)
        return;
    switch (n->kind) {
    case NODE_COMMAND:
        render_words(n->words, out);
        render_redirections(n->redirections, out);
        break;
    case NODE_PIPE: render_pipe(n, out); break;
    case NODE_REDIRECTED:
    case NODE_BACKGROUND:
        render_command(n->left, out);
        render_redirections(n->redirections, out);
        break;
    case NODE_SUBSHELL:
        out += '(';
        render_command(n->left, out);
        out += ')';
        render_redirections(n->redirections, out);
        break;
    case NODE_AND:
    case NODE_OR:
    case NODE_SEQUENCE:
        render_command(n->left, out);
        out += n->kind == NODE_AND ? " && " : n->kind == NODE_OR ? " || " : "; ";
        render_command(n->right, out);
        break;
    case NODE_IF: render_if(n, out); break;
    case NODE_WHILE:
    case NODE_UNTIL:
    case NODE_FOR: render_loop(n, out); break;
    case NODE_CASE: render_case(n, out); break;
    case NODE_FUNCTION_DEF:
        out += n->name;
        out += "() { ... }";
        break;
    case NODE_NOT:
        out += '!';
        render_command(n->left, out);
        break;
    }
}

} // namespace ash
