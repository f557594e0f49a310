#!/usr/bin/env python3
"""Generates the applet tables from the KORVANE_COMMAND declarations.

Every source file below the named folders is scanned for declarations (see
core/command.h). The output is a C++ source with the sorted name table, the
entry table, the block samples, the packed install directories and set-uid
classes, and the usage texts and embedded scripts as bzip2 streams without
their "BZ" signature; and a header with the sizes as constants. With
--commands-doc it also writes the index of commands: each name, where it is
installed and the source that declares it.
"""

import argparse
import bz2
import os
import re
import sys

INSTALL_DIRS = {"root": 0, "bin": 1, "sbin": 2, "usr_bin": 3, "usr_sbin": 4}
INSTALL_DIR_TEXTS = ["/", "/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/"]
SUID_CLASSES = {"drop": 0, "keep": 1, "must_be_suid": 2}
SAMPLE_COUNT = 7
BLOCK_COUNT = SAMPLE_COUNT + 1
# The embedded scripts, in script-index order, and the applets that run them.
SCRIPTS = ["mim", "nologin"]
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "?": "?",
           "a": "\a", "b": "\b", "f": "\f", "v": "\v", "0": "\0"}


class DeclarationError(Exception):
    pass


def decode_string_literals(text, where):
    """Joins adjacent ordinary string literals into one Python string."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c.isspace():
            i += 1
            continue
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
            continue
        if c != '"':
            raise DeclarationError(f"{where}: usage must be string literals, found {c!r}")
        i += 1
        while True:
            if i >= len(text):
                raise DeclarationError(f"{where}: unterminated string")
            c = text[i]
            if c == '"':
                i += 1
                break
            if c == "\\":
                e = text[i + 1]
                if e == "x":
                    m = re.match(r"[0-9a-fA-F]{1,2}", text[i + 2:])
                    out.append(chr(int(m.group(0), 16)))
                    i += 2 + len(m.group(0))
                    continue
                if e in "01234567":
                    m = re.match(r"[0-7]{1,3}", text[i + 1:])
                    out.append(chr(int(m.group(0), 8)))
                    i += 1 + len(m.group(0))
                    continue
                if e not in ESCAPES:
                    raise DeclarationError(f"{where}: unknown escape \\{e}")
                out.append(ESCAPES[e])
                i += 2
                continue
            out.append(c)
            i += 1
    return "".join(out)


def split_arguments(text, where):
    """Splits a macro's argument text at the commas outside strings and parentheses."""
    args, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "(":
            depth += 1
        elif c == ")":
            if depth == 0:
                args.append(text[start:i])
                return args, i
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i])
            start = i + 1
        i += 1
    raise DeclarationError(f"{where}: unterminated declaration")


def declarations_in(path, relative):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for m in re.finditer(r"^\s*KORVANE_COMMAND\(", text, re.M):
        line = text.count("\n", 0, m.start()) + 1
        where = f"{relative}:{line}"
        if not text.startswith('"', m.end()):
            raise DeclarationError(f"{where}: the name must follow KORVANE_COMMAND( on its line")
        args, _ = split_arguments(text[m.end():], where)
        if len(args) != 5:
            raise DeclarationError(f"{where}: a declaration has five arguments")
        name = decode_string_literals(args[0], where)
        entry, directory, suid = (a.strip() for a in args[1:4])
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", entry):
            raise DeclarationError(f"{where}: bad entry name {entry!r}")
        if directory not in INSTALL_DIRS:
            raise DeclarationError(f"{where}: unknown install directory {directory!r}")
        if suid not in SUID_CLASSES:
            raise DeclarationError(f"{where}: unknown set-uid class {suid!r}")
        usage = decode_string_literals(args[4], where)
        if "\0" in name or "\0" in usage or not name:
            raise DeclarationError(f"{where}: names and usage texts hold no NUL")
        yield {"name": name, "entry": entry, "dir": INSTALL_DIRS[directory],
               "suid": SUID_CLASSES[suid], "usage": usage, "where": where, "source": relative}


def collect(source_root, folders):
    commands = {}
    for folder in folders:
        top = os.path.join(source_root, folder)
        for base, dirs, files in os.walk(top):
            dirs.sort()
            for file in sorted(files):
                if not file.endswith(".cpp"):
                    continue
                path = os.path.join(base, file)
                for decl in declarations_in(path, os.path.relpath(path, source_root)):
                    if decl["name"] in commands:
                        raise DeclarationError(
                            f"{decl['where']}: {decl['name']} is also declared at "
                            f"{commands[decl['name']]['where']}")
                    commands[decl["name"]] = decl
    return [commands[n] for n in sorted(commands, key=lambda n: n.encode())]


def c_bytes(data):
    rows = []
    for i in range(0, len(data), 16):
        rows.append("    " + ", ".join(str(b) for b in data[i:i + 16]) + ",")
    return "\n".join(rows) if rows else "    0,"


