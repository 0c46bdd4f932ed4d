#!/usr/bin/env python3
"""Attacks on the database server through the wire, by the client written
apart from the engine (server_protocol.py), against dbserver in a process of
its own: compressed requests that inflate far beyond what their code can
carry, a hundred of them at once, uncompressed ones announcing more than
their code carries, names with a zero byte, logins of an existing user all
at once, a session taken over with what a listener sees, a user name that
would forge a log line, password changes in a flood and in a loop beside
handshakes, and a server killed while clients write, after which every
acknowledged row must be there. What the server log holds after each attack
is checked too.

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
from server_protocol import (Client, FAILURES, SIGNATURE, blowfish, check, configure, num,  # noqa: E402
                             reconnect_proof, s, u8, u16, u32, value)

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

    def status_kib(self, field):
        with open('/proc/%d/status' % self.process.pid) as f:
            for line in f:
                if line.startswith(field + ':'):
                    return int(line.split()[1])
        return 0

    def peak_kib(self):
        """The server process's resident high-water mark."""
        return self.status_kib('VmHWM')

    def resident_kib(self):
        return self.status_kib('VmRSS')

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=60)

    def stop(self):
        self.process.terminate()
        code = self.process.wait(timeout=60)
        check(code == 0, 'the server stops cleanly (%d)' % code)

    def restart(self, more_options):
        self.stop()
        self.options += more_options
        self.start()

    def log_lines(self):
        with open(os.path.join(self.scratch, 'server.log'), 'rb') as f:
            return f.read().decode('cp1252').split('\n')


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


def test_announced_size(server):
    """An uncompressed request is held to what its code can carry as soon as
    its head arrives: a cursor move announcing 4 MiB is closed before the
    server waits for the rest; a BLOB piece of 2 MiB in the clear is read."""
    c = logged_in(server.port)
    total = 4 * MIB
    c.sock.sendall(SIGNATURE + struct.pack('<IBHI', total, 0, 190, total - 27) + b'\0')
    started = time.monotonic()
    check(c.closed() and time.monotonic() - started < 9, 'a 4 MiB cursor move is refused at its head')

    blob = logged_in(server.port)
    status = blob.request(680, u32(4000) + u16(1) + value(b'r' * 20) + u32(0) + u32(2 * MIB) +
                          value(bytes(2 * MIB)) + u8(1))
    check(status is not None and status[0] == 11308, 'a 2 MiB BLOB piece in the clear reaches its handler (%r)' %
          (status and status[0]))


# The server's budgets for requests and for replies in this run: small, so
# that what the allocator keeps beside them shows (a freed 19 MiB buffer
# kept by each of glibc's 8 arenas per processor is far more).
REQUEST_BUDGET_MIB = 128
REPLY_BUDGET_MIB = 64
# What a hundred connection threads take besides the budgeted buffers (their
# stacks, 64 KiB buffers and the allocator's small blocks), with room.
THREADS_MIB = 64


def test_request_memory(server, crowd):
    """A hundred connections each send at once a 20 KB request that inflates
    to 19 MiB: the server holds them within its one budget for requests in
    flight (they take their turns) instead of 1.9 GB, answers all, and the
    memory goes back to the system once they are answered."""
    plain = u32(4000) + u16(1) + value(b'r' * 20) + u32(0) + u32(19 * MIB) + value(bytes(19 * MIB)) + u8(1)
    packed = zlib.compress(plain, 6)
    check(len(packed) < 64 * 1024, 'each request is small on the wire (%d bytes)' % len(packed))
    before, resident = server.peak_kib(), server.resident_kib()
    for c in crowd:
        send_packed(c, 680, packed, 6)
        # The last answered waits for all the others' turns.
        c.sock.settimeout(300)
    statuses = [c.recv() for c in crowd]
    grown = (server.peak_kib() - before) // 1024
    kept = (server.resident_kib() - resident) // 1024
    check(all(r is not None and r[0] == 11308 for r in statuses),
          'every request is answered: %r' % sorted(set(str(r and r[0]) for r in statuses)))
    check(grown < REQUEST_BUDGET_MIB + THREADS_MIB,
          'a hundred requests inflating to 19 MiB grew the server by %d MiB' % grown)
    check(kept < THREADS_MIB, 'the server kept %d MiB after them' % kept)


def make_wide_table(sqlcli, scratch, name, rows):
    """A table of `rows` records of about 3 KB each, doubled into being."""
    folder = os.path.join(scratch, 'laps')
    columns = 'a, b, c, d, e, f'
    statements = ['CREATE TABLE %s (n INTEGER, %s, PRIMARY KEY (n))' %
                  (name, ', '.join('%s VARCHAR(500)' % c for c in columns.split(', '))),
                  'INSERT INTO %s (n, %s) VALUES (1, %s)' %
                  (name, columns, ', '.join("REPEAT('%s', 500)" % c for c in columns.split(', ')))]
    have = 1
    while have < rows:
        statements.append('INSERT INTO %s (n, %s) SELECT n + %d, %s FROM %s' % (name, columns, have, columns, name))
        have *= 2
    for text in statements:
        out = subprocess.run([sqlcli, folder, '-e', text], capture_output=True, text=True, timeout=120)
        check(out.returncode == 0, '%s: %s' % (text[:30], out.stderr.strip()))


