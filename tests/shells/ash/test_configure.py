"""A configure script that autoconf generates, run by the shell as by the
machine's dash: the same header and the same report. The script runs the
machine's compiler and tools, so it runs on the host, not in the sandbox."""

import os
import subprocess

from peers import peer
from sandbox import installed_names, korvane_binary

CONFIGURE_AC = r"""AC_INIT([probe], [1.0])
AC_CONFIG_HEADERS([config.h])
AC_PROG_CC
AC_CHECK_HEADERS([stdio.h unistd.h sys/stat.h no_such_header.h])
AC_CHECK_FUNCS([printf fork no_such_function])
AC_CHECK_SIZEOF([long])
AC_DEFINE([PROBE_TEXT], ["it's \"quoted\""], [A text])
AC_ARG_WITH([thing], [AS_HELP_STRING([--with-thing], [use a thing])], [with_thing=$withval],
            [with_thing=no])
AS_IF([test "x$with_thing" = xyes], [AC_DEFINE([WITH_THING], [1], [Thing])])
AC_OUTPUT
"""


def configure_with(shell, source, build):
    os.makedirs(build)
    environment = dict(os.environ, CONFIG_SHELL=shell, LC_ALL="C")
    completed = subprocess.run([shell, os.path.join(source, "configure"), "--with-thing"],
                               cwd=build, env=environment, capture_output=True, text=True,
                               timeout=300)
    return completed


def test_a_generated_configure_gives_the_same_header(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    (source / "configure.ac").write_text(CONFIGURE_AC)
    for tool in ("autoconf", "autoheader"):
        subprocess.run([peer(tool)], cwd=source, check=True, capture_output=True)
    ours = str(tmp_path / "sh")
    os.symlink(os.path.abspath(korvane_binary()), ours)
    mine = configure_with(ours, str(source), str(tmp_path / "ours"))
    theirs = configure_with(peer("dash"), str(source), str(tmp_path / "theirs"))
    assert theirs.returncode == 0, theirs.stdout + theirs.stderr
    assert (mine.returncode, mine.stderr) == (0, ""), mine.stdout
    assert mine.stdout == theirs.stdout
    header = (tmp_path / "ours" / "config.h").read_text()
    assert header == (tmp_path / "theirs" / "config.h").read_text()
    assert "#define HAVE_UNISTD_H 1" in header and "#define WITH_THING 1" in header


# A small project as a user would build it: configure, make, make install,
# then the program itself.
PROJECT_AC = r"""AC_INIT([greet], [1.2])
AC_CONFIG_SRCDIR([greet.c])
AC_CONFIG_HEADERS([config.h])
AC_PROG_CC
AC_PROG_AWK
AC_PROG_SED
AC_PROG_GREP
AC_PROG_EGREP
AC_PROG_LN_S
AC_C_BIGENDIAN
AC_TYPE_SIZE_T
AC_CHECK_HEADERS([unistd.h])
AC_CHECK_FUNCS([getpid no_such_function])
AC_CHECK_LIB([m], [cos])
AC_SUBST([GREETING], ["hello from greet"])
AC_CONFIG_FILES([Makefile greet-info], [chmod +x greet-info])
AC_OUTPUT
"""

PROJECT_MAKEFILE = """\
CC = @CC@
CFLAGS = @CFLAGS@
LIBS = @LIBS@
prefix = @prefix@
exec_prefix = @exec_prefix@
bindir = @bindir@
srcdir = @srcdir@
VPATH = @srcdir@

all: greet

greet: greet.o
\t$(CC) $(CFLAGS) -o $@ greet.o $(LIBS)

greet.o: greet.c config.h
\t$(CC) $(CFLAGS) -I. -c $(srcdir)/greet.c

install: greet
\tmkdir -p $(DESTDIR)$(bindir)
\tcp greet greet-info $(DESTDIR)$(bindir)/

.PHONY: all install
"""

PROJECT_SOURCE = r"""#include "config.h"
#include <math.h>
#include <stdio.h>
#ifdef HAVE_UNISTD_H
#include <unistd.h>
#endif

int main(void) {
#if defined(HAVE_GETPID) && !defined(HAVE_NO_SUCH_FUNCTION)
    printf("%s: %s, cos 0 = %.0f\n", PACKAGE_STRING, getpid() > 0 ? "getpid" : "?", cos(0.0));
#endif
    return 0;
}
"""

PROJECT_INFO = '#!/bin/sh\necho "@PACKAGE_NAME@ @PACKAGE_VERSION@: @GREETING@ (@LN_S@)"\n'

TOOLCHAIN = ("gcc", "cc", "make", "ld", "as")


def test_a_project_builds_with_only_these_commands_and_a_compiler(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    (source / "configure.ac").write_text(PROJECT_AC)
    (source / "Makefile.in").write_text(PROJECT_MAKEFILE)
    (source / "greet.c").write_text(PROJECT_SOURCE)
    (source / "greet-info.in").write_text(PROJECT_INFO)
    for tool in ("autoconf", "autoheader"):
        subprocess.run([peer(tool)], cwd=source, check=True, capture_output=True)
    # PATH holds Korvane's commands and the compiler's tools, nothing else.
    tools = tmp_path / "bin"
    tools.mkdir()
    binary = os.path.abspath(korvane_binary())
    for _, name in installed_names(binary):
        os.symlink(binary, tools / name)
    for name in TOOLCHAIN:
        os.symlink(peer(name), tools / name)
    shell = str(tools / "sh")
    environment = {"PATH": str(tools), "HOME": str(tmp_path), "LC_ALL": "C", "SHELL": shell}
    build = tmp_path / "build"
    build.mkdir()
    steps = [
        [shell, str(source / "configure"), "--prefix=/usr"],
        ["make", f"SHELL={shell}"],
        ["make", f"SHELL={shell}", f"DESTDIR={tmp_path / 'staged'}", "install"],
    ]
    reports = []
    for step in steps:
        done = subprocess.run(step, cwd=build, env=environment, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, f"{step}:\n{done.stdout}{done.stderr}"
        assert "not found" not in done.stderr, done.stderr
        reports.append(done.stdout)
    installed = tmp_path / "staged" / "usr" / "bin"
    ran = subprocess.run([str(installed / "greet")], capture_output=True, text=True)
    assert ran.stdout == "greet 1.2: getpid, cos 0 = 1\n"
    ran = subprocess.run([shell, str(installed / "greet-info")], capture_output=True, text=True)
    assert ran.stdout == "greet 1.2: hello from greet (ln -s)\n"
    for line in (f"checking for a sed that does not truncate output... {tools}/sed\n",
                 f"checking for grep that handles long lines and -e... {tools}/grep\n",
                 f"checking for egrep... {tools}/grep -E\n", "checking for awk... awk\n",
                 "checking for getpid... yes\n", "checking for no_such_function... no\n",
                 "checking whether byte ordering is bigendian... no\n"):
        assert line in reports[0], reports[0]
