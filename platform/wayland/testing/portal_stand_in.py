#!/usr/bin/python3
"""A stand-in for the desktop portal's screen-cast and remote-desktop services, for tests.

It owns org.freedesktop.portal.Desktop on the session bus it is started on and answers
org.freedesktop.portal.ScreenCast and org.freedesktop.portal.RemoteDesktop as the published
interfaces say: every call that asks something returns a Request object path at once and answers
later through that Request's Response signal. Its "dialog" is a decision given on the command line
(grant, refuse, or answer late), logged as a line "ask" so a test can count how often the user was
asked. Granted sessions with persist_mode 2 get a restore token, kept in --tokens so a later run of
this service still knows it; a known token is restored without asking ("restored").

The picture is real: Start opens a session of mutter's own screen-cast and remote-desktop services
on the same bus, records the primary monitor and hands out that PipeWire node; OpenPipeWireRemote
gives a connection to the same PipeWire daemon; Notify* calls are forwarded to mutter's session.
"""

import argparse
import json
import os
import secrets
import signal
import socket
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT_PATH = "/org/freedesktop/portal/desktop"

INTERFACES = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyPointerMotion">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="d" name="dx" direction="in"/>
      <arg type="d" name="dy" direction="in"/>
    </method>
    <method name="NotifyPointerMotionAbsolute">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="stream" direction="in"/>
      <arg type="d" name="x" direction="in"/>
      <arg type="d" name="y" direction="in"/>
    </method>
    <method name="NotifyPointerButton">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="button" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyPointerAxis">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="d" name="dx" direction="in"/>
      <arg type="d" name="dy" direction="in"/>
    </method>
    <method name="NotifyPointerAxisDiscrete">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="axis" direction="in"/>
      <arg type="i" name="steps" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

