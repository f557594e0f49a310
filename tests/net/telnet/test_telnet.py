"""telnet against our telnetd through a real pseudo-terminal, and against a
scripted server that checks its answers to the option negotiation."""

import os
import subprocess
import sys
import textwrap

from daemons import Background, read_or_empty, wait_for

PORT = 2424

# A login program that shows the terminal's size and echoes one line.
GREETER = """#!/bin/sh
echo "size $(stty size)"
read -r line
echo "got [$line]"
"""


def test_telnet_to_telnetd_on_a_terminal(sandbox, terminal):
    sandbox.write("bin/greeter", GREETER, mode=0o755)
    # telnet starts once the port listens (state 0A), on IPv4 or IPv6.
    listening = f":{PORT:04X} 0+:0000 0A"
    term = terminal(["sh", "-c", f"telnetd -F -p {PORT} -l /bin/greeter -f /nosuch & "
                     f"until grep -qE '{listening}' /proc/net/tcp /proc/net/tcp6; do sleep 0.05; done; "
                     f"exec telnet 127.0.0.1 {PORT}"], rows=30, columns=100)
    term.wait_for_text("Entering character mode")
    term.wait_for_text("Escape character is '^]'.")
    term.wait_for_text("size 30 100")
    # Ctrl-] then "l" goes to line mode; the interrupt key opens the menu
    # there, and "c" goes back.
    term.send("\x1d")
    term.wait_for_text("Console escape. Commands are:")
    term.send("l")
    term.wait_for_text("Entering line mode")
    term.wait_for_text("Escape character is '^C'.")
    term.send("\x03")
    term.wait_for(lambda t: t.text().count("Console escape") == 2, what="the second menu")
    term.send("c")
    term.wait_for(lambda t: t.text().count("Entering character mode") == 2,
                  what="character mode again")
    term.send("hello\r")
    term.wait_for_text("got [hello]")
    term.wait_for_text("Connection closed by foreign host")
    assert term.wait_exit() == 1
    assert b"Connected to 127.0.0.1" in term.output


# The server: sends its negotiation and some text, collects what the
# client sends for a moment, writes it to the log as a repr, and closes.
SERVER = textwrap.dedent(r"""
    import socket, sys, time
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", %d))
    listener.listen(1)
    open(sys.argv[1] + ".ready", "w").close()
    conn, _ = listener.accept()
    conn.sendall(b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x1f\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0"
                 b"\xff\xfd\x27\xff\xfa\x27\x01\xff\xf0\xff\xfd\x63\xff\xfb\x62"
                 b"x\r\0y\xff\xffz\r\n")
    conn.settimeout(0.3)
    got = b""
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            more = conn.recv(4096)
        except socket.timeout:
            continue
        if not more:
            break
        got += more
    open(sys.argv[1], "w").write(repr(got))
    conn.close()
""" % PORT)


def test_answers_the_negotiation_of_a_scripted_server(sandbox):
    with Background(sandbox, "sleep 60") as holder:
        wait_for(lambda: holder.pid_of("sleep"), "the sandbox")
        log = sandbox.path("tmp/server.log")
        server = holder.popen_inside(["net"], [sys.executable, "-c", SERVER, log])
        try:
            wait_for(lambda: os.path.exists(log + ".ready"), "the server")
            argv, settings = holder.inside(
                ["sh", "-c", f"(printf 'ab\\n'; sleep 6) | telnet -a 127.0.0.1 {PORT}"],
                env=sandbox.environment({"TERM": "vt100", "USER": "joe"}))
            result = subprocess.run(argv, capture_output=True, timeout=30, **settings)
        finally:
            server.wait(timeout=20)
    sent = eval(read_or_empty(log).decode())
    for expected in [b"\xff\xfd\x01", b"\xff\xfd\x03",
                     b"\xff\xfb\x1f\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0",
                     b"\xff\xfb\x18", b"\xff\xfa\x18\x00vt100\xff\xf0",
                     b"\xff\xfb\x27", b"\xff\xfa\x27\x00\x00USER\x01joe\xff\xf0",
                     b"\xff\xfc\x63", b"\xff\xfe\x62", b"ab\r\n"]:
        assert expected in sent
    assert result.returncode == 1
    assert result.stdout == (b"Connected to 127.0.0.1\n"
                             b"\r\nEntering character mode\r\nEscape character is '^]'.\r\n\r\n"
                             b"x\ry\xffz\r\nConnection closed by foreign host\r\n")
