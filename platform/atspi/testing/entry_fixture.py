#!/usr/bin/python3
# A window with a focused text entry, a password entry and a text view, for the accessibility tests. The first
# argument is the text of the entry and the view.
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Entry fixture")
window.set_default_size(420, 160)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
button = Gtk.Button(label="Button")
entry = Gtk.Entry()
entry.set_text(sys.argv[1] if len(sys.argv) > 1 else "")
password = Gtk.Entry()
password.set_visibility(False)
password.set_text("hunter2")
view = Gtk.TextView()
view.get_buffer().set_text(sys.argv[1] if len(sys.argv) > 1 else "")
box.pack_start(button, False, False, 0)
box.pack_start(entry, False, False, 0)
box.pack_start(password, False, False, 0)
box.pack_start(view, True, True, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.grab_focus()
# SIGUSR1 moves the focus to the text view, SIGUSR2 back to the entry.
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: view.grab_focus() or True)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, lambda: entry.grab_focus() or True)
# Ends by itself should the test die without stopping it.
GLib.timeout_add_seconds(120, Gtk.main_quit)
Gtk.main()
