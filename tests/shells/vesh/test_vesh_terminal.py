"""vesh on a terminal: the prompt, ^C and its trap, jobs and job control."""

PROMPT = "$ "


def start_shell(terminal, **settings):
    term = terminal(["vesh"], env={"PS1": PROMPT, "HOME": "/tmp"}, send_in_key_mode=True,
                    **settings)
    term.wait_for_text(PROMPT)
    return term


def run_line(term, line, shown):
    term.send(line + "\r")
    term.wait_for_text(shown)


def test_interrupt_at_the_prompt_runs_the_trap(terminal):
    term = start_shell(terminal)
    run_line(term, "trap 'echo trapped $?' INT", PROMPT)
    term.send("partial\x03")
    term.wait_for_text("trapped")
    run_line(term, "echo status $?", "status 130")
    term.send("exit\r")
    term.wait_exit()


def test_background_job_and_jobs(terminal):
    term = start_shell(terminal)
    run_line(term, "cat /dev/zero >/dev/null &", "] ")
    assert any(line.startswith("[1] ") and line.endswith(" cat /dev/zero") for line in term.lines())
    run_line(term, "jobs", "Running")
    assert any(line.startswith("[1] Running") and line.endswith("cat /dev/zero")
               for line in term.lines()), term.text()
    term.send("exit\r")
    term.wait_exit()


def type_line(term, line):
    """Types a command line once the line editor reads keys (a stopped or
    ended program may have left the terminal in line mode for a moment)."""
    term.wait_for_key_mode()
    term.send(line + "\r")


def test_stop_a_job_and_bring_it_back(terminal):
    term = terminal(["vesh"], env={"PS1": PROMPT, "HOME": "/tmp"})
    term.wait_for_text(PROMPT)
    type_line(term, "cat")
    term.wait_for_output(b"cat\r\n")
    term.send("\x1a")
    term.wait_for_text("[1] Stopped                cat")
    type_line(term, "jobs")
    term.wait_for(lambda t: t.text().count("[1] Stopped") == 2, what="jobs listing the stopped job")
    type_line(term, "fg")
    term.wait_for_output(b"fg\r\n")
    term.send("again\r")
    term.wait_for_text("again\nagain")
    term.send("\x04")
    type_line(term, "echo status $?")
    term.wait_for_text("status 0")
    type_line(term, "exit")
    assert term.wait_exit() == 0


def test_bg_resumes_a_stopped_pipeline(terminal):
    term = terminal(["vesh"], env={"PS1": PROMPT, "HOME": "/tmp"})
    term.wait_for_text(PROMPT)
    type_line(term, "cat /dev/zero | cat >/dev/null")
    term.wait_for_output(b"null\r\n")
    term.send("\x1a")
    term.wait_for_text("[1] Stopped                cat /dev/zero")
    type_line(term, "bg %1")
    type_line(term, "jobs")
    term.wait_for_text("[1] Running                cat /dev/zero")
    type_line(term, "kill %1; wait %1; echo status $?")
    term.wait_for_text("status 143")
    type_line(term, "exit")
    assert term.wait_exit() == 0


def test_children_keep_the_interactive_flag_and_the_history(terminal):
    term = start_shell(terminal)
    run_line(term, "echo flags $- | cat; echo \"sub $(echo $-)\"", "sub i")
    assert "flags i" in term.text(), term.text()
    run_line(term, "history | cat", "   1 history | cat")
    run_line(term, "(history) | tail -1", "   2 (history) | tail -1")
    assert "   0 echo flags" in term.text(), term.text()
    term.send("exit\r")
    term.wait_exit()
