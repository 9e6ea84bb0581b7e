#!/usr/bin/python3
"""Reads what an input method put into Sorvel, through the accessibility bus.

Used by scripts/ime-check:
  ime_check.py text WINDOW FIELD   prints the text of the showing field named
                                   FIELD in the window named WINDOW
  ime_check.py item LIST NAME      exits 0 if the showing list named LIST has
                                   an entry whose name starts with NAME
"""

import sys
import time

import pyatspi

from a11y_bus import walk


def windows():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and "sorvel" in (app.name or "").lower():
            yield from (w for w in app if w is not None)


def field_text(window, field):
    for win in windows():
        if win.name != window:
            continue
        for acc in walk(win):
            if acc.name == field and acc.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY):
                text = acc.queryText()
                return text.getText(0, text.characterCount)
    return None


def has_item(list_name, name):
    for win in windows():
        for acc in walk(win):
            if acc.getRole() == pyatspi.ROLE_LIST and acc.name == list_name:
                if any((item.name or "").startswith(name) for item in walk(acc)):
                    return True
    return False


def main():
    what, first, second = sys.argv[1:4]
    end = time.monotonic() + 5
    while True:
        try:
            found = field_text(first, second) if what == "text" else has_item(first, second)
        except Exception:
            found = None
        if (found is not None if what == "text" else found) or time.monotonic() > end:
            break
        time.sleep(0.2)
    if what == "text":
        if found is None:
            print(f"no field '{second}' in a window '{first}'", file=sys.stderr)
            return 1
        print(found)
        return 0
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main())
