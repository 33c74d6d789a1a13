"""The wire fuzzer: a short fixed run against the server from the seeds in the
tree, and proof that its checks catch a server that leaks."""

import shlex
import subprocess
import sys

from serverkit import APP, server_command

FUZZER = [sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3",
          str(APP / "wirefuzz.py")]


def run_fuzzer(*args, timeout=120):
    return subprocess.run(FUZZER + list(args), capture_output=True, text=True, timeout=timeout)


def test_a_brief_run_finds_nothing_and_reports_each_batch(tmp_path):
    done = run_fuzzer("--server", shlex.join(server_command()), "--seed", "15",
                      "--sessions", "400", "--batch", "200", "--parallel", "32",
                      "--seconds", "60",
                      "--findings", str(tmp_path / "findings"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "batch 2: 400 sessions" in done.stdout, done.stdout
    assert "no findings" in done.stdout
    assert not (tmp_path / "findings").exists()


def test_a_server_that_keeps_its_sockets_is_a_finding(tmp_path):
    # The real server with one fault: a transfer never closes its socket.
    leaky = tmp_path / "leaky.py"
    leaky.write_text(
        "import sys\n"
        f"sys.path.insert(0, {str(APP)!r})\n"
        "import configserver, tftp\n"
        "kept = []\n"
        "tftp.TFTPConnection._close = lambda self: kept.append(self.sock)\n"
        "configserver.main(sys.argv)\n")
    findings = tmp_path / "findings"
    done = run_fuzzer("--server", f"/usr/bin/python3 {leaky}", "--seed", "1",
                      "--sessions", "40", "--batch", "20", "--settle", "1", "--warmup", "32",
                      "--findings", str(findings))
    assert done.returncode == 1, done.stdout + done.stderr
    assert "FINDING" in done.stdout and "descriptors" in done.stdout, done.stdout
    kept = sorted(findings.glob("finding-*.seed"))
    assert kept, "the batch of the finding was not kept"
    # What was kept replays: the clean server takes it without a finding.
    again = run_fuzzer("--server", shlex.join(server_command()), "--settle", "5",
                       "--warmup", "64",
                       "--replay", *map(str, kept[:20]))
    assert again.returncode == 0, again.stdout + again.stderr


def test_usage_errors_are_one_line():
    done = run_fuzzer("--seconds", "0")
    assert done.returncode == 2
    assert done.stderr.strip().splitlines()[-1].startswith("wirefuzz: error:")