REQUEST_INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>
"""

SESSION_INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed">
      <arg type="a{sv}" name="details"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

SUCCESS, CANCELLED, FAILED = 0, 1, 2
MONITOR = 1
CURSOR_MODES = {1: 0, 2: 1, 4: 2}  # the portal's cursor modes to mutter's
KEYBOARD, POINTER = 1, 2
# What xdg-desktop-portal-wlr says when Start fails on a machine without a GPU.
WLR_START_FAILURE = "unable to receive a valid format from wlr_screencopy"
# What xdg-desktop-portal 1.16 answers to persist_mode on a remote desktop's SelectSources.
REMOTE_CANNOT_PERSIST = "Remote desktop sessions cannot persist"


def log(line):
    print(line, file=sys.stderr, flush=True)
    if ARGS.log:
        with open(ARGS.log, "a") as f:
            f.write(line + "\n")


def sender_element(sender):
    return sender[1:].replace(".", "_")


class Failure(Exception):
    error = "org.freedesktop.portal.Error.Failed"


class InvalidArgument(Failure):
    error = "org.freedesktop.portal.Error.InvalidArgument"


class Session:
    def __init__(self, portal, path, sender, remote):
        self.portal, self.path, self.sender, self.remote = portal, path, sender, remote
        self.devices = 0
        self.sources = None  # the SelectSources options once chosen
        self.persist = 0
        self.token = None
        self.started = False
        self.closed = False
        self.node = None
        self.mutter_rd = None
        self.mutter_sc = None
        self.mutter_stream = None
        self.registration = portal.bus.register_object(path, portal.session_info, self.call, None, None)

    def call(self, bus, sender, path, interface, method, args, invocation):
        if interface == "org.freedesktop.DBus.Properties":
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("u", 1),)))
            return
        if method == "Close":
            self.close(notify=False)
            invocation.return_value(None)

    def close(self, notify=True):
        if self.closed:
            return
        self.closed = True
        log("closed " + self.path)
        for path, iface in ((self.mutter_rd, "org.gnome.Mutter.RemoteDesktop.Session"),):
            if path:
                try:
                    self.portal.mutter_bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, iface, "Stop",
                                              None, None, Gio.DBusCallFlags.NONE, 2000, None)
                except GLib.Error:
                    pass
        if notify:
            self.portal.bus.emit_signal(self.sender, self.path, "org.freedesktop.portal.Session", "Closed",
                                        GLib.Variant("(a{sv})", ({},)))
        self.portal.bus.unregister_object(self.registration)
        self.portal.sessions.pop(self.path, None)

    def mutter(self, dest, path, iface, method, args, reply=None):
        return self.portal.mutter_bus.call_sync(dest, path, iface, method, args,
                                         GLib.VariantType(reply) if reply else None,
                                         Gio.DBusCallFlags.NONE, 5000, None)

    def start_mutter(self, cursor_mode):
        """Opens mutter's sessions and records the primary monitor; returns the stream's node."""
        rd = "org.gnome.Mutter.RemoteDesktop"
        sc = "org.gnome.Mutter.ScreenCast"
        self.mutter_rd = self.mutter(rd, "/org/gnome/Mutter/RemoteDesktop", rd, "CreateSession", None, "(o)")[0]
        session_id = self.portal.mutter_bus.call_sync(rd, self.mutter_rd, "org.freedesktop.DBus.Properties", "Get",
                                               GLib.Variant("(ss)", (rd + ".Session", "SessionId")),
                                               GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)[0]
        if self.sources is not None:
            self.mutter_sc = self.mutter(sc, "/org/gnome/Mutter/ScreenCast", sc, "CreateSession",
                                         GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)),
                                         "(o)")[0]
            self.mutter_stream = self.mutter(sc, self.mutter_sc, sc + ".Session", "RecordMonitor",
                                             GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", cursor_mode)})),
                                             "(o)")[0]
            added = {}
            loop = GLib.MainLoop()

            def on_added(bus, sender, path, iface, signal, params):
                added["node"] = params[0]
                loop.quit()

            sub = self.portal.mutter_bus.signal_subscribe(sc, sc + ".Stream", "PipeWireStreamAdded", self.mutter_stream,
                                                   None, Gio.DBusSignalFlags.NONE, on_added)
            self.mutter(rd, self.mutter_rd, rd + ".Session", "Start", None)
            timeout = GLib.timeout_add(5000, loop.quit)
            loop.run()
            if "node" in added:
                GLib.source_remove(timeout)
            self.portal.mutter_bus.signal_unsubscribe(sub)
            if "node" not in added:
                raise Failure("no PipeWire stream from mutter")
            self.node = added["node"]
        else:
            self.mutter(rd, self.mutter_rd, rd + ".Session", "Start", None)

    def forward(self, method, args):
        if not self.started or self.closed:
            raise Failure("session not started")
        rd = "org.gnome.Mutter.RemoteDesktop"
        self.mutter(rd, self.mutter_rd, rd + ".Session", method, args)


class Portal:
    def __init__(self, bus, mutter_bus, args):
        self.bus = bus
        self.mutter_bus = mutter_bus  # where mutter's services are: this bus, or another
        self.args = args
        self.sessions = {}
        self.requests = {}
        self.info = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
        self.request_info = Gio.DBusNodeInfo.new_for_xml(REQUEST_INTERFACE).interfaces[0]
        self.session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_INTERFACE).interfaces[0]
        for iface in self.info.interfaces:
            if iface.name == "org.freedesktop.portal.RemoteDesktop" and args.no_remote_desktop:
                continue
            bus.register_object(OBJECT_PATH, iface, self.call, self.get_property, None)
        bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, self.owner_changed)

    # Tokens the user has granted, kept across runs of this service.
    def load_tokens(self):
        try:
            with open(self.args.tokens) as f:
                return json.load(f)
        except (OSError, ValueError, TypeError):
            return {}

    def save_tokens(self, tokens):
        if self.args.tokens:
            with open(self.args.tokens + ".new", "w") as f:
                json.dump(tokens, f)
            os.replace(self.args.tokens + ".new", self.args.tokens)

    def owner_changed(self, bus, sender, path, iface, signal, params):
        name, old, new = params.unpack()
        if old and not new:
            for session in [s for s in self.sessions.values() if s.sender == name]:
                session.close(notify=False)

    def get_property(self, bus, sender, path, iface, name):
        if name == "version":
            return GLib.Variant("u", self.args.remote_desktop_version if iface.endswith("RemoteDesktop") else 4)
        if name == "AvailableSourceTypes":
            return GLib.Variant("u", MONITOR)
        if name == "AvailableCursorModes":
            return GLib.Variant("u", 7)
        if name == "AvailableDeviceTypes":
            return GLib.Variant("u", KEYBOARD | POINTER)
        return None

    def new_request(self, sender, options):
        token = options.get("handle_token", "t" + secrets.token_hex(4))
        path = f"{OBJECT_PATH}/request/{sender_element(sender)}/{token}"
        request = {"sender": sender, "path": path, "timer": None}

        def on_call(bus, s, p, i, method, args, invocation):
            if request["timer"]:
                GLib.source_remove(request["timer"])
            self.drop_request(path)
            log("request closed " + path)
            invocation.return_value(None)

        request["registration"] = self.bus.register_object(path, self.request_info, on_call, None, None)
        self.requests[path] = request
        return path

    def drop_request(self, path):
        request = self.requests.pop(path, None)
        if request:
            self.bus.unregister_object(request["registration"])

    def respond(self, path, response, results=None, delay=0.0):
        def send():
            request = self.requests.get(path)
            if request:
                request["timer"] = None
                self.bus.emit_signal(request["sender"], path, "org.freedesktop.portal.Request", "Response",
                                     GLib.Variant("(ua{sv})", (response, results or {})))
                self.drop_request(path)
            return False

        if delay > 0:
            self.requests[path]["timer"] = GLib.timeout_add(int(delay * 1000), send)
        else:
            GLib.idle_add(send)

    def session_of(self, sender, path):
        session = self.sessions.get(path)
        if session is None or session.sender != sender:
            raise Failure("no such session " + path)
        return session

    def call(self, bus, sender, path, iface, method, args, invocation):
        try:
            short = iface.rsplit(".", 1)[1]
            log(f"call {short}.{method}")
            handler = getattr(self, f"{short}_{method}")
            result = handler(sender, *args.unpack())
            if isinstance(result, tuple) and len(result) == 2 and isinstance(result[1], Gio.UnixFDList):
                invocation.return_value_with_unix_fd_list(result[0], result[1])
            else:
                invocation.return_value(result)
        except Failure as e:
            log("refused call: " + str(e))
            invocation.return_dbus_error(e.error, str(e))

    def create_session(self, sender, options, remote):
        request = self.new_request(sender, options)
        token = options.get("session_handle_token", "s" + secrets.token_hex(4))
        path = f"{OBJECT_PATH}/session/{sender_element(sender)}/{token}"
        self.sessions[path] = Session(self, path, sender, remote)
        log("session " + path)
        self.respond(request, SUCCESS, {"session_handle": GLib.Variant("o", path)},
                     self.args.delay if self.args.delay_call == "CreateSession" else 0)
        return GLib.Variant("(o)", (request,))

    def ScreenCast_CreateSession(self, sender, options):
        return self.create_session(sender, options, remote=False)

    def RemoteDesktop_CreateSession(self, sender, options):
        return self.create_session(sender, options, remote=True)

    def persist_options(self, session, options, here):
        """Takes restore_token and persist_mode where this version accepts them."""
        if "persist_mode" not in options and "restore_token" not in options:
            return
        if session.remote and self.args.remote_desktop_version < 2:
            # As xdg-desktop-portal 1.16, whose remote desktop is version 1.
            raise InvalidArgument(REMOTE_CANNOT_PERSIST)
        if not here:
            raise Failure("persist_mode and restore_token of a remote desktop session go to SelectDevices")
        session.persist = options.get("persist_mode", 0)
        session.token = options.get("restore_token")

    def RemoteDesktop_SelectDevices(self, sender, session_handle, options):
        session = self.session_of(sender, session_handle)
        types = options.get("types", KEYBOARD | POINTER)
        if types & ~(KEYBOARD | POINTER):
            raise Failure("device types not offered")
        self.persist_options(session, options, self.args.remote_desktop_version >= 2)
        session.devices = types
        request = self.new_request(sender, options)
        self.respond(request, SUCCESS, {}, self.args.delay if self.args.delay_call == "SelectDevices" else 0)
        return GLib.Variant("(o)", (request,))

    def ScreenCast_SelectSources(self, sender, session_handle, options):
        session = self.session_of(sender, session_handle)
        if session.sources is not None:
            raise Failure("sources already selected")
        if options.get("types", MONITOR) != MONITOR or options.get("multiple", False):
            raise Failure("only one monitor is offered")
        if options.get("cursor_mode", 1) not in CURSOR_MODES:
            raise Failure("cursor mode not offered")
        self.persist_options(session, options, not session.remote)
        session.sources = options
        request = self.new_request(sender, options)
        response, delay = SUCCESS, self.args.delay if self.args.delay_call == "SelectSources" else 0
        if session.token and self.args.token_error and session.token not in self.load_tokens():
            log("token refused")
            response = FAILED
        self.respond(request, response, {}, delay)
        return GLib.Variant("(o)", (request,))

    def RemoteDesktop_Start(self, sender, session_handle, parent_window, options):
        session = self.session_of(sender, session_handle)
        if not session.remote:
            raise Failure("not a remote desktop session")
        return self.start(sender, session, options)

    def ScreenCast_Start(self, sender, session_handle, parent_window, options):
        session = self.session_of(sender, session_handle)
        if session.remote:
            raise Failure("a remote desktop session is started through RemoteDesktop")
        return self.start(sender, session, options)

    def start(self, sender, session, options):
        if session.started:
            raise Failure("already started")
        request = self.new_request(sender, options)
        log("start request " + request)
        tokens = self.load_tokens()
        delay = self.args.delay if self.args.delay_call == "Start" else 0
        if session.token and session.token in tokens:
            del tokens[session.token]  # a token is used once
            log("restored")
        else:
            log("ask")
            if self.args.refuse:
                self.respond(request, CANCELLED, {}, delay)
                return GLib.Variant("(o)", (request,))
        if self.args.fail_start:
            log(WLR_START_FAILURE)
            self.save_tokens(tokens)
            self.respond(request, FAILED, {}, delay)
            return GLib.Variant("(o)", (request,))
        cursor = CURSOR_MODES[(session.sources or {}).get("cursor_mode", 1)]
        try:
            session.start_mutter(cursor)
        except (GLib.Error, Failure) as e:
            log("mutter failed: " + str(e))
            self.respond(request, FAILED, {}, delay)
            return GLib.Variant("(o)", (request,))
        session.started = True
        results = {}
        if session.remote:
            results["devices"] = GLib.Variant("u", session.devices)
        if session.node is not None:
            results["streams"] = GLib.Variant("a(ua{sv})", [(session.node, {
                "id": GLib.Variant("s", "0"),
                "position": GLib.Variant("(ii)", (0, 0)),
                "size": GLib.Variant("(ii)", (self.args.width, self.args.height)),
                "source_type": GLib.Variant("u", MONITOR),
            })])
        if session.persist == 2:
            token = secrets.token_hex(16)
            tokens[token] = True
            results["restore_token"] = GLib.Variant("s", token)
        self.save_tokens(tokens)
        self.respond(request, SUCCESS, results, delay)
        return GLib.Variant("(o)", (request,))

    def ScreenCast_OpenPipeWireRemote(self, sender, session_handle, options):
        session = self.session_of(sender, session_handle)
        if not session.started:
            raise Failure("session not started")
        runtime = os.environ.get("XDG_RUNTIME_DIR", "/run/user/0")
        remote = os.environ.get("PIPEWIRE_REMOTE", "pipewire-0")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(remote if remote.startswith("/") else os.path.join(runtime, remote))
        except OSError as e:
            sock.close()
            raise Failure("no PipeWire daemon: " + str(e))
        fds = Gio.UnixFDList.new()
        fds.append(sock.fileno())
        sock.close()
        return GLib.Variant("(h)", (0,)), fds

    def need_device(self, session, device):
        if not session.devices & device:
            raise Failure("device not granted")

    def RemoteDesktop_NotifyPointerMotion(self, sender, session_handle, options, dx, dy):
        session = self.session_of(sender, session_handle)
        self.need_device(session, POINTER)
        session.forward("NotifyPointerMotionRelative", GLib.Variant("(dd)", (dx, dy)))

    def RemoteDesktop_NotifyPointerMotionAbsolute(self, sender, session_handle, options, stream, x, y):
        session = self.session_of(sender, session_handle)
        self.need_device(session, POINTER)
        if stream != session.node:
            raise Failure("no such stream")
        session.forward("NotifyPointerMotionAbsolute", GLib.Variant("(sdd)", (session.mutter_stream, x, y)))

    def RemoteDesktop_NotifyPointerButton(self, sender, session_handle, options, button, state):
        session = self.session_of(sender, session_handle)
        self.need_device(session, POINTER)
        session.forward("NotifyPointerButton", GLib.Variant("(ib)", (button, bool(state))))

    def RemoteDesktop_NotifyPointerAxis(self, sender, session_handle, options, dx, dy):
        session = self.session_of(sender, session_handle)
        self.need_device(session, POINTER)
        # mutter's "finish" flag, and its continuous source, as a backend chooses one.
        flags = (1 if options.get("finish", False) else 0) | 8
        session.forward("NotifyPointerAxis", GLib.Variant("(ddu)", (dx, dy, flags)))

    def RemoteDesktop_NotifyPointerAxisDiscrete(self, sender, session_handle, options, axis, steps):
        session = self.session_of(sender, session_handle)
        self.need_device(session, POINTER)
        session.forward("NotifyPointerAxisDiscrete", GLib.Variant("(ui)", (axis, steps)))

    def RemoteDesktop_NotifyKeyboardKeycode(self, sender, session_handle, options, keycode, state):
        session = self.session_of(sender, session_handle)
        self.need_device(session, KEYBOARD)
        session.forward("NotifyKeyboardKeycode", GLib.Variant("(ub)", (keycode, bool(state))))

    def RemoteDesktop_NotifyKeyboardKeysym(self, sender, session_handle, options, keysym, state):
        session = self.session_of(sender, session_handle)
        self.need_device(session, KEYBOARD)
        session.forward("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, bool(state))))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--refuse", action="store_true", help="the user refuses the dialog (response 1)")
    parser.add_argument("--fail-start", action="store_true", help="Start fails (response 2), as the wlr backend without a GPU")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds before the answer to --delay-call")
    parser.add_argument("--delay-call", default="Start", help="the call whose answer is delayed")
    parser.add_argument("--no-remote-desktop", action="store_true", help="offer no RemoteDesktop interface")
    parser.add_argument("--remote-desktop-version", type=int, default=1,
                        help="1 as xdg-desktop-portal 1.16 (persistence through SelectSources), 2 (through SelectDevices)")
    parser.add_argument("--token-error", action="store_true", help="an unknown restore token fails SelectSources")
    parser.add_argument("--tokens", help="file of the granted restore tokens")
    parser.add_argument("--mutter-bus", help="the bus address of mutter's services, when not the session bus "
                        "(a desktop whose clients see only the portal)")
    parser.add_argument("--log", help="file that gets the log lines too")
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    ARGS = parser.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    mutter_bus = bus
    if ARGS.mutter_bus:
        mutter_bus = Gio.DBusConnection.new_for_address_sync(
            ARGS.mutter_bus,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    portal = Portal(bus, mutter_bus, ARGS)
    loop = GLib.MainLoop()

    def acquired(*_):
        log("ready")

    def lost(*_):
        log("bus name lost")
        loop.quit()

    def lose_backend():
        # As a backend that went away: every stream ends, no session is told closed.
        log("backend lost")
        for session in list(portal.sessions.values()):
            if session.mutter_rd:
                try:
                    session.mutter("org.gnome.Mutter.RemoteDesktop", session.mutter_rd,
                                   "org.gnome.Mutter.RemoteDesktop.Session", "Stop", None)
                except GLib.Error:
                    pass
                session.mutter_rd = None
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lose_backend)
    Gio.bus_own_name_on_connection(bus, BUS_NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()


if __name__ == "__main__":
    main()
