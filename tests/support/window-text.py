#!/usr/bin/python3
# Prints what a person can read in a window, through the accessibility tree (AT-SPI): one line
# per element with a name, "ROLE<TAB>NAME", the window's own title first.
#   window-text.py TITLE [SECONDS]
# Waits up to SECONDS (10) for a window of that title; exit code 1 when none came. Needs the
# session bus the window's program uses (DBUS_SESSION_BUS_ADDRESS), which starts the
# accessibility bus on demand.
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402


def named(node, out):
    try:
        name, role = node.get_name(), node.get_role_name()
    except gi.repository.GLib.Error:
        return  # the window went away while it was read
    if name:
        out.append(f'{role}\t{name}')
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            named(child, out)


def find(title):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        for j in range(app.get_child_count() if app is not None else 0):
            window = app.get_child_at_index(j)
            if window is not None and window.get_name() == title:
                return window
    return None


def main():
    title = sys.argv[1]
    deadline = time.monotonic() + float(sys.argv[2] if len(sys.argv) > 2 else 10)
    while True:
        window = find(title)
        if window is not None:
            out = []
            named(window, out)
            print('\n'.join(out))
            return 0
        if time.monotonic() > deadline:
            desktop = Atspi.get_desktop(0)
            apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
            print('no such window; applications:', ', '.join(
                app.get_name() for app in apps if app is not None), file=sys.stderr)
            return 1
        time.sleep(0.2)


sys.exit(main())
