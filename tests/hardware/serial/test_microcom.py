"""microcom between a terminal and a line, each a pseudo-terminal whose
master the test holds."""

import os
import signal
import termios

import pytest

from daemons import wait_for
from peers import peer


def at_speed(speed):
    """Whether microcom has set the line up: keys typed before that are
    flushed with the old settings."""
    return lambda microcom: termios.tcgetattr(microcom.line)[4] == speed


def lock_of(microcom):
    return f"var/lock/LCK..{microcom.line_number}"


@pytest.fixture
def lock_dir(sandbox):
    os.makedirs(sandbox.path("var/lock"), exist_ok=True)
    return sandbox


def test_session_ended_with_ctrl_x(lock_dir, start_on_pty):
    microcom = start_on_pty("microcom -s 115200 {line}", device=True, raw=False)
    microcom.wait_until(lambda m: not termios.tcgetattr(m.master)[3] & termios.ICANON, "raw keys")
    microcom.send(b"AT\r")
    microcom.wait_for(b"AT\r", on_line=True)
    # The line is raw at the speed asked for, and so is the terminal.
    line = termios.tcgetattr(microcom.line)
    assert line[4] == termios.B115200 and not line[3] & termios.ICANON
    assert not termios.tcgetattr(microcom.master)[3] & termios.ICANON
    lock = lock_dir.read(lock_of(microcom)).decode()
    assert lock.endswith("\n") and len(lock) >= 5 and lock.strip().isdigit()
    microcom.send(b"OK\r\n", on_line=True)
    microcom.wait_for(b"OK\r\n")
    # A NUL byte is a break, never data.
    microcom.send(b"\0z")
    assert microcom.wait_for(b"z", on_line=True) == b"z"
    microcom.send(b"\x18")
    status, _, stderr = microcom.finish()
    assert (status, stderr) == (0, "")
    assert not os.path.exists(lock_dir.path(lock_of(microcom)))
    # The terminal's settings are back.
    assert termios.tcgetattr(microcom.master)[3] & termios.ICANON


@pytest.mark.parametrize("number", [signal.SIGHUP, signal.SIGINT, signal.SIGPIPE,
                                    signal.SIGTERM])
def test_signal_ends_the_session_with_its_number(lock_dir, start_on_pty, number):
    microcom = start_on_pty("microcom {line}", device=True, raw=False)
    terminal = termios.tcgetattr(microcom.master)
    line = termios.tcgetattr(microcom.line)
    microcom.wait_until(at_speed(termios.B9600), "the line set up")
    microcom.wait_until(lambda m: not termios.tcgetattr(m.master)[3] & termios.ICANON, "raw keys")
    assert os.path.exists(lock_dir.path(lock_of(microcom)))
    os.kill(microcom.waiting_pid("microcom"), number)
    status, _, stderr = microcom.finish()
    assert (status, stderr) == (number, "")
    assert not os.path.exists(lock_dir.path(lock_of(microcom)))
    # Both sides have their settings back, the line its speed too.
    assert termios.tcgetattr(microcom.master) == terminal
    assert termios.tcgetattr(microcom.line) == line


def test_signal_while_the_line_is_opened(lock_dir, start_on_pty, tmp_path):
    # A tracer holds the line's open for a while; a Ctrl-C or TERM that
    # comes meanwhile must still end the session once the line is open.
    log = tmp_path / "trace"
    tracer = [peer("strace"), "-f", "--seccomp-bpf", "-o", str(log), "-P", "{line}",
              "-e", "trace=openat", "-e", "inject=openat:delay_enter=5000000"]
    microcom = start_on_pty("microcom {line}", device=True, host_prefix=tracer)

    def open_held():
        opened = log.read_text() if log.exists() else ""
        return f'"{microcom.line_path}"' in opened and opened
    assert " = " not in wait_for(open_held, "the line's open held")
    os.kill(wait_for(lambda: microcom.pids("microcom"), "microcom")[0], signal.SIGTERM)
    status, _, stderr = microcom.finish()
    assert status == signal.SIGTERM and "microcom:" not in stderr
    assert "(DELAYED)" in log.read_text()
    assert not os.path.exists(lock_dir.path(lock_of(microcom)))


def test_pass_through_until_the_line_ends(lock_dir, start_on_pty):
    microcom = start_on_pty("microcom -X {line}", device=True)
    microcom.wait_until(at_speed(termios.B9600), "the line set up")
    microcom.send(b"\x18\0q")
    assert microcom.wait_for(b"q", on_line=True) == b"\x18\0q"
    os.close(microcom.line)
    microcom.line = None
    status, _, _ = microcom.finish()
    assert status == 1
    assert not os.path.exists(lock_dir.path(lock_of(microcom)))


def test_idle_timeout(lock_dir, start_on_pty):
    microcom = start_on_pty("microcom -t 200 {line}", device=True)
    assert microcom.finish()[0] == 0


@pytest.mark.parametrize("command, status, message", [
    # A lock of another process, even a stale one, is left alone.
    ("microcom {line}", 1, "microcom: can't create '/var/lock/LCK.."),
    ("microcom -s 12345 {line}", 1, "microcom: invalid speed 12345"),
])
def test_refusals(lock_dir, start_on_pty, command, status, message):
    def stale_lock(microcom):
        lock_dir.write(lock_of(microcom), "99999\n")
    microcom = start_on_pty(command, device=True, before_start=stale_lock)
    result = microcom.finish()
    assert result[0] == status and message in result[2]
    assert lock_dir.read(lock_of(microcom)) == b"99999\n"


@pytest.mark.parametrize("device, message", [
    ("/dev/nosuch", "microcom: can't open '/dev/nosuch': No such file or directory"),
    # A line that takes no terminal settings is a failure, not a session
    # that ended well.
    ("/dev/null", "microcom: can't tcsetattr for /dev/null: "),
])
def test_device_that_cannot_be_used(lock_dir, device, message):
    result = lock_dir.run(f"microcom {device}")
    assert result.status == 1 and message in result.stderr
    assert os.listdir(lock_dir.path("var/lock")) == []
