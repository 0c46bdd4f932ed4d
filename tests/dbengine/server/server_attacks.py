#!/usr/bin/env python3
"""Attacks on the database server through the wire, by the client written
apart from the engine (server_protocol.py), against dbserver in a process of
its own: compressed requests that inflate far beyond what their code can
carry, names with a zero byte, logins of an existing user all at once,
password changes in a loop beside handshakes, and a server killed while
clients write, after which every acknowledged row must be there.

    server_attacks.py <dbserver> <sqlcli> <config_file.py> <scratch folder>
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_protocol import (Client, FAILURES, SIGNATURE, blowfish, check, configure, num, s, u8, u16,  # noqa: E402
                             u32, value)

MIB = 1 << 20


class Server:
    """dbserver over the scratch folder, with extra options; restartable."""

    def __init__(self, dbserver, scratch, options=()):
        self.dbserver, self.scratch, self.options = dbserver, scratch, list(options)
        self.process = None
        self.start()

    def start(self):
        log = open(os.path.join(self.scratch, 'server.log'), 'a')
        self.process = subprocess.Popen([self.dbserver, '--dir', self.scratch] + self.options,
                                        stdout=subprocess.PIPE, stderr=log, text=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.admin_port = int(self.process.stdout.readline().split()[1])

    def peak_kib(self):
        """The server process's resident high-water mark."""
        with open('/proc/%d/status' % self.process.pid) as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
        return 0

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=60)

    def stop(self):
        self.process.terminate()
        code = self.process.wait(timeout=60)
        check(code == 0, 'the server stops cleanly (%d)' % code)


def logged_in(port, user='ann', password='a'):
    c = Client(port)
    c.handshake()
    check(c.login(user, password)[0] == 0, 'login %s' % user)
    return c


def send_compressed(c, code, plain, level=6):
    """A request whose data is `plain` deflated (used level and session level
    `level`), as a client with compression sends it."""
    packed = zlib.compress(plain, level)
    total = (27 + len(packed) + 7) // 8 * 8
    frame = SIGNATURE + struct.pack('<IBHI', total, level, code, len(packed)) + packed
    frame += b'\0' * (total - len(frame))
    c.sock.sendall(frame)


def zeros_value(n):
    """One value of n zero bytes, built piece by piece into a deflate stream
    (the plain bytes never exist whole here)."""
    z = zlib.compressobj(9)
    out = [z.compress(struct.pack('<I', n))]
    piece = bytes(MIB)
    left = n
    while left > 0:
        out.append(z.compress(piece[:min(left, MIB)]))
        left -= min(left, MIB)
    out.append(z.flush())
    return b''.join(out)


def send_packed(c, code, packed, level=9):
    total = (27 + len(packed) + 7) // 8 * 8
    frame = SIGNATURE + struct.pack('<IBHI', total, level, code, len(packed)) + packed
    frame += b'\0' * (total - len(frame))
    c.sock.sendall(frame)


def test_inflation(server):
    """A request of a few hundred kilobytes inflating to 200 MiB costs the
    server nothing: it is refused before anything is allocated for it, and so
    is a request whose code carries small values inflating to 4 MiB; a BLOB
    piece of 2 MiB, which its code may carry, is served."""
    c = logged_in(server.port)
    before = server.peak_kib()
    bomb = zeros_value(200 * MIB)
    check(len(bomb) < 1 * MIB, 'the bomb is small on the wire (%d bytes)' % len(bomb))
    send_packed(c, 680, bomb)
    check(c.recv() is None, 'a 200 MiB inflation closes the connection')
    grown = (server.peak_kib() - before) // 1024
    check(grown < 64, 'the server grew by %d MiB for a 200 MiB bomb' % grown)

    small = logged_in(server.port)
    send_packed(small, 190, zeros_value(4 * MIB))
    check(small.recv() is None, 'a cursor move inflating to 4 MiB is refused')

    blob = logged_in(server.port)
    send_compressed(blob, 680, u32(4000) + u16(1) + value(b'r' * 20) + u32(0) + u32(2 * MIB) +
                    value(bytes(2 * MIB)) + u8(1))
    reply = blob.recv()
    check(reply is not None and reply[0] == 11308, 'a 2 MiB BLOB piece reaches its handler (%r)' %
          (reply and reply[0]))
    check(blob.request(1240)[0] == 0, 'and the session goes on')