def open_cursor(c, table):
    status, values = c.request(60, s('laps') + u8(0))
    check(status == 0, 'open laps: %d' % status)
    status, values = c.request(140, u32(num('<I', values[0])))
    cursor = num('<I', values[0])
    check(c.request(150, u32(cursor) + s(table) + u8(0) + u8(0))[0] == 0, 'open %s' % table)
    return cursor


def test_slow_readers(server, crowd, sqlcli, scratch):
    """Forty sessions ask for a 12 MB record block each and read nothing: the
    replies that wait for them hold no more than the server's budget for
    replies, the rest wait for their share holding nothing; a reader's small
    request is served meanwhile, and once the slow readers leave the memory
    goes back to the system and a large block is served again."""
    make_wide_table(sqlcli, scratch, 'wide', 4096)
    slow = crowd[:40]
    # Room for the reader within the server's hundred connections.
    for c in crowd[40:]:
        c.sock.close()
    cursors = [open_cursor(c, 'wide') for c in slow]
    before, resident = server.peak_kib(), server.resident_kib()
    for c, cursor in zip(slow, cursors):
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.send(1290, u32(cursor) + u32(100000))
    reader = logged_in(server.port, 'bob', 'b')
    cursor = open_cursor(reader, 'wide')
    # The slow readers' handlers have all run or wait once the server's
    # memory stops growing; the reader's small block is served meanwhile.
    started, last = time.monotonic(), -1
    while time.monotonic() - started < 30:
        time.sleep(0.5)
        now = server.resident_kib()
        if now == last:
            break
        last = now
    status, values = reader.request(1290, u32(cursor) + u32(10))
    check(status == 0 and num('<I', values[-3]) == 10, 'a small block beside the slow readers (%r)' % status)
    grown = (server.peak_kib() - before) // 1024
    # Besides the replies, the handlers that build them hold their blocks.
    check(grown < 2 * REPLY_BUDGET_MIB + THREADS_MIB,
          'forty slow readers of 12 MB blocks grew the server by %d MiB' % grown)
    for c in slow:
        c.sock.close()
    time.sleep(1)
    status, values = reader.request(1290, u32(cursor) + u32(100000))
    check(status == 0 and num('<I', values[-3]) == 4096, 'the whole block once they left (%r)' % status)
    kept = (server.resident_kib() - resident) // 1024
    check(kept < THREADS_MIB, 'the server kept %d MiB after the slow readers' % kept)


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


def status_of(reply):
    """A reply's status; None when the server closed instead."""
    return reply[0] if reply else None


