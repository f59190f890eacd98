#!/usr/bin/env python3
"""Reads and drives an application through the accessibility tree (AT-SPI), for the
end-to-end tests of the screens. The test starts its own session bus and the
accessibility bus on it; DBUS_SESSION_BUS_ADDRESS points there.

  atspi.py dump [APP]                     role and name of every showing object
  atspi.py wait REGEX [SECONDS] [APP]     until a showing object's name matches
  atspi.py gone REGEX [SECONDS] [APP]     until no showing object's name matches
  atspi.py press NAME [APP]               the first showing object named NAME that
                                          offers an action runs its first one (waits
                                          up to 10 s for one)
  atspi.py extents NAME [APP]             "x y w h" of that object on the screen
  atspi.py row NAME [SECONDS] [APP]       "x y w h" of the showing list or tree row named
                                          NAME (a room or chat in the sidebar), once shown
  atspi.py within OUTER REGEX [APP]       an object named OUTER holds a showing
                                          object whose name matches
  atspi.py watch FILE [APP]               appends every new name of an object to FILE,
                                          one a line, until killed; FILE is made once
                                          the watch is in place
  atspi.py tree [APP]                     every showing object indented by depth: role,
                                          name, description and text
  atspi.py has TEXT [SECONDS] [APP]       until a showing object's name, description or
                                          text holds TEXT
  atspi.py click NAME [N] [APP]           presses the Nth (from 1) button named exactly
                                          NAME; without N (or 0) the last one, a dialog's
                                          first (a window behind may have one too); looks
                                          again up to 20 s while the press fails
  atspi.py type NAME TEXT [APP]           replaces the text of the field named NAME
  atspi.py enter NAME [APP]               presses Return in the field named NAME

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


def walk_depth(acc, depth=0):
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
        yield child, depth
        yield from walk_depth(child, depth + 1)


def text_of(acc):
    try:
        t = acc.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return ""


def in_dialog(acc):
    """Whether the object's window is a dialog (it takes the input before the main window)."""
    node = acc
    for _ in range(80):
        try:
            parent = node.parent
        except Exception:
            return False
        if parent is None or parent.getRoleName() == "application":
            return node.getRoleName() == "dialog"
        node = parent
    return False


BUTTON_ROLES = ("push button", "check box", "toggle button", "page tab")
ROW_ROLES = ("list item", "tree item", "table cell")
FIELD_ROLES = ("text", "entry", "password text")


def find_nth(name, nth, roles, app_name, seconds=20):
    """The Nth match in tree order (from 1); for nth 0 the last one in a dialog, else the
    last one."""
    found = []

    def look():
        found[:] = [acc for acc in objects(app_name)
                    if acc.name == name and acc.getRoleName() in roles]
        return len(found) >= nth > 0 or (nth == 0 and found)

    if not poll(look, seconds):
        return None
    if nth > 0:
        return found[nth - 1]
    dialogs = [acc for acc in found if in_dialog(acc)]
    return (dialogs or found)[-1]


def holds(acc, text):
    return (text in (acc.name or "") or text in (acc.description or "")
            or text in text_of(acc))


def more(cmd, args):
    """The commands that read texts and fill fields; None for another command."""
    if cmd == "tree":
        app = args[0] if args else DEFAULT_APP
        for acc, depth in walk_depth(app_named(app)):
            print("%s%s: %r %r %r" % ("  " * depth, acc.getRoleName(), acc.name,
                                       acc.description, text_of(acc)))
        return 0
    if cmd == "has":
        if not args:
            return 2
        seconds = float(args[1]) if len(args) > 1 else 20
        app = args[2] if len(args) > 2 else DEFAULT_APP
        ok = poll(lambda: any(holds(acc, args[0]) for acc in objects(app)), seconds)
        return 0 if ok else 1
    if cmd == "click":
        if not args:
            return 2
        nth = int(args[1]) if len(args) > 1 else 0
        app = args[2] if len(args) > 2 else DEFAULT_APP
        end = time.time() + 20

        def click_once():
            acc = find_nth(args[0], nth, BUTTON_ROLES, app, max(0, end - time.time()))
            if acc is None:
                return None
            try:
                action = acc.queryAction()
                for i in range(action.nActions):
                    if action.getName(i) in ("press", "Press", "click", "SetFocus") or i == 0:
                        return bool(action.doAction(i))
            except Exception:
                pass
            return False

        # A view rebuilt between the look and the press drops the button found: look again.
        while True:
            done = click_once()
            if done is None:
                return 1
            if done:
                return 0
            if time.time() > end:
                return 1
            time.sleep(0.2)
    if cmd == "row":
        if not args:
            return 2
        seconds = float(args[1]) if len(args) > 1 else 20
        acc = find_nth(args[0], 1, ROW_ROLES, args[2] if len(args) > 2 else DEFAULT_APP, seconds)
        if acc is None:
            return 1
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(e.x, e.y, e.width, e.height)
        return 0
    if cmd == "type":
        if len(args) < 2:
            return 2
        acc = find_nth(args[0], 0, FIELD_ROLES, args[2] if len(args) > 2 else DEFAULT_APP)
        if acc is None:
            return 1
        acc.queryEditableText().setTextContents(args[1])
        return 0
    if cmd == "enter":
        if not args:
            return 2
        acc = find_nth(args[0], 1, FIELD_ROLES, args[1] if len(args) > 1 else DEFAULT_APP)
        if acc is None:
            return 1
        acc.queryComponent().grabFocus()
        time.sleep(0.3)
        pyatspi.Registry.generateKeyboardEvent(36, None, pyatspi.KEY_PRESSRELEASE)  # Return
        return 0
    return None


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

        def press_one():
            # A view rebuilt by a status update drops its objects for a moment: look again
            # until one named so offers an action.
            for acc in objects(app):
                if (acc.name or "") != args[0]:
                    continue
                try:
                    action = acc.queryAction()
                    if action.nActions > 0:
                        action.doAction(0)
                        return True
                except Exception:
                    continue
            return False

        return 0 if poll(press_one, 10) else 1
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
        out = None

        def on_event(event):
            # The event carries the new name: an object already gone (a toast of a few
            # seconds, read late on a loaded machine) is still recorded.
            try:
                if event.host_application is None or event.host_application.name != app:
                    return
                name = event.any_data if isinstance(event.any_data, str) else ""
                name = name or event.source.name
            except Exception:
                return
            if name:
                out.write(name + "\n")

        pyatspi.Registry.registerEventListener(on_event, "object:property-change:accessible-name")
        # The file comes once the listener is in place: a caller waits for it before it
        # acts.
        out = open(args[0], "a", buffering=1, encoding="utf-8")
        pyatspi.Registry.start()
        return 0
    done = more(cmd, args)
    if done is not None:
        return done
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
