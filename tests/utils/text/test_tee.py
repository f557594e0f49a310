from cases import case, cases, contains


@cases(
    case("copies to standard output and files", "tee /tmp/a /tmp/b", stdin="x\n", stdout="x\n",
         expect_files={"tmp/a": b"x\n", "tmp/b": b"x\n"}),
    case("-a appends", "tee -a /tmp/a", files={"tmp/a": "old\n"}, stdin="new\n",
         stdout="new\n", expect_files={"tmp/a": b"old\nnew\n"}),
    case("without -a the file is replaced", "tee /tmp/a", files={"tmp/a": "old\n"},
         stdin="new\n", stdout="new\n", expect_files={"tmp/a": b"new\n"}),
    case("- is standard output again", "tee -", stdin="x\n", stdout="x\nx\n"),
    case("an unwritable path fails, the rest still get the copy", "tee /nosuch/a /tmp/b",
         stdin="x\n", stdout="x\n", status=1, expect_files={"tmp/b": b"x\n"},
         stderr=contains("can't open '/nosuch/a'")),
)
def test_tee(sandbox, case):
    sandbox.check(case)


def test_tee_full_output_is_reported(sandbox):
    result = sandbox.run("tee /tmp/copy", stdin="data\n", stdout_path="/dev/full")
    assert result.status == 1
    assert result.stderr == "tee: standard output: No space left on device\n"
    assert sandbox.read("tmp/copy") == b"data\n"


def test_tee_full_file_is_reported(sandbox):
    result = sandbox.run("tee /dev/full", stdin="data\n")
    assert result.status == 1
    assert result.stdout == "data\n"
    assert result.stderr == "tee: /dev/full: No space left on device\n"


def test_tee_large_input_is_whole(sandbox):
    data = bytes(range(256)) * 2048
    result = sandbox.run("tee /tmp/copy", stdin=data)
    assert result.stdout_bytes == data and sandbox.read("tmp/copy") == data
