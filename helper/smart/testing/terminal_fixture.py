#!/usr/bin/python3
# The program in a terminal for the smart-selection tests. It prints a few lines of text and then
# records, in the folder named by the first argument, every SIGINT it gets ("sigint", one line each)
# and every byte typed into the terminal ("typed"); "ready" appears once the text is shown.
import os
import signal
import sys
import termios
import time

folder = sys.argv[1]


def append(name, data):
    with open(os.path.join(folder, name), "ab") as f:
        f.write(data)


def interrupted(*_):
    append("sigint", b"SIGINT\n")


signal.signal(signal.SIGINT, interrupted)
for name in ("sigint", "typed"):
    open(os.path.join(folder, name), "wb").close()

# Bytes arrive one by one, as typed; Control+C still raises SIGINT and the terminal still echoes.
fd = sys.stdin.fileno()
attributes = termios.tcgetattr(fd)
attributes[3] &= ~termios.ICANON
attributes[6][termios.VMIN] = 1
attributes[6][termios.VTIME] = 0
termios.tcsetattr(fd, termios.TCSANOW, attributes)

sys.stdout.write("\033[2J\033[H")
sys.stdout.write("Notes from the zoo\n\n")
sys.stdout.write("The elephant dances on the stage\n")
sys.stdout.write("while the keeper counts seven apples.\n")
sys.stdout.flush()
append("ready", b"ready\n")

deadline = time.monotonic() + 600
while time.monotonic() < deadline:
    try:
        data = os.read(fd, 64)
    except InterruptedError:
        continue
    if not data:
        break
    append("typed", data)
