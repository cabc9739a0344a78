#!/usr/bin/python3
# A window with a text view of paragraphs, a bulleted list and an emoji, for the smart-selection
# tests. Every change of the view's selection is written to the file named by the first argument
# as "start<TAB>end<TAB>selected text" (offsets in characters), replacing what was there.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk, Pango  # noqa: E402

TEXT = (
    "The meeting moved to Friday. Bring the quarterly numbers.\n"
    "\u2022 apples and pears\n"
    "\u2022 plums \U0001F600 and figs\n"
    "Lunch is at noon today. We leave at five."
)

report = sys.argv[1]
window = Gtk.Window(title="Text fixture")
window.set_default_size(900, 300)
view = Gtk.TextView()
view.override_font(Pango.FontDescription("DejaVu Sans 16"))
buffer = view.get_buffer()
buffer.set_text(TEXT)
buffer.place_cursor(buffer.get_end_iter())


def write_selection(*_):
    bounds = buffer.get_selection_bounds()
    if bounds:
        start, end = bounds
    else:
        start = end = buffer.get_iter_at_mark(buffer.get_insert())
    line = "%d\t%d\t%s" % (start.get_offset(), end.get_offset(), buffer.get_text(start, end, True))
    with open(report + ".new", "w", encoding="utf-8") as f:
        f.write(line)
    os.replace(report + ".new", report)


buffer.connect("mark-set", write_selection)
window.add(view)
window.connect("destroy", Gtk.main_quit)
window.show_all()
view.grab_focus()
write_selection()
GLib.timeout_add_seconds(120, Gtk.main_quit)
Gtk.main()
