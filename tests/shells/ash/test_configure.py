"""A configure script that autoconf generates, run by the shell as by the
machine's dash: the same header and the same report; and a whole project
built with nothing but our commands, a compiler and make. The scripts run
the machine's compiler, so they run on the host, not in the sandbox."""

import os
import subprocess

from peers import peer, run_peer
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


# A small project as a user would build it, with the Makefile automake
# writes: configure, make, its tests, install, and the check of the source
# archive, which unpacks it, builds it out of a read-only tree and packs it
# again with tar and gzip.
PROJECT_AC = r"""AC_INIT([greet], [1.2])
AM_INIT_AUTOMAKE([foreign])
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
AC_CONFIG_FILES([Makefile greet-info])
AC_OUTPUT
"""

PROJECT_MAKEFILE = """\
bin_PROGRAMS = greet
greet_SOURCES = greet.c
bin_SCRIPTS = greet-info
dist_doc_DATA = README
TESTS = check-greet
dist_check_SCRIPTS = check-greet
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

PROJECT_FILES = {
    "configure.ac": PROJECT_AC,
    "Makefile.am": PROJECT_MAKEFILE,
    "greet.c": PROJECT_SOURCE,
    "greet-info.in": '#!/bin/sh\necho "@PACKAGE_NAME@ @PACKAGE_VERSION@: @GREETING@ (@LN_S@)"\n',
    "check-greet": '#!/bin/sh\n./greet | grep -q "^greet 1.2: getpid"\n',
    "README": "Greets.\n",
}

TOOLCHAIN = ("gcc", "cc", "make", "ld", "as")


def test_a_project_builds_with_only_these_commands_and_a_compiler(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    for name, text in PROJECT_FILES.items():
        (source / name).write_text(text)
    (source / "check-greet").chmod(0o755)
    subprocess.run([peer("autoreconf"), "-i"], cwd=source, check=True, capture_output=True)
    # PATH holds Korvane's commands and the compiler's tools, nothing else;
    # make runs its recipes with our shell too.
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
    make = ["make", f"SHELL={shell}"]
    steps = [
        [shell, str(source / "configure"), "--prefix=/usr"],
        make,
        make + ["check"],
        make + [f"DESTDIR={tmp_path / 'staged'}", "install"],
        # gzip takes no level when it decompresses: the archive's level is
        # left to gzip's own choice.
        make + ["GZIP_ENV=", "distcheck"],
    ]
    reports = []
    for step in steps:
        done = subprocess.run(step, cwd=build, env=environment, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, f"{step}:\n{done.stdout}{done.stderr}"
        assert "not found" not in done.stderr, done.stderr
        reports.append(done.stdout)
    for line in (f"checking for a sed that does not truncate output... {tools}/sed\n",
                 f"checking for grep that handles long lines and -e... {tools}/grep\n",
                 f"checking for egrep... {tools}/grep -E\n", "checking for awk... awk\n",
                 "checking for getpid... yes\n", "checking for no_such_function... no\n",
                 "checking whether byte ordering is bigendian... no\n"):
        assert line in reports[0], reports[0]
    assert "# PASS:  1\n" in reports[2]
    installed = tmp_path / "staged" / "usr" / "bin"
    ran = subprocess.run([str(installed / "greet")], capture_output=True, text=True)
    assert ran.stdout == "greet 1.2: getpid, cos 0 = 1\n"
    ran = subprocess.run([shell, str(installed / "greet-info")], capture_output=True, text=True)
    assert ran.stdout == "greet 1.2: hello from greet (ln -s)\n"
    assert "greet-1.2 archives ready for distribution" in reports[4]
    listed = run_peer("tar", "tzf", str(build / "greet-1.2.tar.gz"), text=True).stdout.split()
    assert {"greet-1.2/configure", "greet-1.2/greet.c", "greet-1.2/README"} <= set(listed)
