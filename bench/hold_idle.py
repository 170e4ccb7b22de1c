#!/usr/bin/env python3
"""Holds N idle connections to 127.0.0.1:PORT (sending nothing) until killed; those
the server closes are opened again every two seconds. Usage: hold_idle.py PORT N
They come from 127.0.0.2, 127.0.0.3, ... in turn, 200 each at most, as from that many
devices: the server lets one address hold only a share of its connections."""
import select
import socket
import sys
import time

port, n = int(sys.argv[1]), int(sys.argv[2])
held = {}
turn = 0
poller = select.poll()
while True:
    # Drop the connections the server has closed (readable, nothing to read).
    for fd, _ in poller.poll(0):
        s = held.pop(fd)
        poller.unregister(fd)
        s.close()
    while len(held) < n:
        turn += 1
        source = "127.0.0.%d" % (2 + turn % ((n + 199) // 200))
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
        except OSError:
            break
        held[s.fileno()] = s
        poller.register(s.fileno(), select.POLLIN)
    time.sleep(2)
