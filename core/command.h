// The declaration of a command. Each command declares itself once, beside its
// entry, and the build generates the sorted applet tables and the packed usage
// texts from these declarations (core/generate_tables.py reads them):
//
//     KORVANE_COMMAND("cat", cat_entry, bin, drop,
//                     "[-nbvteA] [FILE]...\n"
//                     "\n"
//                     "Print FILEs to standard output\n");
//
// - name: the applet name, a string literal;
// - entry: the entry routine, int entry(int argc, char** argv);
// - install directory: root, bin, sbin, usr_bin or usr_sbin;
// - set-uid class: drop (privileges are dropped to the real ids), keep, or
//   must_be_suid;
// - usage: the text printed after "Usage: NAME", one or more adjacent ordinary
//   string literals; a text that begins with "\x01" has no help of its own.
//
// The macro itself only declares the entry, so a declaration whose entry does
// not exist fails to link.
#pragma once

#define KORVANE_COMMAND(name, entry, install_dir, suid_class, usage) int entry(int, char**)
