#!/usr/bin/env python3
# Opens COUNT connections to PORT that send nothing, from loopback addresses of their own (the
# program takes at most a few hundred from one address, and on its HTTPS listener at most 64 of one
# address that have not finished their handshake, as an idle one has not), writes "PID OPENED" to
# READY_FILE and holds them until it is killed: they then close at once.
#
#   idle_connections.py PORT COUNT READY_FILE
import os
import socket
import sys
import time

port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
per_address = 50
held = []
for i in range(count):
    source = '127.0.%d.%d' % (1 + i // per_address // 250, 2 + (i // per_address) % 250)
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.connect(('127.0.0.1', port))
        held.append(s)
    except OSError:
        break
tmp = ready + '.tmp'
with open(tmp, 'w') as f:
    f.write('%d %d\n' % (os.getpid(), len(held)))
os.replace(tmp, ready)
while True:
    time.sleep(60)
