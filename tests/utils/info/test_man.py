"""man: which page it finds, how it follows ".so" pages and compressed
files, and the pipeline it shows a page through. The formatter and col are
small scripts of the test, so that what man hands them can be seen."""

import gzip

import pytest

from cases import case, cases, contains

# Headings become plain lines, other requests vanish, text is indented; the
# first line tells what the formatter was given.
FORMATTER = """#!/bin/sh
echo "formatter $* sgr=$GROFF_NO_SGR"
awk '/^\\.TH/ {print $2 "(" $3 ")"; next}
     /^\\.SH/ {sub(/^\\.SH /, ""); print; next}
     /^\\./ {next}
     {print "    " $0}'
"""
COL = """#!/bin/sh
echo "col $*"
exec cat
"""
CONFIG = """# the test's formatter
MANPATH /usr/share/man
MANPATH /opt/man
DEFINE tbl cat
DEFINE nroff /usr/bin/test-roff
DEFINE col /usr/bin/test-col
"""


def page(name, section, text):
    return f".TH {name.upper()} {section}\n.SH NAME\n{name} \\- {text}\n"


FILES = {
    "etc/man.conf": CONFIG,
    "usr/share/man/man1/ls.1": page("ls", 1, "list files"),
    "usr/share/man/man8/ls.8": page("ls", 8, "the admin's ls"),
    "usr/share/man/cat1/both.1": "BOTH(1) formatted\n",
    "usr/share/man/man1/both.1": page("both", 1, "source"),
    "usr/share/man/man1/alias.1": ".so man1/ls.1\n",
    "usr/share/man/man1/loop.1": ".so man1/loop2.1\n",
    "usr/share/man/man1/loop2.1": ".so man1/loop.1\n",
    "opt/man/man5/other.5": page("other", 5, "second directory"),
    "tmp/pages/local.1": page("local", 1, "a path operand"),
}
SCRIPTS = {"usr/bin/test-roff": FORMATTER, "usr/bin/test-col": COL}


@pytest.fixture
def manuals(sandbox):
    for name, text in {**FILES, **SCRIPTS}.items():
        sandbox.write(name, text, mode=0o755 if name in SCRIPTS else None)
    sandbox.write("usr/share/man/man1/zipped.1.gz", gzip.compress(
        page("zipped", 1, "compressed").encode()))
    return sandbox


LS_SHOWN = "col -b -p -x\nformatter -rLL=78n -rLT=78n sgr=1\nLS(1)\nNAME\n    ls \\- list files\n"


@cases(
    case("the first section that has it", "man -w ls", stdout="/usr/share/man/man1/ls.1\n"),
    case("every section with -a", "man -w -a ls",
         stdout="/usr/share/man/man1/ls.1\n/usr/share/man/man8/ls.8\n"),
    case("a formatted page before its source", "man -w both",
         stdout="/usr/share/man/cat1/both.1\n"),
    case("a compressed page", "man -w zipped", stdout="/usr/share/man/man1/zipped.1.gz\n"),
    case("a later directory", "man -w other", stdout="/opt/man/man5/other.5\n"),
    case("MANPATH comes first", "man -w ls", env={"MANPATH": "/opt/man:/nowhere"},
         stdout="/usr/share/man/man1/ls.1\n"),
    case("no section operand: 1 is a page", "man -w 1 ls", status=1,
         stdout="/usr/share/man/man1/ls.1\n", stderr=contains("no manual entry for '1'")),
    case("a missing page", "man nosuch", status=1, stderr=contains("no manual entry for 'nosuch'")),
    case("options stop at the first page", "man ls -w", status=1, stdout=LS_SHOWN,
         stderr=contains("no manual entry for '-w'")),
    case("a source page through the formatter and col", "man ls", stdout=LS_SHOWN),
    case("a formatted page through col alone", "man both",
         stdout="col -b -p -x\nBOTH(1) formatted\n"),
    case("a compressed page decoded", "man zipped",
         stdout=contains("    zipped \\- compressed\n")),
    case("a .so page shows its target", "man alias", stdout=LS_SHOWN),
    case("a .so loop ends", "man loop", stdout=contains("col -b -p -x\n")),
    case("a path operand", "man /tmp/pages/local.1", stdout=contains("    local \\- a path operand")),
    case("the pager is col when not on a terminal", "man ls", env={"PAGER": "cat"},
         stdout=LS_SHOWN),
    case("no operand", "man", status=1, stderr=contains("Usage")),
)
def test_man(manuals, case):
    manuals.check(case)


def test_man_on_a_terminal_shows_the_page_in_the_pager(manuals, terminal):
    term = terminal("man zipped", rows=12, columns=60, send_in_key_mode=True)
    term.wait_for_text("ZIPPED(1)")
    assert term.lines()[:4] == ["formatter -rLL=58n -rLT=58n sgr=", "ZIPPED(1)", "NAME",
                                "    zipped \\- compressed"]
    term.send("q")
    assert term.wait_exit() == 0


def test_man_pager_from_the_environment(manuals, terminal):
    manuals.write("usr/bin/test-pager", "#!/bin/sh\necho paged by test-pager\ncat\n",
                  mode=0o755)
    term = terminal("man both", rows=12, columns=60, env={"MANPAGER": "test-pager"})
    term.wait_for_text("paged by test-pager\nBOTH(1) formatted")
