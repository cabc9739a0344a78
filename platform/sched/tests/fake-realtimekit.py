#!/usr/bin/env python3
"""A stand-in RealtimeKit daemon on the bus at argv[1]: mode 'grant' records each call in argv[3]
and answers, 'refuse' answers with an error, 'silent' never answers. MinNiceLevel is -11."""
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

address, mode, log = sys.argv[1], sys.argv[2], sys.argv[3]
xml = """<node><interface name="org.freedesktop.RealtimeKit1">
<method name="MakeThreadHighPriority"><arg type="t" direction="in"/><arg type="i" direction="in"/></method>
<method name="MakeThreadRealtime"><arg type="t" direction="in"/><arg type="u" direction="in"/></method>
<property name="MinNiceLevel" type="i" access="read"/>
</interface></node>"""
held = []

def call(conn, sender, path, iface, method, params, invocation):
    if mode == "refuse":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "not for this user")
    elif mode == "silent":
        held.append(invocation)
    else:
        thread, priority = params.unpack()
        with open(log, "a") as f:
            f.write(f"{method} {thread} {priority}\n")
        invocation.return_value(None)

def get(conn, sender, path, iface, name):
    return GLib.Variant("i", -11)

flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
node = Gio.DBusNodeInfo.new_for_xml(xml)
conn.register_object("/org/freedesktop/RealtimeKit1", node.interfaces[0], call, get, None)
conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
               GLib.Variant("(su)", ("org.freedesktop.RealtimeKit1", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
print("ready", flush=True)
GLib.MainLoop().run()
