#!/usr/bin/env python3
# Opens dashboard websockets ("/ws", "ChirpadooWS") to PORT and reads nothing after each upgrade's
# answer. For each MARK it first opens sockets until MARK are open, then measures ROUNDS times:
# lets the program settle, notes its processor time while idle (the background: its frame loop),
# upgrades STEP more sockets one after another and notes the processor time program PID spent
# until it is idle again (its threads' run time from /proc). The sockets come from
# loopback addresses of their own (the program takes a few hundred from one address). Prints one
# JSON object: {"MARK": {"raw": [ms per upgrade per round], "net": [the same less the
# background], "descriptors": the program's open descriptors after the rounds}, ...}; the
# sockets close when it ends.
#
#   dashboard_sockets.py PORT PID STEP ROUNDS MARK...
import json
import os
import socket
import sys
import time

port, pid, step, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
marks = [int(m) for m in sys.argv[5:]]
per_address = 200
held = []
request = ('GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\nConnection: Upgrade\r\n'
           'Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
           'Sec-WebSocket-Protocol: ChirpadooWS\r\n\r\n' % (port, port)).encode()


def cpu_ns():
    # Every thread's run time; the process's clock ticks count too, for threads that ended.
    total = 0
    task = '/proc/%d/task' % pid
    for t in os.listdir(task):
        try:
            with open('%s/%s/schedstat' % (task, t)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def connect():
    i = len(held)
    source = '127.1.%d.%d' % (i // per_address // 250, 2 + (i // per_address) % 250)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(120)
    s.connect(('127.0.0.1', port))
    s.sendall(request)
    held.append(s)
    return s


def answered(s):
    head = b''
    while b'\r\n\r\n' not in head:
        d = s.recv(4096)
        if not d:
            raise SystemExit('closed before the upgrade answer (%d open)' % len(held))
        head += d
    if b' 101 ' not in head.split(b'\r\n', 1)[0]:
        raise SystemExit('refused: %s' % head.split(b'\r\n', 1)[0].decode('latin1'))


def upgrade():
    answered(connect())


def settle():
    # Idle once a fifth of a second passes with under 10 ms of the program's processor time (its
    # frame loop alone takes a few).
    last = cpu_ns()
    while True:
        time.sleep(0.2)
        now = cpu_ns()
        if now - last < 10000000:
            return now
        last = now


def background():
    # The idle program's processor time per second: the median of five fifths of a second (a
    # keep-alive round to every socket now and then is left out).
    spans = []
    last = cpu_ns()
    for _ in range(5):
        time.sleep(0.2)
        now = cpu_ns()
        spans.append(now - last)
        last = now
    return sorted(spans)[2] * 5


out = {}
for mark in marks:
    # Opened a hundred at a time (not measured).
    while len(held) < mark:
        batch = [connect() for _ in range(min(100, mark - len(held)))]
        for s in batch:
            answered(s)
    raw, net = [], []
    for _ in range(rounds):
        settle()
        rate = background()
        start = cpu_ns()
        began = time.monotonic()
        for _ in range(step):
            upgrade()
        spent = settle() - start
        took = time.monotonic() - began
        raw.append(spent / 1e6 / step)
        net.append(max(0.0, spent - rate * took) / 1e6 / step)
    # The program's descriptors: the sockets are still open (none was dropped).
    out[str(mark)] = {'raw': raw, 'net': net, 'descriptors': len(os.listdir('/proc/%d/fd' % pid))}
print(json.dumps(out))
sys.stdout.flush()
