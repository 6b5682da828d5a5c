#!/usr/bin/env python3
"""Prints a port base whose HTTP port and HTTPS port (the base + 400) are both free on 127.0.0.1."""
import random
import socket

for _ in range(200):
    base = random.randint(20000, 50000)
    ok = True
    for port in (base, base + 400):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            ok = False
        finally:
            s.close()
    if ok:
        print(base)
        break