def c_string(text):
    out = []
    for ch in text.encode():
        if ch == 0:
            out.append("\\0")
        elif ch in (0x22, 0x5c):
            out.append("\\" + chr(ch))
        elif 0x20 <= ch < 0x7f:
            out.append(chr(ch))
        else:
            out.append(f"\\{ch:03o}")
    return '"' + "".join(out) + '"'


def pack(texts):
    """One bzip2 stream of the NUL-separated texts, without its "BZ" signature."""
    raw = "\0".join(texts).encode() + b"\0"
    packed = bz2.compress(raw, 9)
    assert packed[:2] == b"BZ"
    return packed[2:], len(raw)


def render(commands, scripts):
    count = len(commands)
    offsets, at = [], 0
    for c in commands:
        offsets.append(at)
        at += len(c["name"].encode()) + 1
    samples = [offsets[count * k // BLOCK_COUNT] for k in range(1, BLOCK_COUNT)]
    if at >= 1 << 16:
        raise DeclarationError("the name table outgrows its 16-bit offsets")

    dirs = bytearray((count + 1) // 2)
    suids = bytearray((count + 3) // 4)
    for n, c in enumerate(commands):
        dirs[n // 2] |= c["dir"] << (4 * (n % 2))
        suids[n // 4] |= c["suid"] << (2 * (n % 4))

    usage, usage_size = pack([c["usage"] for c in commands])
    script_data, script_size = pack(scripts)
    names = "".join(c["name"] + "\0" for c in commands)
    entries = sorted({c["entry"] for c in commands})

    header = f"""// Generated by core/generate_tables.py from the command declarations.
#pragma once

inline constexpr int APPLET_COUNT = {count};
inline constexpr int PACKED_USAGE_SIZE = {len(usage)};
inline constexpr int UNPACKED_USAGE_SIZE = {usage_size};
inline constexpr int PACKED_SCRIPTS_SIZE = {len(script_data)};
inline constexpr int UNPACKED_SCRIPTS_SIZE = {script_size};
inline constexpr int SCRIPT_COUNT = {len(SCRIPTS)};
"""
    lines = ["// Generated by core/generate_tables.py from the command declarations.",
             '#include "core/applet_tables.h"', ""]
    lines += [f"int {e}(int, char**);" for e in entries]
    lines += ["", f"constinit const char applet_name_table[] = {c_string(names)};", "",
              "constinit const applet_entry_fn applet_entry_table[APPLET_COUNT] = {"]
    lines += [f"    {c['entry']}, // {c['name']}" for c in commands]
    lines += ["};", "",
              "constinit const std::uint16_t applet_name_samples[APPLET_SAMPLE_COUNT] = {"
              + ", ".join(map(str, samples)) + "};", "",
              "constinit const std::uint8_t applet_install_dir_index[(APPLET_COUNT + 1) / 2] = {",
              c_bytes(dirs), "};", "",
              "constinit const char* const install_dir_table[INSTALL_DIR_COUNT] = {"
              + ", ".join(f'"{d}"' for d in INSTALL_DIR_TEXTS) + "};", "",
              "constinit const std::uint8_t applet_suid_policy[(APPLET_COUNT + 3) / 4] = {",
              c_bytes(suids), "};", "",
              "constinit const unsigned char packed_usage_texts[PACKED_USAGE_SIZE] = {",
              c_bytes(usage), "};", "",
              "constinit const char script_name_table[] = "
              + c_string("".join(n + "\0" for n in SCRIPTS)) + ";", "",
              "constinit const unsigned char packed_script_texts[PACKED_SCRIPTS_SIZE] = {",
              c_bytes(script_data), "};", ""]
    return header, "\n".join(lines)


def render_index(commands):
    """The index of commands, as Markdown: a row for each name."""
    lines = ["# Commands", "",
             "Generated by core/generate_tables.py from the command declarations: each",
             "command, the directory it is installed in and the source that declares it.", "",
             "| command | installed in | source |", "|---|---|---|"]
    lines += [f"| {c['name']} | {INSTALL_DIR_TEXTS[c['dir']]} | {c['source']} |" for c in commands]
    return "\n".join(lines) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--commands-doc", help="where to write the index of commands")
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    try:
        commands = collect(args.source_root, args.folders)
        if not commands:
            raise DeclarationError("no command is declared")
        scripts = []
        for name in SCRIPTS:
            with open(os.path.join(args.source_root, "core", "scripts", name), encoding="utf-8") as f:
                scripts.append(f.read())
        header, source = render(commands, scripts)
    except (DeclarationError, OSError) as e:
        print(f"generate_tables: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.output_dir, exist_ok=True)
    write_if_changed(os.path.join(args.output_dir, "applet_table_sizes.h"), header)
    write_if_changed(os.path.join(args.output_dir, "applet_tables.cpp"), source)
    if args.commands_doc:
        write_if_changed(args.commands_doc, render_index(commands))
    return 0


if __name__ == "__main__":
    sys.exit(main())
