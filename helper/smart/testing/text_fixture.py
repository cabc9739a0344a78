#!/usr/bin/python3
# A window with a text view of paragraphs, a bulleted list and an emoji, for the smart-selection
# tests. Every change of the view's selection is written to the file named by the first argument
# as "start<TAB>end<TAB>selected text" (offsets in characters), replacing what was there.
# With "two" as the second argument a second window of the same process shows SECOND_TEXT and
# reports to the file name + ".second"; each window's X id is written to name + ".xid1" / ".xid2".
# With "gtk4" as the second argument one window is a GTK 4 one (a native Wayland client), with no
# X id.
import os
import sys

import gi

GTK4 = len(sys.argv) > 2 and sys.argv[2] == "gtk4"
if GTK4:
    gi.require_version("Gtk", "4.0")
    from gi.repository import GLib, Gtk  # noqa: E402
else:
    gi.require_version("Gtk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import GdkX11, GLib, Gtk, Pango  # noqa: E402,F401

TEXT = (
    "The meeting moved to Friday. Bring the quarterly numbers.\n"
    "\u2022 apples and pears\n"
    "\u2022 plums \U0001F600 and figs\n"
    "Lunch is at noon today. We leave at five."
)

SECOND_TEXT = "Only the second window shows the purple elephant dances."

report = sys.argv[1]


def write_file(path, line):
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(line)
    os.replace(path + ".new", path)


def report_selection(buffer, path):
    """Writes the selection to `path` now and at every change; returns the writer."""
    def write_selection(*_):
        bounds = buffer.get_selection_bounds()
        if bounds:
            start, end = bounds
        else:
            start = end = buffer.get_iter_at_mark(buffer.get_insert())
        write_file(path, "%d\t%d\t%s" % (start.get_offset(), end.get_offset(), buffer.get_text(start, end, True)))

    buffer.connect("mark-set", write_selection)
    return write_selection


def make_window(title, text, path):
    window = Gtk.Window(title=title)
    window.set_default_size(900, 300)
    view = Gtk.TextView()
    view.override_font(Pango.FontDescription("DejaVu Sans 16"))
    buffer = view.get_buffer()
    buffer.set_text(text)
    buffer.place_cursor(buffer.get_end_iter())
    write_selection = report_selection(buffer, path)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    view.grab_focus()
    write_selection()
    return window


def make_gtk4_window(app):
    window = Gtk.ApplicationWindow(application=app, title="Text fixture")
    window.set_default_size(900, 300)
    view = Gtk.TextView()
    css = Gtk.CssProvider()
    css.load_from_data(b"textview { font: 16pt 'DejaVu Sans'; }")
    view.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    buffer = view.get_buffer()
    buffer.set_text(TEXT)
    buffer.place_cursor(buffer.get_end_iter())
    write_selection = report_selection(buffer, report)
    window.set_child(view)
    window.present()
    view.grab_focus()
    write_selection()


if GTK4:
    app = Gtk.Application(application_id=None)
    app.connect("activate", make_gtk4_window)
    GLib.timeout_add_seconds(120, app.quit)
    sys.exit(app.run([]))

windows = [make_window("Text fixture", TEXT, report)]
if len(sys.argv) > 2 and sys.argv[2] == "two":
    windows.append(make_window("Second fixture window", SECOND_TEXT, report + ".second"))
for number, window in enumerate(windows, 1):
    write_file(report + ".xid%d" % number, str(window.get_window().get_xid()))
GLib.timeout_add_seconds(120, Gtk.main_quit)
Gtk.main()
