"""A configure script that autoconf generates, run by the shell as by the
machine's dash: the same header and the same report. The script runs the
machine's compiler and tools, so it runs on the host, not in the sandbox."""

import os
import subprocess

from peers import peer
from sandbox import korvane_binary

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
