"""Names the accessibility bus on the session bus, as at-spi-bus-launcher does.

    a11y_bus.py ADDRESS

Owns org.a11y.Bus on $DBUS_SESSION_BUS_ADDRESS, answers GetAddress with ADDRESS and reports
accessibility as enabled. at-spi-bus-launcher itself cannot serve a program in another root
file system: the bus it starts listens on a socket in this machine's /tmp. Prints "ready" once
it owns the name.
"""
import sys

from gi.repository import Gio, GLib

INTERFACES = """
<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.a11y.Status">
    <property name="IsEnabled" type="b" access="read"/>
    <property name="ScreenReaderEnabled" type="b" access="read"/>
  </interface>
</node>
"""
address = sys.argv[1]


def method_call(connection, sender, path, interface, method, parameters, invocation):
    invocation.return_value(GLib.Variant("(s)", (address,)))


def get_property(connection, sender, path, interface, name):
    return GLib.Variant("b", True)


def bus_acquired(connection, name):
    for interface in Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
        connection.register_object("/org/a11y/bus", interface, method_call, get_property, None)


def name_acquired(connection, name):
    print("ready", flush=True)


def name_lost(connection, name):
    sys.exit("org.a11y.Bus is owned by another program on this session bus")


Gio.bus_own_name(Gio.BusType.SESSION, "org.a11y.Bus", Gio.BusNameOwnerFlags.NONE, bus_acquired,
                 name_acquired, name_lost)
GLib.MainLoop().run()
