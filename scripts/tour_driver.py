#!/usr/bin/python3
# Drives the running client through its accessibility tree (AT-SPI), as a
# screen reader user would: widgets are found by the name a user hears and
# their role, acted on through their own actions, and every step waits on a
# condition with a deadline. Debian's interpreter on purpose: python3-pyatspi
# installs into it.
#
#   tour_driver.py [--pid PID] [--timeout SECONDS] [--exact] COMMAND ...
# NAME and WINDOW are regular expressions matched against the whole name (its
# edge blanks dropped), or the very text with --exact; WINDOW narrows the
# search to one top-level window.
#   window WINDOW              wait until the window shows
#   closed WINDOW              wait until no such window shows
#   wait NAME [--in W] [--role R]   wait until such a widget shows; print its name
#   press NAME [--in W]        press the enabled button (check box, ...) named NAME
#   check NAME on|off [--in W] tick or clear a check box; wait until it reads so
#   select NAME [--described D]    select a row of the server list (once redrawn
#                              so that its description matches D), unless it is
#   rows                       wait for rows in the server list; print "name<TAB>description"
#   names --role R [--in W]    print the names of the widgets of a role that show
#   geometry WINDOW            print the window's place as X,Y,W,H
#   dump                       print the tree (for a failed step's report)
# Exit status 1 and a line on stderr when the deadline passed.
import argparse
import re
import sys
import time

import pyatspi
from gi.repository import Atspi, GLib

# The roles a row of an item view gets, by toolkit version.
ROW_ROLES = {pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_TABLE_CELL}


class TimedOut(Exception):
    """The awaited condition did not hold in time."""


EXACT = False


def fullmatch(pattern, text):
    text = (text or "").strip()
    return text == pattern if EXACT else re.fullmatch(pattern, text) is not None


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        if pid and app.get_process_id() != pid:
            continue
        if not pid and app.name != "Velmora":
            continue
        # The toolkit raises no event for every change the tour waits on.
        app.set_cache_mask(Atspi.Cache.NONE)
        return app
    return None


def windows(app, title=None):
    """The top-level windows that show (those titled so, when told)."""
    return [w for w in app if w is not None and showing(w) and (title is None or fullmatch(title, w.name))]


def descendants(node):
    """The showing widgets below node, depth first (hidden branches skipped)."""
    for child in node:
        if child is None or not showing(child):
            continue
        yield child
        yield from descendants(child)


def find(app, name=None, window=None, role=None, where=lambda n: True):
    for top in windows(app, window):
        for node in descendants(top):
            if role and node.getRoleName() != role:
                continue
            if name is not None and not fullmatch(name, node.name):
                continue
            if where(node):
                return node
    return None


def enabled(node):
    return node.getState().contains(pyatspi.STATE_ENABLED)


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def act(node):
    node.queryAction().doAction(0)


