#!/usr/bin/python3
"""What a screen reader finds of Sorvel on the accessibility bus.

Started by scripts/a11y-bus once the program runs with a fresh account on its
sign-in page. Walks the program's windows as a screen reader does (desktop,
application, windows), drives it through the bus's own actions, and prints
PASS or FAIL per check without stopping at the first failure.
"""

import os
import sys
import time

import pyatspi
from gi.repository import GLib

# Given by scripts/a11y-bus; empty when another script borrows the helpers below.
EMAIL = os.environ.get("SORVEL_A11Y_EMAIL", "")
PASSWORD = os.environ.get("SORVEL_A11Y_PASSWORD", "")

# The controls a user acts on: each needs a name to be read out.
INTERACTIVE = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT,
    pyatspi.ROLE_ENTRY, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_BOX,
    pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM,
    pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON,
}
WINDOW_ROLES = {pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW}

failures = 0


def report(ok, what, detail=""):
    global failures
    failures += not ok
    print(f"{'PASS' if ok else 'FAIL'}  {what}" + (f" ({detail})" if detail else ""), flush=True)
    return ok


def pump(seconds):
    """Lets bus events arrive while waiting."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.05)


def wait_for(find, seconds=10):
    end = time.monotonic() + seconds
    while True:
        try:
            found = find()
        except Exception:  # an object may go away while it is read
            found = None
        if found or time.monotonic() > end:
            return found
        pump(0.2)


def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def walk(acc):
    """The showing objects under acc; a hidden panel's controls are not read out."""
    for child in acc:
        if child is not None and showing(child):
            yield child
            yield from walk(child)


def describe(acc, where=False):
    text = f"{acc.getRoleName()} '{acc.name}'"
    if acc.description:
        text += f" described '{acc.description}'"
    if where and acc.parent is not None:
        text += f" in {describe(acc.parent)}"
    return text


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name.lower() == "sorvel":
            return app
    return None


def main_window(app):
    return next((w for w in app if w is not None and showing(w)), None)


def find(root, role, name=None):
    for acc in walk(root):
        if acc.getRole() == role and (name is None or acc.name == name):
            return acc
    return None


def press(acc):
    action = acc.queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    action.doAction(names.index("press") if "press" in names else 0)


def sweep(root, page):
    controls = [acc for acc in walk(root) if acc.getRole() in INTERACTIVE]
    named = [describe(acc) for acc in controls if acc.name.strip()]
    unnamed = [describe(acc, where=True) for acc in controls if not acc.name.strip()]
    print(f"      {page}: named: {'; '.join(named) or 'none'}")
    report(not unnamed, f"{page}: every control has a name",
           "unnamed: " + "; ".join(unnamed) if unnamed else "")


def check_password_field(root, page):
    field = find(root, pyatspi.ROLE_PASSWORD_TEXT)
    if report(field is not None, f"{page}: a password field is on the bus"):
        report(field.name == "Master password", f"{page}: the password field is named 'Master password'",
               f"named '{field.name}'")
    return field


def main():
    app = wait_for(application, 15)
    if not report(app is not None, "the program is on the accessibility bus"):
        return
    print(f"      windows: {'; '.join(describe(w) for w in app if w is not None)}")
    window = wait_for(lambda: main_window(app))
    if not report(window is not None, "the program's window is on the bus"):
        return

    # The sign-in page, first step: the e-mail address.
    cont = wait_for(lambda: find(window, pyatspi.ROLE_PUSH_BUTTON, "Continue"))
    if not report(cont is not None, "sign-in page shows a 'Continue' button"):
        return
    sweep(window, "sign-in page (e-mail)")
    press(cont)

    # Second step: the master password.
    sign_in = wait_for(lambda: find(window, pyatspi.ROLE_PUSH_BUTTON, "Sign In"))
    if not report(sign_in is not None, "sign-in page shows a 'Sign In' button"):
        return
    sweep(window, "sign-in page (password)")
    field = check_password_field(window, "sign-in page")
    if field is None:
        return
    try:
        field.queryEditableText().setTextContents(PASSWORD)
        typed = True
    except Exception as e:
        typed = report(False, "the password field takes text through the bus", type(e).__name__)
    if not typed:
        return
    press(sign_in)

    # The vault screen.
    email_button = wait_for(lambda: find(window, pyatspi.ROLE_PUSH_BUTTON, EMAIL), 20)
    if not report(email_button is not None, "vault screen: the e-mail address button is named"):
        return
    sweep(window, "vault screen")
    toolbar = email_button.parent
    others = [acc for acc in toolbar if acc is not None and showing(acc) and acc != email_button
              and acc.getRole() in INTERACTIVE]
    for label, acc in zip(("settings", "sync", "help"), others):
        report(bool(acc.name.strip()), f"vault screen: the {label} button is named", describe(acc))
    report(len(others) == 3, "vault screen: the toolbar has settings, sync and help buttons",
           f"found {len(others)} besides the e-mail address")
    search = next((acc for acc in walk(window)
                   if acc.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
                   and "search" in (acc.name + " " + acc.description).lower()), None)
    report(search is not None and bool(search.name.strip()), "vault screen: the search field is named",
           describe(search) if search else "not found")

    # The account dialog, as a window of the program. Were it not one, a screen
    # reader could still meet it through the focus moving into it: that is how
    # the dialog is reached then, to go on to the lock page.
    focused = []

    def on_focus(event):
        focused.append(event.source)

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    windows_before = {w for w in app if w is not None}
    press(email_button)
    dialog = wait_for(lambda: next((w for w in app if w is not None and w not in windows_before
                                    and w.getRole() in WINDOW_ROLES and showing(w)), None), 3)
    report(dialog is not None, "account dialog is a window of the application on the bus",
           describe(dialog) if dialog else "not among the application's children")
    if dialog is None:
        for source in focused:
            acc = source
            while acc is not None and acc.getRole() not in WINDOW_ROLES:
                acc = acc.parent
            if acc is not None and acc != window:
                dialog = acc
                print(f"      reached through the focus instead: {describe(dialog)}, "
                      f"whose parent is {describe(dialog.parent) if dialog.parent else 'none'}")
                break
    pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
    if dialog is not None:
        report(bool(dialog.name.strip()), "account dialog is named by its title", describe(dialog))
        sweep(dialog, "account dialog")

    lock = find(dialog, pyatspi.ROLE_PUSH_BUTTON, "Lock Vault") if dialog else None
    if not report(lock is not None, "account dialog has a 'Lock Vault' button"):
        return
    press(lock)
    unlock = wait_for(lambda: find(window, pyatspi.ROLE_PUSH_BUTTON, "Unlock"))
    if report(unlock is not None, "'Lock Vault' brings back the lock page with an 'Unlock' button"):
        sweep(window, "lock page")
        check_password_field(window, "lock page")


if __name__ == "__main__":
    started = time.monotonic()
    main()
    print(f"{'FAIL' if failures else 'PASS'}: {failures} failing, "
          f"{time.monotonic() - started:.0f} s on the bus", flush=True)
    sys.exit(1 if failures else 0)
