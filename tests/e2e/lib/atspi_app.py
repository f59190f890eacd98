#!/usr/bin/python3
"""Reads and drives the running Corvane window through the accessibility bus (AT-SPI),
as a screen reader would: what the screen says, buttons pressed by their names, text
typed into fields named by their labels.

  atspi_app.py dump                 every element: role, name and text, one a line
  atspi_app.py has TEXT [SECONDS]   waits until some element's name or text holds TEXT
  atspi_app.py press NAME [N]       presses the Nth (from 1) button named exactly NAME; without
                                    N the last one (a dialog's, when a window behind has one)
  atspi_app.py type NAME TEXT       replaces the text of the field named NAME
  atspi_app.py enter NAME           presses Return in the field named NAME

Exit status 0 on success, 1 when the element or text was not found (in time).
"""
import sys
import time

import pyatspi

APP = "corvane"


def app_roots():
    desk = pyatspi.Registry.getDesktop(0)
    for i in range(desk.childCount):
        a = desk.getChildAtIndex(i)
        if a is not None and a.name == APP:
            yield a


def walk(acc, depth=0):
    if acc is None or depth > 60:
        return
    try:
        state = acc.getState()
        if not state.contains(pyatspi.STATE_SHOWING) and depth > 1:
            return
    except Exception:
        return
    yield acc, depth
    for i in range(acc.childCount):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def text_of(acc):
    try:
        t = acc.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return ""


def elements():
    for root in app_roots():
        yield from walk(root)


def dump():
    for acc, depth in elements():
        print("%s%s: %r %r %r" % ("  " * depth, acc.getRoleName(), acc.name, acc.description,
                                   text_of(acc)))
    return 0


def has(text, seconds):
    deadline = time.time() + seconds
    while True:
        for acc, _ in elements():
            if (text in (acc.name or "") or text in (acc.description or "")
                    or text in text_of(acc)):
                return 0
        if time.time() > deadline:
            return 1
        time.sleep(0.5)


def in_dialog(acc):
    """Whether the element's window is a dialog (it takes the input before the main window)."""
    node, top = acc, None
    for _ in range(80):
        try:
            parent = node.parent
        except Exception:
            return False
        if parent is None or parent.getRoleName() == "application":
            top = node
            break
        node = parent
    return top is not None and top.getRoleName() == "dialog"


def find(name, nth, roles, seconds=20):
    """The Nth match in tree order (from 1); for nth 0 the last one in a dialog, else the
    last one."""
    deadline = time.time() + seconds
    while True:
        found = [acc for acc, _ in elements()
                 if acc.name == name and acc.getRoleName() in roles]
        if found and nth == 0:
            dialogs = [acc for acc in found if in_dialog(acc)]
            return (dialogs or found)[-1]
        if len(found) >= nth > 0:
            return found[nth - 1]
        if time.time() > deadline:
            return None
        time.sleep(0.5)


def press(name, nth):
    acc = find(name, nth, ("push button", "check box", "toggle button", "page tab"))
    if acc is None:
        return 1
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("press", "Press", "click", "SetFocus") or i == 0:
            action.doAction(i)
            return 0
    return 1


def type_into(name, text):
    acc = find(name, 0, ("text", "entry", "password text"))
    if acc is None:
        return 1
    acc.queryEditableText().setTextContents(text)
    return 0


def enter(name):
    acc = find(name, 1, ("text", "entry", "password text"))
    if acc is None:
        return 1
    acc.queryComponent().grabFocus()
    time.sleep(0.3)
    pyatspi.Registry.generateKeyboardEvent(36, None, pyatspi.KEY_PRESSRELEASE)  # Return
    return 0


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    cmd = argv[1]
    if cmd == "dump":
        return dump()
    if cmd == "has":
        return has(argv[2], float(argv[3]) if len(argv) > 3 else 20)
    if cmd == "press":
        return press(argv[2], int(argv[3]) if len(argv) > 3 else 0)
    if cmd == "type":
        return type_into(argv[2], argv[3])
    if cmd == "enter":
        return enter(argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