class Driver:
    def __init__(self, pid, timeout):
        self.pid = pid
        self.timeout = timeout

    def until(self, what, probe):
        """Returns probe(app)'s first true answer; TimedOut after the deadline."""
        end = time.monotonic() + self.timeout
        while True:
            try:
                app = application(self.pid)
                answer = probe(app) if app is not None else None
            except (GLib.Error, NotImplementedError):  # a widget went away while being read
                answer = None
            if answer:
                return answer
            if time.monotonic() > end:
                raise TimedOut(what)
            time.sleep(0.2)

    def window(self, title):
        self.until(f"no window '{title}'", lambda app: windows(app, title))

    def closed(self, title):
        self.until(f"window '{title}' still shows", lambda app: not windows(app, title))

    def wait(self, name, window=None, role=None):
        node = self.until(f"no '{name}'", lambda app: find(app, name, window, role))
        print(node.name.strip())

    def press(self, name, window=None):
        def probe(app):
            node = find(app, name, window, where=lambda n: enabled(n) and n.queryAction().nActions > 0)
            if node:
                act(node)
            return node

        self.until(f"no enabled '{name}' to press", probe)

    def check(self, name, on, window=None):
        def probe(app):
            node = find(app, name, window, "check box", where=enabled)
            if node and checked(node) != on:
                act(node)
                return None
            return node

        self.until(f"check box '{name}' not {'ticked' if on else 'clear'}", probe)

    def select(self, name, described=".*"):
        def probe(app):
            rows = rowsShown(app, name, described)
            if not rows:
                return None
            row = rows[0]
            if not row.getState().contains(pyatspi.STATE_SELECTED):
                act(row)
            return row

        self.until(f"no row '{name}' described '{described}'", probe)

    def rows(self):
        for row in self.until("no rows in the server list", rowsShown):
            print(f"{row.name.strip()}\t{row.description.strip()}")

    def names(self, role, window=None):
        app = self.until("no client", lambda app: app)
        for top in windows(app, window):
            for node in descendants(top):
                if node.getRoleName() == role:
                    print(node.name.strip())

    def geometry(self, title):
        top = self.until(f"no window '{title}'", lambda app: windows(app, title))[0]
        box = top.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(f"{box.x},{box.y},{box.width},{box.height}")

    def dump(self):
        marks = ((pyatspi.STATE_CHECKED, " checked"), (pyatspi.STATE_SELECTED, " selected"))

        def show(node, depth):
            states = node.getState()
            flags = "" if states.contains(pyatspi.STATE_SHOWING) else " hidden"
            flags += "".join(text for state, text in marks if states.contains(state))
            if not states.contains(pyatspi.STATE_ENABLED):
                flags += " disabled"
            print(f"{'  ' * depth}[{node.getRoleName()}{flags}] {node.name.strip()!r} {node.description.strip()!r}")
            for child in node:
                if child is not None:
                    show(child, depth + 1)

        show(self.until("no client", lambda app: app), 0)


def rowsShown(app, name=".*", described=".*"):
    return [n for top in windows(app) for n in descendants(top)
            if n.getRole() in ROW_ROLES and fullmatch(name, n.name) and fullmatch(described, n.description)]


def main(argv):
    p = argparse.ArgumentParser(prog="tour_driver.py")
    p.add_argument("--pid", type=int, default=0, help="the client's process (else the one named Velmora)")
    p.add_argument("--timeout", type=float, default=30, help="seconds to wait for the condition")
    p.add_argument("--exact", action="store_true", help="names are texts, not patterns")
    sub = p.add_subparsers(dest="command", required=True)
    for command in ("window", "closed", "geometry"):
        sub.add_parser(command).add_argument("title")
    c = sub.add_parser("wait")
    c.add_argument("name")
    c.add_argument("--in", dest="window")
    c.add_argument("--role")
    c = sub.add_parser("press")
    c.add_argument("name")
    c.add_argument("--in", dest="window")
    c = sub.add_parser("check")
    c.add_argument("name")
    c.add_argument("state", choices=("on", "off"))
    c.add_argument("--in", dest="window")
    c = sub.add_parser("select")
    c.add_argument("name")
    c.add_argument("--described", default=".*")
    sub.add_parser("rows")
    c = sub.add_parser("names")
    c.add_argument("--role", required=True)
    c.add_argument("--in", dest="window")
    sub.add_parser("dump")
    a = p.parse_args(argv)
    global EXACT
    EXACT = a.exact

    d = Driver(a.pid, a.timeout)
    try:
        if a.command in ("window", "closed", "geometry"):
            getattr(d, a.command)(a.title)
        elif a.command == "wait":
            d.wait(a.name, a.window, a.role)
        elif a.command == "press":
            d.press(a.name, a.window)
        elif a.command == "check":
            d.check(a.name, a.state == "on", a.window)
        elif a.command == "select":
            d.select(a.name, a.described)
        elif a.command == "names":
            d.names(a.role, a.window)
        else:
            getattr(d, a.command)()
    except TimedOut as e:
        print(f"tour_driver: {a.command}: {e} within {a.timeout:g} s", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
