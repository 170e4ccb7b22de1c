#!/usr/bin/env python3
"""A print spooler that never answers: takes connections on 127.0.0.1:PORT, reads what
comes and answers nothing, until killed. Usage: silent_spooler.py PORT"""
import select
import socket
import sys

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(128)
held = [listener]
while True:
    for s in select.select(held, [], [])[0]:
        if s is listener:
            held.append(listener.accept()[0])
        elif not s.recv(65536):
            held.remove(s)
            s.close()
