import os


def test_pipe_progress_copies_and_marks_progress(sandbox):
    data = os.urandom(100000)
    result = sandbox.run("pipe_progress", stdin=data)
    assert (result.status, result.stdout_bytes) == (0, data)
    # A dot for each second in which data came; this input takes less than one.
    assert result.stderr.strip(".") == "\n" and len(result.stderr) <= 3


def test_pipe_progress_reports_lost_output(sandbox):
    result = sandbox.run("pipe_progress", stdin="abc\n", stdout_path="/dev/full")
    assert result.status == 1
    assert "standard output: No space left on device" in result.stderr
