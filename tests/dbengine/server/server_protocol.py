#!/usr/bin/env python3
"""The database server driven over loopback by a client written apart from
the engine: frames, the cipher and the login block are built here with
struct, zlib, hashlib and Blowfish, so the server's bytes are checked against
the protocol's tables and not against its own code.

    server_protocol.py <dbserver> <config_file.py> <scratch folder>
"""
import hashlib
import hmac
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import zlib

from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes

KEY = hashlib.md5(b'quinbarrows').digest()
SIGNATURE = hashlib.md5(b'OSTRAK-SIG').digest()
IDENTIFIER = b'TRACKENGINE'

FAILURES = []
ADMIN_PORT = []  # the admin listener's port once serve() started the server


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print('FAIL', what, flush=True)


def blowfish(data, decrypt):
    whole = len(data) // 8 * 8
    c = Cipher(Blowfish(KEY), modes.CBC(b'\0' * 8))
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data[:whole]) + op.finalize() + data[whole:]


def value(b):
    return struct.pack('<I', len(b)) + b


def s(text):
    return value(text.encode('cp1252'))


def u8(n):
    return value(struct.pack('<B', n))


def u16(n):
    return value(struct.pack('<H', n))


def u32(n):
    return value(struct.pack('<I', n))


def i64(n):
    return value(struct.pack('<q', n))


class Client:
    def __init__(self, port, version=44600, encrypted=False):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=30)
        self.version = version
        self.encrypted = encrypted
        self.ciphering = False

    def send(self, code, values=b''):
        total = (27 + len(values) + 7) // 8 * 8
        frame = SIGNATURE + struct.pack('<IBHI', total, 0, code, len(values)) + values
        frame += b'\0' * (total - len(frame))
        if self.ciphering:
            frame = frame[:20] + blowfish(frame[20:], False)
        self.sock.sendall(frame)

    def recv_exact(self, n):
        out = b''
        while len(out) < n:
            part = self.sock.recv(n - len(out))
            if not part:
                return None
            out += part
        return out

    def recv(self):
        """(status, [values]) or None when the server closed."""
        head = self.recv_exact(20)
        if head is None:
            return None
        total = struct.unpack('<I', head[16:20])[0]
        rest = self.recv_exact(total - 20)
        if rest is None:
            return None
        if self.ciphering:
            rest = blowfish(rest, True)
        compression, status, length = struct.unpack('<BHI', rest[:7])
        data = rest[7:7 + length]
        used = compression if compression <= 9 else compression % 10
        if used:
            data = zlib.decompress(data)
        values, at = [], 0
        while at < len(data):
            n = struct.unpack('<I', data[at:at + 4])[0]
            values.append(data[at + 4:at + 4 + n])
            at += 4 + n
        return status, values

    def request(self, code, values=b''):
        self.send(code, values)
        return self.recv()

    def closed(self):
        self.sock.settimeout(10)
        try:
            return self.sock.recv(1) == b''
        except OSError:
            return True

    def handshake(self, computer='PC1_100', thread=7):
        reply = self.request(0, i64(self.version) + u8(1 if self.encrypted else 0) + s(computer) + u32(thread))
        if reply and reply[0] == 0 and self.encrypted:
            self.ciphering = True
        return reply

    def reconnect(self, handle, session_id, computer='PC1_100', thread=7, proof=None):
        """Request 10; `proof`, when given, is sent after the session id
        (reconnect_proof makes one)."""
        values = i64(self.version) + u32(handle) + u8(1 if self.encrypted else 0) + s(computer) + u32(thread)
        if self.version >= 43800:
            values += s(session_id)
        if proof is not None:
            values += value(proof)
        reply = self.request(10, values)
        if reply and reply[0] == 0 and self.encrypted:
            self.ciphering = True
        return reply

    def login(self, user, password, block=None, length=None):
        if block is None:
            plain = bytes([len(user)]) + user.encode() + bytes([len(password)]) + password.encode()
            plain += b'\0' * (-len(plain) % 8)
            block = blowfish(plain, False)
        return self.request(20, u32(len(block) if length is None else length) + value(block))


def reconnect_proof(number, session_id, password=None):
    """The proof a re-connection carries: the number and the session id,
    then (with the password the session logged in with) the tag, HMAC-MD5
    over number, id length and id keyed with MD5 of the id and the password
    after their length bytes; enciphered with the key as the login block is.
    Without a password it is what any holder of the key can make."""
    head = struct.pack('<QB', number, len(session_id)) + session_id.encode()
    plain = head + b'\0' * (-len(head) % 8)
    if password is not None:
        secret = hashlib.md5(bytes([len(session_id)]) + session_id.encode() +
                             bytes([len(password)]) + password.encode()).digest()
        plain += hmac.new(secret, head, hashlib.md5).digest()
    return blowfish(plain, False)


def num(fmt, b):
    return struct.unpack(fmt, b)[0]


