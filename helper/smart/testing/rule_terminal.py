#!/usr/bin/python3
# A terminal stand-in for the smart-selection tests: a window that draws its lines on a grid of
# character cells and selects with the mouse by one of the rules real terminals follow, so that a
# test can hold the helper's commit to each rule on its own.
#
#   rule_terminal.py FOLDER [options] LINE...
#
# Rules for where a drag ends (--rule):
#   middle  a cell is taken once the pointer has passed its middle, at either end of the drag
#   before  the drag takes the cells before the pointer's cell, from the pressed cell on
#   under   the pointer's cell is taken too; blanks closing a line's part are dropped
# A selection that ends past a line's last character takes the line's end (a line feed) with it.
#
# Options:
#   --shift-extends  a press with Shift held extends the last selection (from its anchor, or from
#                    the cursor under the last line) instead of starting a new one, unless the
#                    program takes the mouse
#   --mouse          the program takes the mouse: a press without Shift is reported to it
#   --rule RULE      as above (middle when not given)
#   --copy-extra S   every selection is copied with S after it, so that none is ever what was shown
#
# In FOLDER: "ready" once the lines are shown; "typed" gets every byte the program would read
# (keys typed, mouse reports); "selection" the text of each selection made, one per line.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("Pango", "1.0")
gi.require_version("PangoCairo", "1.0")
from gi.repository import Gdk, GLib, Gtk, Pango, PangoCairo  # noqa: E402

folder = sys.argv[1]
rule = "middle"
shift_extends = False
mouse = False
copy_extra = ""
lines = []
arguments = iter(sys.argv[2:])
for argument in arguments:
    if argument == "--rule":
        rule = next(arguments)
    elif argument == "--shift-extends":
        shift_extends = True
    elif argument == "--mouse":
        mouse = True
    elif argument == "--copy-extra":
        copy_extra = next(arguments)
    else:
        lines.append(argument)

GLib.set_prgname("rule-term")
Gdk.set_program_class("Rule-term")
for name in ("typed", "selection"):
    open(os.path.join(folder, name), "wb").close()


def append(name, data):
    with open(os.path.join(folder, name), "ab") as f:
        f.write(data)


# Keys that send nothing to the program on their own.
MODIFIER_KEYS = ("Shift", "Control", "Alt", "Meta", "Super", "Hyper", "ISO_Level", "Caps_Lock", "Num_Lock")
MARGIN = 6
font = Pango.FontDescription("DejaVu Sans Mono 12")
context = Gtk.Window().create_pango_context()
metrics = context.get_metrics(font, None)
PITCH = max(1, round(metrics.get_approximate_digit_width() / Pango.SCALE))
HEIGHT = round((metrics.get_ascent() + metrics.get_descent()) / Pango.SCALE) + 2
COLUMNS = 60


