#!/usr/bin/env python3
"""Reads and drives an application through the accessibility tree (AT-SPI), for the
end-to-end tests of the screens. The test starts its own session bus and the
accessibility bus on it; DBUS_SESSION_BUS_ADDRESS points there.

  atspi.py dump [APP]                     role and name of every showing object
  atspi.py wait REGEX [SECONDS] [APP]     until a showing object's name matches
  atspi.py gone REGEX [SECONDS] [APP]     until no showing object's name matches
  atspi.py press NAME [APP]               the first showing object named NAME that
                                          offers an action runs its first one
  atspi.py extents NAME [APP]             "x y w h" of that object on the screen
  atspi.py within OUTER REGEX [APP]       an object named OUTER holds a showing
                                          object whose name matches
  atspi.py watch FILE [APP]               appends every new name of an object to FILE,
                                          one a line, until killed

APP is the application's name on the bus ("corvane" unless given). Exit status 0 on
success, 1 when the object was not found in time, 2 on a usage error.
"""
import re
import sys
import time

import pyatspi

DEFAULT_APP = "corvane"


def app_named(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def walk(acc, depth=0):
    """Depth-first over showing objects; a hidden subtree is left out."""
    if acc is None or depth > 64:
        return
    try:
        count = acc.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        if child is None or not showing(child):
            continue
        yield child
        yield from walk(child, depth + 1)


def objects(app_name):
    app = app_named(app_name)
    if app is None:
        return []
    return list(walk(app))


def find(name, app_name, pattern=False):
    rx = re.compile(name) if pattern else None
    for acc in objects(app_name):
        n = acc.name or ""
        if (rx.search(n) if rx else n == name):
            return acc
    return None


def poll(test, seconds):
    end = time.time() + seconds
    while True:
        if test():
            return True
        if time.time() > end:
            return False
        time.sleep(0.2)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, args = argv[1], argv[2:]
    if cmd == "dump":
        app = args[0] if args else DEFAULT_APP
        for acc in objects(app):
            print("%s\t%s" % (acc.getRoleName(), acc.name or ""))
        return 0
    if cmd in ("wait", "gone"):
        if not args:
            return 2
        seconds = float(args[1]) if len(args) > 1 else 20
        app = args[2] if len(args) > 2 else DEFAULT_APP
        want = cmd == "wait"
        ok = poll(lambda: (find(args[0], app, pattern=True) is not None) == want, seconds)
        return 0 if ok else 1
    if cmd == "press":
        if not args:
            return 2
        app = args[1] if len(args) > 1 else DEFAULT_APP
        for acc in objects(app):
            if (acc.name or "") != args[0]:
                continue
            try:
                action = acc.queryAction()
            except NotImplementedError:
                continue
            if action.nActions > 0:
                action.doAction(0)
                return 0
        return 1
    if cmd == "extents":
        if not args:
            return 2
        acc = find(args[0], args[1] if len(args) > 1 else DEFAULT_APP)
        if acc is None:
            return 1
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(e.x, e.y, e.width, e.height)
        return 0
    if cmd == "within":
        if len(args) < 2:
            return 2
        app = args[2] if len(args) > 2 else DEFAULT_APP
        rx = re.compile(args[1])
        for acc in objects(app):
            if (acc.name or "") == args[0]:
                if any(rx.search(inner.name or "") for inner in walk(acc)):
                    return 0
        return 1
    if cmd == "watch":
        if not args:
            return 2
        app = args[1] if len(args) > 1 else DEFAULT_APP
        out = open(args[0], "a", buffering=1, encoding="utf-8")

        def on_event(event):
            try:
                if event.host_application is None or event.host_application.name != app:
                    return
                name = event.source.name
            except Exception:
                return
            if name:
                out.write(name + "\n")

        pyatspi.Registry.registerEventListener(on_event, "object:property-change:accessible-name")
        pyatspi.Registry.start()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
