"""makemime and reformime, each checked against Python's email package."""

import email
import email.policy
import os
import re
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

import pytest

BINARY = bytes(range(256)) * 5 + b"tail"


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.default)


def test_makemime_parts_decode_with_python(sandbox):
    sandbox.write("tmp/data.bin", BINARY)
    sandbox.write("tmp/dir/note.txt", "hello\n")
    result = sandbox.run("makemime -c text/x-test -C utf-8 -a 'Subject: parts' -a 'X-A: b' "
                         "/tmp/data.bin /tmp/dir/note.txt")
    assert result.status == 0, result.stderr
    assert result.stdout.startswith("Subject: parts\nX-A: b\nMime-Version: 1.0\n")
    message = parse(result.stdout_bytes)
    boundary = message.get_boundary()
    assert re.fullmatch(r"\d+-\d+-\d+", boundary)
    assert result.stdout.endswith(f"\n--{boundary}--\n\n")
    parts = list(message.iter_parts())
    assert [p.get_filename() for p in parts] == ["data.bin", "note.txt"]
    assert [p.get_content_type() for p in parts] == ["text/x-test"] * 2
    assert parts[0].get_content_charset() == "utf-8"
    assert parts[0].get_payload(decode=True) == BINARY
    assert parts[1].get_payload(decode=True) == b"hello\n"
    body_lines = parts[0].get_payload().split("\n")
    assert max(map(len, body_lines)) == 76


def test_makemime_reads_standard_input_into_a_file(sandbox):
    result = sandbox.run("makemime -o /tmp/out.eml", stdin=BINARY)
    assert result.status == 0, result.stderr
    [part] = parse(sandbox.read("tmp/out.eml")).iter_parts()
    assert part.get_filename() == "-"
    assert part.get_content_type() == "application/octet-stream"
    assert part.get_payload(decode=True) == BINARY


def test_makemime_unreadable_file(sandbox):
    result = sandbox.run("makemime /tmp/missing")
    assert result.status == 1
    assert "can't open '/tmp/missing'" in result.stderr


def python_message():
    """Text first, then attachments; the last part is base64, with a name
    that holds a space and an '='."""
    outer = MIMEMultipart("mixed")
    outer["Subject"] = "made by python"
    outer.preamble = "This is a MIME message.\n\nIt has a preamble."
    outer.attach(MIMEText("plain text\n-- \nsignature\n", "plain", "utf-8"))
    inner = MIMEMultipart("mixed")
    inner.attach(MIMEText("inner text\n"))
    outer.attach(inner)
    attachment = MIMEApplication(BINARY)
    attachment.add_header("Content-Disposition", "attachment", filename="a b=c.bin")
    outer.attach(attachment)
    return outer.as_bytes()


def output_files(box):
    directory = box.path("tmp/out")
    return {name: box.read(f"tmp/out/{name}") for name in os.listdir(directory)}


def test_reformime_splits_a_python_message(sandbox):
    os.makedirs(sandbox.path("tmp/out"))
    result = sandbox.run("reformime -x /tmp/out/", stdin=python_message())
    assert result.status == 0, result.stderr
    files = output_files(sandbox)
    # Nothing spurious: one file for each part, the named one by its name.
    assert files.pop("a b=c.bin") == BINARY
    assert sorted(files.values()) == [b"inner text\n", b"plain text\n-- \nsignature\n"]
    for name in files:
        assert re.fullmatch(r"\d+\.\d+", name), name


def test_makemime_then_reformime(sandbox):
    sandbox.write("tmp/one", BINARY)
    sandbox.write("tmp/two", b"")
    os.makedirs(sandbox.path("tmp/out"))
    result = sandbox.run(["sh", "-c", "makemime /tmp/one /tmp/two | reformime -x /tmp/out/p-"])
    assert result.status == 0, result.stderr
    assert output_files(sandbox) == {"p-one": BINARY, "p-two": b""}


REPORT = "#!/bin/sh\n{ echo \"$CONTENT_TYPE|$CHARSET|$ENCODING|$FILENAME\"; cat; } >> /tmp/parts\n" \
    "exit $PART_STATUS\n"


@pytest.mark.parametrize("part_status, status", [(0, 0), (3, 23)])
def test_reformime_pipes_parts_into_a_program(sandbox, part_status, status):
    sandbox.write("bin/report", REPORT, mode=0o755)
    message = MIMEMultipart("mixed")
    message.attach(MIMEText("first\n", "plain", "utf-8"))
    message.attach(MIMEApplication(b"second", Name="x.bin"))
    message.get_payload()[1].add_header("Content-Disposition", "attachment",
                                        filename="/etc/x.bin")
    result = sandbox.run("reformime -X report", stdin=message.as_bytes(),
                         env={"PART_STATUS": str(part_status)})
    assert result.status == status, result.stderr
    lines = sandbox.read("tmp/parts").decode().split("\n")
    assert re.fullmatch(r"text/plain\|utf-8\|base64\|\d+\.\d+", lines[0])
    if part_status:
        # The failing part ends the run.
        assert "application/octet-stream" not in sandbox.read("tmp/parts").decode()
    else:
        assert "application/octet-stream|us-ascii|base64|x.bin\nsecond" in \
            sandbox.read("tmp/parts").decode()


def nested(depth):
    text = b"Content-Type: text/plain\n\nleaf\n"
    for level in range(depth):
        b = b"b%d" % level
        text = (b"Content-Type: multipart/mixed; boundary=" + b + b"\n\n--" + b + b"\n" + text +
                b"--" + b + b"--\n")
    return text


@pytest.mark.parametrize("what, message, stderr", [
    ("an alternative", b"Content-Type: multipart/alternative; boundary=x\n\n--x\n\nt\n--x--\n",
     "no support of content type 'multipart/alternative'"),
    ("no boundary", b"Content-Type: multipart/mixed\n\nt\n", "not found: 'boundary'"),
    ("quoted-printable", b"Content-Transfer-Encoding: quoted-printable\n\na=3D\n",
     "encoding 'quoted-printable' not supported"),
    ("too deep", nested(17), "parts nested too deeply"),
    ("cut base64", b"Content-Transfer-Encoding: base64\n\nYWJj\nYW\n", "truncated base64 input"),
])
def test_reformime_refuses(sandbox, what, message, stderr):
    os.makedirs(sandbox.path("tmp/out"))
    result = sandbox.run("reformime -x /tmp/out/", stdin=message)
    assert result.status == 1, what
    assert stderr in result.stderr


@pytest.mark.parametrize("what, message, files", [
    ("encoding before type",
     b"Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=f\n"
     b"Content-Type: text/plain\n\naGVsbG8K\n", {"f": b"hello\n"}),
    ("folded quoted name", b"Content-Type: text/plain;\n name=x; filename=\"a \\\"q\\\" b\"\n\nz\n",
     {'a "q" b': b"z\n"}),
    ("deep but allowed", nested(16), None),
    ("crlf lines", b"Content-Type: multipart/mixed; boundary=\"q\"\r\n\r\n--q\r\n"
     b"Content-Disposition: inline; filename=w\r\nContent-Transfer-Encoding: base64\r\n\r\n"
     b"d29y\r\nZA==\r\n--q--\r\n", {"w": b"word"}),
])
def test_reformime_headers(sandbox, what, message, files):
    os.makedirs(sandbox.path("tmp/out"))
    result = sandbox.run("reformime -x /tmp/out/", stdin=message)
    assert result.status == 0, result.stderr
    got = output_files(sandbox)
    if files is None:
        assert list(got.values()) == [b"leaf"]
    else:
        assert got == files