def configure(scratch, config_tool):
    data = os.path.join(scratch, 'laps')
    os.makedirs(data)
    # A connection idle for the time-out is closed; on a loaded machine a
    # client may wait a minute between its requests (a crowd's hundred login
    # hashes before it), so the time-out is the server's default.
    description = {
        'version': 44600, 'password': 'quinbarrows', 'allowed': ['*'], 'blocked': [],
        'reject': 0, 'maxconn': 100, 'timeout': 300, 'check': 30, 'expiry': 43200, 'maxdead': 64,
        'temp': os.path.join(scratch, 'temp'),
        'users': [['ann', 'Ann', 'a', '', 0, 100], ['bob', 'Bob', 'b', '', 0, 100], ['lim', 'Lim', 'l', '', 0, 1],
                  ['root', 'Root', 'r', '', 1, 100], ['crowd', 'Crowd', 'c', '', 0, 200]],
        'databases': [['laps', '', data, [['ann', 2047], ['bob', 1], ['lim', 1], ['crowd', 1]]],
                      ['pits', '', data, [['ann', 1]]], ['karts', '', data, []]],
        'procedures': [], 'events': []}
    with open(os.path.join(scratch, 'desc.json'), 'w') as f:
        json.dump(description, f)
    subprocess.run([sys.executable, config_tool, 'write', os.path.join(scratch, 'desc.json'),
                    os.path.join(scratch, 'dbsrvr.scf')], check=True)


def test_handshake(port):
    for version, status in [(39999, 11286), (40000, 0), (49999, 0), (50000, 11286)]:
        c = Client(port, version)
        reply = c.handshake()
        check(reply is not None and reply[0] == status, 'handshake %d gives %d: %r' % (version, status, reply))
        if status:
            check(reply[1] == [] and c.closed(), 'refusal %d has no values and closes' % version)
    for version, extra in [(42200, 0), (43700, 1), (43800, 2)]:
        reply = Client(port, version).handshake()
        values = reply[1]
        check(len(values) == 3 + extra, 'reply of %d has %d values: %r' % (version, 3 + extra, values))
        check(num('<q', values[1]) == 44600, 'server version')
        check(values[2 if extra == 0 else 3] == IDENTIFIER, 'client identifier')
        if extra:
            check(num('<I', values[2]) == 1, 'u32 1 for %d' % version)
        if extra == 2:
            check(len(values[4]) == 38 and values[4][15:16] == b'4', 'session id is a version-4 GUID text')
    c = Client(port)
    first = c.handshake()
    again = c.handshake()
    check(again[0] == 11308, 'a second handshake gives 11308')
    check(c.request(1090, b'')[0] == 11308, 'the first session is still not logged in')
    return first


def test_dispatch(port):
    c = Client(port)
    c.send(1)  # a ping has no reply, even without a session
    check(c.request(40, b'')[0] == 11308, 'code 40 before the handshake')
    c.send(30)  # logout without a session: nothing
    check(c.handshake()[0] == 0, 'handshake after a ping')
    for code in (50, 40, 770, 780, 1240):
        check(c.request(code, b'')[0] == 11308, 'code %d before login' % code)
    check(c.login('ann', 'a')[0] == 0, 'login')
    for code in (770, 780, 850, 1080, 1110):
        check(c.request(code, b'')[0] == 11308, 'code %d after login' % code)
    check(c.login('ann', 'a')[0] == 11308, 'a second login gives 11308')
    status, values = c.request(1090)
    check(status == 0 and values == [b'dbserver'], 'server name %r' % values)


def test_login(port):
    c = Client(port)
    c.handshake()
    started = time.monotonic()
    for i in range(3):
        check(c.login('ann', 'wrong')[0] == 11287, 'wrong password %d' % i)
    check(time.monotonic() - started >= 6.5, 'refusals are answered after 1, 2 and 4 s')
    check(c.login('ANN', 'a')[0] == 0, 'the connection stays open for the right password')
    plain = bytes([3]) + b'ann' + bytes([1]) + b'a'
    plain += b'\0' * (-len(plain) % 8)
    for block, length in [(bytes([200]) + b'x' * 7, None), (b'', 0), (b'\0' * 520, 513), (plain[:6], 6),
                          (blowfish(plain, False), 16)]:
        d = Client(port)
        d.handshake()
        check(d.login('', '', block=block, length=length)[0] == 11287, 'lying block %r/%r' % (block[:4], length))
    e = Client(port)
    e.handshake()
    check(e.login('lim', 'l')[0] == 0, 'lim logs in')
    f = Client(port)
    f.handshake()
    check(f.login('lim', 'l')[0] == 11282, 'lim at his limit')


