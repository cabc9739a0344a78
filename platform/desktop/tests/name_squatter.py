#!/usr/bin/python3
# A program of the user that owns mutter's service names on the session bus without being the
# compositor, as any program can where mutter is not running. It logs every method call that
# reaches it, one line each ("call INTERFACE MEMBER"), after "ready".
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

log = open(sys.argv[1], "a", buffering=1)
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def logged(connection, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        log.write("call %s %s\n" % (message.get_interface(), message.get_member()))
    return message


bus.add_filter(logged)
for name in ("org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.DisplayConfig"):
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
log.write("ready\n")
GLib.MainLoop().run()
