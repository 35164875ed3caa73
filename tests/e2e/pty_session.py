#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal as a user at a terminal would, for the e2e scripts.

pty_session.py TRANSCRIPT [--cols N] [--when TEXT (--send TEXT | --signal NAME)] -- CMD...

Once TEXT has appeared in the output, the keys are typed (\\x03 is Ctrl-C, which the terminal
turns into SIGINT) or the signal is sent to the command. Everything the command wrote goes
to TRANSCRIPT, what it wrote after the action to TRANSCRIPT.after. Prints the exit status
(128+N after signal N) and the seconds from the action to the end.
"""
import argparse, fcntl, os, pty, select, signal, struct, sys, termios, time

ap = argparse.ArgumentParser()
ap.add_argument("transcript")
ap.add_argument("--cols", type=int, default=100)
ap.add_argument("--when")
ap.add_argument("--send")
ap.add_argument("--signal")
ap.add_argument("--timeout", type=float, default=60)
ap.add_argument("cmd", nargs="+")
a = ap.parse_args()

pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, a.cols, 0, 0))
    os.execvp(a.cmd[0], a.cmd)

out = b""
acted_at = None
acted_offset = None
deadline = time.monotonic() + a.timeout
while time.monotonic() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.05)
    if ready:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    if a.when and acted_at is None and a.when.encode() in out:
        acted_offset = len(out)
        if a.send is not None:
            os.write(fd, a.send.encode().decode("unicode_escape").encode("latin-1"))
        else:
            os.kill(pid, getattr(signal, a.signal))
        acted_at = time.monotonic()
else:
    os.kill(pid, signal.SIGKILL)
_, status = os.waitpid(pid, 0)
code = os.waitstatus_to_exitcode(status)
took = time.monotonic() - acted_at if acted_at else -1
with open(a.transcript, "wb") as f:
    f.write(out)
with open(a.transcript + ".after", "wb") as f:
    f.write(out[acted_offset:] if acted_offset is not None else b"")
print(code if code >= 0 else 128 - code, "%.2f" % took)
