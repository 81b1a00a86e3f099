#!/usr/bin/python3
"""Prints one process's windows as a screen reader sees them on AT-SPI.

Usage: atspi_probe.py PID [TITLE...]

Waits (up to 20 s) until the process shows a window for each TITLE, then
writes one JSON object to standard output: {"windows": [...]}, each window
with its role, name and states, and "controls": every object inside it, in
tree order, with role, name, description, states and, for text objects,
their whole text.
"""
import json
import sys
import time

import pyatspi


def states_of(accessible):
    state_set = accessible.getState()
    names = {
        "focusable": pyatspi.STATE_FOCUSABLE,
        "focused": pyatspi.STATE_FOCUSED,
        "showing": pyatspi.STATE_SHOWING,
        "checked": pyatspi.STATE_CHECKED,
        "editable": pyatspi.STATE_EDITABLE,
        "read_only": pyatspi.STATE_READ_ONLY,
        "active": pyatspi.STATE_ACTIVE,
    }
    return sorted(name for name, state in names.items() if state_set.contains(state))


def describe(accessible):
    item = {
        "role": accessible.getRoleName(),
        "name": accessible.name or "",
        "description": accessible.description or "",
        "states": states_of(accessible),
    }
    try:
        text = accessible.queryText()
        item["text"] = text.getText(0, -1)
    except NotImplementedError:
        pass
    return item


def controls_of(accessible, found):
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is None:
            continue
        found.append(describe(child))
        controls_of(child, found)
    return found


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that went away meanwhile
            continue
    return None


def windows_of(app):
    windows = []
    for index in range(app.childCount):
        window = app.getChildAtIndex(index)
        if window is None:
            continue
        item = describe(window)
        item["controls"] = controls_of(window, [])
        windows.append(item)
    return windows


def main():
    pid = int(sys.argv[1])
    titles = set(sys.argv[2:])
    deadline = time.monotonic() + 20
    windows = []
    while True:
        app = application(pid)
        if app is not None:
            windows = windows_of(app)
            shown = {w["name"] for w in windows if "showing" in w["states"]}
            if titles <= shown:
                break
        if time.monotonic() > deadline:
            print(json.dumps({"windows": windows, "missing": sorted(titles)}, ensure_ascii=False))
            return 1
        time.sleep(0.2)
    print(json.dumps({"windows": windows}, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
