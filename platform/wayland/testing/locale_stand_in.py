#!/usr/bin/python3
# Stands in for systemd-localed on a test's private system bus: bare mutter takes its keyboard
# layout from org.freedesktop.locale1 at start. Arguments: layout, variant, options (may be "").
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.locale1">
<property name="Locale" type="as" access="read"/>
<property name="X11Layout" type="s" access="read"/>
<property name="X11Model" type="s" access="read"/>
<property name="X11Variant" type="s" access="read"/>
<property name="X11Options" type="s" access="read"/>
</interface></node>"""

layout, variant, options = (sys.argv[1:] + ["", "", ""])[:3]
values = {
    "Locale": GLib.Variant("as", ["LANG=C.UTF-8"]),
    "X11Layout": GLib.Variant("s", layout),
    "X11Model": GLib.Variant("s", "pc105"),
    "X11Variant": GLib.Variant("s", variant),
    "X11Options": GLib.Variant("s", options),
}
interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]


def get(connection, sender, path, name, prop):
    return values[prop]


def acquired(connection, name):
    print("ready", flush=True)


def bus(connection, name):
    connection.register_object("/org/freedesktop/locale1", interface, None, get, None)


Gio.bus_own_name(Gio.BusType.SYSTEM, "org.freedesktop.locale1", Gio.BusNameOwnerFlags.NONE, bus, acquired,
                 lambda connection, name: sys.exit(1))
GLib.MainLoop().run()
