"""Runs a process tool beside processes that the test starts, through the
process driver (process_driver.cpp), inside the sandbox's pid namespace."""

import dataclasses

from terminal import driver_path


@dataclasses.dataclass
class Outcome:
    status: int
    stdout: str
    stderr: str
    processes: list  # "alive", "signal N" or "exit N" for each process, in order


def run_beside(sandbox, specs, command, **settings):
    """Starts the processes of specs (see the driver), then the command, and
    returns its outcome with what became of every process."""
    driver = sandbox.install(driver_path("process_driver"))
    # The driver is pid 1, its processes 2 and up.
    result = sandbox.run([driver, *specs, "--", *command], first_process=True, **settings)
    assert result.status == 0, result.stderr
    output, _, report = result.stdout.rpartition("---\n")
    lines = report.splitlines()
    kind, number = lines[0].split()
    assert kind == "status", lines[0]
    processes = [line.split(" ", 1)[1] for line in lines[1:]]
    return Outcome(int(number), output, result.stderr, processes)
