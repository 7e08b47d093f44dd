#!/usr/bin/python3
"""A notification server for the end-to-end desktop: owns org.freedesktop.Notifications on the
session bus, shows nothing and writes every notice it is sent as one JSON line to the file given
({"id", "app", "summary", "body", "actions", "hints"}). A scenario clicks a notice by calling
org.larkspan.test.Notices.Invoke(id, action) on it (the server then sends ActionInvoked and
NotificationClosed, as a real one does).
Usage: notice_recorder.py FILE
"""
import json, sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Recorder(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, PATH)
        self.out = out
        self.last = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["larkspan-notice-recorder", "larkspan", "1", "1.2"]

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.last += 1
        nid = int(replaces) or self.last
        hint_texts = {str(k): str(v) for k, v in hints.items()}
        self.out.write(json.dumps({"id": nid, "app": str(app), "summary": str(summary), "body": str(body),
                                   "actions": [str(a) for a in actions], "hints": hint_texts}) + "\n")
        self.out.flush()
        return dbus.UInt32(nid)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.method("org.larkspan.test.Notices", in_signature="us", out_signature="")
    def Invoke(self, nid, action):
        self.ActionInvoked(nid, action)
        self.NotificationClosed(nid, 2)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    out = open(sys.argv[1], "a")
    recorder = Recorder(bus, out)
    # Taken only once the object answers, so a client that sees the name finds the server.
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del recorder, name


if __name__ == "__main__":
    main()