def test_session_takeover(server):
    """A listener who saw a session's handle and id in the clear tries to take
    it back from another address: in the clear, enciphered without a proof,
    with a proof any holder of the key can make, with a proof another user
    made with its own password (numbered 2^64-1 too), and with a proof it
    saw before. Each is refused and the owner keeps its connection; the
    owner itself comes back from a new address with a fresh proof, and not
    from its own address without one. A session that was never enciphered
    is not taken from elsewhere without the proof either. The log names
    every attempt with its address."""
    owner = client_from(server.port, '127.0.0.1')
    owner.encrypted = True
    values = owner.handshake()[1]
    handle, session_id = num('<I', values[0]), values[4].decode()
    check(owner.login('ann', 'a')[0] == 0, 'the owner logs in enciphered')
    db = num('<I', owner.request(60, s('laps') + u8(0))[1][0])

    thief = client_from(server.port, '127.0.0.2')
    status = status_of(thief.reconnect(handle, session_id))
    check(status == 11277, 'a sniffed id in the clear is refused (%r)' % status)
    thief = client_from(server.port, '127.0.0.2')
    thief.encrypted = True
    status = status_of(thief.reconnect(handle, session_id))
    check(status == 11280, 'a sniffed id without the proof is refused (%r)' % status)
    for what, proof in [('the key alone', reconnect_proof(1, session_id)),
                        ('another user\'s password', reconnect_proof(1, session_id, 'b')),
                        ('another user\'s password, numbered last', reconnect_proof(2 ** 64 - 1, session_id, 'b'))]:
        thief = client_from(server.port, '127.0.0.2')
        thief.encrypted = True
        status = status_of(thief.reconnect(handle, session_id, proof=proof))
        check(status == 11280, 'a proof made with %s is refused (%r)' % (what, status))
    check(status_of(owner.request(50, u32(db))) == 0, 'the owner is still served')

    owner.sock.close()
    same = client_from(server.port, '127.0.0.1')
    same.encrypted = True
    status = status_of(same.reconnect(handle, session_id))
    check(status == 11280, 'an enciphered session needs the proof from its own address too (%r)' % status)
    moved = client_from(server.port, '127.0.0.3')
    moved.encrypted = True
    proof = reconnect_proof(1, session_id, 'a')
    status = status_of(moved.reconnect(handle, session_id, proof=proof))
    check(status == 0, 'the owner comes back from another address with its proof (%r)' % status)
    check(status_of(moved.request(50, u32(db))) == 0, 'its database handle is still there')
    replay = client_from(server.port, '127.0.0.2')
    replay.encrypted = True
    status = status_of(replay.reconnect(handle, session_id, proof=proof))
    check(status == 11280, 'a proof seen on the wire serves once (%r)' % status)
    check(status_of(moved.request(50, u32(db))) == 0, 'the owner is still served after the replay')

    plain = client_from(server.port, '127.0.0.1')
    values = plain.handshake()[1]
    plain_handle, plain_id = num('<I', values[0]), values[4].decode()
    check(plain.login('bob', 'b')[0] == 0, 'bob logs in in the clear')
    plain.sock.close()
    status = status_of(client_from(server.port, '127.0.0.4').reconnect(plain_handle, plain_id))
    check(status == 11280, 'a clear session is not taken from elsewhere without the proof (%r)' % status)
    status = status_of(client_from(server.port, '127.0.0.1').reconnect(plain_handle, plain_id))
    check(status == 0, 'but from its own address, as older clients do (%r)' % status)

    time.sleep(0.5)
    lines = server.log_lines()

    def logged(text, address):
        return any(text in line and line.endswith(', %s)' % address) for line in lines)
    check(logged('] Re-connection rejected, encrypted connection required', '127.0.0.2'), 'the clear attempt is logged')
    check(logged('] Re-connection rejected, the key was not proved', '127.0.0.2'), 'the unproved one is logged')
    check(logged('] Re-connection rejected, the key was not proved', '127.0.0.4'), 'and the one on the clear session')
    check(logged('] Session taken back from another address than 127.0.0.1', '127.0.0.3'),
          'the owner\'s move is logged with both addresses')
    check(logged('] Re-connection accepted', '127.0.0.3'), 'the re-connection is logged with its address')
    check(not any(session_id in line or plain_id in line for line in lines), 'no session id reaches the log')


def test_forged_log_line(server):
    """A user name holding a line end and what looks like a log line: the
    log shows the name on its own line, escaped, and no forged line."""
    c = Client(server.port)
    c.handshake()
    check(c.login('x\n[0/6] Login', 'wrong')[0] == 11287, 'the forged name is refused')
    time.sleep(0.5)
    lines = server.log_lines()
    # A real entry goes on with its fields; the forged one with the rest of
    # the refusal's line.
    check(not any(line.startswith('[0/6] Login') and not line.startswith('[0/6] Login (session') for line in lines),
          'no line is forged')
    check(any('Invalid login' in line and 'user x\\x0A[0/6] Login' in line for line in lines),
          'the name is logged escaped')


def test_password_flood(server):
    """One user changing its own password in a loop: a few changes a minute
    are taken, the rest refused with 11288 without a rewrite each; the log
    says so once, not once per request."""
    c = Client(server.port, encrypted=True)
    c.handshake()
    check(c.login('bob', 'b')[0] == 0, 'bob logs in enciphered')
    statuses = [c.request(840, s('bob') + s('b'))[0] for _ in range(15)]
    check(statuses == [0] * 5 + [11288] * 10, 'five changes taken, the rest refused: %r' % statuses)
    time.sleep(0.5)
    lines = [line for line in server.log_lines() if 'request 840' in line]
    check(len(lines) == 1 and 'Password change refused' in lines[0] and 'user bob' in lines[0],
          'one log line for the flood: %r' % lines[:3])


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
    server = Server(dbserver, scratch, ['--pre-login', '64', '--request-memory', str(REQUEST_BUDGET_MIB * MIB),
                                        '--reply-memory', str(REPLY_BUDGET_MIB * MIB)])
    try:
        test_inflation(server)
        test_announced_size(server)
        crowd = [logged_in(server.port, 'crowd', 'c') for _ in range(100)]
        test_request_memory(server, crowd)
        test_slow_readers(server, crowd, sqlcli, scratch)
        for c in crowd:
            c.sock.close()
        test_zero_bytes(server, scratch)
        test_hashing(server)
        test_session_takeover(server)
        test_forged_log_line(server)
        test_password_flood(server)
        # The loop needs every change taken, to load the configuration's lock.
        server.restart(['--password-changes', '1000000'])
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