def test_zero_bytes(server, scratch):
    """A name with a zero byte is refused before it is looked at: no stray
    file, no table, no folder."""
    a = logged_in(server.port)
    status, values = a.request(60, s('laps') + u8(0))
    db = num('<I', values[0])
    laps = os.path.join(scratch, 'laps')
    before = sorted(os.listdir(laps))
    for name in [b'x.dat\0', b'b.bak\0../../escape', b'\0']:
        status = a.request(131, u32(db) + value(name) + s('') + u8(0) + u32(0) + u8(0) + u8(0))[0]
        check(status == 11308, 'backup to %r refused with 11308 (%r)' % (name, status))
        status = a.request(132, u32(db) + value(name))[0]
        check(status == 11308, 'backup info of %r refused (%r)' % (name, status))
    status, values = a.request(140, u32(db))
    cur = num('<I', values[0])
    check(a.request(150, u32(cur) + value(b'laps\0x') + u8(0) + u8(0))[0] == 11308, 'a table name with a zero')
    check(a.request(60, value(b'laps\0') + u8(0))[0] == 11308, 'a database name with a zero')
    check(a.request(520, u32(cur) + value(b'laps\0'))[0] == 11308, 'a table to delete with a zero')
    check(sorted(os.listdir(laps)) == before, 'nothing new in the database folder: %r' % os.listdir(laps))
    check(a.request(1240)[0] == 0, 'the session goes on')

    admin = Client(server.admin_port, encrypted=True)
    admin.handshake()
    check(admin.login('root', 'r')[0] == 0, 'admin login')
    target = os.path.join(scratch, 'planted')
    status = admin.request(910, s('evil') + s('') + value(target.encode() + b'\0/more'))[0]
    check(status == 11308, 'an admin directory with a zero byte is refused (%r)' % status)
    check(not os.path.exists(target), 'no folder was made')


