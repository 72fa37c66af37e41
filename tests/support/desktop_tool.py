#!/usr/bin/python3
"""What a Linux desktop does to the program, for its tests under Xvfb.

    desktop_tool.py watcher OUTFILE   a StatusNotifierItem host on the session bus: it takes
                                      the items that register, and writes one line per item
                                      with its title, status and menu labels to OUTFILE
                                      (again whenever the item says it changed); runs until
                                      killed
    desktop_tool.py close TITLE       asks the top-level window named TITLE to close, as a
                                      window manager's close button does (WM_DELETE_WINDOW)
    desktop_tool.py clipboard         prints the clipboard's text (what a paste would insert)

Debian's python3-gi and libX11; run with /usr/bin/python3.
"""
import ctypes
import ctypes.util
import sys

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watcher(out_path):
    from gi.repository import Gio, GLib

    items = []
    loop = GLib.MainLoop()

    def labels(layout):
        # (id, properties, children) of com.canonical.dbusmenu
        found = []
        for child in layout[2]:
            props = child[1]
            if props.get("type") == "separator":
                found.append("-")
            elif "label" in props:
                mark = "x" if props.get("toggle-state") == 1 else ""
                off = "" if props.get("enabled", True) else "(off)"
                found.append(props["label"].replace("_", "") + mark + off)
        return found

    def describe(conn, sender, path):
        def prop(name):
            try:
                v = conn.call_sync(sender, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 2000, None)
                return v.unpack()[0]
            except GLib.Error:
                return None
        title, status, menu = prop("Title"), prop("Status"), prop("Menu")
        menu_labels = []
        if menu:
            try:
                r = conn.call_sync(sender, menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None,
                                   Gio.DBusCallFlags.NONE, 2000, None)
                menu_labels = labels(r.unpack()[1])
            except GLib.Error:
                pass
        with open(out_path, "a") as f:
            f.write("item title=%s status=%s menu=%s\n" % (title, status, "|".join(menu_labels)))

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item_path = service if service.startswith("/") else "/StatusNotifierItem"
            bus_name = sender if service.startswith("/") else service
            items.append(bus_name + item_path)
            invocation.return_value(None)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (bus_name + item_path,)))
            for signal in ("NewTitle", "NewStatus", "NewIcon"):
                conn.signal_subscribe(bus_name, "org.kde.StatusNotifierItem", signal, item_path, None,
                                      Gio.DBusSignalFlags.NONE,
                                      lambda *a, b=bus_name, p=item_path: describe(conn, b, p))
            GLib.timeout_add(300, lambda: describe(conn, bus_name, item_path) and False)
        else:
            invocation.return_value(None)

    def on_get(conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def on_bus(conn, name):
        conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)

    def on_name(conn, name):
        with open(out_path, "a") as f:
            f.write("watcher ready\n")

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *a: loop.quit())
    loop.run()


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close(title):
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XInternAtom.restype = ctypes.c_ulong
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    d = x.XOpenDisplay(None)
    if not d:
        sys.exit("close: no X display")
    root = x.XDefaultRootWindow(d)
    r, p, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
    children = ctypes.POINTER(ctypes.c_ulong)()
    x.XQueryTree(d, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n))
    protocols = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    delete = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    sent = 0
    for i in range(n.value):
        name = ctypes.c_char_p()
        if x.XFetchName(d, children[i], ctypes.byref(name)) and name.value == title.encode():
            ev = XEvent()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = children[i]
            ev.xclient.message_type = protocols
            ev.xclient.format = 32
            ev.xclient.data[0] = delete
            ev.xclient.data[1] = 0  # CurrentTime
            x.XSendEvent(d, children[i], 0, 0, ctypes.byref(ev))
            sent += 1
    x.XFlush(d)
    if sent == 0:
        sys.exit("close: no window named %r" % title)


def clipboard():
    import gi
    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, Gtk

    text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
    print(text if text is not None else "")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "watcher":
        watcher(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "close":
        close(sys.argv[2])
    elif len(sys.argv) == 2 and sys.argv[1] == "clipboard":
        clipboard()
    else:
        sys.exit(__doc__)
