"""The shell on a terminal: prompts, editing, ^C, job control and exit."""

PROMPT = {"PS1": "$ ", "HOME": "/root"}


def start(terminal):
    term = terminal(["sh", "-i"], env=PROMPT)
    term.wait_for_text("$")
    return term


def test_commands_and_their_output_on_a_terminal(terminal):
    term = start(terminal)
    term.send("x=5; cat <<E\r")
    term.wait_for_text("> ")
    term.send("[$x]\rE\r")
    term.wait_for_text("[5]")
    term.send("exit 3\r")
    assert term.wait_exit() == 3


def test_interrupt_ends_a_builtin_loop_and_gives_the_prompt(terminal):
    term = start(terminal)
    term.send("while :; do :; done\r")
    term.wait_for_output(b"while :; do :; done\r\n")
    term.send("\x03")
    term.wait_for_output(b"^C")
    term.send("cat <<E\r$?\rE\r")
    term.wait_for_text("130")
    term.send("while :; do :; done\r")
    term.send("\x03")
    term.send("exit\r")
    assert term.wait_exit() == 130


def test_interrupt_of_a_foreground_program(terminal):
    term = start(terminal)
    term.send("cat\r")
    term.wait_for_output(b"cat\r\n")
    term.send("\x03")
    term.send("cat <<E\r[$?]\rE\r")
    term.wait_for_text("[130]")
    term.send("exit 0\r")
    assert term.wait_exit() == 0


def test_end_of_input_ends_the_shell(terminal):
    term = start(terminal)
    term.send("false\r")
    term.send("\x04")
    assert term.wait_exit() == 1


def test_stop_a_job_and_bring_it_back(terminal):
    term = start(terminal)
    term.send("cat\r")
    term.wait_for_output(b"cat\r\n")
    term.send("\x1a")
    term.wait_for_text("Stopped")
    term.send("jobs\r")
    term.wait_for(lambda t: any(line.startswith("[1]+  Stopped") and line.rstrip().endswith("cat")
                                for line in t.lines()))
    term.send("fg\r")
    term.wait_for_output(b"fg\r\ncat\r\n")
    term.send("again\r")
    term.wait_for_text("again\nagain")
    term.send("\x04")
    term.send("exit 4\r")
    assert term.wait_exit() == 4


def test_prompts_are_expanded_and_tmout_logs_out(terminal):
    term = start(terminal)
    # The sandbox runs as root, so the prompt's \$ shows as "#".
    term.send("x=5; PS1='[$x:$((x+1))]\\$ '\r")
    term.wait_for_text("[5:6]#")
    term.send("TMOUT=1\r")
    term.wait_for_text("timed out waiting for input: auto-logout")
    assert term.wait_exit() == 0


def test_a_changed_mailbox_is_announced(terminal):
    term = start(terminal)
    term.send("MAIL=/tmp/box; : > /tmp/box\r")
    term.send("cat /tmp/box; cat <<E >> /tmp/box\rletter\rE\r")
    term.wait_for_text("you have mail")
    term.send("exit\r")
    assert term.wait_exit() == 0


def test_interrupt_ends_a_script_once_its_program_ended(terminal):
    term = terminal(["sh", "-c", "cat; cat <<E\nafter\nE"])
    term.send("typed\r")
    term.wait_for_text("typed\ntyped")
    term.send("\x03")
    status = term.wait_exit()
    assert "after" not in "\n".join(term.lines())
    assert status != 0


def test_a_stopped_pipeline_goes_on_in_the_background(terminal):
    term = start(terminal)
    term.send("cat /dev/zero | cat >/dev/null\r")
    term.wait_for_output(b"null\r\n")
    term.send("\x1a")
    term.wait_for_text("[1]+  Stopped                    cat /dev/zero | cat >/dev/null")
    term.send("jobs -l\r")
    term.wait_for(lambda t: any(line.startswith("     ") and line.endswith(" cat >/dev/null")
                                for line in t.lines()), what="the second process of jobs -l")
    term.send("bg\r")
    term.wait_for_text("[1] cat /dev/zero | cat >/dev/null")
    term.send("jobs\r")
    term.wait_for_text("[1]+  Running                    cat /dev/zero | cat >/dev/null")
    term.send("kill %1; wait %1; echo status $?\r")
    term.wait_for_text("status 143")
    term.send("exit\r")
    assert term.wait_exit() == 0


def test_exit_with_a_stopped_job_warns_first(terminal):
    term = start(terminal)
    term.send("cat\r")
    term.wait_for_output(b"cat\r\n")
    term.send("\x1a")
    term.wait_for_text("Stopped")
    term.send("exit 5\r")
    term.wait_for_text("You have stopped jobs.")
    term.send("exit 5\r")
    assert term.wait_exit() == 5


def test_notify_reports_a_finished_job_before_the_next_command(terminal):
    term = start(terminal)
    # The loop ends once the job is a zombie; with -b it is reported then,
    # before "between"; without, only before the next prompt.
    term.send("set -b; true & p=$!; while read s </proc/$p/stat; do case $s in *') Z '*) break;; esac;"
              " done; echo between\r")
    term.wait_for(lambda t: "between" in t.lines(), what="the line between")
    lines = term.lines()
    done = [n for n, line in enumerate(lines) if line.startswith("[1]+  Done")]
    assert done and done[0] < lines.index("between"), term.text()
    term.send("exit\r")
    assert term.wait_exit() == 0


def test_ignoreeof_keeps_the_shell_at_end_of_input(terminal):
    term = start(terminal)
    term.send("set -o ignoreeof\r")
    term.send("\x04")
    term.wait_for_text('Use "exit" to leave shell.')
    term.send("echo still here\r")
    term.wait_for(lambda t: "still here" in t.lines(), what="the shell reading on")
    term.send("exit 6\r")
    assert term.wait_exit() == 6


def test_env_file_is_read_and_history_is_kept(terminal, sandbox):
    sandbox.write("tmp/envfile", "from_env=yes\n")
    term = terminal(["sh", "-i"], env={**PROMPT, "ENV": "/tmp/envfile"})
    term.wait_for_text("$")
    term.send("cat <<E\n[$from_env]\nE\r")
    term.wait_for_text("[yes]")
    term.send("exit\r")
    assert term.wait_exit() == 0
    assert b"cat <<E" in sandbox.read("root/.ash_history")


def test_end_of_input_with_a_stopped_job_warns_first(terminal):
    term = start(terminal)
    term.send("cat\r")
    term.wait_for_output(b"cat\r\n")
    term.send("\x1a")
    term.wait_for_text("Stopped")
    term.send("\x04")
    term.wait_for_text("You have stopped jobs.")
    term.send("echo still here\r")
    term.wait_for(lambda t: "still here" in t.lines(), what="the shell reading on")
    # A command ran since the warning: exit warns once more.
    term.send("exit 7\r")
    term.wait_for(lambda t: t.text().count("You have stopped jobs.") == 2, what="a second warning")
    term.send("exit 7\r")
    assert term.wait_exit() == 7


def test_history_through_a_pipeline_and_a_subshell(terminal):
    term = start(terminal)
    term.send("true marker-one\r")
    term.send("history | cat\r")
    term.wait_for_text("0 true marker-one")
    term.send("(history) | tail -1\r")
    term.wait_for_text("2 (history) | tail -1")
    term.send("exit\r")
    assert term.wait_exit() == 0
