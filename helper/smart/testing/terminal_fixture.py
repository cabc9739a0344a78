#!/usr/bin/python3
# The program in a terminal for the smart-selection tests. It prints a few lines of text and then
# records, in the folder named by the first argument, every SIGINT it gets ("sigint", one line each)
# and every byte typed into the terminal or reported by it ("typed"); "ready" appears once the text
# is shown.
#
# Further arguments: the lines to print instead of the zoo notes (as they stand, escape sequences
# included), and the options
#   --prompt TEXT   printed after the lines without a line feed, like a shell prompt
#   --hide-cursor   the terminal shows no cursor
#   --mouse         switch on the terminal's mouse reporting (as less does: presses and releases)
#   --mouse-drags   the same with the pointer's moves while a button is held (as tmux and vim do)
#   --alternate     show the lines on the alternate screen (as tmux, vim and less do)
#   --flush-right TEXT  a line whose TEXT ends in the terminal's last column
#   --cut-by-wrap TEXT  a line whose last word the terminal's wrap cuts after its fifth character
import os
import signal
import sys
import termios
import time

folder = sys.argv[1]
lines = []
prompt = ""
hide_cursor = False
alternate = False
mouse = None
arguments = iter(sys.argv[2:])
for argument in arguments:
    if argument == "--prompt":
        prompt = next(arguments)
    elif argument == "--hide-cursor":
        hide_cursor = True
    elif argument == "--mouse":
        mouse = "1000"
    elif argument == "--flush-right":
        lines.append(("right", next(arguments)))
    elif argument == "--cut-by-wrap":
        lines.append(("cut", next(arguments)))
    elif argument == "--alternate":
        alternate = True
    elif argument == "--mouse-drags":
        mouse = "1002"
    else:
        lines.append(argument)
if not lines:
    lines = ["Notes from the zoo", "", "The elephant dances on the stage", "while the keeper counts seven apples."]


def append(name, data):
    with open(os.path.join(folder, name), "ab") as f:
        f.write(data)


def interrupted(*_):
    append("sigint", b"SIGINT\n")


signal.signal(signal.SIGINT, interrupted)
for name in ("sigint", "typed"):
    open(os.path.join(folder, name), "wb").close()

# Bytes arrive one by one, as typed; Control+C still raises SIGINT and the terminal still echoes,
# except mouse reports, which a program reading them never shows.
fd = sys.stdin.fileno()
attributes = termios.tcgetattr(fd)
attributes[3] &= ~termios.ICANON
if mouse:
    attributes[3] &= ~termios.ECHO
attributes[6][termios.VMIN] = 1
attributes[6][termios.VTIME] = 0
termios.tcsetattr(fd, termios.TCSANOW, attributes)

if alternate:
    sys.stdout.write("\033[?1049h")
sys.stdout.write("\033[2J\033[H")
if hide_cursor:
    sys.stdout.write("\033[?25l")
if mouse:
    # Button events (and drags), with the SGR encoding.
    sys.stdout.write("\033[?" + mouse + "h\033[?1006h")
columns = os.get_terminal_size(fd).columns
for line in lines:
    if isinstance(line, tuple) and line[0] == "cut":
        text = line[1]
        line = " " * max(0, columns - (text.rindex(" ") + 1 + 5)) + text
    elif isinstance(line, tuple):
        line = line[1].rjust(columns)
    sys.stdout.write(line + "\n")
sys.stdout.write(prompt)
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