def cell_at(x, y):
    """The cell under a point, and how far into it the point lies (0 to 1)."""
    row = int((y - MARGIN) // HEIGHT)
    position = (x - MARGIN) / PITCH
    column = int(position // 1)
    return max(row, 0), column, position - column


def start_boundary(x, y):
    row, column, into = cell_at(x, y)
    if rule == "middle" and into >= 0.5:
        column += 1
    return row, max(column, 0)


def end_boundary(x, y):
    row, column, into = cell_at(x, y)
    if rule == "under" or (rule == "middle" and into >= 0.5):
        column += 1
    return row, max(column, 0)


class Terminal:
    def __init__(self):
        self.anchor = None
        self.extent = None
        self.dragging = False
        self.window = Gtk.Window(title="Rule terminal")
        self.area = Gtk.DrawingArea()
        self.area.set_size_request(2 * MARGIN + COLUMNS * PITCH, 2 * MARGIN + (len(lines) + 2) * HEIGHT)
        self.area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK |
                             Gdk.EventMask.POINTER_MOTION_MASK)
        self.area.connect("draw", self.draw)
        self.area.connect("button-press-event", self.press)
        self.area.connect("motion-notify-event", self.motion)
        self.area.connect("button-release-event", self.release)
        self.window.connect("key-press-event", self.key)
        self.window.connect("destroy", Gtk.main_quit)
        self.window.add(self.area)
        self.window.move(60, 80)
        self.window.show_all()
        self.primary = Gtk.Clipboard.get(Gdk.SELECTION_PRIMARY)

    def ordered(self):
        if self.anchor is None or self.extent is None:
            return None
        return tuple(sorted((self.anchor, self.extent)))

    def text(self):
        span = self.ordered()
        if not span:
            return ""
        (r0, c0), (r1, c1) = span
        parts = []
        for row in range(r0, r1 + 1):
            line = lines[row] if row < len(lines) else ""
            lo = c0 if row == r0 else 0
            hi = c1 if row == r1 else len(line) + 1
            part = line[lo:hi]
            if rule == "under":
                part = part.rstrip(" ")
            parts.append(part)
            if hi > len(line) and (row < r1 or c1 > len(line)):
                parts.append("\n")
        return "".join(parts)

    def draw(self, widget, cr):
        cr.set_source_rgb(1, 1, 1)
        cr.paint()
        span = self.ordered()
        layout = PangoCairo.create_layout(cr)
        layout.set_font_description(font)
        for row, line in enumerate(lines):
            for column, ch in enumerate(line):
                x, y = MARGIN + column * PITCH, MARGIN + row * HEIGHT
                chosen = span and span[0] <= (row, column) < span[1]
                if chosen:
                    cr.set_source_rgb(0.2, 0.2, 0.2)
                    cr.rectangle(x, y, PITCH, HEIGHT)
                    cr.fill()
                cr.set_source_rgb(1, 1, 1) if chosen else cr.set_source_rgb(0.1, 0.1, 0.1)
                layout.set_text(ch, -1)
                cr.move_to(x, y + 1)
                PangoCairo.show_layout(cr, layout)
        return False

    def reported(self, event):
        return mouse and not (event.state & Gdk.ModifierType.SHIFT_MASK)

    def press(self, widget, event):
        if event.button != 1 or event.type != Gdk.EventType.BUTTON_PRESS:
            return True
        if self.reported(event):
            row, column, _ = cell_at(event.x, event.y)
            append("typed", b"\033[<0;%d;%dM" % (column + 1, row + 1))
            return True
        extend = shift_extends and not mouse and event.state & Gdk.ModifierType.SHIFT_MASK
        if not extend or self.anchor is None:
            self.anchor = start_boundary(event.x, event.y) if not extend else (len(lines), 0)
        self.extent = end_boundary(event.x, event.y) if extend else self.anchor
        self.dragging = True
        self.area.queue_draw()
        return True

    def motion(self, widget, event):
        if self.dragging:
            self.extent = end_boundary(event.x, event.y) if self.extent >= self.anchor else start_boundary(event.x, event.y)
            self.area.queue_draw()
        return True

    def release(self, widget, event):
        if event.button != 1:
            return True
        if not self.dragging:
            if self.reported(event):
                row, column, _ = cell_at(event.x, event.y)
                append("typed", b"\033[<0;%d;%dm" % (column + 1, row + 1))
            return True
        self.dragging = False
        self.motion(widget, event)
        text = self.text()
        if text:
            self.primary.set_text(text + copy_extra, -1)
            append("selection", text.replace("\n", "\\n").encode() + b"\n")
        return True

    def key(self, widget, event):
        name = Gdk.keyval_name(event.keyval) or ""
        if not name.startswith(MODIFIER_KEYS):
            append("typed", (event.string or Gdk.keyval_name(event.keyval) or "?").encode())
        return True


terminal = Terminal()


def shown():
    append("ready", b"ready\n")
    return False


GLib.timeout_add(300, shown)
GLib.timeout_add_seconds(600, Gtk.main_quit)
Gtk.main()
