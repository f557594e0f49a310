"""script and scriptreplay."""


def run_script(sandbox, script, **settings):
    sandbox.write("tmp/script", script)
    return sandbox.run(["sh", "/tmp/script"], **settings)


def test_script_records_and_replays(sandbox):
    result = run_script(sandbox, """
cd /tmp
script -q -c 'echo recorded' -t/tmp/timing /tmp/session < /dev/null
cat /tmp/session
script -c 'echo again' -a /tmp/session < /dev/null
cat /tmp/session | tr -d '\\r'
scriptreplay /tmp/timing /tmp/session 100
scriptreplay /tmp/timing /tmp/session 0; echo "divisor 0 $?"
""")
    # The session goes to standard output and to the file.
    assert result.stdout.startswith("recorded\r\nrecorded\r\nScript started, file is "
                                    "/tmp/session\n"), result
    assert "again\r\nScript done, file is /tmp/session\nrecorded\nagain\nrecorded\r\n" in \
        result.stdout
    assert result.stdout.endswith("divisor 0 1\n")
