#!/usr/bin/env python3
"""A window of one solid colour that logs what reaches it, one line per event, flushed at once.

  input_window.py --toolkit gtk4|gtk3 --colour RRGGBB --log FILE [--title T] [--maximize]
                  [--geometry WxH+X+Y] [--above]

gtk4 is a native Wayland client (GDK_BACKEND=wayland), gtk3 an X client through XWayland
(GDK_BACKEND=x11), which can place itself with --geometry and stay above other windows with
--above (a new window denied the focus may otherwise open below the focused one). Both are undecorated, so the coloured
area is the whole window. Log lines (coordinates are the window's own, in whole pixels):
  ready W H          the window was first drawn at that size
  active 0|1         it lost or gained the keyboard focus
  motion X Y         the pointer moved
  press B X Y        button B (1 left, 2 middle, 3 right) went down
  release B X Y      and up
  scroll DX DY       a scroll (smooth deltas, or -1/1 steps)
  key NAME           a key went down (its keysym name)
  shortcut M+NAME    and it went down with Control or Alt held (M: "ctrl", "alt" or "ctrl+alt"),
                     as a shortcut, not text
  text T             all text typed so far (printable keys without Control or Alt only)
"""
import argparse
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--toolkit", choices=["gtk4", "gtk3"], required=True)
parser.add_argument("--colour", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--title", default="input window")
parser.add_argument("--maximize", action="store_true")
parser.add_argument("--geometry", default="")
parser.add_argument("--above", action="store_true")
args = parser.parse_args()

import gi  # noqa: E402

gi.require_version("Gtk", "4.0" if args.toolkit == "gtk4" else "3.0")
gi.require_version("Gdk", "4.0" if args.toolkit == "gtk4" else "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

log = open(args.log, "a", buffering=1)
rgb = int(args.colour, 16)
colour = ((rgb >> 16) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0)
typed = []
drawn = [False]
# GTK 3 names Alt by its X modifier.
shortcutMasks = ((Gdk.ModifierType.CONTROL_MASK, "ctrl"),
                 (Gdk.ModifierType.MOD1_MASK if args.toolkit == "gtk3" else Gdk.ModifierType.ALT_MASK, "alt"))


def say(*words):
    log.write(" ".join(str(w) for w in words) + "\n")


def paint(cr, width, height):
    cr.set_source_rgb(*colour)
    cr.paint()
    if not drawn[0]:
        drawn[0] = True
        say("ready", width, height)


def key(keyval, state):
    say("key", Gdk.keyval_name(keyval))
    held = [name for mask, name in shortcutMasks if state & mask]
    if held:
        say("shortcut", "+".join(held + [Gdk.keyval_name(keyval)]))
        return
    ch = Gdk.keyval_to_unicode(keyval)
    if ch >= 0x20 and ch != 0x7F:
        typed.append(chr(ch))
        say("text", "".join(typed))


if args.toolkit == "gtk4":
    app = Gtk.Application(application_id=None)

    def activate(app):
        window = Gtk.ApplicationWindow(application=app, title=args.title)
        window.set_decorated(False)
        area = Gtk.DrawingArea()
        area.set_hexpand(True)
        area.set_vexpand(True)
        area.set_draw_func(lambda _a, cr, w, h: paint(cr, w, h))
        window.set_child(area)
        if args.geometry:
            size = args.geometry.split("+")[0].split("x")
            window.set_default_size(int(size[0]), int(size[1]))
        motion = Gtk.EventControllerMotion()
        motion.connect("motion", lambda _c, x, y: say("motion", round(x), round(y)))
        area.add_controller(motion)
        click = Gtk.GestureClick()
        click.set_button(0)
        click.connect("pressed", lambda g, _n, x, y: say("press", g.get_current_button(), round(x), round(y)))
        click.connect("released", lambda g, _n, x, y: say("release", g.get_current_button(), round(x), round(y)))
        area.add_controller(click)
        scroll = Gtk.EventControllerScroll(flags=Gtk.EventControllerScrollFlags.BOTH_AXES)
        scroll.connect("scroll", lambda _c, dx, dy: say("scroll", dx, dy) or True)
        area.add_controller(scroll)
        keys = Gtk.EventControllerKey()
        keys.connect("key-pressed", lambda _c, keyval, _code, state: key(keyval, state) or True)
        window.add_controller(keys)
        window.connect("notify::is-active", lambda w, _p: say("active", int(w.is_active())))
        if args.maximize:
            window.maximize()
        window.present()

    app.connect("activate", activate)
    sys.exit(app.run([]))
else:
    window = Gtk.Window(title=args.title)
    window.set_decorated(False)
    area = Gtk.DrawingArea()
    area.connect("draw", lambda a, cr: paint(cr, a.get_allocated_width(), a.get_allocated_height()))
    area.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK |
                    Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.SCROLL_MASK |
                    Gdk.EventMask.SMOOTH_SCROLL_MASK)
    area.connect("motion-notify-event", lambda _a, e: say("motion", round(e.x), round(e.y)))
    area.connect("button-press-event",
                 lambda _a, e: e.type == Gdk.EventType.BUTTON_PRESS and say("press", e.button, round(e.x), round(e.y)))
    area.connect("button-release-event", lambda _a, e: say("release", e.button, round(e.x), round(e.y)))

    def scrolled(_a, e):
        if e.direction == Gdk.ScrollDirection.SMOOTH:
            say("scroll", e.delta_x, e.delta_y)
        else:
            steps = {Gdk.ScrollDirection.UP: (0, -1), Gdk.ScrollDirection.DOWN: (0, 1),
                     Gdk.ScrollDirection.LEFT: (-1, 0), Gdk.ScrollDirection.RIGHT: (1, 0)}
            say("scroll", *steps[e.direction])

    area.connect("scroll-event", scrolled)
    window.add(area)
    window.connect("key-press-event", lambda _w, e: key(e.keyval, e.state) or True)
    window.connect("focus-in-event", lambda _w, _e: say("active", 1))
    window.connect("focus-out-event", lambda _w, _e: say("active", 0))
    window.connect("destroy", Gtk.main_quit)
    if args.geometry:
        size, x, y = args.geometry.split("+")
        w, h = size.split("x")
        window.set_default_size(int(w), int(h))
        window.move(int(x), int(y))
    if args.maximize:
        window.maximize()
    if args.above:
        window.set_keep_above(True)
    window.show_all()
    Gtk.main()