def test_sessions(port):
    c2 = Client(port, encrypted=True)
    values = c2.handshake()[1]
    handle, session_id = num('<I', values[0]), values[4].decode()
    check(c2.login('ann', 'a')[0] == 0, 'encrypted login')
    status, values = c2.request(60, s('laps') + u8(0))
    check(status == 0, 'open laps: %d' % status)
    db = num('<I', values[0])
    check(c2.request(840, s('ANN') + s('a2'))[0] == 0, 'password change on an encrypted connection')
    check(c2.request(840, s('bob') + s('x'))[0] == 11291, 'another user')
    c2.sock.close()
    time.sleep(0.5)
    wrong = Client(port, encrypted=True)
    check(wrong.reconnect(handle, '{00000000-0000-4000-8000-000000000000}')[0] == 11280, 'wrong id')
    old = Client(port, 43700, encrypted=True)
    check(old.reconnect(handle, '')[0] == 11280, 'a 44600 session is not taken without its id')
    bare = Client(port, encrypted=True)
    check(bare.reconnect(handle, session_id.lower())[0] == 11280, 'an enciphered session needs the proof')
    # The secret is the password of the login, not the one changed since.
    back = Client(port, encrypted=True)
    check(back.reconnect(handle, session_id.lower(), proof=reconnect_proof(1, session_id, 'a'))[0] == 0,
          'the right id and proof take it back')
    check(back.request(50, u32(db))[0] == 0, 'the database handle is kept')
    thief = Client(port, encrypted=True)
    check(thief.reconnect(handle, session_id, proof=reconnect_proof(2, session_id, 'a'))[0] == 0,
          'the owner takes it over again')
    check(back.closed(), 'the earlier connection is closed')
    thief.send(30)
    check(thief.closed(), 'logout ends the connection without a reply')
    late = Client(port, encrypted=True)
    check(late.reconnect(handle, session_id, proof=reconnect_proof(3, session_id, 'a'))[0] == 11280,
          'a logged-out session is gone')
    plain = Client(port)
    plain.handshake()
    plain.login('ann', 'a2')
    check(plain.request(840, s('ann') + s('clear'))[0] == 11277, 'no password change in the clear')


def test_paths(port, scratch):
    c = Client(port)
    c.handshake()
    c.login('root', 'r')
    db = num('<I', c.request(60, s('laps') + u8(0))[1][0])
    def backup(name):
        return c.request(131, u32(db) + s(name) + s('') + u8(0) + u32(0) + u8(0) + u8(0))[0]
    check(backup('b.bak') == 0, 'relative backup')
    check(os.path.exists(os.path.join(scratch, 'laps', 'b.bak')), 'lands in the database folder')
    for name in ['/etc/passwd', '../x.bak', os.path.join(scratch, 'dbsrvr.scf'), 'dbsrvr.scf', 'ostrak.lck']:
        check(backup(name) == 11013, 'hostile backup name %s' % name)
        check(c.request(132, u32(db) + s(name))[0] == 11013, 'hostile backup info %s' % name)
    status, values = c.request(900)
    check(status == 0 and values == [struct.pack('<I', 3), b'karts', b'laps', b'pits'], 'admin sees all')
    b = Client(port)
    b.handshake()
    b.login('bob', 'b')
    status, values = b.request(900)
    check(values == [struct.pack('<I', 1), b'laps'], 'bob sees laps: %r' % values)
    check(b.request(990, s('laps') + s('ann'))[0] == 11297, 'another user\'s rights')
    check(b.request(60, s('pits') + u8(0))[0] == 11294, 'a database without rights')
    m1, m2 = Client(port), Client(port)
    for m in (m1, m2):
        m.handshake('SAME_1')
        m.login('ann', 'a2')
    h1 = num('<I', m1.request(60, s('Memory') + u8(0))[1][0])
    status, values = m1.request(1240)
    local = num('<d', values[0])
    utc = num('<d', m1.request(1250)[1][0])
    offset = (time.mktime(time.localtime()) - time.mktime(time.gmtime())) / 86400.0
    check(abs((local - utc) - offset) < 0.001, 'local and UTC differ by the offset')
    check(m1.request(41, s('*'))[0] == 0 and m2.request(41, s(''))[0] == 0, 'request 41')
    check(m1.request(50, u32(h1))[0] == 0, 'memory database still open')


def serve(run):
    """Starts the server in a fresh scratch folder, calls run(port, scratch)
    and stops it; the exit code of the whole test."""
    dbserver, config_tool, scratch = sys.argv[1:4]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    configure(scratch, config_tool)
    server = subprocess.Popen([dbserver, '--dir', scratch], stdout=subprocess.PIPE,
                              stderr=open(os.path.join(scratch, 'server.log'), 'w'), text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        ADMIN_PORT.append(int(server.stdout.readline().split()[1]))
        run(port, scratch)
    finally:
        server.terminate()
        code = server.wait(timeout=60)
    check(code == 0, 'the server stops cleanly on SIGTERM (%d)' % code)
    print('%d failures' % len(FAILURES))
    return 1 if FAILURES else 0


def run_all(port, scratch):
    test_handshake(port)
    test_dispatch(port)
    test_login(port)
    test_sessions(port)
    test_paths(port, scratch)


def main():
    return serve(run_all)


if __name__ == '__main__':
    sys.exit(main())
