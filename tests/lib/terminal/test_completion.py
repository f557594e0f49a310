"""Tab completion in the line editor, through the test driver."""

import os

import pytest

from test_line_editor import Editor

COMPLETION = "0x3"
USER_NAMES = "0x7"
PATH_IN_CONTEXT = "0x13"


@pytest.fixture
def files(sandbox):
    def make(*names):
        for name in names:
            path = sandbox.path("tmp", name) if isinstance(name, str) else \
                os.path.join(sandbox.path("tmp").encode(), name)
            if (name.endswith("/") if isinstance(name, str) else name.endswith(b"/")):
                os.makedirs(path, exist_ok=True)
            else:
                open(path, "wb").close()
    return make


@pytest.mark.parametrize("names, typed, line", [
    ([], "ls /us", "ls /usr/"),                           # a directory gets no space
    (["my file"], "cat my", "cat my\\ file "),            # specials are escaped
    (["what?", "whatnot"], "cat what\\?", "cat what\\? "),
    (["wh?t"], "cat wh", "cat wh\\?t "),                  # "?" would be a wildcard
    (["foo.txt"], "echo $(ls fo", "echo $(ls foo.txt "),
    (["d1/", "f1"], "cd ", "cd d1/"),                     # cd offers directories only
    (["fo\x01x", "foobar"], "cat fo", "cat foobar "),     # a control character is never offered
    (["ab\u00e91", "ab\u00e82"], "cat a", "cat ab"),      # the prefix ends on a whole character
    ([b"y\xff"], "cat y", "cat y"),                       # a name that is not UTF-8 leaves the line
    (["mid"], "cat m tail", "cat mid  tail"),             # completes before the cursor
])
def test_first_tab_completes(sandbox, terminal, files, names, typed, line):
    files(*names)
    ed = Editor(sandbox, terminal, "-f", COMPLETION)
    keys = typed + "\t\r"
    if typed.endswith(" tail"):
        keys = typed + "\x02" * 5 + "\t\r"
    assert ed.read(keys)[2] == (line + "\n").encode()


def test_common_prefix_then_listing(sandbox, terminal, files):
    files("foobar", "foobaz", "other")
    ed = Editor(sandbox, terminal, "-f", COMPLETION, columns=20)
    ed.term.send("cat fo\t")
    ed.term.wait_for_text("> cat fooba")
    ed.term.wait_for(lambda t: t.bells == 1, what="one bell")
    ed.term.send("\t")
    ed.term.wait_for_text("foobar  foobaz\n> cat fooba")
    assert ed.read("r\r")[2] == b"cat foobar\n"


def test_listing_goes_down_the_columns(sandbox, terminal, files):
    files("a1", "a2", "a3", "a4", "a5")
    ed = Editor(sandbox, terminal, "-f", COMPLETION, columns=12)
    ed.term.send("cat a\t\t")
    ed.term.wait_for_text("a1  a3  a5\na2  a4\n> cat a")


def test_commands_and_builtins(sandbox, terminal, files):
    ed = Editor(sandbox, terminal, "-f", PATH_IN_CONTEXT, "-P", "/bin", "-b", "lsbuiltin,zz")
    assert ed.read("a; tru\t\r")[2] == b"a; true \n"
    assert ed.read("lsb\t\r")[2] == b"lsbuiltin \n"


def test_user_names_and_home(sandbox, terminal):
    sandbox.write("root/notes.txt", "")
    ed = Editor(sandbox, terminal, "-f", USER_NAMES)
    assert ed.read("cd ~ro\t\r")[2] == b"cd ~root/\n"
    assert ed.read("cat ~/no\t\r")[2] == b"cat ~/notes.txt \n"
    assert ed.read("cat ~root/no\t\r")[2] == b"cat ~root/notes.txt \n"


def test_completion_off_leaves_tab_alone(sandbox, terminal, files):
    files("foo")
    ed = Editor(sandbox, terminal)
    assert ed.read("cat f\t\r")[2] == b"cat f\n"
