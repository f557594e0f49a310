import os

from cases import case, cases, contains


@cases(
    case("the first match", "which ls sh", stdout="/bin/ls\n/bin/sh\n"),
    case("-a gives every match", "which -a ls", env={"PATH": "/bin:/usr/bin:/tmp/d:/bin"},
         stdout="/bin/ls\n/tmp/d/ls\n/bin/ls\n"),
    case("a missing name", "which nosuch ls", status=1, stdout="/bin/ls\n"),
    case("a path is checked itself", "which /bin/ls /tmp/d/data /tmp/d", status=1,
         stdout="/bin/ls\n"),
    case("an empty entry is the working directory", "which prog",
         env={"PATH": "/bin::/usr/bin"}, stdout="./prog\n"),
    case("no operand", "which", status=1, stderr=contains("Usage:")),
)
def test_which(sandbox, case):
    os.makedirs(sandbox.path("tmp/d"))
    sandbox.write("tmp/d/ls", "#!/bin/sh\n", mode=0o755)
    sandbox.write("tmp/d/data", "", mode=0o644)
    sandbox.write("tmp/prog", "#!/bin/sh\n", mode=0o755)
    sandbox.check(case)


def test_which_without_path_uses_the_default(sandbox):
    result = sandbox.run(["/usr/bin/env", "-u", "PATH", "/usr/bin/which", "ls"])
    assert (result.status, result.stdout) == (0, "/bin/ls\n")
