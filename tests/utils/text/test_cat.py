from cases import case, cases, contains


@cases(
    case("standard input", "cat", stdin="a\nb\n", stdout="a\nb\n"),
    case("files in order, - is standard input", "cat /tmp/one - /tmp/two",
         files={"tmp/one": "1\n", "tmp/two": "2"}, stdin="in\n", stdout="1\nin\n2"),
    case("binary data passes whole", "cat /tmp/bin", files={"tmp/bin": "\0\xff\n\r"},
         stdout="\0\xff\n\r"),
    case("missing file is reported, the rest still copied", "cat /tmp/nosuch /tmp/one",
         files={"tmp/one": "1\n"}, stdout="1\n", status=1,
         stderr="cat: can't open '/tmp/nosuch': No such file or directory\n"),
    case("unknown option", "cat -X", status=1, stderr=contains("invalid option")),
)
def test_cat(sandbox, case):
    sandbox.check(case)


def test_cat_large_input_is_whole(sandbox):
    data = bytes(range(256)) * 4096 * 3
    sandbox.write("tmp/big", data)
    assert sandbox.run("cat /tmp/big").stdout_bytes == data
