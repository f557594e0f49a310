"""vesh on a terminal: the prompt, ^C and its trap, background jobs."""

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