def test_hashing(server):
    """Forty wrong logins of an existing user at once: a few hashes run at a
    time, so the server's memory stays far below forty hashes' worth."""
    clients = []
    for _ in range(40):
        c = Client(server.port)
        c.handshake()
        clients.append(c)
    before = server.peak_kib()
    results = []

    def login(c):
        results.append(c.login('ann', 'wrong')[0])
    threads = [threading.Thread(target=login, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(results == [11287] * 40, 'every wrong login is answered 11287: %r' % sorted(set(results)))
    grown = (server.peak_kib() - before) // 1024
    check(grown < 200, 'forty logins at once grew the server by %d MiB' % grown)


def client_from(port, source):
    c = Client(port)
    c.sock.close()
    c.sock = socket.create_connection(('127.0.0.1', port), timeout=30, source_address=(source, 0))
    return c


def test_lockout(server):
    """A hundred connections from eight other addresses hand-shake and never
    log in: a real client still connects, logs in and is served (each of
    them used to hold one of the server's hundred connections)."""
    idle = []
    for i in range(100):
        c = client_from(server.port, '127.0.0.%d' % (2 + i % 8))
        try:
            c.handshake()
        except OSError:
            pass  # put out for a newer one: what the bound is for
        idle.append(c)
    real = client_from(server.port, '127.0.0.1')
    status = real.handshake()
    check(status is not None and status[0] == 0, 'the real client is taken (%r)' % (status and status[0]))
    check(real.login('ann', 'a')[0] == 0, 'and logs in')
    check(real.request(1240)[0] == 0, 'and is served')
    for c in idle:
        c.sock.close()


def handshake_ms(port):
    start = time.monotonic()
    c = Client(port)
    status = c.handshake()[0]
    took = (time.monotonic() - start) * 1000
    c.sock.close()
    check(status == 0, 'handshake beside the password changes')
    return took


def test_password_loop(server):
    """One user changing its password in a loop holds nobody's handshake up:
    the hash and the file write run outside the configuration's lock."""
    quiet = sorted(handshake_ms(server.port) for _ in range(9))[4]
    changer = Client(server.port, encrypted=True)
    changer.handshake()
    check(changer.login('bob', 'b')[0] == 0, 'bob logs in enciphered')
    stop = threading.Event()
    changes = []

    def loop():
        while not stop.is_set():
            changes.append(changer.request(840, s('bob') + s('b'))[0])
    t = threading.Thread(target=loop)
    t.start()
    time.sleep(0.5)
    busy = sorted(handshake_ms(server.port) for _ in range(15))[7]
    stop.set()
    t.join()
    check(changes and all(c == 0 for c in changes), 'the changes succeed (%d)' % len(changes))
    check(busy < quiet + 150, 'handshakes took %.0f ms beside the loop, %.0f ms without' % (busy, quiet))


def insert_rows(port, first, acked, stop):
    """Inserts rows first, first + 1, ... until told to stop or the server
    dies; every row whose statement was answered 0 goes into `acked`."""
    try:
        c = logged_in(port)
        status, values = c.request(60, s('laps') + u8(0))
        db = num('<I', values[0])
        n = first
        while not stop.is_set():
            status, values = c.request(790, u32(db))
            handle = num('<I', values[0])
            raw = ('INSERT INTO rows (n) VALUES (%d)' % n).encode()
            status, _ = c.request(800, u32(handle) + u32(len(raw)) + value(raw) + u8(0) + u32(0xFFFFFFFF) + u32(1) +
                                  u32(1))
            if status != 0:
                break
            reply = c.request(810, u32(handle) + u16(0) + u8(0) + u8(0) + u8(0) + u8(0))
            if reply is None:
                break
            if reply[0] == 0:
                acked.append(n)
            c.request(820, u32(handle))
            n += 1
    except (OSError, TypeError, struct.error):
        pass  # the server is gone


def test_kill_during_writes(server, sqlcli, scratch):
    """Four clients insert rows; the server is killed mid-stream; every row
    it acknowledged is in the table when it comes back, the table whole."""
    c = logged_in(server.port)
    status, values = c.request(60, s('laps') + u8(0))
    db = num('<I', values[0])
    status, values = c.request(790, u32(db))
    handle = num('<I', values[0])
    raw = b'CREATE TABLE rows (n INTEGER, PRIMARY KEY (n))'
    c.request(800, u32(handle) + u32(len(raw)) + value(raw) + u8(0) + u32(0xFFFFFFFF) + u32(1) + u32(1))
    check(c.request(810, u32(handle) + u16(0) + u8(0) + u8(0) + u8(0) + u8(0))[0] == 0, 'CREATE TABLE rows')
    c.sock.close()
    acked, stop = [], threading.Event()
    threads = [threading.Thread(target=insert_rows, args=(server.port, k * 1000000, acked, stop))
               for k in range(1, 5)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 30
    while len(acked) < 200 and time.monotonic() < deadline:
        time.sleep(0.01)
    server.kill()
    stop.set()
    for t in threads:
        t.join(timeout=60)
    check(len(acked) >= 200, '%d rows acknowledged before the kill' % len(acked))
    folder = os.path.join(scratch, 'laps')
    out = subprocess.run([sqlcli, folder, '-e', 'SELECT n FROM rows'], capture_output=True, text=True, timeout=120)
    check(out.returncode == 0, 'the table reads after the kill: %s' % out.stderr.strip())
    found = set(int(line) for line in out.stdout.splitlines()[1:] if line.strip())
    missing = sorted(set(acked) - found)
    check(not missing, '%d acknowledged rows missing, first %r' % (len(missing), missing[:5]))
    server.start()
    again = logged_in(server.port)
    status, values = again.request(60, s('laps') + u8(0))
    check(status == 0, 'the server serves the folder again')


def main():
    dbserver, sqlcli, config_tool, scratch = sys.argv[1:5]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    configure(scratch, config_tool)
    # Forty logins of one address at once: the test raises the bound of
    # connections not logged in that one address may hold.
    server = Server(dbserver, scratch, ['--pre-login', '64'])
    try:
        test_inflation(server)
        test_zero_bytes(server, scratch)
        test_hashing(server)
        test_password_loop(server)
        test_lockout(server)
        test_kill_during_writes(server, sqlcli, scratch)
    finally:
        if server.process.poll() is None:
            server.stop()
    print('%d failures' % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == '__main__':
    sys.exit(main())
