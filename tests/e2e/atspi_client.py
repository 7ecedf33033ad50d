#!/usr/bin/python3
"""The end-to-end tests' AT-SPI client: what a screen reader finds of a
program on the accessibility bus, and a value set as a screen reader sets it.

    atspi_client.py tree PID        the program's tree of accessible objects
    atspi_client.py set PID VALUE   the slider's value set, then the tree

It waits up to 20 seconds for the program of that process to show its
slider on the bus, then writes one line per object, depth first: the depth,
the role, the name, the description and, for an object with a value, the
current value, separated by tabs. With no such program it writes why on
standard error and ends with status 1.
"""
import sys
import time

import pyatspi


def program(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def objects(node, depth=0):
    yield depth, node
    for child in node:
        if child is not None:
            yield from objects(child, depth + 1)


def value_of(node):
    try:
        return node.queryValue()
    except NotImplementedError:
        return None


def slider_of(app):
    for _, node in objects(app):
        if node.getRole() == pyatspi.ROLE_SLIDER:
            return node
    return None


def wait_for_slider(pid, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        app = program(pid)
        slider = slider_of(app) if app is not None else None
        if slider is not None:
            return app, slider
        if time.monotonic() >= deadline:
            sys.exit("no slider of process %d on the accessibility bus" % pid)
        time.sleep(0.05)


def write_tree(app):
    for depth, node in objects(app):
        value = value_of(node)
        fields = [str(depth), node.getRoleName(), node.name, node.description,
                  "" if value is None else "%g" % value.currentValue]
        print("\t".join(fields))


def main(argv):
    if len(argv) < 3 or argv[1] not in ("tree", "set") or (argv[1] == "set") != (len(argv) == 4):
        sys.exit(__doc__)
    app, slider = wait_for_slider(int(argv[2]))
    if argv[1] == "set":
        value_of(slider).currentValue = float(argv[3])
    write_tree(app)


if __name__ == "__main__":
    main(sys.argv)
